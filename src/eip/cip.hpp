// SPDX-License-Identifier: Apache-2.0
#pragma once

// EtherNet/IP and CIP wire codec for Logix controllers: both directions of every message the
// read-only client sends and the simulator answers. Pure functions over bytes, no sockets.
//
// Every decoder checks each length and count against the bytes it was given and throws eip::Error
// with a readable sentence instead of reading past the end. All integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace eip {

// Any failure of the codec or the client; the message is one readable sentence.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Little-endian writer and bounds-checked reader.

class Writer {
 public:
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(ByteView v) { data_.insert(data_.end(), v.begin(), v.end()); }
  void text(std::string_view v) { data_.insert(data_.end(), v.begin(), v.end()); }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  // Overwrites a UINT written earlier (lengths and offsets known only later).
  void patch_u16(std::size_t at, std::uint16_t v);

  std::size_t size() const { return data_.size(); }
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

class Reader {
 public:
  // `what` names the message in errors ("Read Tag reply", "tag list reply", ...).
  explicit Reader(ByteView data, std::string_view what = "reply") : data_(data), what_(what) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView bytes(std::size_t n);
  std::string text(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }
  ByteView rest();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  const std::string& what() const { return what_; }
  // Throws unless at least n bytes remain.
  void need(std::size_t n) const {
    if (n > remaining()) truncated(n);
  }
  // Throws unless every byte was consumed.
  void expect_end() const;

 private:
  [[noreturn]] void truncated(std::size_t n) const;
  ByteView data_;
  std::size_t pos_ = 0;
  std::string what_;
};

std::string hex(std::uint32_t value, int digits = 2);  // "0x1E", "0x2105"

// ---------------------------------------------------------------------------------------------
// Encapsulation (TCP port 44818).

constexpr std::uint16_t DEFAULT_PORT = 44818;
constexpr std::size_t ENCAP_HEADER_SIZE = 24;
// Largest encapsulated reply accepted: a Large Forward Open connection is at most 4002 bytes of
// CIP, an unconnected reply at most 504; the slack covers the CPF items around it.
constexpr std::size_t MAX_ENCAP_DATA = 8192;

namespace command {
constexpr std::uint16_t NOP = 0x0000;
constexpr std::uint16_t LIST_SERVICES = 0x0004;
constexpr std::uint16_t LIST_IDENTITY = 0x0063;
constexpr std::uint16_t LIST_INTERFACES = 0x0064;
constexpr std::uint16_t REGISTER_SESSION = 0x0065;
constexpr std::uint16_t UNREGISTER_SESSION = 0x0066;
constexpr std::uint16_t SEND_RR_DATA = 0x006F;
constexpr std::uint16_t SEND_UNIT_DATA = 0x0070;
}  // namespace command

// Encapsulation status codes.
namespace encap_status {
constexpr std::uint32_t SUCCESS = 0x0000;
constexpr std::uint32_t INVALID_COMMAND = 0x0001;
constexpr std::uint32_t NO_RESOURCES = 0x0002;
constexpr std::uint32_t INCORRECT_DATA = 0x0003;
constexpr std::uint32_t INVALID_SESSION = 0x0064;
constexpr std::uint32_t INVALID_LENGTH = 0x0065;
constexpr std::uint32_t UNSUPPORTED_PROTOCOL = 0x0069;
}  // namespace encap_status

struct EncapHeader {
  std::uint16_t command = 0;
  std::uint16_t length = 0;  // bytes after the header
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::array<std::uint8_t, 8> context{};
  std::uint32_t options = 0;
  friend bool operator==(const EncapHeader&, const EncapHeader&) = default;
};

// Header plus data; the header's length is set from the data (at most 65535 bytes).
Bytes encode_encap(EncapHeader header, ByteView data);
// Decodes the 24-byte header; `bytes` must hold at least that many.
EncapHeader decode_encap_header(ByteView bytes);
// "Unsupported command", ... for an encapsulation status; "" for 0.
std::string encap_status_text(std::uint32_t status);

// RegisterSession data: protocol version 1, option flags 0.
Bytes encode_register_session_data(std::uint16_t protocol_version = 1, std::uint16_t options = 0);
struct RegisterSessionData {
  std::uint16_t protocol_version = 1;
  std::uint16_t options = 0;
};
RegisterSessionData decode_register_session_data(ByteView data);

// ---------------------------------------------------------------------------------------------
// Common Packet Format inside SendRRData / SendUnitData.

namespace item {
constexpr std::uint16_t NULL_ADDRESS = 0x0000;
constexpr std::uint16_t LIST_IDENTITY = 0x000C;
constexpr std::uint16_t LIST_SERVICES = 0x0100;
constexpr std::uint16_t CONNECTED_ADDRESS = 0x00A1;
constexpr std::uint16_t CONNECTED_DATA = 0x00B1;
constexpr std::uint16_t UNCONNECTED_DATA = 0x00B2;
constexpr std::uint16_t SOCKADDR_O_T = 0x8000;
constexpr std::uint16_t SOCKADDR_T_O = 0x8001;
}  // namespace item

struct CpfItem {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const CpfItem&, const CpfItem&) = default;
};

