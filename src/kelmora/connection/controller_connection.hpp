// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::connection {

// One upload of a controller: never changed once made. The tree is shared so that the diagnostic
// candidates, which point into it, stay valid for as long as any copy of the snapshot lives.
class ControllerSnapshot {
 public:
  ControllerSnapshot(std::string path, nlohmann::ordered_json information, std::vector<models::ControllerTag> tags,
                     std::shared_ptr<const std::vector<models::TagNode>> tag_tree,
                     std::vector<diagnostics::DiagnosticCandidate> diagnostics);

  // The trimmed controller path the snapshot was loaded from.
  const std::string& path() const { return path_; }
  // The identity map as the client reported it; an empty map when it reported none.
  const nlohmann::ordered_json& information() const { return information_; }
  // Every uploaded tag of both scopes, sorted by lower-cased name (ties keep the upload order).
  const std::vector<models::ControllerTag>& tags() const { return tags_; }
  const std::vector<models::TagNode>& tag_tree() const { return *tag_tree_; }
  const std::shared_ptr<const std::vector<models::TagNode>>& shared_tag_tree() const { return tag_tree_; }
  const std::vector<diagnostics::DiagnosticCandidate>& diagnostics() const { return diagnostics_; }

 private:
  std::string path_;
  nlohmann::ordered_json information_;
  std::vector<models::ControllerTag> tags_;
  std::shared_ptr<const std::vector<models::TagNode>> tag_tree_;
  std::vector<diagnostics::DiagnosticCandidate> diagnostics_;
};

// Lets go of a replaced snapshot: the last reference is dropped on a background thread, so that taking
// a large tree apart never holds up the caller, and the freed memory is handed back to the system.
// Holders elsewhere (an open tag browser) keep their forest until they let go.
void release_snapshot(std::shared_ptr<const ControllerSnapshot> snapshot);

// The flat records of the defined tags, ordered by name without regard to case (stable), as a
// snapshot lists them.
std::vector<models::ControllerTag> sorted_tag_records(const plc::Definitions& definitions);

// One result of `ControllerConnection::read`: the tag name the client answered with, its value and
// the error text (empty on success).
struct ReadTriple {
  std::string tag;
  plc::Value value;
  std::string error;
  std::string data_type = {};  // empty when the client does not tell it
  friend bool operator==(const ReadTriple&, const ReadTriple&) = default;
};

// Read-only access to one controller outside the polling monitor. Every operation opens its own
// connection and closes it before returning, also when it fails; nothing is kept between calls.
class ControllerConnection {
 public:
  // Throws kelmora::InvalidArgument "PLC path cannot be empty." for a path of blanks.
  // `upload_limits` bound every upload this connection makes.
  explicit ControllerConnection(std::string_view path, plc::DriverFactory driver_factory = {},
                                plc::UploadLimits upload_limits = {});

  const std::string& path() const { return path_; }

  // Uploads identity, tags and types, builds the tree and runs fault discovery. `progress` (optional)
  // hears how far the upload has got. Client, builder and discovery errors reach the caller unchanged;
  // running out of memory is a plc::ClientError "Not enough memory to ...", with everything the
  // operation took already freed.
  ControllerSnapshot load_snapshot(const plc::ConnectOptions::Progress& progress = {}) const;

  // One batch read, in the order the client answers. No names: no connection at all. Running out of
  // memory is a plc::ClientError as above.
  std::vector<ReadTriple> read(const std::vector<std::string>& tag_names) const;

 private:
  ControllerSnapshot _load_snapshot(const plc::ConnectOptions::Progress& progress) const;
  std::vector<ReadTriple> _read(const std::vector<std::string>& tag_names) const;

  std::string path_;
  plc::DriverFactory driver_factory_;
  plc::UploadLimits upload_limits_;
};

}  // namespace kelmora::connection
