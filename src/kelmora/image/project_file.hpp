// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <deque>

// Project files: the .L5X export of a Logix project (XML). A project is read into the same controller
// image an image file gives, so the simulator can serve it and the tree and discovery see exactly what an
// upload of that controller would give. What a controller cannot tell (descriptions, what an alias tag
// aliases) is kept apart in ProjectNotes and attached to a built tree as node notes.
//
// Read from the file:
// - Controller: Name, ProcessorType, MajorRev/MinorRev (and ProjectSN, when set, as the serial).
// - DataTypes: members in order with DataType (BIT is a BOOL in its host), Dimension, Hidden (the BOOL
//   hosts, which the layout makes again), Description.
// - AddOnInstructionDefinitions: a structure of EnableIn, EnableOut, the other Input and Output
//   parameters and the local tags, in that order (InOut parameters are references, not data).
// - Tags of the controller and of each Program: Base, Produced and Consumed tags as they are, Alias tags
//   with the type and value of what AliasFor names; Dimensions, ExternalAccess, Description, Comments
//   (descriptions of members, elements and bits) and the Decorated data as starting values.
// - Modules: each connection's InputTag, OutputTag and ConfigTag as the module-defined tag
//   of the type its decorated data shows: "Local:3:I" in the controller's chassis, "Rack2:3:I" in slot 3
//   under the adapter Rack2, "NAME:I" for a module reached over Ethernet.
// - Tags of a type the file does not define (PID, FBD_TIMER, an encrypted add-on instruction's) take the
//   type their decorated data shows. TIME32, TIME, LTIME, DT and LDT are read as the DINT or LINT that
//   holds them; DT#, LDT#, T# and LT# values as microseconds or nanoseconds. A type of the string family
//   (Family="StringFamily") takes its Format="String" text as LEN and DATA.
// - The root's TargetType: anything but Controller is a partial export (Project::partial).
// Numbers are read strictly: "-5", "+5", "5abc" and "1e3" are not dimensions. Unknown elements and
// attributes are skipped.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::image {

class ProjectNotes {
 public:
  // Sets each node's notes: its own description (the tag's, or a comment on that member, element or
  // bit), else the description its structure type gives the member; an alias root also names its target.
  // The notes point into this object, which must outlive the roots.
  void attach(std::vector<models::TagNode>& roots) const;

  // Recording, while a file is read. Paths and member names compare without regard to case.
  void describe(std::string_view full_path, std::string text);
  void describe_member(std::string_view type_name, std::string_view member_name, std::string text);
  void alias(std::string_view full_path, std::string target);

  bool empty() const { return by_path_.empty() && members_.empty(); }
  // The notes of a path ("Motor1.Run"), or nullptr.
  const models::NodeNotes* find(std::string_view full_path) const;

 private:
  std::unordered_map<std::string, models::NodeNotes> by_path_;  // lower-cased full path
  // Notes of DINT bits, which the tree keeps on their DINT; filled by attach().
  mutable std::deque<std::array<const models::NodeNotes*, 32>> bit_notes_;
  std::unordered_map<std::string, std::unordered_map<std::string, models::NodeNotes>> members_;  // type -> lower member
  // Lower-cased root name -> every lower-cased path from the root down to a node with notes.
  std::unordered_map<std::string, std::unordered_set<std::string>> roots_with_paths_;
};

// A tag whose type neither the file defines nor its decorated data shows (a MESSAGE, an ALARM_DIGITAL):
// kept as a structure without members, as an upload shows a type the controller would not describe.
struct UndescribedTag {
  std::string name;  // "Msg1", or "Program:Main.Msg1"
  std::string type;
  std::vector<std::uint32_t> dims;
  std::string external_access;  // empty when the file names none
  std::string reason;
};

struct Project {
  ControllerImage image;
  // Not in the image (nothing can be laid out or served for them), but in the tree.
  std::vector<UndescribedTag> undescribed;
  std::shared_ptr<const ProjectNotes> notes;
  // What could not be read and was left out ("line 40: <Tag Name="Msg1"> is left out: ..."), in file order.
  std::vector<std::string> warnings;
  // For an export of less than a controller: "Partial export: data type MY_UDT (no controller)"; empty for
  // a whole controller. Such an image holds no controller identity beyond what the file names.
  std::string partial;

  // The definitions of the image's tags with the undescribed tags added, their reason as the type class.
  plc::Definitions typed_definitions() const;
};

// Throws ImageError only for a file that is not a readable export: an unreadable file, XML that is not
// well formed, a root that is not an L5X export's. Anything inside that cannot be built (a tag, a member,
// a type, a module's tag, a value, an alias whose target is missing) is left out with a warning that names
// it, its line and why, and everything else loads.
Project read_project_file(const std::string& path);
// Exports of the largest controllers run to a few hundred megabytes.
inline constexpr std::uintmax_t MAX_PROJECT_FILE_BYTES = 1ull << 30;
Project parse_project(std::string_view xml, const std::string& source_name = "project");

}  // namespace kelmora::image