// Interface handle, timeout and the CPF items: the data of SendRRData and SendUnitData.
struct CommandData {
  std::uint32_t interface_handle = 0;
  std::uint16_t timeout = 0;
  std::vector<CpfItem> items;
  friend bool operator==(const CommandData&, const CommandData&) = default;
};

Bytes encode_command_data(const CommandData& data);
CommandData decode_command_data(ByteView bytes);

// SendRRData data carrying one unconnected CIP message.
Bytes unconnected_command_data(ByteView cip, std::uint16_t timeout = 0);
// SendUnitData data carrying one connected CIP message with its sequence count.
Bytes connected_command_data(std::uint32_t connection_id, std::uint16_t sequence, ByteView cip);

// What a SendRRData/SendUnitData carries, with the item types checked.
struct UnconnectedMessage {
  Bytes cip;
};
struct ConnectedMessage {
  std::uint32_t connection_id = 0;
  std::uint16_t sequence = 0;
  Bytes cip;
};
UnconnectedMessage decode_unconnected(ByteView command_data);
ConnectedMessage decode_connected(ByteView command_data);

// ---------------------------------------------------------------------------------------------
// EPATH.

struct ClassSegment {
  std::uint32_t id = 0;
  friend bool operator==(const ClassSegment&, const ClassSegment&) = default;
};
struct InstanceSegment {
  std::uint32_t id = 0;
  friend bool operator==(const InstanceSegment&, const InstanceSegment&) = default;
};
struct AttributeSegment {
  std::uint32_t id = 0;
  friend bool operator==(const AttributeSegment&, const AttributeSegment&) = default;
};
struct ElementSegment {
  std::uint32_t index = 0;
  friend bool operator==(const ElementSegment&, const ElementSegment&) = default;
};
struct SymbolicSegment {
  std::string name;
  friend bool operator==(const SymbolicSegment&, const SymbolicSegment&) = default;
};
// A hop of a route: port 1 is the backplane (link = the slot), port 2 an Ethernet port (link = the
// ASCII IP address).
struct PortSegment {
  std::uint16_t port = 0;
  Bytes link;
  friend bool operator==(const PortSegment&, const PortSegment&) = default;
};

using Segment = std::variant<ClassSegment, InstanceSegment, AttributeSegment, ElementSegment, SymbolicSegment,
                             PortSegment>;
using Path = std::vector<Segment>;

// The segments only (no size byte); always a whole number of 16-bit words.
void encode_path(Writer& out, const Path& path);
Bytes encode_path(const Path& path);
// Decodes exactly `bytes` (a whole number of words).
Path decode_path(ByteView bytes);

// Class/instance[/attribute] as a path.
Path logical_path(std::uint32_t class_id, std::uint32_t instance, std::optional<std::uint32_t> attribute = {});
PortSegment backplane_port(std::uint8_t slot);
PortSegment ethernet_port(std::string_view address);

// "Program:Main.Motor[3].Speed" -> symbolic, symbolic, element 3, symbolic. Indices may be
// comma-separated ("A[1,2]"). Throws Error on a malformed name. A trailing bit number (".5") is not a
// controller member: strip it before calling this.
Path tag_path(std::string_view tag);
// The tag name a symbolic path stands for (inverse of tag_path).
std::string tag_name(const Path& path);
std::string describe(const Path& path);  // "class 0x6B instance 0x1" / "'Motor' [3]" for messages

// ---------------------------------------------------------------------------------------------
// CIP services, classes, messages and status.

