// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eip/client.hpp"
#include "kelmora/plc/controller_info.hpp"
#include "kelmora/plc/definitions.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::plc {

// A failure of the controller client: connecting, uploading, reading or closing. When the controller
// refused, the error also carries its status codes, so callers can branch on them.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& message, eip::StatusCodes codes = {})
      : std::runtime_error(message), codes_(codes) {}
  const eip::StatusCodes& codes() const { return codes_; }

 private:
  eip::StatusCodes codes_;
};

// The controller's status codes of a failure (a ClientError or an eip::Error); empty for any other.
eip::StatusCodes status_codes(const std::exception& error);
// "What happened: ...\nWhat to check: ..." for a failure that carries a controller's status; "" for
// any other.
std::string status_advice(const std::exception& error);

// One tag's answer to a batch read: the tag is the name at the same position of the batch. `error` is
// empty on success.
struct ReadResult {
  Value value;
  std::string error = {};
  std::string data_type = {};  // of the value read ("DINT", "REAL[4]", a structure's name); empty when unknown
};

// The answers of one batch read, one for each name asked for, in the names' order.
using ReadResults = std::vector<ReadResult>;

// How far an upload has got; totals grow as they become known. The client's own record, passed on as
// it is.
using UploadProgress = eip::UploadProgress;

// Bounds of one upload, far above any real controller: an upload that lists more tags (programs
// included) or structure types, or takes longer, fails with a message that names the limit. The
// defaults are the client's.
struct UploadLimits {
  std::size_t max_tags = eip::DEFAULT_MAX_UPLOAD_TAGS;
  std::size_t max_types = eip::DEFAULT_MAX_UPLOAD_TYPES;
  std::chrono::milliseconds timeout = eip::DEFAULT_UPLOAD_TIMEOUT;
  // Nodes the tag tree of a snapshot may hold, DINT bits included (TagTreeBuilder's max_nodes).
  std::size_t max_tree_nodes = DEFAULT_MAX_TREE_NODES;
  friend bool operator==(const UploadLimits&, const UploadLimits&) = default;
};

struct ConnectOptions {
  using Progress = std::function<void(const UploadProgress&)>;

  bool upload_controller_tags = true;
  bool upload_program_tags = true;
  UploadLimits limits;
  // Called on the connecting thread while the definitions are uploaded; may be empty.
  Progress upload_progress;
  // Asked often while the connection waits on the controller; once it answers true, the operation
  // under way is abandoned with a ClientError and the connection is closed. May be empty.
  std::function<bool()> stop_requested;

  ConnectOptions() = default;
  ConnectOptions(bool controller_tags, bool program_tags, Progress progress = {})
      : upload_controller_tags(controller_tags), upload_program_tags(program_tags), upload_progress(std::move(progress)) {}
};

// A read-only connection to one controller, open from creation until `close()` or destruction. It
// offers nothing that could change the controller.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // What the controller told of itself, or nothing.
  virtual std::optional<ControllerInfo> info() = 0;
  // The tags of both scopes ("Program:" names for program tags) and the types they reach, or nothing;
  // what a snapshot is built from. A connection may give them only once.
  virtual std::optional<Definitions> definitions() = 0;
  // All names in one batch: `results` is replaced by one result for each name, in the names' order, so
  // that a result belongs to the name at its position. A connection whose driver answers with any
  // other number of results fails the read with ClientError. `results` keeps its storage from call to
  // call, so a repeated read of the same names allocates nothing for them.
  void read(const std::vector<std::string>& names, ReadResults& results);
  ReadResults read(const std::vector<std::string>& names);
  // Ends the connection; errors of closing surface here. Idempotent; the destructor closes quietly.
  virtual void close() = 0;

 protected:
  // The driver's read: one result for each name, in order, into `results` (which may still hold the
  // results of an earlier read).
  virtual void read_batch(const std::vector<std::string>& names, ReadResults& results) = 0;
};

// Opens a connection to a controller path; throws ClientError when it cannot.
using DriverFactory =
    std::function<std::unique_ptr<ClientConnection>(const std::string& plc_path, const ConnectOptions& options)>;

// The project's EtherNet/IP client.
DriverFactory default_driver_factory();

}  // namespace kelmora::plc
