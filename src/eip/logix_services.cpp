// SPDX-License-Identifier: Apache-2.0
#include "eip/logix_services.hpp"

#include <algorithm>

namespace eip {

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

namespace {

// The path's size in words, a reserved byte after it in a Forward Close only, then the path.
void connection_path(FieldWriter& io, const Path& connection_path, bool reserved) {
  const Bytes path = encode_path(connection_path);
  if (path.size() / 2 > 0xFF) throw Error("A connection path cannot exceed 255 words.");
  io(static_cast<std::uint8_t>(path.size() / 2));
  if (reserved) io.reserved(1);
  io.w.bytes(path);
}

void connection_path(FieldReader& io, Path& connection_path, bool reserved) {
  const std::size_t words = io.r.u8();
  if (reserved) io.reserved(1);
  connection_path = decode_path(io.r.bytes(words * 2));
}

// Its size in words, a reserved byte, the words: the end of both replies.
void application_reply(FieldWriter& io, const Bytes& reply) {
  if (reply.size() % 2 != 0 || reply.size() / 2 > 0xFF)
    throw Error("An application reply must be a whole number of words, at most 255.");
  io(static_cast<std::uint8_t>(reply.size() / 2));
  io.reserved(1);
  io.w.bytes(reply);
}

void application_reply(FieldReader& io, Bytes& reply) {
  const std::size_t words = io.r.u8();
  io.reserved(1);
  const ByteView app = io.r.bytes(words * 2);
  reply.assign(app.begin(), app.end());
}

// Each message of the Connection Manager once, in wire order; FieldWriter and FieldReader walk it.
template <class Io, class Triad>
void triad_fields(Io& io, Triad& t) {
  io(t.connection_serial);
  io(t.vendor_id);
  io(t.originator_serial);
}

constexpr auto FORWARD_OPEN = [](auto& io, auto& f, bool large) {
  io(f.priority_tick);
  io(f.timeout_ticks);
  io(f.ot_connection_id);
  io(f.to_connection_id);
  triad_fields(io, f);
  io(f.timeout_multiplier);
  io.reserved(3);
  io(f.ot_rpi);
  io(f.ot_parameters, large);
  io(f.to_rpi);
  io(f.to_parameters, large);
  io(f.transport);
  connection_path(io, f.connection_path, false);
};

constexpr auto FORWARD_OPEN_REPLY = [](auto& io, auto& f) {
  io(f.ot_connection_id);
  io(f.to_connection_id);
  triad_fields(io, f);
  io(f.ot_api);
  io(f.to_api);
  application_reply(io, f.application_reply);
};

constexpr auto FORWARD_CLOSE = [](auto& io, auto& f) {
  io(f.priority_tick);
  io(f.timeout_ticks);
  triad_fields(io, f);
  connection_path(io, f.connection_path, true);
};

constexpr auto FORWARD_CLOSE_REPLY = [](auto& io, auto& f) {
  triad_fields(io, f);
  application_reply(io, f.application_reply);
};

}  // namespace

Bytes encode_forward_open(const ForwardOpen& request, bool large) { return write_layout(request, FORWARD_OPEN, large); }

ForwardOpen decode_forward_open(ByteView data, bool large) {
  return read_layout<ForwardOpen>(data, large ? "Large Forward Open request" : "Forward Open request", true,
                                  FORWARD_OPEN, large);
}

Bytes encode_forward_open_reply(const ForwardOpenReply& reply) { return write_layout(reply, FORWARD_OPEN_REPLY); }

ForwardOpenReply decode_forward_open_reply(ByteView data) {
  return read_layout<ForwardOpenReply>(data, "Forward Open reply", false, FORWARD_OPEN_REPLY);
}

Bytes encode_forward_close(const ForwardClose& request) { return write_layout(request, FORWARD_CLOSE); }

ForwardClose decode_forward_close(ByteView data) {
  return read_layout<ForwardClose>(data, "Forward Close request", true, FORWARD_CLOSE);
}

Bytes encode_forward_close_reply(const ForwardCloseReply& reply) { return write_layout(reply, FORWARD_CLOSE_REPLY); }

ForwardCloseReply decode_forward_close_reply(ByteView data) {
  return read_layout<ForwardCloseReply>(data, "Forward Close reply", false, FORWARD_CLOSE_REPLY);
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

namespace {
constexpr auto READ_TEMPLATE_REQUEST = [](auto& io, auto& request) {
  io(request.offset);
  io(request.bytes);
};
}  // namespace

Bytes encode_read_template(const ReadTemplateRequest& request) { return write_layout(request, READ_TEMPLATE_REQUEST); }

ReadTemplateRequest decode_read_template(ByteView data) {
  return read_layout<ReadTemplateRequest>(data, "Read Template request", true, READ_TEMPLATE_REQUEST);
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

// ---------------------------------------------------------------------------------------------
// Request builders

namespace request {

Request identity() { return {service::GET_ATTRIBUTES_ALL, logical_path(cip_class::IDENTITY, 1), {}}; }

Request controller_name() { return {service::GET_ATTRIBUTES_ALL, logical_path(cip_class::CONTROLLER_NAME, 1), {}}; }

Request wall_clock() {
  static constexpr std::uint16_t IDS[] = {wall_clock_attribute::UTC_MICROSECONDS};
  return {service::GET_ATTRIBUTE_LIST, logical_path(cip_class::WALL_CLOCK, 1), encode_attribute_ids(IDS)};
}

Request forward_open(const ForwardOpen& parameters, bool large) {
  return {large ? service::LARGE_FORWARD_OPEN : service::FORWARD_OPEN, logical_path(cip_class::CONNECTION_MANAGER, 1),
          encode_forward_open(parameters, large)};
}

Request forward_close(const ForwardClose& parameters) {
  return {service::FORWARD_CLOSE, logical_path(cip_class::CONNECTION_MANAGER, 1), encode_forward_close(parameters)};
}

Request tag_list(const std::optional<std::string>& program, std::uint32_t start, std::span<const std::uint16_t> ids) {
  Path p;
  if (program) p.emplace_back(SymbolicSegment{*program});
  p.emplace_back(ClassSegment{cip_class::SYMBOL});
  p.emplace_back(InstanceSegment{start});
  return {service::GET_INSTANCE_ATTRIBUTE_LIST, std::move(p), encode_attribute_ids(ids)};
}

Request template_attributes(std::uint16_t template_id) {
  return {service::GET_ATTRIBUTE_LIST, logical_path(cip_class::TEMPLATE, template_id),
          encode_attribute_ids(TEMPLATE_ATTRIBUTE_IDS)};
}

Request read_template(std::uint16_t template_id, std::uint32_t offset, std::uint16_t bytes) {
  return {service::READ_TEMPLATE, logical_path(cip_class::TEMPLATE, template_id), encode_read_template({offset, bytes})};
}

Request read_tag(const Path& tag, std::uint16_t elements) {
  return {service::READ_TAG, tag, encode_read_tag_data({elements, {}})};
}

Request read_tag_fragmented(const Path& tag, std::uint16_t elements, std::uint32_t offset) {
  return {service::READ_TAG_FRAGMENTED, tag, encode_read_tag_data({elements, offset})};
}

Request multiple_service(const std::vector<Request>& requests) {
  std::vector<Bytes> items;
  items.reserve(requests.size());
  for (const Request& r : requests) items.push_back(encode_request(r));
  return {service::MULTIPLE_SERVICE_PACKET, logical_path(cip_class::MESSAGE_ROUTER, 1), encode_multiple_service(items)};
}

}  // namespace request

}  // namespace eip
