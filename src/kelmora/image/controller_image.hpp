// SPDX-License-Identifier: Apache-2.0
#pragma once

// Controller images: one JSON file describing a Logix controller (identity, structure types, controller
// and program tags, starting values, behaviours). The reader lays every type out exactly as a Logix
// controller does, so that the simulator serves the same templates and value bytes a real controller
// would, and so that `to_definitions()` yields the same maps an upload of that controller yields.
//
// Layout rules (all little-endian):
// - Atomic types: BOOL 1 byte (0 or 1) as a tag, SINT/USINT/BYTE 1, INT/UINT/WORD 2, DINT/UDINT/DWORD/REAL 4,
//   LINT/ULINT/LWORD/LREAL 8. An atomic member is aligned to its size.
// - BOOL arrays are stored as 32-bit words: the element count is rounded up to a multiple of 32 (as the
//   programming software does) and element i is bit i%32 of word i/32.
// - Structure members are laid out in declaration order. Consecutive BOOL members share a hidden SINT host
//   (8 bits each) named "ZZZZZZZZZZ" + type name + host number (0, 1, ...), inserted before the first BOOL
//   it holds; any non-BOOL member ends the current host. A BOOL array member is aligned to 4 and a
//   structure member to its structure's alignment (4, or 8 when it holds 64-bit members); the structure
//   size is rounded up to its alignment.
// - STRING is the predefined ASCIISTRING82 {LEN DINT @0, DATA SINT[82] @4}, 88 bytes.
// - TIMER {CTL DWORD @0, PRE @4, ACC @8, EN 3.7, TT 3.6, DN 3.5}; COUNTER {CTL DWORD @0, PRE @4, ACC @8,
//   CU 3.7, CD 3.6, DN 3.5, OV 3.4, UN 3.3}; CONTROL {CTL DWORD @0, LEN @4, POS @8, EN 3.7, EU 3.6, DN 3.5,
//   EM 3.4, ER 3.3, UL 3.2, IN 3.1, FD 3.0}; each 12 bytes, as controllers list them (docs/controller-facts.md).
//   The status bits are named, as every BOOL member is, by the byte that holds them (byte 3, the top byte
//   of CTL: EN is its bit 31) and the bit in that byte.
// - Template names: predefined types their bare name; user types "NAME;n" then two characters per
//   member, visibility ('H' for a hidden BOOL host, 'E' otherwise) and access ('A').
// - Template definition size (attribute 4): the definition's bytes plus 23, in 32-bit words rounded up.
//
// Template ids: STRING 0x0FCE, TIMER 0x0F83, COUNTER 0x0F82, CONTROL 0x0F81; user types 0x0100, 0x0101, ...
// in the order of "data_types". A structure handle (the word after 0x02A0 in a Read Tag reply) is the
// template id for predefined types and a CRC-16 of the template definition for user types.
//
// Definitions handed to the tree builder (`to_definitions()`), the same shape an upload produces:
//
//   tag definition (key: the tag name, "Program:X.Name" for program tags):
//     {"data_type_name": "MOTOR_T",            // atomic name, or the structure's name ("STRING" for ASCIISTRING82)
//      "data_type": <"DINT"> or <structure description>,
//      "tag_type": "atomic" | "struct",         // "struct" for every structure, STRING included
//      "external_access": "Read/Write" | "Read Only" | "None",
//      "dimensions": [d0, d1, d2]}              // always three entries, [0, 0, 0] for a scalar
//   structure description (embedded in "data_type" of tags and members, and the data-type map's entries):
//     {"name": "MOTOR_T", "internal_tags": {member name: member definition, ...},
//      "template_id": 256, "structure_handle": 4660, "structure_size": 24}
//   member definition (in "internal_tags", declaration order, hidden hosts included):
//     {"data_type_name": ..., "data_type": <name or structure description>, "tag_type": "atomic" | "struct",
//      "offset": byte offset, "bit": bit in its host (BOOL members only), "dimensions": [n, 0, 0]}
//     A hidden BOOL host is {"data_type_name": "SINT", "data_type": "SINT", "tag_type": "atomic",
//     "offset": ..., "dimensions": [0, 0, 0]}; a BOOL array member has "data_type_name" "BOOL" and its
//     rounded bit count in "dimensions". In the template such a member has the type word 0x20D3 and
//     its length in 32-bit words as info; any other array member has bit 13 set in its type word and its
//     length as info. A BOOL member's template entry is {bit 0-7, 0x00C1, byte offset of its host}.
//   data-type map: one structure description per structure type used by some tag (directly or through
//     members), keyed by name in template-id order, as an upload learns them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/plc/definitions.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::image {

// A bad image, or a request the image cannot satisfy. The message names what is wrong and where.
class ImageError : public std::runtime_error {
 public:
  explicit ImageError(const std::string& message) : std::runtime_error(message) {}
};

enum class ExternalAccess : std::uint8_t { READ_WRITE, READ_ONLY, NONE };
std::string_view text(ExternalAccess access);  // "Read/Write", "Read Only", "None"
std::optional<ExternalAccess> parse_external_access(std::string_view text);
std::uint8_t access_code(ExternalAccess access);  // tag-list attribute 10: 0, 2, 3

