// SPDX-License-Identifier: Apache-2.0
#include "eip/cip.hpp"

#include <cstring>

#include <algorithm>
#include <cstdio>

namespace eip {

// ---------------------------------------------------------------------------------------------
// Writer / Reader

void Writer::u16(std::uint16_t v) {
  data_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  data_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void Writer::patch_u16(std::size_t at, std::uint16_t v) {
  if (at + 2 > data_.size()) throw Error("Internal error: a length field lies outside the message being built.");
  data_[at] = static_cast<std::uint8_t>(v & 0xFF);
  data_[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Reader::truncated(std::size_t n) const {
  throw Error("The " + what_ + " is truncated: it needs " + std::to_string(n) + " more byte" + (n == 1 ? "" : "s") +
                " at offset " + std::to_string(pos_) + " but only " + std::to_string(remaining()) + " remain.");
}

void Reader::expect_end() const {
  if (!at_end())
    throw Error("The " + what_ + " has " + std::to_string(remaining()) + " unexpected trailing byte" +
                (remaining() == 1 ? "" : "s") + " at offset " + std::to_string(pos_) + ".");
}

std::uint8_t Reader::u8() {
  need(1);
  return data_[pos_++];
}

std::uint16_t Reader::u16() {
  need(2);
  const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  need(4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  need(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

ByteView Reader::bytes(std::size_t n) {
  need(n);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

std::string Reader::text(std::size_t n) {
  ByteView v = bytes(n);
  return std::string(v.begin(), v.end());
}

ByteView Reader::rest() { return bytes(remaining()); }

std::string hex(std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Encapsulation

Bytes encode_encap(EncapHeader header, ByteView data) {
  if (data.size() > 0xFFFF) throw Error("An encapsulated message cannot exceed 65535 bytes.");
  header.length = static_cast<std::uint16_t>(data.size());
  Writer w;
  w.u16(header.command);
  w.u16(header.length);
  w.u32(header.session);
  w.u32(header.status);
  w.bytes(header.context);
  w.u32(header.options);
  w.bytes(data);
  return w.take();
}

EncapHeader decode_encap_header(ByteView bytes) {
  Reader r(bytes, "encapsulation header");
  EncapHeader h;
  h.command = r.u16();
  h.length = r.u16();
  h.session = r.u32();
  h.status = r.u32();
  ByteView ctx = r.bytes(8);
  std::copy(ctx.begin(), ctx.end(), h.context.begin());
  h.options = r.u32();
  return h;
}

std::string encap_status_text(std::uint32_t code) {
  struct Entry {
    std::uint32_t code;
    const char* text;
  };
  static constexpr Entry TABLE[] = {
      {encap_status::SUCCESS, ""},
      {encap_status::INVALID_COMMAND, "Invalid or unsupported encapsulation command"},
      {encap_status::NO_RESOURCES, "Insufficient memory in the target"},
      {encap_status::INCORRECT_DATA, "Poorly formed or incorrect data in the encapsulation message"},
      {encap_status::INVALID_SESSION, "Invalid session handle"},
      {encap_status::INVALID_LENGTH, "Invalid encapsulation message length"},
      {encap_status::UNSUPPORTED_PROTOCOL, "Unsupported encapsulation protocol revision"},
  };
  for (const Entry& e : TABLE)
    if (e.code == code) return e.text;
  return "Encapsulation status " + hex(code, 4);
}

Bytes encode_register_session_data(std::uint16_t protocol_version, std::uint16_t options) {
  Writer w;
  w.u16(protocol_version);
  w.u16(options);
  return w.take();
}

RegisterSessionData decode_register_session_data(ByteView data) {
  Reader r(data, "RegisterSession data");
  RegisterSessionData d;
  d.protocol_version = r.u16();
  d.options = r.u16();
  r.expect_end();
  return d;
}

// ---------------------------------------------------------------------------------------------
// Common Packet Format

Bytes encode_command_data(const CommandData& data) {
  Writer w;
  w.u32(data.interface_handle);
  w.u16(data.timeout);
  if (data.items.size() > 0xFFFF) throw Error("Too many Common Packet Format items.");
  w.u16(static_cast<std::uint16_t>(data.items.size()));
  for (const CpfItem& it : data.items) {
    if (it.data.size() > 0xFFFF) throw Error("A Common Packet Format item cannot exceed 65535 bytes.");
    w.u16(it.type);
    w.u16(static_cast<std::uint16_t>(it.data.size()));
    w.bytes(it.data);
  }
  return w.take();
}

CommandData decode_command_data(ByteView bytes) {
  if (bytes.size() < 8)
    throw Error("The command data is " + std::to_string(bytes.size()) +
                " bytes long, too short for its interface handle (4 bytes), timeout (2) and item count (2).");
  Reader r(bytes, "Common Packet Format data");
  CommandData d;
  d.interface_handle = r.u32();
  d.timeout = r.u16();
  // CIP is interface 0. Anything else most often means the interface handle and timeout were left out
  // and the item count and first item stand in their place.
  if (d.interface_handle != 0)
    throw Error("The interface handle is " + hex(d.interface_handle, 8) +
                ", not 0 (CIP); the interface handle and timeout before the Common Packet Format items look missing.");
  const std::uint16_t count = r.u16();
  // Each item needs at least its 4-byte header: refuse counts the bytes cannot hold before reserving.
  if (static_cast<std::size_t>(count) * 4 > r.remaining())
    throw Error("The Common Packet Format item count is " + std::to_string(count) + ", but only " +
                std::to_string(r.remaining()) + " bytes follow it, too few for that many item headers (4 bytes each).");
  d.items.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    CpfItem it;
    if (r.remaining() < 4)
      throw Error("Common Packet Format item " + std::to_string(i + 1) + " of " + std::to_string(count) +
                  " has no complete type and length.");
    it.type = r.u16();
    const std::uint16_t length = r.u16();
    if (length > r.remaining())
      throw Error("Common Packet Format item " + std::to_string(i + 1) + " (type " + hex(it.type, 4) + ") claims " +
                  std::to_string(length) + " bytes, but only " + std::to_string(r.remaining()) + " follow.");
    ByteView body = r.bytes(length);
    it.data.assign(body.begin(), body.end());
    d.items.push_back(std::move(it));
  }
  r.expect_end();
  return d;
}

Bytes unconnected_command_data(ByteView cip, std::uint16_t timeout) {
  CommandData d;
  d.timeout = timeout;
  d.items.push_back({item::NULL_ADDRESS, {}});
  d.items.push_back({item::UNCONNECTED_DATA, Bytes(cip.begin(), cip.end())});
  return encode_command_data(d);
}

Bytes connected_command_data(std::uint32_t connection_id, std::uint16_t sequence, ByteView cip) {
  CommandData d;
  Writer address;
  address.u32(connection_id);
  Writer body;
  body.u16(sequence);
  body.bytes(cip);
  d.items.push_back({item::CONNECTED_ADDRESS, address.take()});
  d.items.push_back({item::CONNECTED_DATA, body.take()});
  return encode_command_data(d);
}

namespace {

struct ItemKind {
  std::uint16_t type;
  const char* name;
};

// An address item and a data item of the kinds a message of `what` ("connected") must hold.
void expect_items(const CommandData& d, const char* what, ItemKind address, ItemKind data) {
  if (d.items.size() != 2)
    throw Error(std::string("The ") + what + " message holds " + std::to_string(d.items.size()) +
                " Common Packet Format items, not 2 (an address item and a data item).");
  const ItemKind expected[] = {address, data};
  const char* role[] = {"address", "data"};
  for (std::size_t i = 0; i < 2; ++i)
    if (d.items[i].type != expected[i].type)
      throw Error(std::string("The ") + what + " message's " + role[i] + " item has type " + hex(d.items[i].type, 4) +
                  ", not " + expected[i].name + " " + hex(expected[i].type, 4) + ".");
}

}  // namespace

UnconnectedMessage decode_unconnected(ByteView command_data) {
  CommandData d = decode_command_data(command_data);
  expect_items(d, "unconnected", {item::NULL_ADDRESS, "the null address"}, {item::UNCONNECTED_DATA, "unconnected data"});
  return {std::move(d.items[1].data)};
}

ConnectedMessage decode_connected(ByteView command_data) {
  CommandData d = decode_command_data(command_data);
  expect_items(d, "connected", {item::CONNECTED_ADDRESS, "the connected address"}, {item::CONNECTED_DATA, "connected data"});
  if (d.items[0].data.size() != 4)
    throw Error("The connected address item is " + std::to_string(d.items[0].data.size()) +
                " bytes long; it must hold just the 4-byte connection id.");
  if (d.items[1].data.size() < 2)
    throw Error("The connected data item is " + std::to_string(d.items[1].data.size()) +
                " bytes long, too short for its 2-byte sequence count.");
  ConnectedMessage m;
  Reader address(d.items[0].data, "connected address item");
  m.connection_id = address.u32();
  Reader body(d.items[1].data, "connected data item");
  m.sequence = body.u16();
  ByteView cip = body.rest();
  m.cip.assign(cip.begin(), cip.end());
  return m;
}

// ---------------------------------------------------------------------------------------------
// EPATH

namespace {

void logical(Writer& w, std::uint8_t base, std::uint32_t id, bool allow32) {
  if (id <= 0xFF) {
    w.u8(base);
    w.u8(static_cast<std::uint8_t>(id));
  } else if (id <= 0xFFFF) {
    w.u8(static_cast<std::uint8_t>(base + 1));
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(id));
  } else {
    if (!allow32) throw Error("A class or attribute id above 65535 cannot be encoded in a path.");
    w.u8(static_cast<std::uint8_t>(base + 2));
    w.u8(0);
    w.u32(id);
  }
}

struct SegmentEncoder {
  Writer& w;
  void operator()(const ClassSegment& s) const { logical(w, 0x20, s.id, true); }
  void operator()(const InstanceSegment& s) const { logical(w, 0x24, s.id, true); }
  void operator()(const ElementSegment& s) const { logical(w, 0x28, s.index, true); }
  void operator()(const AttributeSegment& s) const { logical(w, 0x30, s.id, false); }
  void operator()(const SymbolicSegment& s) const {
    if (s.name.empty() || s.name.size() > 0xFF)
      throw Error("A symbolic path segment must hold 1 to 255 characters.");
    w.u8(0x91);
    w.u8(static_cast<std::uint8_t>(s.name.size()));
    w.text(s.name);
    if (s.name.size() % 2 != 0) w.u8(0);
  }
  void operator()(const PortSegment& s) const {
    if (s.link.empty() || s.link.size() > 0xFF) throw Error("A port segment needs a link address of 1 to 255 bytes.");
    const bool big_port = s.port >= 0x0F;
    const std::uint8_t port_bits = big_port ? 0x0F : static_cast<std::uint8_t>(s.port);
    if (s.link.size() == 1) {
      w.u8(port_bits);
      if (big_port) w.u16(s.port);
      w.u8(s.link[0]);
      return;
    }
    w.u8(static_cast<std::uint8_t>(0x10 | port_bits));
    w.u8(static_cast<std::uint8_t>(s.link.size()));
    if (big_port) w.u16(s.port);
    w.bytes(s.link);
    if (s.link.size() % 2 != 0) w.u8(0);
  }
};

std::uint32_t logical_value(Reader& r, std::uint8_t format) {
  switch (format) {
    case 0: return r.u8();
    case 1: r.skip(1); return r.u16();
    case 2: r.skip(1); return r.u32();
    default: throw Error("The path holds a logical segment of an unknown size format.");
  }
}

}  // namespace

void encode_path(Writer& out, const Path& path) {
  SegmentEncoder encoder{out};
  for (const Segment& s : path) std::visit(encoder, s);
}

Bytes encode_path(const Path& path) {
  Writer w;
  encode_path(w, path);
  return w.take();
}

Path decode_path(ByteView bytes) {
  if (bytes.size() % 2 != 0) throw Error("A path must be a whole number of 16-bit words.");
  Reader r(bytes, "path");
  Path path;
  while (!r.at_end()) {
    const std::uint8_t type = r.u8();
    if (type < 0x20) {
      PortSegment p;
      const bool extended = (type & 0x10) != 0;
      p.port = type & 0x0F;
      std::size_t link_size = 1;
      if (extended) link_size = r.u8();
      if (p.port == 0x0F) p.port = r.u16();
      if (link_size == 0) throw Error("The path holds a port segment with an empty link address.");
      ByteView link = r.bytes(link_size);
      p.link.assign(link.begin(), link.end());
      if (extended && link_size % 2 != 0) r.skip(1);
      path.emplace_back(std::move(p));
      continue;
    }
    if (type == 0x91) {
      const std::uint8_t length = r.u8();
      if (length == 0) throw Error("The path holds an empty symbolic segment.");
      SymbolicSegment s{r.text(length)};
      if (length % 2 != 0) r.skip(1);
      path.emplace_back(std::move(s));
      continue;
    }
    const std::uint8_t format = type & 0x03;
    switch (type & 0xFC) {
      case 0x20: path.emplace_back(ClassSegment{logical_value(r, format)}); break;
      case 0x24: path.emplace_back(InstanceSegment{logical_value(r, format)}); break;
      case 0x28: path.emplace_back(ElementSegment{logical_value(r, format)}); break;
      case 0x30:
        if (format == 2) throw Error("The path holds a 32-bit attribute segment, which does not exist.");
        path.emplace_back(AttributeSegment{logical_value(r, format)});
        break;
      default: throw Error("The path holds a segment of unsupported type " + hex(type) + ".");
    }
  }
  return path;
}

Path logical_path(std::uint32_t class_id, std::uint32_t instance, std::optional<std::uint32_t> attribute) {
  Path p{ClassSegment{class_id}, InstanceSegment{instance}};
  if (attribute) p.emplace_back(AttributeSegment{*attribute});
  return p;
}

PortSegment backplane_port(std::uint8_t slot) { return PortSegment{1, Bytes{slot}}; }

PortSegment ethernet_port(std::string_view address) {
  return PortSegment{2, Bytes(address.begin(), address.end())};
}

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

[[noreturn]] void bad_tag(std::string_view tag, const std::string& why) {
  // A name typed or pasted by mistake can be long; the start of it says which one is meant.
  std::size_t cut = std::min<std::size_t>(tag.size(), 120);
  while (cut < tag.size() && cut > 0 && (static_cast<unsigned char>(tag[cut]) & 0xC0) == 0x80) --cut;
  const std::string shown = std::string(tag.substr(0, cut)) + (cut < tag.size() ? "..." : "");
  throw Error("The tag name '" + shown + "' cannot be read: " + why + ".");
}

// The position of byte `i` as a user counts it: in characters, from 1.
std::size_t position_of(std::string_view tag, std::size_t i) {
  std::size_t characters = 0;
  for (std::size_t k = 0; k < i && k < tag.size(); ++k)
    if ((static_cast<unsigned char>(tag[k]) & 0xC0) != 0x80) ++characters;
  return characters + 1;
}

// "blank at position 8", "character 'ö' at position 2": the whole UTF-8 character, not one byte of it.
std::string character_at(std::string_view tag, std::size_t i) {
  const std::string where = " at position " + std::to_string(position_of(tag, i));
  if (tag[i] == ' ') return "blank" + where;
  std::size_t end = i + 1;
  if ((static_cast<unsigned char>(tag[i]) & 0x80) != 0)
    while (end < tag.size() && end - i < 4 && (static_cast<unsigned char>(tag[end]) & 0xC0) == 0x80) ++end;
  return "character '" + std::string(tag.substr(i, end - i)) + "'" + where;
}

[[noreturn]] void bad_name_character(std::string_view tag, std::size_t i) {
  bad_tag(tag, "unexpected " + character_at(tag, i) +
                   ": Logix names hold only the ASCII letters A-Z and a-z, digits and underscores");
}

}  // namespace

Path tag_path(std::string_view tag) {
  Path path;
  std::size_t i = 0;
  const std::size_t n = tag.size();
  if (n == 0) bad_tag(tag, "it is empty");
  while (true) {
    const std::size_t start = i;
    while (i < n && name_char(tag[i])) ++i;
    if (i == start) {
      if (i < n && std::string_view(".[],").find(tag[i]) == std::string_view::npos) bad_name_character(tag, i);
      bad_tag(tag, "a name is missing at position " + std::to_string(position_of(tag, start)));
    }
    const std::string_view name = tag.substr(start, i - start);
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      bad_tag(tag, "'" + std::string(name) + "' is a bit number, not a member");
    if (name.size() > 0xFF) bad_tag(tag, "a name is longer than 255 characters");
    path.emplace_back(SymbolicSegment{std::string(name)});
    if (i < n && tag[i] == '[') {
      ++i;
      while (true) {
        const std::size_t digits = i;
        std::uint64_t index = 0;
        while (i < n && tag[i] >= '0' && tag[i] <= '9') {
          index = index * 10 + static_cast<std::uint64_t>(tag[i] - '0');
          if (index > 0xFFFFFFFFull) bad_tag(tag, "an index is too large");
          ++i;
        }
        if (i == digits)
          bad_tag(tag, "an index must be a whole number" + (i < n ? ", not the " + character_at(tag, i) : std::string()));
        path.emplace_back(ElementSegment{static_cast<std::uint32_t>(index)});
        if (i < n && tag[i] == ',') {
          ++i;
          continue;
        }
        if (i < n && tag[i] == ']') {
          ++i;
          break;
        }
        if (i == n) bad_tag(tag, "an index is not closed with ']'");
        bad_tag(tag, "unexpected " + character_at(tag, i) + " in an index: indices are whole numbers separated by ',' and closed with ']'");
      }
    }
    if (i == n) break;
    if (tag[i] != '.') {
      if (tag[i] == '[' || tag[i] == ']' || tag[i] == ',') bad_tag(tag, "unexpected " + character_at(tag, i));
      bad_name_character(tag, i);
    }
    ++i;
    if (i == n) bad_tag(tag, "it ends with '.'");
  }
  return path;
}

std::string tag_name(const Path& path) {
  std::string out;
  bool in_index = false;
  for (const Segment& s : path) {
    if (const auto* sym = std::get_if<SymbolicSegment>(&s)) {
      if (in_index) out += ']';
      in_index = false;
      if (!out.empty()) out += '.';
      out += sym->name;
    } else if (const auto* el = std::get_if<ElementSegment>(&s)) {
      out += in_index ? ',' : '[';
      in_index = true;
      out += std::to_string(el->index);
    } else {
      throw Error("The path is not a tag name: it holds a " + describe(Path{s}) + " segment.");
    }
  }
  if (in_index) out += ']';
  return out;
}

std::string describe(const Path& path) {
  std::string out;
  const auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (const Segment& s : path) {
    if (const auto* c = std::get_if<ClassSegment>(&s)) add("class " + hex(c->id));
    else if (const auto* in = std::get_if<InstanceSegment>(&s)) add("instance " + hex(in->id));
    else if (const auto* a = std::get_if<AttributeSegment>(&s)) add("attribute " + hex(a->id));
    else if (const auto* e = std::get_if<ElementSegment>(&s)) add("[" + std::to_string(e->index) + "]");
    else if (const auto* sym = std::get_if<SymbolicSegment>(&s)) add("'" + sym->name + "'");
    else if (const auto* p = std::get_if<PortSegment>(&s)) add("port " + std::to_string(p->port));
  }
  return out.empty() ? "empty path" : out;
}

// ---------------------------------------------------------------------------------------------
// Services and status

std::string service_name(std::uint8_t code) {
  struct Entry {
    std::uint8_t code;
    const char* name;
  };
  static constexpr Entry TABLE[] = {
      {0x01, "Get_Attributes_All"},
      {0x02, "Set_Attributes_All"},
      {0x03, "Get_Attribute_List"},
      {0x04, "Set_Attribute_List"},
      {0x05, "Reset"},
      {0x06, "Start"},
      {0x07, "Stop"},
      {0x0A, "Multiple Service Packet"},
      {0x0E, "Get_Attribute_Single"},
      {0x10, "Set_Attribute_Single"},
      {0x4C, "Read Tag / Read Template"},
      {0x4D, "Write Tag"},
      {0x4E, "Forward Close / Read-Modify-Write"},
      {0x52, "Read Tag Fragmented / Unconnected Send"},
      {0x53, "Write Tag Fragmented"},
      {0x54, "Forward Open"},
      {0x55, "Get_Instance_Attribute_List"},
      {0x5B, "Large Forward Open"},
  };
  for (const Entry& e : TABLE)
    if (e.code == code) return e.name;
  return "service " + hex(code);
}

namespace {

struct StatusEntry {
  std::uint8_t code;
  const char* text;
};

constexpr StatusEntry GENERAL_STATUS[] = {
    {status::SUCCESS, "Success"},
    {status::CONNECTION_FAILURE, "Connection failure"},
    {0x02, "Resource unavailable"},
    {0x03, "Invalid parameter value"},
    {status::PATH_SEGMENT_ERROR, "Path segment error"},
    {status::PATH_DESTINATION_UNKNOWN, "Path destination unknown"},
    {status::PARTIAL_TRANSFER, "Partial transfer"},
    {0x07, "Connection lost"},
    {status::SERVICE_NOT_SUPPORTED, "Service not supported"},
    {0x09, "Invalid attribute value"},
    {status::ATTRIBUTE_LIST_ERROR, "Attribute list error"},
    {0x0B, "Already in requested mode or state"},
    {0x0C, "Object state conflict"},
    {0x0D, "Object already exists"},
    {0x0E, "Attribute not settable"},
    {status::PRIVILEGE_VIOLATION, "Privilege violation"},
    {0x10, "Device state conflict"},
    {status::REPLY_DATA_TOO_LARGE, "Reply data too large"},
    {0x12, "Fragmentation of a primitive value"},
    {status::NOT_ENOUGH_DATA, "Not enough data"},
    {status::ATTRIBUTE_NOT_SUPPORTED, "Attribute not supported"},
    {status::TOO_MUCH_DATA, "Too much data"},
    {status::OBJECT_DOES_NOT_EXIST, "Object does not exist"},
    {0x17, "Service fragmentation sequence not in progress"},
    {0x18, "No stored attribute data"},
    {0x19, "Store operation failure"},
    {0x1A, "Routing failure: request packet too large"},
    {0x1B, "Routing failure: response packet too large"},
    {0x1C, "Missing attribute list entry data"},
    {0x1D, "Invalid attribute value list"},
    {status::EMBEDDED_SERVICE_ERROR, "Embedded service error"},
    {0x1F, "Vendor specific error"},
    {status::INVALID_PARAMETER, "Invalid parameter"},
    {0x21, "Write-once value or medium already written"},
    {0x22, "Invalid reply received"},
    {0x25, "Key failure in path"},
    {0x26, "Path size invalid"},
    {0x27, "Unexpected attribute in list"},
    {0x28, "Invalid member ID"},
    {0x29, "Member not settable"},
    {status::GENERAL_ERROR, "General error"},
};

struct ExtendedEntry {
  std::uint8_t general;
  std::uint16_t extended;
  const char* text;
};

constexpr ExtendedEntry EXTENDED_STATUS[] = {
    {status::CONNECTION_FAILURE, extended::CONNECTION_IN_USE, "Connection in use or duplicate Forward Open"},
    {0x01, 0x0103, "Transport class and trigger combination not supported"},
    {0x01, 0x0106, "Ownership conflict"},
    {status::CONNECTION_FAILURE, extended::CONNECTION_NOT_FOUND, "Target connection not found"},
    {0x01, 0x0108, "Invalid network connection parameter"},
    {status::CONNECTION_FAILURE, extended::INVALID_CONNECTION_SIZE, "Invalid connection size"},
    {0x01, 0x0110, "Target for connection not configured"},
    {0x01, 0x0111, "RPI not supported"},
    {status::CONNECTION_FAILURE, extended::OUT_OF_CONNECTIONS, "Out of connections"},
    {0x01, 0x0114, "Vendor ID or product code mismatch"},
    {0x01, 0x0115, "Device type mismatch"},
    {0x01, 0x0116, "Revision mismatch"},
    {0x01, 0x0117, "Invalid produced or consumed application path"},
    {0x01, 0x0118, "Invalid or inconsistent configuration application path"},
    {0x01, 0x0203, "Connection timed out"},
    {0x01, 0x0204, "Unconnected request timed out"},
    {0x01, 0x0205, "Parameter error in unconnected request"},
    {0x01, 0x0206, "Message too large for unconnected send"},
    {0x01, 0x0301, "No buffer memory available"},
    {0x01, 0x0302, "Network bandwidth not available"},
    {status::CONNECTION_FAILURE, extended::INVALID_PORT, "Invalid port in the route path"},
    {status::CONNECTION_FAILURE, extended::INVALID_LINK_ADDRESS, "Invalid link address in the route path"},
    {status::CONNECTION_FAILURE, extended::INVALID_SEGMENT, "Invalid segment in the connection path"},
    {0x01, 0x0316, "Forward Close path does not match the connection"},
    {0xFF, 0x2101, "Keyswitch position does not allow the request"},
    {status::GENERAL_ERROR, extended::OFFSET_OUT_OF_RANGE, "Offset out of range"},
    {status::GENERAL_ERROR, extended::INDEX_OUT_OF_RANGE, "Index out of range"},
    {0xFF, 0x2106, "Data in use"},
    {status::GENERAL_ERROR, extended::TYPE_MISMATCH, "Type mismatch"},
};

}  // namespace

std::string general_status_text(std::uint8_t general) {
  for (const StatusEntry& e : GENERAL_STATUS)
    if (e.code == general) return e.text;
  return "Unknown status " + hex(general);
}

std::string extended_status_text(std::uint8_t general, std::uint16_t extended) {
  for (const ExtendedEntry& e : EXTENDED_STATUS)
    if (e.general == general && e.extended == extended) return e.text;
  return "";
}

std::string status_text(std::uint8_t general, std::span<const std::uint16_t> additional) {
  std::string text = general_status_text(general);
  if (!additional.empty()) {
    const std::string extended = extended_status_text(general, additional[0]);
    text += " (extended status " + hex(additional[0], 4);
    if (!extended.empty()) text += ": " + extended;
    text += ")";
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::size_t encoded_size(const Request& request) {
  return 2 + encode_path(request.path).size() + request.data.size();
}

Bytes encode_request(const Request& request) {
  Writer w;
  w.u8(request.service);
  w.u8(0);
  encode_path(w, request.path);
  const std::size_t path_bytes = w.size() - 2;
  if (path_bytes / 2 > 0xFF) throw Error("A request path cannot exceed 255 words.");
  Bytes out = w.take();
  out[1] = static_cast<std::uint8_t>(path_bytes / 2);
  out.insert(out.end(), request.data.begin(), request.data.end());
  return out;
}

Request decode_request(ByteView bytes) {
  Reader r(bytes, "CIP request");
  Request req;
  req.service = r.u8();
  if ((req.service & service::REPLY) != 0) throw Error("The CIP request has the reply bit set.");
  const std::size_t words = r.u8();
  req.path = decode_path(r.bytes(words * 2));
  ByteView data = r.rest();
  req.data.assign(data.begin(), data.end());
  return req;
}

Bytes encode_reply(const Reply& reply) {
  if (reply.additional_status.size() > 0xFF) throw Error("A reply cannot carry more than 255 status words.");
  Writer w;
  w.u8(static_cast<std::uint8_t>(reply.service | service::REPLY));
  w.u8(0);
  w.u8(reply.general_status);
  w.u8(static_cast<std::uint8_t>(reply.additional_status.size()));
  for (std::uint16_t s : reply.additional_status) w.u16(s);
  w.bytes(reply.data);
  return w.take();
}

Reply decode_reply(ByteView bytes) {
  Reply reply;
  decode_reply(bytes, reply);
  return reply;
}

void decode_reply(ByteView bytes, Reply& reply) {
  Reader r(bytes, "CIP reply");
  const std::uint8_t code = r.u8();
  if ((code & service::REPLY) == 0) throw Error("The CIP reply lacks the reply bit (service " + hex(code) + ").");
  reply.service = static_cast<std::uint8_t>(code & 0x7F);
  r.skip(1);
  reply.general_status = r.u8();
  const std::size_t words = r.u8();
  r.need(words * 2);
  reply.additional_status.clear();
  reply.additional_status.reserve(words);
  for (std::size_t i = 0; i < words; ++i) reply.additional_status.push_back(r.u16());
  ByteView data = r.rest();
  reply.data.assign(data.begin(), data.end());
}

// ---------------------------------------------------------------------------------------------
// Read-only allowlist

namespace {

std::optional<std::uint32_t> instance_of(const Path& path, std::size_t from, std::uint32_t class_id) {
  if (path.size() != from + 2) return std::nullopt;
  const auto* c = std::get_if<ClassSegment>(&path[from]);
  const auto* i = std::get_if<InstanceSegment>(&path[from + 1]);
  if (c == nullptr || i == nullptr || c->id != class_id) return std::nullopt;
  return i->id;
}

bool is_object(const Path& path, std::uint32_t class_id, std::uint32_t instance) {
  const auto i = instance_of(path, 0, class_id);
  return i && *i == instance;
}

// A tag by name ("Motor1" [3] "Speed"), or by its Symbol instance (class 0x6B, instance n, then
// elements and members), either one under "Program:X".
bool is_tag_path(const Path& path) {
  std::size_t start = 0;
  if (path.size() >= 3) {
    const auto* program = std::get_if<SymbolicSegment>(&path[0]);
    if (program != nullptr && is_program_symbol(program->name) && std::holds_alternative<ClassSegment>(path[1])) start = 1;
  }
  if (start < path.size() && std::holds_alternative<ClassSegment>(path[start])) {
    if (start + 2 > path.size() || std::get<ClassSegment>(path[start]).id != cip_class::SYMBOL ||
        !std::holds_alternative<InstanceSegment>(path[start + 1]))
      return false;
    start += 2;
  } else if (path.empty() || !std::holds_alternative<SymbolicSegment>(path[0])) {
    return false;
  }
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), [](const Segment& s) {
    return std::holds_alternative<SymbolicSegment>(s) || std::holds_alternative<ElementSegment>(s);
  });
}

bool is_symbol_listing(const Path& path) {
  if (instance_of(path, 0, cip_class::SYMBOL)) return true;
  if (path.empty()) return false;
  const auto* program = std::get_if<SymbolicSegment>(&path[0]);
  return program != nullptr && is_program_symbol(program->name) && instance_of(path, 1, cip_class::SYMBOL);
}

std::optional<std::string> single_read_violation(const Request& r) {
  bool ok = false;
  switch (r.service) {
    case service::GET_ATTRIBUTES_ALL:
      ok = is_object(r.path, cip_class::IDENTITY, 1) || is_object(r.path, cip_class::CONTROLLER_NAME, 1);
      break;
    case service::FORWARD_OPEN:
    case service::LARGE_FORWARD_OPEN:
    case service::FORWARD_CLOSE: ok = is_object(r.path, cip_class::CONNECTION_MANAGER, 1); break;
    case service::GET_INSTANCE_ATTRIBUTE_LIST: ok = is_symbol_listing(r.path); break;
    case service::GET_ATTRIBUTE_LIST:
      ok = instance_of(r.path, 0, cip_class::TEMPLATE).has_value() || is_object(r.path, cip_class::WALL_CLOCK, 1);
      break;
    case service::READ_TAG: ok = is_tag_path(r.path) || instance_of(r.path, 0, cip_class::TEMPLATE).has_value(); break;
    case service::READ_TAG_FRAGMENTED: ok = is_tag_path(r.path); break;
    default: break;
  }
  if (ok) return std::nullopt;
  return "Refused to send " + service_name(r.service) + " (" + hex(r.service) + ") to " + describe(r.path) +
         ": it is not one of the reads this read-only client may send.";
}

}  // namespace

std::optional<std::string> read_only_violation(const Request& request) {
  if (request.service != service::MULTIPLE_SERVICE_PACKET) return single_read_violation(request);
  if (!is_object(request.path, cip_class::MESSAGE_ROUTER, 1))
    return "Refused to send a Multiple Service Packet to " + describe(request.path) +
           ": it may only go to the Message Router.";
  std::vector<Bytes> inner;
  try {
    inner = decode_multiple_service(request.data);
  } catch (const Error& e) {
    return std::string("Refused to send a malformed Multiple Service Packet: ") + e.what();
  }
  for (const Bytes& bytes : inner) {
    Request r;
    try {
      r = decode_request(bytes);
    } catch (const Error& e) {
      return std::string("Refused to send a Multiple Service Packet holding a malformed request: ") + e.what();
    }
    const bool tag_read = (r.service == service::READ_TAG || r.service == service::READ_TAG_FRAGMENTED) &&
                          is_tag_path(r.path);
    const bool template_read = (r.service == service::READ_TEMPLATE || r.service == service::GET_ATTRIBUTE_LIST) &&
                               instance_of(r.path, 0, cip_class::TEMPLATE).has_value();
    if (!tag_read && !template_read)
      return "Refused to send a Multiple Service Packet holding " + service_name(r.service) + " (" + hex(r.service) +
             ") to " + describe(r.path) + ": it may hold only tag and template reads.";
  }
  return std::nullopt;
}

namespace {
// Not a secret: it only has to change when any byte does.
std::uint64_t bytes_digest(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}
}  // namespace

CheckedRequest::CheckedRequest(const Request& request) : bytes_(encode_request(request)) {
  Request sent;
  try {
    sent = decode_request(bytes_);
  } catch (const Error& e) {
    throw Error(std::string("Refused to send a malformed request: ") + e.what());
  }
  if (auto violation = read_only_violation(sent)) throw Error(*violation);
  service_ = sent.service;
  digest_ = bytes_digest(bytes_);
}

bool CheckedRequest::intact() const { return !bytes_.empty() && bytes_digest(bytes_) == digest_; }

// ---------------------------------------------------------------------------------------------
// Types

namespace {
constexpr AtomicType ATOMIC_TYPES[] = {
    {type_code::BOOL, "BOOL", 1},   {type_code::SINT, "SINT", 1},   {type_code::INT, "INT", 2},
    {type_code::DINT, "DINT", 4},   {type_code::LINT, "LINT", 8},   {type_code::USINT, "USINT", 1},
    {type_code::UINT, "UINT", 2},   {type_code::UDINT, "UDINT", 4}, {type_code::ULINT, "ULINT", 8},
    {type_code::REAL, "REAL", 4},   {type_code::LREAL, "LREAL", 8}, {type_code::BYTE, "BYTE", 1},
    {type_code::WORD, "WORD", 2},   {type_code::DWORD, "DWORD", 4}, {type_code::LWORD, "LWORD", 8},
};
}  // namespace

std::span<const AtomicType> atomic_types() { return ATOMIC_TYPES; }

const AtomicType* atomic_type(std::uint16_t code) {
  if (code > 0xFF) return nullptr;
  for (const AtomicType& t : ATOMIC_TYPES)
    if (t.code == code) return &t;
  return nullptr;
}

const AtomicType* atomic_type(std::string_view name) {
  for (const AtomicType& t : ATOMIC_TYPES)
    if (t.name == name) return &t;
  return nullptr;
}

SymbolType SymbolType::atomic(std::uint8_t code, unsigned dims, unsigned bool_bit) {
  return {static_cast<std::uint16_t>(code | ((bool_bit & 0x7) << 8) | ((dims & 0x3) << 13))};
}

SymbolType SymbolType::structure(std::uint16_t template_id, unsigned dims) {
  return {static_cast<std::uint16_t>(0x8000 | (template_id & 0x0FFF) | ((dims & 0x3) << 13))};
}

// ---------------------------------------------------------------------------------------------
// Identity

namespace {

void put_identity(Writer& w, const Identity& id) {
  if (id.product_name.size() > 0xFF) throw Error("A product name cannot exceed 255 characters.");
  w.u16(id.vendor_id);
  w.u16(id.device_type);
  w.u16(id.product_code);
  w.u8(id.revision_major);
  w.u8(id.revision_minor);
  w.u16(id.status);
  w.u32(id.serial);
  w.u8(static_cast<std::uint8_t>(id.product_name.size()));
  w.text(id.product_name);
}

Identity get_identity(Reader& r) {
  Identity id;
  id.vendor_id = r.u16();
  id.device_type = r.u16();
  id.product_code = r.u16();
  id.revision_major = r.u8();
  id.revision_minor = r.u8();
  id.status = r.u16();
  id.serial = r.u32();
  id.product_name = r.text(r.u8());
  return id;
}

}  // namespace

Bytes encode_identity(const Identity& identity) {
  Writer w;
  put_identity(w, identity);
  return w.take();
}

Identity decode_identity(ByteView data) {
  Reader r(data, "identity reply");
  return get_identity(r);  // devices may append attributes after the name; they are not needed
}

Bytes encode_list_identity_item(const Identity& identity, std::uint32_t ipv4, std::uint16_t port, std::uint8_t state) {
  Writer w;
  w.u16(1);
  // The socket address is in network byte order.
  w.u8(0);
  w.u8(2);
  w.u8(static_cast<std::uint8_t>(port >> 8));
  w.u8(static_cast<std::uint8_t>(port & 0xFF));
  for (int i = 3; i >= 0; --i) w.u8(static_cast<std::uint8_t>((ipv4 >> (8 * i)) & 0xFF));
  w.zeros(8);
  put_identity(w, identity);
  w.u8(state);
  return w.take();
}

Identity decode_list_identity_item(ByteView data) {
  Reader r(data, "ListIdentity item");
  r.skip(2 + 16);
  return get_identity(r);
}

Bytes encode_controller_name(std::string_view name) {
  if (name.size() > 0xFFFF) throw Error("A controller name cannot exceed 65535 characters.");
  Writer w;
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.text(name);
  return w.take();
}

std::string decode_controller_name(ByteView data) {
  Reader r(data, "controller name reply");
  return r.text(r.u16());
}

Bytes encode_wall_clock(std::uint64_t utc_microseconds, std::span<const std::uint16_t> ids) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(ids.size()));
  for (std::uint16_t id : ids) {
    w.u16(id);
    if (id == wall_clock_attribute::UTC_MICROSECONDS) {
      w.u16(0);
      w.u32(static_cast<std::uint32_t>(utc_microseconds));
      w.u32(static_cast<std::uint32_t>(utc_microseconds >> 32));
    } else {
      w.u16(status::ATTRIBUTE_NOT_SUPPORTED);
    }
  }
  return w.take();
}

std::uint64_t decode_wall_clock(ByteView data) {
  Reader r(data, "wall clock reply");
  const std::size_t count = r.u16();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t id = r.u16();
    const std::uint16_t st = r.u16();
    if (st != 0) {
      if (id == wall_clock_attribute::UTC_MICROSECONDS)
        throw Error("The controller refused its clock: " + general_status_text(static_cast<std::uint8_t>(st & 0xFF)) + ".");
      continue;
    }
    if (id != wall_clock_attribute::UTC_MICROSECONDS)
      throw Error("The wall clock reply gives attribute " + std::to_string(id) + ", which was not asked for.");
    const std::uint64_t low = r.u32();
    const std::uint64_t high = r.u32();
    return low | (high << 32);
  }
  throw Error("The wall clock reply does not hold the controller's time.");
}

// ---------------------------------------------------------------------------------------------
// Connection Manager

std::uint32_t connection_parameters(std::uint16_t size, bool large) {
  if (large) return 0x42000000u | size;
  if (size > 0x1FF) throw Error("A Forward Open connection cannot exceed 511 bytes.");
  return 0x4200u | size;
}

std::uint16_t connection_size(std::uint32_t parameters, bool large) {
  return static_cast<std::uint16_t>(large ? (parameters & 0xFFFF) : (parameters & 0x1FF));
}

Bytes encode_forward_open(const ForwardOpen& r, bool large) {
  Writer w;
  w.u8(r.priority_tick);
  w.u8(r.timeout_ticks);
  w.u32(r.ot_connection_id);
  w.u32(r.to_connection_id);
  w.u16(r.connection_serial);
  w.u16(r.vendor_id);
  w.u32(r.originator_serial);
  w.u8(r.timeout_multiplier);
  w.zeros(3);
  w.u32(r.ot_rpi);
  if (large) w.u32(r.ot_parameters);
  else w.u16(static_cast<std::uint16_t>(r.ot_parameters));
  w.u32(r.to_rpi);
  if (large) w.u32(r.to_parameters);
  else w.u16(static_cast<std::uint16_t>(r.to_parameters));
  w.u8(r.transport);
  const Bytes path = encode_path(r.connection_path);
  if (path.size() / 2 > 0xFF) throw Error("A connection path cannot exceed 255 words.");
  w.u8(static_cast<std::uint8_t>(path.size() / 2));
  w.bytes(path);
  return w.take();
}

ForwardOpen decode_forward_open(ByteView data, bool large) {
  Reader r(data, large ? "Large Forward Open request" : "Forward Open request");
  ForwardOpen f;
  f.priority_tick = r.u8();
  f.timeout_ticks = r.u8();
  f.ot_connection_id = r.u32();
  f.to_connection_id = r.u32();
  f.connection_serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  f.timeout_multiplier = r.u8();
  r.skip(3);
  f.ot_rpi = r.u32();
  f.ot_parameters = large ? r.u32() : r.u16();
  f.to_rpi = r.u32();
  f.to_parameters = large ? r.u32() : r.u16();
  f.transport = r.u8();
  const std::size_t words = r.u8();
  f.connection_path = decode_path(r.bytes(words * 2));
  r.expect_end();
  return f;
}

Bytes encode_forward_open_reply(const ForwardOpenReply& reply) {
  if (reply.application_reply.size() % 2 != 0 || reply.application_reply.size() / 2 > 0xFF)
    throw Error("An application reply must be a whole number of words, at most 255.");
  Writer w;
  w.u32(reply.ot_connection_id);
  w.u32(reply.to_connection_id);
  w.u16(reply.connection_serial);
  w.u16(reply.vendor_id);
  w.u32(reply.originator_serial);
  w.u32(reply.ot_api);
  w.u32(reply.to_api);
  w.u8(static_cast<std::uint8_t>(reply.application_reply.size() / 2));
  w.u8(0);
  w.bytes(reply.application_reply);
  return w.take();
}

ForwardOpenReply decode_forward_open_reply(ByteView data) {
  Reader r(data, "Forward Open reply");
  ForwardOpenReply f;
  f.ot_connection_id = r.u32();
  f.to_connection_id = r.u32();
  f.connection_serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  f.ot_api = r.u32();
  f.to_api = r.u32();
  const std::size_t words = r.u8();
  r.skip(1);
  ByteView app = r.bytes(words * 2);
  f.application_reply.assign(app.begin(), app.end());
  return f;
}

Bytes encode_forward_close(const ForwardClose& r) {
  Writer w;
  w.u8(r.priority_tick);
  w.u8(r.timeout_ticks);
  w.u16(r.connection_serial);
  w.u16(r.vendor_id);
  w.u32(r.originator_serial);
  const Bytes path = encode_path(r.connection_path);
  if (path.size() / 2 > 0xFF) throw Error("A connection path cannot exceed 255 words.");
  w.u8(static_cast<std::uint8_t>(path.size() / 2));
  w.u8(0);
  w.bytes(path);
  return w.take();
}

ForwardClose decode_forward_close(ByteView data) {
  Reader r(data, "Forward Close request");
  ForwardClose f;
  f.priority_tick = r.u8();
  f.timeout_ticks = r.u8();
  f.connection_serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  const std::size_t words = r.u8();
  r.skip(1);
  f.connection_path = decode_path(r.bytes(words * 2));
  r.expect_end();
  return f;
}

Bytes encode_forward_close_reply(const ForwardCloseReply& reply) {
  if (reply.application_reply.size() % 2 != 0 || reply.application_reply.size() / 2 > 0xFF)
    throw Error("An application reply must be a whole number of words, at most 255.");
  Writer w;
  w.u16(reply.connection_serial);
  w.u16(reply.vendor_id);
  w.u32(reply.originator_serial);
  w.u8(static_cast<std::uint8_t>(reply.application_reply.size() / 2));
  w.u8(0);
  w.bytes(reply.application_reply);
  return w.take();
}

ForwardCloseReply decode_forward_close_reply(ByteView data) {
  Reader r(data, "Forward Close reply");
  ForwardCloseReply f;
  f.connection_serial = r.u16();
  f.vendor_id = r.u16();
  f.originator_serial = r.u32();
  const std::size_t words = r.u8();
  r.skip(1);
  ByteView app = r.bytes(words * 2);
  f.application_reply.assign(app.begin(), app.end());
  return f;
}

// ---------------------------------------------------------------------------------------------
// Multiple Service Packet

Bytes encode_multiple_service(const std::vector<Bytes>& messages) {
  if (messages.size() > 0xFFFF) throw Error("A Multiple Service Packet cannot hold more than 65535 messages.");
  Writer w;
  w.u16(static_cast<std::uint16_t>(messages.size()));
  std::size_t offset = multiple_service_overhead(messages.size());
  for (const Bytes& m : messages) {
    if (offset > 0xFFFF) throw Error("A Multiple Service Packet cannot exceed 65535 bytes.");
    w.u16(static_cast<std::uint16_t>(offset));
    offset += m.size();
  }
  for (const Bytes& m : messages) w.bytes(m);
  return w.take();
}

void decode_multiple_service(ByteView data, std::vector<ByteView>& out) {
  Reader r(data, "Multiple Service Packet");
  const std::size_t count = r.u16();
  if (count * 2 > r.remaining())
    throw Error("The Multiple Service Packet claims " + std::to_string(count) + " messages but holds only " +
                std::to_string(r.remaining()) + " bytes after its count.");
  std::vector<std::size_t> offsets(count);
  for (std::size_t& o : offsets) o = r.u16();
  const std::size_t first = multiple_service_overhead(count);
  out.clear();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = offsets[i];
    const std::size_t end = i + 1 < count ? offsets[i + 1] : data.size();
    if (begin < first || begin > end || end > data.size())
      throw Error("The Multiple Service Packet has an offset that lies outside its data (message " +
                  std::to_string(i + 1) + " of " + std::to_string(count) + ").");
    out.push_back(data.subspan(begin, end - begin));
  }
}

std::vector<Bytes> decode_multiple_service(ByteView data) {
  std::vector<ByteView> views;
  decode_multiple_service(data, views);
  std::vector<Bytes> out;
  out.reserve(views.size());
  for (ByteView v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Logix tag services

Bytes encode_read_tag_data(const ReadTagRequest& request) {
  Writer w;
  w.u16(request.elements);
  if (request.offset) w.u32(*request.offset);
  return w.take();
}

ReadTagRequest decode_read_tag_data(ByteView data, bool fragmented) {
  Reader r(data, fragmented ? "Read Tag Fragmented request" : "Read Tag request");
  ReadTagRequest req;
  req.elements = r.u16();
  if (fragmented) req.offset = r.u32();
  r.expect_end();
  return req;
}

Bytes encode_tag_data(const TagData& data) {
  Writer w;
  w.u16(data.type);
  if (data.type == type_code::STRUCTURE) w.u16(data.structure_handle.value_or(0));
  w.bytes(data.value);
  return w.take();
}

TagDataView decode_tag_data_view(ByteView data) {
  Reader r(data, "Read Tag reply");
  TagDataView d;
  d.type = r.u16();
  if (d.type == type_code::STRUCTURE) d.structure_handle = r.u16();
  d.value = r.rest();
  return d;
}

TagData decode_tag_data(ByteView data) {
  const TagDataView v = decode_tag_data_view(data);
  return {v.type, v.structure_handle, Bytes(v.value.begin(), v.value.end())};
}

std::string_view text(ExternalAccess access) {
  switch (access) {
    case ExternalAccess::READ_WRITE: return "Read/Write";
    case ExternalAccess::RESERVED: return "Reserved";
    case ExternalAccess::READ_ONLY: return "Read Only";
    case ExternalAccess::NONE: return "None";
  }
  return "";
}

Bytes encode_attribute_ids(std::span<const std::uint16_t> ids) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(ids.size()));
  for (std::uint16_t id : ids) w.u16(id);
  return w.take();
}

std::vector<std::uint16_t> decode_attribute_ids(ByteView data) {
  Reader r(data, "attribute list request");
  const std::size_t count = r.u16();
  r.need(count * 2);
  std::vector<std::uint16_t> ids(count);
  for (std::uint16_t& id : ids) id = r.u16();
  r.expect_end();
  return ids;
}

namespace {

void unknown_symbol_attribute(std::uint16_t id) {
  throw Error("Symbol attribute " + std::to_string(id) + " is not one this program knows how to decode.");
}

}  // namespace

Bytes encode_tag_list(const std::vector<SymbolEntry>& entries, std::span<const std::uint16_t> ids) {
  Writer w;
  for (const SymbolEntry& e : entries) {
    w.u32(e.instance);
    for (std::uint16_t id : ids) {
      switch (id) {
        case symbol_attribute::NAME:
          if (e.name.size() > 0xFFFF) throw Error("A tag name cannot exceed 65535 characters.");
          w.u16(static_cast<std::uint16_t>(e.name.size()));
          w.text(e.name);
          break;
        case symbol_attribute::TYPE: w.u16(e.type.raw); break;
        case symbol_attribute::ADDRESS: w.u32(e.address); break;
        case symbol_attribute::OBJECT_ADDRESS: w.u32(e.object_address); break;
        case symbol_attribute::SOFTWARE_CONTROL: w.u32(e.software_control); break;
        case symbol_attribute::ELEMENT_SIZE: w.u16(e.element_size); break;
        case symbol_attribute::DIMENSIONS:
          for (std::uint32_t d : e.dimensions) w.u32(d);
          break;
        case symbol_attribute::EXTERNAL_ACCESS: w.u8(e.external_access); break;
        default: unknown_symbol_attribute(id);
      }
    }
  }
  return w.take();
}

std::vector<SymbolEntry> decode_tag_list(ByteView data, std::span<const std::uint16_t> ids) {
  Reader r(data, "tag list reply");
  std::vector<SymbolEntry> out;
  while (!r.at_end()) {
    SymbolEntry e;
    e.instance = r.u32();
    for (std::uint16_t id : ids) {
      switch (id) {
        case symbol_attribute::NAME: e.name = r.text(r.u16()); break;
        case symbol_attribute::TYPE: e.type.raw = r.u16(); break;
        case symbol_attribute::ADDRESS: e.address = r.u32(); break;
        case symbol_attribute::OBJECT_ADDRESS: e.object_address = r.u32(); break;
        case symbol_attribute::SOFTWARE_CONTROL: e.software_control = r.u32(); break;
        case symbol_attribute::ELEMENT_SIZE: e.element_size = r.u16(); break;
        case symbol_attribute::DIMENSIONS:
          for (std::uint32_t& d : e.dimensions) d = r.u32();
          break;
        case symbol_attribute::EXTERNAL_ACCESS: e.external_access = r.u8(); break;
        default: unknown_symbol_attribute(id);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool is_program_symbol(std::string_view name) { return name.starts_with("Program:") && name.size() > 8; }

bool is_system_symbol(const SymbolEntry& entry) {
  static constexpr std::string_view SYSTEM_PREFIXES[] = {"Routine:", "Task:", "Map:", "Cxn:", "__"};
  if (entry.type.is_system()) return true;
  return std::any_of(std::begin(SYSTEM_PREFIXES), std::end(SYSTEM_PREFIXES),
                     [&](std::string_view p) { return entry.name.starts_with(p); });
}

Bytes encode_template_attributes(const TemplateAttributes& a, std::span<const std::uint16_t> ids) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(ids.size()));
  for (std::uint16_t id : ids) {
    w.u16(id);
    switch (id) {
      case template_attribute::HANDLE: w.u16(0); w.u16(a.handle); break;
      case template_attribute::MEMBER_COUNT: w.u16(0); w.u16(a.member_count); break;
      case template_attribute::ATTRIBUTE_3: w.u16(0); w.u16(0); break;
      case template_attribute::DEFINITION_SIZE: w.u16(0); w.u32(a.definition_words); break;
      case template_attribute::STRUCTURE_SIZE: w.u16(0); w.u32(a.structure_size); break;
      default: w.u16(status::ATTRIBUTE_NOT_SUPPORTED); break;
    }
  }
  return w.take();
}

bool TemplateAttributeList::has(std::uint16_t id) const { return std::find(given.begin(), given.end(), id) != given.end(); }

TemplateAttributeList decode_template_attribute_list(ByteView data) {
  Reader r(data, "template attribute reply");
  TemplateAttributeList out;
  const std::size_t count = r.u16();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t id = r.u16();
    const std::uint16_t st = r.u16();
    if (st != 0) {
      // A refused attribute carries no value.
      out.refused.push_back(id);
      continue;
    }
    switch (id) {
      case template_attribute::HANDLE: out.values.handle = r.u16(); break;
      case template_attribute::MEMBER_COUNT: out.values.member_count = r.u16(); break;
      case template_attribute::ATTRIBUTE_3: out.attribute_3 = r.u16(); break;
      case template_attribute::DEFINITION_SIZE: out.values.definition_words = r.u32(); break;
      case template_attribute::STRUCTURE_SIZE: out.values.structure_size = r.u32(); break;
      default:
        throw Error("The template attribute reply gives attribute " + std::to_string(id) +
                    ", which was not asked for and whose size is unknown.");
    }
    out.given.push_back(id);
  }
  return out;
}

TemplateAttributes decode_template_attributes(ByteView data) {
  const TemplateAttributeList list = decode_template_attribute_list(data);
  static constexpr std::pair<std::uint16_t, const char*> NEEDED[] = {
      {template_attribute::DEFINITION_SIZE, "definition size"},
      {template_attribute::STRUCTURE_SIZE, "structure size"},
      {template_attribute::MEMBER_COUNT, "member count"},
      {template_attribute::HANDLE, "structure handle"}};
  for (const auto& [id, what] : NEEDED) {
    if (list.has(id)) continue;
    const bool refused = std::find(list.refused.begin(), list.refused.end(), id) != list.refused.end();
    throw Error("The controller " + std::string(refused ? "refused" : "did not give") + " template attribute " +
                std::to_string(id) + " (" + what + ").");
  }
  return list.values;
}

Bytes encode_read_template(const ReadTemplateRequest& request) {
  Writer w;
  w.u32(request.offset);
  w.u16(request.bytes);
  return w.take();
}

ReadTemplateRequest decode_read_template(ByteView data) {
  Reader r(data, "Read Template request");
  ReadTemplateRequest req;
  req.offset = r.u32();
  req.bytes = r.u16();
  r.expect_end();
  return req;
}

std::size_t template_definition_bytes(std::uint32_t words) {
  const std::size_t total = static_cast<std::size_t>(words) * 4;
  return total > 23 ? total - 23 : 0;
}

std::uint32_t template_definition_words(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + 23 + 3) / 4); }

Bytes encode_template_definition(const TemplateDefinition& d) {
  Writer w;
  for (const TemplateMember& m : d.members) {
    if (m.info > 0xFFFF) throw Error("A template member's array length cannot exceed 65535.");
    w.u16(static_cast<std::uint16_t>(m.info));
    w.u16(m.type.raw);
    w.u32(m.offset);
  }
  w.text(d.full_name.empty() ? d.name : d.full_name);
  w.u8(0);
  for (const TemplateMember& m : d.members) {
    w.text(m.name);
    w.u8(0);
  }
  return w.take();
}

TemplateDefinition decode_template_definition(ByteView data, std::uint16_t member_count) {
  Reader r(data, "template definition");
  TemplateDefinition d;
  r.need(static_cast<std::size_t>(member_count) * 8);
  d.members.resize(member_count);
  for (TemplateMember& m : d.members) {
    m.info = r.u16();
    m.type.raw = r.u16();
    m.offset = r.u32();
  }
  const auto next_name = [&](const char* what) {
    ByteView rest = data.subspan(r.position());
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end())
      throw Error(std::string("The template definition ends before the ") + what + " is complete.");
    std::string name(rest.begin(), nul);
    r.skip(name.size() + 1);
    return name;
  };
  d.full_name = next_name("template name");
  d.name = d.full_name.substr(0, d.full_name.find(';'));
  for (std::size_t i = 0; i < d.members.size(); ++i)
    d.members[i].name = next_name(("name of member " + std::to_string(i + 1)).c_str());
  return d;
}

}  // namespace eip
