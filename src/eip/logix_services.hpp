// SPDX-License-Identifier: Apache-2.0
#pragma once

// The services of a Logix controller this program uses, request data and reply data both ways:
// identity, controller name and clock, the Connection Manager (Forward Open and Close), tag reads,
// the tag list and the Template object; the data types and symbol type word; and the builders of
// every request the client sends (all of them reads).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eip/message.hpp"

namespace eip {

// ---------------------------------------------------------------------------------------------
// Atomic types and the symbol type word.

struct AtomicType {
  std::uint8_t code;
  std::string_view name;
  std::uint8_t size;  // bytes on the wire
};

// BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL, BYTE, WORD, DWORD, LWORD.
std::span<const AtomicType> atomic_types();
const AtomicType* atomic_type(std::uint16_t code);  // by code (low byte of a type word); null if none
const AtomicType* atomic_type(std::string_view name);

namespace type_code {
constexpr std::uint8_t BOOL = 0xC1;
constexpr std::uint8_t SINT = 0xC2;
constexpr std::uint8_t INT = 0xC3;
constexpr std::uint8_t DINT = 0xC4;
constexpr std::uint8_t LINT = 0xC5;
constexpr std::uint8_t USINT = 0xC6;
constexpr std::uint8_t UINT = 0xC7;
constexpr std::uint8_t UDINT = 0xC8;
constexpr std::uint8_t ULINT = 0xC9;
constexpr std::uint8_t REAL = 0xCA;
constexpr std::uint8_t LREAL = 0xCB;
constexpr std::uint8_t BYTE = 0xD1;
constexpr std::uint8_t WORD = 0xD2;
constexpr std::uint8_t DWORD = 0xD3;
constexpr std::uint8_t LWORD = 0xD4;
// Read Tag reply type for a structure: followed by the structure handle.
constexpr std::uint16_t STRUCTURE = 0x02A0;
}  // namespace type_code

// The symbol type word of a tag (and the type word of a template member).
struct SymbolType {
  std::uint16_t raw = 0;

  bool is_struct() const { return (raw & 0x8000) != 0; }
  bool is_system() const { return (raw & 0x1000) != 0; }
  unsigned dimensions() const { return (raw >> 13) & 0x3; }
  std::uint16_t template_id() const { return static_cast<std::uint16_t>(raw & 0x0FFF); }
  std::uint8_t atomic_code() const { return static_cast<std::uint8_t>(raw & 0xFF); }
  unsigned bool_bit() const { return (raw >> 8) & 0x7; }