struct Identity {
  std::string name;
  std::string product_name = "1756-L83E/B";
  std::uint16_t vendor_id = 1;
  std::uint16_t device_type = 14;
  std::uint16_t product_code = 166;
  std::uint8_t revision_major = 1;
  std::uint8_t revision_minor = 0;
  std::uint32_t serial = 0;
  std::uint8_t slot = 0;
  std::string revision() const;  // "33.11"
};

// CIP atomic type codes.
inline constexpr std::uint16_t CODE_BOOL = 0xC1;
inline constexpr std::uint16_t CODE_DWORD = 0xD3;  // also the storage of BOOL arrays
inline constexpr std::uint16_t STRUCT_BIT = 0x8000;
inline constexpr std::uint16_t STRUCT_MARKER = 0x02A0;  // Read Tag reply type of a structure

struct DataType;

// One member of a structure as the controller lays it out (hidden hosts included).
struct Member {
  std::string name;
  const DataType* type = nullptr;  // for a BOOL array member: the BOOL type
  std::uint32_t array_length = 0;  // 0 for a scalar; for BOOL arrays the rounded bit count
  std::uint32_t offset = 0;        // byte offset in the structure
  std::optional<std::uint8_t> bit;  // BOOL members: bit 0-7 in the byte at `offset`
  bool hidden = false;             // a hidden BOOL host
  // As served in the template: info (array length, or a BOOL member's bit), type word, offset.
  std::uint16_t template_info = 0;
  std::uint16_t template_type = 0;

  std::size_t byte_size() const;  // bytes the member occupies
};

struct DataType {
  std::string name;               // "DINT", "STRING", "TIMER", "MOTOR_T"
  bool atomic = false;
  std::uint16_t code = 0;         // atomic: CIP type code
  std::uint32_t size = 0;         // bytes of one value
  std::uint32_t alignment = 1;
  // Structures only.
  bool predefined = false;        // STRING, TIMER, COUNTER, CONTROL
  std::string template_name;      // "ASCIISTRING82" for STRING, else the name
  std::uint16_t template_id = 0;
  std::uint16_t structure_handle = 0;
  std::vector<Member> members;    // controller order, hidden hosts included
  // Read Template data: member entries {info UINT, type UINT, offset UDINT}, the template name (user types
  // "NAME;n", predefined ones the bare name) and each member name, NUL-terminated.
  std::vector<std::uint8_t> template_definition;
  std::uint32_t definition_size_words = 0;  // template attribute 4

  bool is_structure() const { return !atomic; }
  const Member* member(std::string_view member_name) const;  // exact name, hidden ones included
};

// The symbol type word of a tag or template member: bit 15 structure, bits 13-14 dimension count, bits
// 0-11 the template id or the atomic code (BOOL arrays: DWORD; a BOOL scalar: bit position 0).
std::uint16_t symbol_type(const DataType& type, std::size_t dimension_count);

struct ImageTag {
  std::string name;                  // as declared: "Motor1", "Local:1:I"
  std::optional<std::string> program;  // program tags: the program's name
  const DataType* type = nullptr;
  std::vector<std::uint32_t> dims;   // empty for a scalar; BOOL arrays with the rounded count
  ExternalAccess external_access = ExternalAccess::READ_WRITE;
  std::uint32_t instance_id = 0;     // symbol instance, 1-based within its scope (controller, each program)
  std::uint16_t symbol_type = 0;
  std::vector<std::uint8_t> initial;  // the value bytes as laid out in the controller's memory

  std::string full_name() const;     // "Motor1" or "Program:Main.Step"
  // Product of dims, 1 for a scalar. A BOOL array counts bits: its bytes are element_count() / 8,
  // held in 32-bit words.
  std::size_t element_count() const;
  std::size_t element_size() const;   // bytes of one element; 4 (one word) for a BOOL array
};

enum class BehaviorKind : std::uint8_t { TOGGLE, SINE, SAWTOOTH, RAMP, COUNTER, SEQUENCE };
std::string_view text(BehaviorKind kind);  // "toggle", "sine", ...
std::optional<BehaviorKind> parse_behavior_kind(std::string_view text);

// Moves one value while the simulator runs; `tag` is any monitorable path (member, element, bit).
//   toggle:   flips a BOOL every period_s, starting from the initial value.
//   sine:     offset + amplitude * sin(2 pi (t + phase_s) / period_s).
//   sawtooth: rises from min (default 0) to max over period_s, then starts again at min.
//   ramp:     rises from min to max over period_s and falls back over the next period_s (a triangle).
//   counter:  initial value + step (default 1) for every whole period_s elapsed; integers wrap as the type does.
//   sequence: values[i] held for period_s each, in turn, repeating.
struct Behavior {
  std::string tag;
  BehaviorKind kind = BehaviorKind::TOGGLE;
  double period_s = 1.0;
  double phase_s = 0.0;
  double offset = 0.0;
  double amplitude = 1.0;
  double min = 0.0;
  double max = 1.0;
  double step = 1.0;
  std::vector<plc::Value> values;  // sequence
};