namespace service {
constexpr std::uint8_t GET_ATTRIBUTES_ALL = 0x01;
constexpr std::uint8_t GET_ATTRIBUTE_LIST = 0x03;
constexpr std::uint8_t SET_ATTRIBUTE_LIST = 0x04;
constexpr std::uint8_t RESET = 0x05;
constexpr std::uint8_t START = 0x06;
constexpr std::uint8_t STOP = 0x07;
constexpr std::uint8_t MULTIPLE_SERVICE_PACKET = 0x0A;
constexpr std::uint8_t GET_ATTRIBUTE_SINGLE = 0x0E;
constexpr std::uint8_t SET_ATTRIBUTE_SINGLE = 0x10;
constexpr std::uint8_t READ_TAG = 0x4C;
constexpr std::uint8_t READ_TEMPLATE = 0x4C;  // the same code, addressed to the Template object
constexpr std::uint8_t WRITE_TAG = 0x4D;
constexpr std::uint8_t FORWARD_CLOSE = 0x4E;  // to a tag it is Read-Modify-Write
constexpr std::uint8_t READ_MODIFY_WRITE = 0x4E;
constexpr std::uint8_t READ_TAG_FRAGMENTED = 0x52;
constexpr std::uint8_t UNCONNECTED_SEND = 0x52;  // the same code, addressed to the Connection Manager
constexpr std::uint8_t WRITE_TAG_FRAGMENTED = 0x53;
constexpr std::uint8_t FORWARD_OPEN = 0x54;
constexpr std::uint8_t GET_INSTANCE_ATTRIBUTE_LIST = 0x55;
constexpr std::uint8_t LARGE_FORWARD_OPEN = 0x5B;
constexpr std::uint8_t REPLY = 0x80;
}  // namespace service

namespace cip_class {
constexpr std::uint32_t IDENTITY = 0x01;
constexpr std::uint32_t MESSAGE_ROUTER = 0x02;
constexpr std::uint32_t CONNECTION_MANAGER = 0x06;
constexpr std::uint32_t SYMBOL = 0x6B;
constexpr std::uint32_t TEMPLATE = 0x6C;
// Logix: holds the controller's own name (the project name, not the product's).
constexpr std::uint32_t CONTROLLER_NAME = 0x64;
// Logix: the controller's wall clock (instance 1), read with Get_Attribute_List.
constexpr std::uint32_t WALL_CLOCK = 0x8B;
}  // namespace cip_class

namespace status {
constexpr std::uint8_t SUCCESS = 0x00;
constexpr std::uint8_t CONNECTION_FAILURE = 0x01;
constexpr std::uint8_t PATH_SEGMENT_ERROR = 0x04;
constexpr std::uint8_t PATH_DESTINATION_UNKNOWN = 0x05;
constexpr std::uint8_t PARTIAL_TRANSFER = 0x06;
constexpr std::uint8_t SERVICE_NOT_SUPPORTED = 0x08;
constexpr std::uint8_t ATTRIBUTE_LIST_ERROR = 0x0A;
constexpr std::uint8_t PRIVILEGE_VIOLATION = 0x0F;
constexpr std::uint8_t REPLY_DATA_TOO_LARGE = 0x11;
constexpr std::uint8_t NOT_ENOUGH_DATA = 0x13;
constexpr std::uint8_t ATTRIBUTE_NOT_SUPPORTED = 0x14;
constexpr std::uint8_t TOO_MUCH_DATA = 0x15;
constexpr std::uint8_t OBJECT_DOES_NOT_EXIST = 0x16;
constexpr std::uint8_t EMBEDDED_SERVICE_ERROR = 0x1E;
constexpr std::uint8_t INVALID_PARAMETER = 0x20;
constexpr std::uint8_t GENERAL_ERROR = 0xFF;
}  // namespace status

// Extended status words: under CONNECTION_FAILURE (Connection Manager) and GENERAL_ERROR (Logix).
namespace extended {
constexpr std::uint16_t CONNECTION_IN_USE = 0x0100;
constexpr std::uint16_t CONNECTION_NOT_FOUND = 0x0107;
constexpr std::uint16_t INVALID_CONNECTION_SIZE = 0x0109;
constexpr std::uint16_t OUT_OF_CONNECTIONS = 0x0113;
constexpr std::uint16_t INVALID_PORT = 0x0311;
constexpr std::uint16_t INVALID_LINK_ADDRESS = 0x0312;
constexpr std::uint16_t INVALID_SEGMENT = 0x0315;
constexpr std::uint16_t OFFSET_OUT_OF_RANGE = 0x2104;
constexpr std::uint16_t INDEX_OUT_OF_RANGE = 0x2105;
constexpr std::uint16_t TYPE_MISMATCH = 0x2107;
}  // namespace extended

// "Read Tag", "Forward Open", ...; "service 0x99" for an unknown code. Service codes shared by two
// objects give both names ("Read Tag / Read Template").
std::string service_name(std::uint8_t service);
// "Path destination unknown", ... from the table; "Unknown status 0x42" otherwise.
std::string general_status_text(std::uint8_t general);
// The text of an extended status word under a general status, or "" when not in the table.
std::string extended_status_text(std::uint8_t general, std::uint16_t extended);
// General text, plus the first extended status when present: "General error (extended status
// 0x2105: Index out of range)".
std::string status_text(std::uint8_t general, std::span<const std::uint16_t> additional = {});