  static SymbolType atomic(std::uint8_t code, unsigned dims = 0, unsigned bool_bit = 0);
  static SymbolType structure(std::uint16_t template_id, unsigned dims = 0);
};

// ---------------------------------------------------------------------------------------------
// Identity (Get_Attributes_All of the Identity object).

struct Identity {
  std::uint16_t vendor_id = 0;
  std::uint16_t device_type = 0;
  std::uint16_t product_code = 0;
  std::uint8_t revision_major = 0;
  std::uint8_t revision_minor = 0;
  std::uint16_t status = 0;
  std::uint32_t serial = 0;
  std::string product_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Bytes encode_identity(const Identity& identity);
Identity decode_identity(ByteView data);
// The ListIdentity item (0x0C): protocol version, socket address, the identity, state.
Bytes encode_list_identity_item(const Identity& identity, std::uint32_t ipv4, std::uint16_t port, std::uint8_t state = 3);
Identity decode_list_identity_item(ByteView data);

// Get_Attributes_All of the controller name object (class 0x64 instance 1): UINT length, characters.
Bytes encode_controller_name(std::string_view name);
// Throws Error when the length runs past the data; bytes after the name are ignored.
std::string decode_controller_name(ByteView data);

// Get_Attribute_List of the wall clock object (class 0x8B instance 1), attribute 11: the controller's
// time as microseconds since 1970-01-01 UTC (ULINT). Other attributes are not asked for.
namespace wall_clock_attribute {
constexpr std::uint16_t UTC_MICROSECONDS = 11;
}  // namespace wall_clock_attribute
// Reply: count, then per attribute id, status and (status 0 only) the value; ids other than 11 are
// answered "attribute not supported".
Bytes encode_wall_clock(std::uint64_t utc_microseconds, std::span<const std::uint16_t> ids);
// The time of attribute 11. Throws Error on a reply that does not decode, that refuses the attribute or
// that does not hold it.
std::uint64_t decode_wall_clock(ByteView data);

// ---------------------------------------------------------------------------------------------
// Connection Manager: Forward Open, Large Forward Open, Forward Close.

// Network connection parameters: point-to-point, variable size, low priority, the given size.
std::uint32_t connection_parameters(std::uint16_t size, bool large);
std::uint16_t connection_size(std::uint32_t parameters, bool large);
constexpr std::uint16_t SMALL_CONNECTION_SIZE = 504;
constexpr std::uint16_t LARGE_CONNECTION_SIZE = 4002;

// What names a connection to its target: the originator's connection serial, vendor and serial.
// Forward Open, Forward Close and both replies carry it (on the wire at different places).
struct ConnectionTriad {
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint32_t originator_serial = 0;
  friend bool operator==(const ConnectionTriad&, const ConnectionTriad&) = default;
};

struct ForwardOpen : ConnectionTriad {
  std::uint8_t priority_tick = 0x0A;
  std::uint8_t timeout_ticks = 0x0E;
  std::uint32_t ot_connection_id = 0;
  std::uint32_t to_connection_id = 0;
  std::uint8_t timeout_multiplier = 1;
  std::uint32_t ot_rpi = 2'000'000;
  std::uint32_t ot_parameters = 0;
  std::uint32_t to_rpi = 2'000'000;
  std::uint32_t to_parameters = 0;
  std::uint8_t transport = 0xA3;
  Path connection_path;
  friend bool operator==(const ForwardOpen&, const ForwardOpen&) = default;
};

// `large` selects Large Forward Open (UDINT parameters) over Forward Open (UINT parameters).
Bytes encode_forward_open(const ForwardOpen& request, bool large);
ForwardOpen decode_forward_open(ByteView data, bool large);

struct ForwardOpenReply : ConnectionTriad {
  std::uint32_t ot_connection_id = 0;
  std::uint32_t to_connection_id = 0;
  std::uint32_t ot_api = 0;
  std::uint32_t to_api = 0;
  Bytes application_reply;
  friend bool operator==(const ForwardOpenReply&, const ForwardOpenReply&) = default;
};
Bytes encode_forward_open_reply(const ForwardOpenReply& reply);
ForwardOpenReply decode_forward_open_reply(ByteView data);

struct ForwardClose : ConnectionTriad {
  std::uint8_t priority_tick = 0x0A;
  std::uint8_t timeout_ticks = 0x0E;
  Path connection_path;
  friend bool operator==(const ForwardClose&, const ForwardClose&) = default;
};
Bytes encode_forward_close(const ForwardClose& request);
ForwardClose decode_forward_close(ByteView data);

struct ForwardCloseReply : ConnectionTriad {
  Bytes application_reply;
  friend bool operator==(const ForwardCloseReply&, const ForwardCloseReply&) = default;
};
Bytes encode_forward_close_reply(const ForwardCloseReply& reply);
ForwardCloseReply decode_forward_close_reply(ByteView data);

// ---------------------------------------------------------------------------------------------
// Logix tag services.

// Read Tag: element count. Read Tag Fragmented: element count and byte offset.
struct ReadTagRequest {
  std::uint16_t elements = 1;
  std::optional<std::uint32_t> offset;  // set for Read Tag Fragmented
  friend bool operator==(const ReadTagRequest&, const ReadTagRequest&) = default;
};
Bytes encode_read_tag_data(const ReadTagRequest& request);
ReadTagRequest decode_read_tag_data(ByteView data, bool fragmented);

// Reply data of Read Tag (Fragmented): the type, the structure handle for a structure, the bytes.
struct TagData {
  std::uint16_t type = 0;
  std::optional<std::uint16_t> structure_handle;
  Bytes value;
  friend bool operator==(const TagData&, const TagData&) = default;
};
// decode_tag_data's fields, the value a view into the reply's data.
struct TagDataView {
  std::uint16_t type = 0;
  std::optional<std::uint16_t> structure_handle;
  ByteView value;
};
TagDataView decode_tag_data_view(ByteView data);
Bytes encode_tag_data(const TagData& data);
TagData decode_tag_data(ByteView data);
// Bytes of a reply's type field: 2 for atomic, 4 for a structure.
constexpr std::size_t tag_data_header_size(bool structure) { return structure ? 4 : 2; }

// Symbol object attributes of the tag list.
namespace symbol_attribute {
constexpr std::uint16_t NAME = 1;
constexpr std::uint16_t TYPE = 2;
constexpr std::uint16_t ADDRESS = 3;
constexpr std::uint16_t OBJECT_ADDRESS = 5;
constexpr std::uint16_t SOFTWARE_CONTROL = 6;
constexpr std::uint16_t ELEMENT_SIZE = 7;
constexpr std::uint16_t DIMENSIONS = 8;
constexpr std::uint16_t EXTERNAL_ACCESS = 10;
}  // namespace symbol_attribute

// Software control (attribute 6): set on every base tag; a tag without it is an alias.
constexpr std::uint32_t SOFTWARE_CONTROL_BASE_TAG = 1u << 26;

// External access values of attribute 10.
enum class ExternalAccess : std::uint8_t { READ_WRITE = 0, RESERVED = 1, READ_ONLY = 2, NONE = 3 };
std::string_view text(ExternalAccess access);  // "Read/Write", "Read Only", "None", ...

struct SymbolEntry {
  std::uint32_t instance = 0;
  std::string name;
  SymbolType type;
  std::uint32_t address = 0;
  std::uint32_t object_address = 0;
  std::uint32_t software_control = 0;
  std::array<std::uint32_t, 3> dimensions{};  // a BOOL array counts 32-bit words
  std::uint8_t external_access = 0;
  std::uint16_t element_size = 0;  // bytes of one element; 4 for each word of a BOOL array
  friend bool operator==(const SymbolEntry& a, const SymbolEntry& b) {
    return a.instance == b.instance && a.name == b.name && a.type.raw == b.type.raw && a.address == b.address &&
           a.object_address == b.object_address && a.software_control == b.software_control &&
           a.element_size == b.element_size && a.dimensions == b.dimensions && a.external_access == b.external_access;
  }
};

// Get_Instance_Attribute_List request data: the attribute count and ids.
Bytes encode_attribute_ids(std::span<const std::uint16_t> ids);
std::vector<std::uint16_t> decode_attribute_ids(ByteView data);
// The tag list reply: per instance, its id then the attributes in request order. Unknown attribute
// ids are an error (their size is not known).
Bytes encode_tag_list(const std::vector<SymbolEntry>& entries, std::span<const std::uint16_t> ids);
std::vector<SymbolEntry> decode_tag_list(ByteView data, std::span<const std::uint16_t> ids);

// True for entries a tag upload leaves out: programs, routines, tasks, maps, connections, "__" names
// and tags with the system bit.
bool is_system_symbol(const SymbolEntry& entry);
// "Program:Main" names a program.
bool is_program_symbol(std::string_view name);

// Template attributes, asked for with Get_Attribute_List (ids 4, 5, 2, 1). Attribute 3 is not
// described in the material on controllers; it is answered as a UINT (docs/controller-facts.md).
namespace template_attribute {
constexpr std::uint16_t HANDLE = 1;
constexpr std::uint16_t MEMBER_COUNT = 2;
constexpr std::uint16_t ATTRIBUTE_3 = 3;
constexpr std::uint16_t DEFINITION_SIZE = 4;
constexpr std::uint16_t STRUCTURE_SIZE = 5;
}  // namespace template_attribute

struct TemplateAttributes {
  std::uint32_t definition_words = 0;  // definition size in 32-bit words
  std::uint32_t structure_size = 0;    // bytes of one value
  std::uint16_t member_count = 0;
  std::uint16_t handle = 0;  // structure handle, as a Read Tag reply carries it
  friend bool operator==(const TemplateAttributes&, const TemplateAttributes&) = default;
};
inline constexpr std::array<std::uint16_t, 4> TEMPLATE_ATTRIBUTE_IDS{4, 5, 2, 1};
// Per attribute: id, status, value (none when the status is not 0), in the order of `ids`.
Bytes encode_template_attributes(const TemplateAttributes& attributes,
                                 std::span<const std::uint16_t> ids = TEMPLATE_ATTRIBUTE_IDS);
// Any mix of ids in any order: an entry whose status is not 0 has no value and is listed in
// `refused`. Throws Error on a reply that does not decode, or a given attribute of unknown size.
struct TemplateAttributeList {
  TemplateAttributes values;
  std::vector<std::uint16_t> given;    // ids answered with a value, in reply order
  std::vector<std::uint16_t> refused;  // ids answered with a status other than 0
  std::uint16_t attribute_3 = 0;
  bool has(std::uint16_t id) const;
};
TemplateAttributeList decode_template_attribute_list(ByteView data);
// The four attributes a type's upload needs (1, 2, 4, 5); throws Error naming one that is missing.
TemplateAttributes decode_template_attributes(ByteView data);

// Read Template request data: byte offset and byte count.
struct ReadTemplateRequest {
  std::uint32_t offset = 0;
  std::uint16_t bytes = 0;
  friend bool operator==(const ReadTemplateRequest&, const ReadTemplateRequest&) = default;
};
Bytes encode_read_template(const ReadTemplateRequest& request);
ReadTemplateRequest decode_read_template(ByteView data);

// Bytes a client asks for to read a definition of `words` 32-bit words: words x 4 - 23. The data
// itself may be up to three bytes shorter.
std::size_t template_definition_bytes(std::uint32_t words);
// The definition size attribute for a definition of `bytes` bytes: (bytes + 23) / 4, rounded up.
std::uint32_t template_definition_words(std::size_t bytes);

struct TemplateMember {
  std::string name;
  // Array length (a BOOL array member: in 32-bit words on the wire), or a BOOL member's bit 0-7 in the
  // byte at `offset`.
  std::uint32_t info = 0;
  SymbolType type;
  std::uint32_t offset = 0;
  friend bool operator==(const TemplateMember& a, const TemplateMember& b) {
    return a.name == b.name && a.info == b.info && a.type.raw == b.type.raw && a.offset == b.offset;
  }
};

struct TemplateDefinition {
  std::string name;       // the part before ";" ("MOTOR_T")
  std::string full_name;  // as stored ("MOTOR_T;n...")
  std::vector<TemplateMember> members;
  friend bool operator==(const TemplateDefinition&, const TemplateDefinition&) = default;
};
// Members (8 bytes each), the NUL-terminated template name, then each member name NUL-terminated.
Bytes encode_template_definition(const TemplateDefinition& definition);
TemplateDefinition decode_template_definition(ByteView data, std::uint16_t member_count);

// ---------------------------------------------------------------------------------------------
// Every request the client builds comes from one of these; all of them are reads.

namespace request {
Request identity();
Request controller_name();
Request wall_clock();
Request forward_open(const ForwardOpen& parameters, bool large);
Request forward_close(const ForwardClose& parameters);
// The Symbol object's list from `start`, for the controller scope or under "Program:X".
Request tag_list(const std::optional<std::string>& program, std::uint32_t start, std::span<const std::uint16_t> ids);
Request template_attributes(std::uint16_t template_id);
Request read_template(std::uint16_t template_id, std::uint32_t offset, std::uint16_t bytes);
Request read_tag(const Path& tag, std::uint16_t elements);
Request read_tag_fragmented(const Path& tag, std::uint16_t elements, std::uint32_t offset);
Request multiple_service(const std::vector<Request>& requests);
}  // namespace request

}  // namespace eip