struct ResolvedPath;

// Tag and data-type definition maps in the upload's shape (see the top of this header).
struct Definitions {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_types = nlohmann::ordered_json::object();
};

class ControllerImage {
 public:
  ControllerImage();
  ~ControllerImage();
  ControllerImage(ControllerImage&&) noexcept;
  ControllerImage& operator=(ControllerImage&&) noexcept;
  ControllerImage(const ControllerImage&) = delete;
  ControllerImage& operator=(const ControllerImage&) = delete;

  // Far above any controller's image; a file beyond it is refused before it is read.
  static constexpr std::uintmax_t MAX_FILE_BYTES = 256ull << 20;

  // Throws ImageError (unreadable file, not a regular file, too large, nested too deeply, bad JSON,
  // unknown key, unknown type, cycle, bad value or dims, not enough memory).
  static ControllerImage load_file(const std::string& path);
  static ControllerImage parse(std::string_view json_text, const std::string& source_name = "image");
  static ControllerImage from_json(const nlohmann::ordered_json& document, const std::string& source_name = "image");

  const Identity& identity() const { return identity_; }
  // The identity map as the client reports it: "name", "product_name", "vendor_id", "device_type",
  // "product_code", "revision", "serial", "slot".
  nlohmann::ordered_json identity_map() const;

  // Every tag: controller tags in image order, then each program's tags in program order.
  const std::vector<ImageTag>& tags() const { return tags_; }
  const std::vector<std::string>& programs() const { return programs_; }
  // By full name ("Motor1", "Program:Main.Step"); nullptr when absent.
  const ImageTag* find_tag(std::string_view full_name) const;

  // Every type that may appear: the atomic ones, the predefined structures and the image's own.
  const DataType* find_type(std::string_view name) const;
  // Every structure: the predefined ones, then the image's "data_types" in their order.
  std::vector<const DataType*> structures() const;
  const DataType* find_template(std::uint16_t template_id) const;

  const std::vector<Behavior>& behaviors() const { return behaviors_; }
  // The raw "simulator" entry, or null when the image has none.
  const nlohmann::ordered_json& simulator() const { return simulator_; }

  // The tags and the structure types they reach, each type once: what the tree is built from.
  plc::Definitions typed_definitions() const;
  // The same in the JSON shape above, as files and the command line show it.
  Definitions to_definitions() const;

  // "Motor1.Speed", "Program:Main.Step", "Counts[3]", "Flags[37]", "A[1,2]", "Counts[2].5"; throws PathError.
  ResolvedPath resolve(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Identity identity_;
  std::vector<ImageTag> tags_;
  std::vector<std::string> programs_;
  std::vector<Behavior> behaviors_;
  nlohmann::ordered_json simulator_;
  friend class ImageReader;
};

// Where a path lives: the tag, the byte offset in its value bytes, the type found there, and for a BOOL
// inside a word (a structure BOOL, a BOOL array element, an integer bit) the byte holding it and the bit
// in that byte (0-7). `dims` is set when the path names a whole array (the tag or an array member).
struct ResolvedPath {
  const ImageTag* tag = nullptr;
  std::size_t offset = 0;
  const DataType* type = nullptr;
  std::optional<std::uint8_t> bit;
  std::vector<std::uint32_t> dims;

  std::size_t element_count() const;  // product of dims, 1 for a single value
  std::size_t byte_size() const;      // bytes from `offset` that hold the value
};

enum class PathErrorKind : std::uint8_t { SYNTAX, UNKNOWN_TAG, UNKNOWN_MEMBER, INDEX_OUT_OF_RANGE, NOT_AN_ARRAY, BAD_BIT };

class PathError : public ImageError {
 public:
  PathError(PathErrorKind kind, const std::string& message) : ImageError(message), kind_(kind) {}
  PathErrorKind kind() const { return kind_; }

 private:
  PathErrorKind kind_;
};

// Value bytes of one value of `type` (a scalar; arrays are consecutive elements of `type.size` bytes,
// BOOL arrays words). `bit` selects the bit of a BOOL held in a byte (structure BOOLs, array elements).
// decode: atomic types give bool / int64 / uint64 / double, STRING gives text, a structure an ordered map of
// its visible members (arrays as lists). Throws ImageError when the bytes are too short.
plc::Value decode_value(const DataType& type, std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> bit = {});
// encode: writes `value` into `bytes` (at least type.size, or one byte for a bit). Numbers must fit the
// type (reals into integer types are rounded); a map names some members; texts fit STRING (82 bytes).
// Throws ImageError naming the mismatch.
void encode_value(const DataType& type, const plc::Value& value, std::span<std::uint8_t> bytes,
                  std::optional<std::uint8_t> bit = {});

// The value a behaviour gives its target after `elapsed_s` seconds of running; `initial` is the target's
// starting value and `type` its type.
plc::Value behavior_value(const Behavior& behavior, const DataType& type, const plc::Value& initial, double elapsed_s);

}  // namespace kelmora::image