struct Request {
  std::uint8_t service = 0;
  Path path;
  Bytes data;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint8_t service = 0;  // the request's service, without the reply bit
  std::uint8_t general_status = 0;
  std::vector<std::uint16_t> additional_status;
  Bytes data;
  bool ok() const { return general_status == status::SUCCESS; }
  std::string status_text() const { return eip::status_text(general_status, additional_status); }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Bytes before a reply's data when it carries no additional status: service, reserved, general status,
// additional status size.
constexpr std::size_t REPLY_HEADER_SIZE = 4;
// The sequence count in front of every connected message: a connection of N bytes carries N - 2
// bytes of CIP each way.
constexpr std::size_t SEQUENCE_COUNT_SIZE = 2;

Bytes encode_request(const Request& request);
Request decode_request(ByteView bytes);
Bytes encode_reply(const Reply& reply);
Reply decode_reply(ByteView bytes);
// The same into `reply`, whose storage is reused (a caller taking many replies apart).
void decode_reply(ByteView bytes, Reply& reply);
// Bytes a request will occupy, without encoding it.
std::size_t encoded_size(const Request& request);

// ---------------------------------------------------------------------------------------------
// Read-only allowlist: the only (service, target) pairs this program ever sends.

// Empty when `request` is a permitted read; otherwise the sentence saying why it is refused.
// A Multiple Service Packet is permitted only when every request inside it is a tag or template read.
std::optional<std::string> read_only_violation(const Request& request);

// A request as the bytes that go on the wire, passed by read_only_violation when it was made: the
// policy is asked about what these very bytes decode to, once, and the send point takes nothing else.
// The bytes cannot be reached for writing; a digest taken at the check is compared again before each
// send, so bytes changed afterwards (a fault elsewhere in the process) are refused, never sent.
class CheckedRequest {
 public:
  // Encodes `request` and checks the encoding. Throws Error with the policy's reason when it is not a
  // read this client may send.
  explicit CheckedRequest(const Request& request);
  std::uint8_t service() const { return service_; }
  const Bytes& bytes() const { return bytes_; }
  // The bytes are still those that were checked.
  bool intact() const;

 private:
  Bytes bytes_;
  std::uint64_t digest_ = 0;
  std::uint8_t service_ = 0;
};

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

struct ForwardOpen {
  std::uint8_t priority_tick = 0x0A;
  std::uint8_t timeout_ticks = 0x0E;
  std::uint32_t ot_connection_id = 0;
  std::uint32_t to_connection_id = 0;
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint32_t originator_serial = 0;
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

struct ForwardOpenReply {
  std::uint32_t ot_connection_id = 0;
  std::uint32_t to_connection_id = 0;
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint32_t originator_serial = 0;
  std::uint32_t ot_api = 0;
  std::uint32_t to_api = 0;
  Bytes application_reply;
  friend bool operator==(const ForwardOpenReply&, const ForwardOpenReply&) = default;
};
Bytes encode_forward_open_reply(const ForwardOpenReply& reply);
ForwardOpenReply decode_forward_open_reply(ByteView data);

struct ForwardClose {
  std::uint8_t priority_tick = 0x0A;
  std::uint8_t timeout_ticks = 0x0E;
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint32_t originator_serial = 0;
  Path connection_path;
  friend bool operator==(const ForwardClose&, const ForwardClose&) = default;
};
Bytes encode_forward_close(const ForwardClose& request);
ForwardClose decode_forward_close(ByteView data);

struct ForwardCloseReply {
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint32_t originator_serial = 0;
  Bytes application_reply;
  friend bool operator==(const ForwardCloseReply&, const ForwardCloseReply&) = default;
};
Bytes encode_forward_close_reply(const ForwardCloseReply& reply);
ForwardCloseReply decode_forward_close_reply(ByteView data);

// ---------------------------------------------------------------------------------------------
// Multiple Service Packet (count, offsets from the count, then the messages; same shape both ways).

Bytes encode_multiple_service(const std::vector<Bytes>& messages);
std::vector<Bytes> decode_multiple_service(ByteView data);
// The same as views into `data`, put into `out` (its storage reused).
void decode_multiple_service(ByteView data, std::vector<ByteView>& out);
// Bytes the packet adds around n messages: count and offsets.
constexpr std::size_t multiple_service_overhead(std::size_t n) { return 2 + 2 * n; }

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

}  // namespace eip
