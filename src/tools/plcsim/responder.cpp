// SPDX-License-Identifier: Apache-2.0
#include "tools/plcsim/responder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "eip/cip.hpp"
#include "kelmora/models/errors.hpp"

namespace kelmora::plcsim {

namespace {

// Unconnected messages (SendRRData) are held to what a Logix controller accepts without a connection.
constexpr std::size_t UNCONNECTED_SIZE = eip::SMALL_CONNECTION_SIZE;
constexpr std::size_t REPLY_HEADER = eip::REPLY_HEADER_SIZE;

std::string class_name(std::uint32_t class_id) {
  switch (class_id) {
    case eip::cip_class::IDENTITY: return "Identity";
    case eip::cip_class::MESSAGE_ROUTER: return "Message Router";
    case eip::cip_class::CONNECTION_MANAGER: return "Connection Manager";
    case eip::cip_class::SYMBOL: return "Symbol";
    case eip::cip_class::TEMPLATE: return "Template";
    case eip::cip_class::CONTROLLER_NAME: return "Controller Name";
    case eip::cip_class::WALL_CLOCK: return "Wall Clock";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "class 0x%02X", class_id);
      return buf;
    }
  }
}

Responder::CipReply error(std::uint8_t status, std::optional<std::uint16_t> extended = {}) {
  Responder::CipReply r;
  r.status = status;
  if (extended) r.extended.push_back(*extended);
  return r;
}

}  // namespace

struct Responder::Segment {
  enum class Kind : std::uint8_t { CLASS, INSTANCE, ATTRIBUTE, ELEMENT, SYMBOL, PORT } kind;
  std::uint32_t value = 0;  // id, index or port number
  std::string text;         // symbol name, or a port's link address
};

struct Responder::Context {
  LinkState& link;
  std::size_t max_reply;  // bytes the CIP reply may take, its header included
  bool connected = false;
  bool in_packet = false;  // inside a Multiple Service Packet: reads only
  bool routed = false;     // inside an Unconnected Send
};


namespace {

std::vector<Responder::Segment> to_segments(const eip::Path& path) {
  using Kind = Responder::Segment::Kind;
  std::vector<Responder::Segment> out;
  out.reserve(path.size());
  for (const auto& segment : path) {
    Responder::Segment seg{Kind::CLASS, 0, {}};
    if (auto* c = std::get_if<eip::ClassSegment>(&segment)) {
      seg = {Kind::CLASS, c->id, {}};
    } else if (auto* i = std::get_if<eip::InstanceSegment>(&segment)) {
      seg = {Kind::INSTANCE, i->id, {}};
    } else if (auto* a = std::get_if<eip::AttributeSegment>(&segment)) {
      seg = {Kind::ATTRIBUTE, a->id, {}};
    } else if (auto* e = std::get_if<eip::ElementSegment>(&segment)) {
      seg = {Kind::ELEMENT, e->index, {}};
    } else if (auto* y = std::get_if<eip::SymbolicSegment>(&segment)) {
      seg = {Kind::SYMBOL, 0, y->name};
    } else if (auto* p = std::get_if<eip::PortSegment>(&segment)) {
      // A backplane hop names its slot as one byte; an Ethernet hop its address as text.
      seg = {Kind::PORT, p->port,
             p->link.size() == 1 ? std::to_string(p->link[0]) : std::string(p->link.begin(), p->link.end())};
    }
    out.push_back(std::move(seg));
  }
  return out;
}

std::vector<Responder::Segment> parse_path(std::span<const std::uint8_t> bytes) {
  try {
    return to_segments(eip::decode_path(bytes));
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::PATH_SEGMENT_ERROR, e.what());
  }
}

std::optional<std::uint32_t> first(const std::vector<Responder::Segment>& path, Responder::Segment::Kind kind) {
  for (const auto& s : path)
    if (s.kind == kind) return s.value;
  return std::nullopt;
}

bool has_symbol(const std::vector<Responder::Segment>& path) {
  return std::any_of(path.begin(), path.end(), [](const auto& s) { return s.kind == Responder::Segment::Kind::SYMBOL; });
}

// "Program:Main.Motor[3].Speed" from its segments; only symbols and elements make a tag path.
std::string tag_path_text(const std::vector<Responder::Segment>& path, std::size_t count) {
  using Kind = Responder::Segment::Kind;
  std::string out;
  bool in_index = false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& s = path[i];
    if (s.kind == Kind::SYMBOL) {
      if (in_index) out += ']';
      in_index = false;
      if (!out.empty()) out += '.';
      out += s.text;
    } else if (s.kind == Kind::ELEMENT) {
      if (out.empty()) throw BadRequest(eip::status::PATH_SEGMENT_ERROR, "element before symbol");
      out += in_index ? ',' : '[';
      out += std::to_string(s.value);
      in_index = true;
    } else {
      throw BadRequest(eip::status::PATH_SEGMENT_ERROR, "not a tag path");
    }
  }
  if (in_index) out += ']';
  return out;
}

eip::Identity wire_identity(const image::Identity& id) {
  eip::Identity out;
  out.vendor_id = id.vendor_id;
  out.device_type = id.device_type;
  out.product_code = id.product_code;
  out.revision_major = id.revision_major;
  out.revision_minor = id.revision_minor;
  out.status = 0x3060;  // owned, configured, run mode
  out.serial = id.serial;
  out.product_name = id.product_name.substr(0, 255);
  return out;
}

std::optional<std::uint32_t> ipv4_of(const std::string& host) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255) {
    return std::nullopt;
  }
  return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

std::vector<std::uint8_t> forward_open_refusal_data(const eip::ForwardOpen& request) {
  eip::Writer w;
  w.u16(request.connection_serial);
  w.u16(request.vendor_id);
  w.u32(request.originator_serial);
  w.u8(0);  // remaining path size
  w.u8(0);
  return w.take();
}

Responder::Responder(std::shared_ptr<const image::ControllerImage> image, const SimulatorOptions& options)
    : image_(std::move(image)), options_(options) {
  if (!image_) throw InvalidArgument("The simulator needs a controller image.");
  if (!options_.clock) options_.clock = std::make_shared<SteadyClock>();

  // Controller scope as a controller lists it: the user's tags between system entries, programs after,
  // instance ids with gaps so that a client must continue from the last id it saw.
  std::uint32_t next = 1;
  auto add = [&](std::vector<ServedSymbol>& list, std::string name, std::uint16_t type, const image::ImageTag* tag) {
    ServedSymbol s{next, std::move(name), type, {0, 0, 0}, 0, 0, eip::SOFTWARE_CONTROL_BASE_TAG, tag, {}, 0};
    next += 3;
    if (tag) {
      for (std::size_t i = 0; i < tag->dims.size() && i < 3; ++i) s.dims[i] = tag->dims[i];
      // A BOOL array is listed as DWORD words, and its dimension counts the words.
      const bool bool_array = tag->type->atomic && tag->type->code == image::CODE_BOOL && !tag->dims.empty();
      if (bool_array) s.dims[0] = tag->dims[0] / 32;
      s.access = image::access_code(tag->external_access);
      s.element_size = static_cast<std::uint16_t>(std::min<std::size_t>(tag->element_size(), 0xFFFF));
    } else {
      s.access = image::access_code(image::ExternalAccess::NONE);
      s.element_size = 4;
    }
    list.push_back(std::move(s));
  };
  add(controller_symbols_, "__DEFVAL_000000A1", 0x1000 | eip::type_code::DINT, nullptr);
  add(controller_symbols_, "Map:Local", 0x1069, nullptr);
  std::size_t index = 0;
  for (const auto& tag : image_->tags()) {
    if (!tag.program) {
      add(controller_symbols_, tag.name, tag.symbol_type, &tag);
      if (++index == 1) add(controller_symbols_, "Task:MainTask", 0x1070, nullptr);
    }
  }
  for (const auto& program : image_->programs()) {
    std::string key = "Program:" + program;
    add(controller_symbols_, key, 0x1068, nullptr);
    auto& list = program_symbols_[key];
    std::uint32_t saved = next;
    next = 1;
    for (const auto& tag : image_->tags()) {
      if (tag.program && *tag.program == program) add(list, tag.name, tag.symbol_type, &tag);
    }
    add(list, "Routine:MainRoutine", 0x106D, nullptr);
    next = saved;
  }
  add(controller_symbols_, "__SFC_STATE_0001", 0x1000 | eip::type_code::DINT, nullptr);
  add(controller_symbols_, "Cxn:Standard:00000000", 0x1069, nullptr);

  for (const auto& tag : image_->tags()) memory_.push_back(tag.initial);

  for (const auto& behavior : image_->behaviors()) {
    image::ResolvedPath where;
    try {
      where = image_->resolve(behavior.tag);
    } catch (const image::ImageError& e) {
      throw InvalidArgument("The behaviour of \"" + behavior.tag + "\" names no value of the image: " + e.what());
    }
    if (!where.dims.empty()) {
      throw InvalidArgument("The behaviour of \"" + behavior.tag + "\" names a whole array; name one element.");
    }
    auto idx = static_cast<std::size_t>(where.tag - image_->tags().data());
    auto bytes = std::span<const std::uint8_t>(memory_[idx]).subspan(where.offset);
    plc::Value initial = image::decode_value(*where.type, bytes, where.bit);
    moving_.push_back({behavior, where, std::move(initial)});
  }
  instance_reads_ = image_->identity().revision_major >= 21;
  epoch_ = options_.clock->now_seconds();
  _index_symbols();
}

void Responder::_index_symbols() {
  using Kind = Segment::Kind;
  std::size_t slot = 0;
  const auto index = [&](std::vector<ServedSymbol>& list, const std::string& program) {
    InstanceIndex by_instance{&list, {}};
    if (!list.empty()) by_instance.positions.assign(std::size_t{list.back().instance} + 1, 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
      ServedSymbol& s = list[i];
      s.slot = slot++;
      if (s.instance < by_instance.positions.size()) by_instance.positions[s.instance] = static_cast<std::uint32_t>(i + 1);
      if (s.tag == nullptr) continue;
      std::vector<Segment> path;
      if (!program.empty()) path.push_back(Segment{Kind::SYMBOL, 0, program});
      path.push_back(Segment{Kind::SYMBOL, 0, s.name});
      try {
        s.whole = _locate(path);
      } catch (const std::exception&) {
        // Left to the general path, which answers with the error.
      }
    }
    return by_instance;
  };
  controller_instances_ = index(controller_symbols_, "");
  for (auto& [program, list] : program_symbols_) program_instances_.emplace(program, index(list, program));
  for (const ServedSymbol& s : controller_symbols_)
    if (s.tag != nullptr) controller_names_.emplace(s.name, &s);
  direct_read_slots_ = slot;
  direct_reads_ = std::make_unique<std::atomic<std::size_t>[]>(slot);
}

Record Responder::record() const {
  Record out;
  std::map<std::pair<std::uint8_t, std::string>, std::size_t> index;
  {
    std::lock_guard lock(record_mutex_);
    out = record_;
    index = service_index_;
  }
  const auto add = [&](const ServedSymbol& s, const std::string& target) {
    const std::size_t n = direct_reads_[s.slot].load(std::memory_order_relaxed);
    if (n == 0) return;
    const auto key = std::make_pair(eip::service::READ_TAG, target);
    if (auto it = index.find(key); it != index.end()) {
      out.services[it->second].count += n;
    } else {
      index.emplace(key, out.services.size());
      out.services.push_back({eip::service::READ_TAG, target, n});
    }
  };
  for (const ServedSymbol& s : controller_symbols_) add(s, s.name);
  for (const auto& [program, list] : program_symbols_)
    for (const ServedSymbol& s : list) add(s, program + "." + s.name);
  return out;
}

void Responder::clear_record() {
  std::lock_guard lock(record_mutex_);
  record_ = Record{};
  service_index_.clear();
  refused_index_.clear();
  for (std::size_t i = 0; i < direct_read_slots_; ++i) direct_reads_[i].store(0, std::memory_order_relaxed);
}

void Responder::restart() {
  generation_.fetch_add(1);
  std::lock_guard lock(memory_mutex_);
  for (std::size_t i = 0; i < memory_.size(); ++i) memory_[i] = image_->tags()[i].initial;
  epoch_ = options_.clock->now_seconds();
  refreshed_at_ = -1.0;
}

void Responder::set_endpoint(const std::string& host, std::uint16_t port) {
  options_.host = host;
  options_.port = port;
}

std::uint64_t Responder::generation() const { return generation_.load(); }

void Responder::link_closed(LinkState& link) {
  if (!link.counted) return;
  link.counted = false;
  open_sessions_.fetch_sub(1);
}

void Responder::link_opened(LinkState& link) {
  link.generation = generation_.load();
  std::lock_guard lock(record_mutex_);
  ++record_.tcp_connections;
}

void Responder::_count(std::uint8_t service, const std::string& target, bool refused) {
  std::lock_guard lock(record_mutex_);
  auto bump = [&](std::vector<ServiceCount>& list, auto& index) {
    auto key = std::make_pair(service, target);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, list.size());
      list.push_back({service, target, 1});
    } else {
      ++list[it->second].count;
    }
  };
  bump(record_.services, service_index_);
  if (refused) bump(record_.refused, refused_index_);
}

std::vector<std::uint8_t> Responder::_encapsulation_reply(std::uint16_t command, std::uint32_t session,
                                                          std::uint32_t status, std::span<const std::uint8_t> context,
                                                          std::span<const std::uint8_t> data) const {
  eip::EncapHeader header;
  header.command = command;
  header.session = session;
  header.status = status;
  std::copy_n(context.begin(), std::min<std::size_t>(context.size(), header.context.size()), header.context.begin());
  return eip::encode_encap(header, data);
}

std::vector<std::uint8_t> Responder::_list_identity() const {
  std::uint32_t ipv4 = 0x7F000001;
  if (auto a = ipv4_of(options_.host)) ipv4 = *a;
  eip::CommandData data;
  data.items.push_back({eip::item::LIST_IDENTITY, eip::encode_list_identity_item(wire_identity(image_->identity()), ipv4,
                                                                                  options_.port)});
  // ListIdentity carries only the item count and items, not the interface handle and timeout.
  auto bytes = eip::encode_command_data(data);
  return {bytes.begin() + 6, bytes.end()};
}

std::vector<std::uint8_t> Responder::_list_services() const {
  eip::Writer w;
  w.u16(1);
  w.u16(eip::item::LIST_SERVICES);
  w.u16(20);
  w.u16(1);       // version
  w.u16(0x0120);  // CIP over TCP, class 0/1 UDP
  std::array<char, 16> name{};
  std::memcpy(name.data(), "Communications", 14);
  w.text(std::string_view(name.data(), name.size()));
  return w.take();
}

Outcome Responder::handle(LinkState& link, std::span<const std::uint8_t> frame) {
  Outcome out;
  if (frame.size() < 24) {
    out.close = true;
    return out;
  }
  const eip::EncapHeader header = eip::decode_encap_header(frame);
  const std::uint16_t command = header.command;
  const std::uint32_t session = header.session;
  const std::span<const std::uint8_t> context(header.context);
  const auto data = frame.subspan(eip::ENCAP_HEADER_SIZE);

  received(link);
  if (link.generation != generation_.load()) {  // the controller restarted under this link
    out.close = true;
    return out;
  }
  out.stall_seconds = options_.reply_delay_s;

  switch (command) {
    case eip::command::NOP:
      break;
    case eip::command::LIST_SERVICES:
      out.reply = _encapsulation_reply(command, session, 0, context, _list_services());
      break;
    case eip::command::LIST_IDENTITY:
      out.reply = _encapsulation_reply(command, session, 0, context, _list_identity());
      break;
    case eip::command::LIST_INTERFACES: {
      const std::uint8_t none[2] = {0, 0};
      out.reply = _encapsulation_reply(command, session, 0, context, none);
      break;
    }
    case eip::command::REGISTER_SESSION: {
      std::uint16_t version = 0;
      try {
        version = eip::decode_register_session_data(data).protocol_version;
      } catch (const eip::Error&) {
      }
      // A full session table refuses the newcomer, so idle clients cannot shut out the rest for ever.
      const auto take_session = [&] {
        if (link.counted) return true;
        std::size_t open = open_sessions_.load();
        while (open < options_.max_sessions)
          if (open_sessions_.compare_exchange_weak(open, open + 1)) return link.counted = true;
        return false;
      };
      if (version == 1 && !take_session()) {
        out.reply = _encapsulation_reply(command, 0, eip::encap_status::NO_RESOURCES, context, data);
        out.close = true;
      } else if (version != 1) {
        out.reply = _encapsulation_reply(command, 0, eip::encap_status::UNSUPPORTED_PROTOCOL, context, data);
      } else {
        if (link.session == 0) {
          link.session = next_session_.fetch_add(1);
          std::lock_guard lock(record_mutex_);
          ++record_.sessions;
        }
        out.reply = _encapsulation_reply(command, link.session, 0, context, data);
      }
      break;
    }
    case eip::command::UNREGISTER_SESSION: {
      std::lock_guard lock(record_mutex_);
      ++record_.unregistered;
      out.close = true;
      break;
    }
    case eip::command::SEND_RR_DATA:
    case eip::command::SEND_UNIT_DATA: {
      if (link.session == 0 || session != link.session) {
        out.reply = _encapsulation_reply(command, session, eip::encap_status::INVALID_SESSION, context, {});
        break;
      }
      if (!moving_.empty()) {
        std::lock_guard lock(memory_mutex_);
        _refresh_values();
      }
      try {
        eip::CommandData reply_items;
        if (command == eip::command::SEND_RR_DATA) {
          const auto request = eip::decode_unconnected(data);
          Context ctx{link, UNCONNECTED_SIZE, false, false, false};
          reply_items.items.push_back({eip::item::NULL_ADDRESS, {}});
          reply_items.items.push_back({eip::item::UNCONNECTED_DATA, _cip(ctx, request.cip)});
        } else {
          const auto request = eip::decode_connected(data);
          auto conn = std::find_if(link.connections.begin(), link.connections.end(),
                                   [&](const auto& c) { return c.o_t_id == request.connection_id; });
          if (conn == link.connections.end()) throw BadRequest(0, "no such connection");
          std::vector<std::uint8_t> reply;
          if (request.cip.size() > conn->size) {
            // More than the connection was opened for: refused, as a controller does.
            reply = {static_cast<std::uint8_t>((request.cip.empty() ? 0 : request.cip[0]) | eip::service::REPLY), 0,
                     eip::status::TOO_MUCH_DATA, 0};
          } else {
            // The connected data item, its sequence count included, fits the connection.
            Context ctx{link, std::size_t{conn->size} - eip::SEQUENCE_COUNT_SIZE, true, false, false};
            reply = _cip(ctx, request.cip);
          }
          eip::Writer address;
          address.u32(conn->t_o_id);
          eip::Writer body;
          body.u16(request.sequence);
          body.bytes(reply);
          reply_items.items.push_back({eip::item::CONNECTED_ADDRESS, address.take()});
          reply_items.items.push_back({eip::item::CONNECTED_DATA, body.take()});
        }
        out.reply = _encapsulation_reply(command, session, 0, context, eip::encode_command_data(reply_items));
      } catch (const BadRequest&) {
        out.reply = _encapsulation_reply(command, session, eip::encap_status::INCORRECT_DATA, context, {});
      } catch (const eip::Error&) {
        out.reply = _encapsulation_reply(command, session, eip::encap_status::INCORRECT_DATA, context, {});
      }
      break;
    }
    default:
      out.reply = _encapsulation_reply(command, session, eip::encap_status::INVALID_COMMAND, context, {});
      break;
  }
  return out;
}

std::vector<std::uint8_t> Responder::_cip(Context& ctx, std::span<const std::uint8_t> message) {
  std::uint8_t service = message.empty() ? 0 : static_cast<std::uint8_t>(message[0] & 0x7F);
  CipReply reply;
  try {
    eip::Request request;
    try {
      request = eip::decode_request(message);
    } catch (const eip::Error& e) {
      throw BadRequest(message.size() < 2 ? eip::status::NOT_ENOUGH_DATA : eip::status::PATH_SEGMENT_ERROR, e.what());
    }
    reply = _dispatch(ctx, service, to_segments(request.path), request.data);
  } catch (const BadRequest& e) {
    reply = error(e.status == 0 ? eip::status::PATH_SEGMENT_ERROR : e.status);
  } catch (const eip::Error&) {
    reply = error(eip::status::NOT_ENOUGH_DATA);  // request data that does not decode
  }
  eip::Reply out;
  out.service = static_cast<std::uint8_t>(reply.reply_service.value_or(service) & 0x7F);
  out.general_status = reply.status;
  out.additional_status = std::move(reply.extended);
  if (REPLY_HEADER + out.additional_status.size() * 2 + reply.data.size() > ctx.max_reply) {
    // Handlers size their data to fit; this is the last guard of the connection size.
    out.general_status = eip::status::REPLY_DATA_TOO_LARGE;
    out.additional_status.clear();
  } else {
    out.data = std::move(reply.data);
  }
  return eip::encode_reply(out);
}

Responder::CipReply Responder::_dispatch(Context& ctx, std::uint8_t service, const std::vector<Segment>& path,
                                         std::span<const std::uint8_t> data) {
  using Kind = Segment::Kind;
  auto refuse = [&](const std::string& target) {
    _count(service, target, true);
    return error(eip::status::SERVICE_NOT_SUPPORTED);
  };
  std::vector<Segment> named;
  if (const std::vector<Segment>* read = _read_path(service, path, named)) {
    const std::string tag = tag_path_text(*read, read->size());
    _count(service, tag, false);
    return _read_tag(ctx, service == eip::service::READ_TAG_FRAGMENTED, tag, *read, data);
  }
  if (has_symbol(path)) {
    auto cls = first(path, Kind::CLASS);
    if (cls) {
      // "Program:X" then the Symbol object: the program's own tag list.
      if (*cls == eip::cip_class::SYMBOL && service == eip::service::GET_INSTANCE_ATTRIBUTE_LIST) {
        _count(service, "Symbol", false);
        return _symbol_list(ctx, path, data);
      }
      return refuse(class_name(*cls));
    }
    return refuse(tag_path_text(path, path.size()));  // writes, read-modify-write and anything else on a tag
  }
  auto cls = first(path, Kind::CLASS);
  if (!cls) throw BadRequest(eip::status::PATH_DESTINATION_UNKNOWN, "no class");
  const std::string target = class_name(*cls);
  // Each object's services, counted on the object when answered.
  const auto answer = [&](auto&& handler) {
    _count(service, target, false);
    return handler();
  };
  using namespace eip::service;
  switch (*cls) {
    case eip::cip_class::IDENTITY:
      if (service == GET_ATTRIBUTES_ALL) return answer([&] { return _identity(ctx, service, path); });
      break;
    case eip::cip_class::CONTROLLER_NAME:
      // Older firmware has no such object and answers "service not supported".
      if (service == GET_ATTRIBUTES_ALL && options_.controller_name) return answer([&] { return _controller_name(ctx, path); });
      break;
    case eip::cip_class::WALL_CLOCK:
      if ((service == GET_ATTRIBUTE_LIST || service == GET_ATTRIBUTE_SINGLE) && options_.wall_clock)
        return answer([&] { return _wall_clock(ctx, service, path, data); });
      break;
    case eip::cip_class::MESSAGE_ROUTER:
      if (service == MULTIPLE_SERVICE_PACKET && !ctx.in_packet) return answer([&] { return _multiple_service(ctx, data); });
      break;
    case eip::cip_class::CONNECTION_MANAGER:
      // Connections are opened and closed outside packets and connections only.
      if (ctx.in_packet || ctx.connected) break;
      if (service == FORWARD_OPEN || service == LARGE_FORWARD_OPEN)
        return answer([&] { return _forward_open(ctx, service == LARGE_FORWARD_OPEN, data); });
      if (service == FORWARD_CLOSE) return answer([&] { return _forward_close(ctx, data); });
      if (service == UNCONNECTED_SEND && !ctx.routed) return answer([&] { return _unconnected_send(ctx, data); });
      break;
    case eip::cip_class::SYMBOL:
      if (service == GET_INSTANCE_ATTRIBUTE_LIST) return answer([&] { return _symbol_list(ctx, path, data); });
      break;
    case eip::cip_class::TEMPLATE:
      if (service == GET_ATTRIBUTE_LIST) return answer([&] { return _template_attributes(ctx, path, data); });
      if (service == READ_TAG) return answer([&] { return _read_template(ctx, path, data); });  // Read Template
      break;
    default:
      break;
  }
  return refuse(target);
}

Responder::CipReply Responder::_identity(Context&, std::uint8_t, const std::vector<Segment>& path) {
  auto instance = first(path, Segment::Kind::INSTANCE);
  if (instance.value_or(1) != 1) return error(eip::status::PATH_DESTINATION_UNKNOWN);
  return {eip::status::SUCCESS, {}, eip::encode_identity(wire_identity(image_->identity())), {}};
}

Responder::CipReply Responder::_controller_name(Context&, const std::vector<Segment>& path) {
  auto instance = first(path, Segment::Kind::INSTANCE);
  if (instance.value_or(1) != 1) return error(eip::status::PATH_DESTINATION_UNKNOWN);
  return {eip::status::SUCCESS, {}, eip::encode_controller_name(image_->identity().name.substr(0, 0xFFFF)), {}};
}

// The controller's time is this computer's, moved by the configured offset. Get_Attribute_List gives
// attribute 11 (microseconds since 1970 UTC); Get_Attribute_Single of attribute 5 gives the local
// date and time as DINT[7] (year, month, day, hour, minute, second, microsecond), the simulator's
// local time being UTC.
Responder::CipReply Responder::_wall_clock(Context&, std::uint8_t service, const std::vector<Segment>& path,
                                           std::span<const std::uint8_t> data) {
  auto instance = first(path, Segment::Kind::INSTANCE);
  if (instance.value_or(1) != 1) return error(eip::status::PATH_DESTINATION_UNKNOWN);
  using namespace std::chrono;
  const std::int64_t now = std::max<std::int64_t>(
      0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() +
             static_cast<std::int64_t>(options_.wall_clock_offset_s * 1e6));
  if (service == eip::service::GET_ATTRIBUTE_SINGLE) {
    if (first(path, Segment::Kind::ATTRIBUTE).value_or(0) != 5) return error(eip::status::ATTRIBUTE_NOT_SUPPORTED);
    const sys_time<microseconds> at{microseconds{now}};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{at - day};
    const std::int64_t fields[] = {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                                   time.seconds().count(), time.subseconds().count()};
    std::vector<std::uint8_t> out;
    for (std::int64_t f : fields)
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(f) >> (8 * b)));
    return {eip::status::SUCCESS, {}, std::move(out), {}};
  }
  std::vector<std::uint16_t> ids;
  try {
    ids = eip::decode_attribute_ids(data);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  return {eip::status::SUCCESS, {}, eip::encode_wall_clock(static_cast<std::uint64_t>(now), ids), {}};
}

Responder::CipReply Responder::_forward_open(Context& ctx, bool large, std::span<const std::uint8_t> data) {
  eip::ForwardOpen request;
  try {
    request = eip::decode_forward_open(data, large);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  auto failure = [&](std::uint8_t status, std::uint16_t extended, std::optional<std::uint16_t> more = {}) {
    CipReply reply = error(status, extended);
    if (more) reply.extended.push_back(*more);
    reply.data = forward_open_refusal_data(request);
    std::lock_guard lock(record_mutex_);
    ++record_.forward_open_refused;
    return reply;
  };
  if (large && !options_.large_forward_open) {
    std::lock_guard lock(record_mutex_);
    ++record_.forward_open_refused;
    return error(eip::status::SERVICE_NOT_SUPPORTED);
  }
  // The connection path: the backplane route to our slot (or none), then the Message Router.
  const auto route = to_segments(request.connection_path);
  std::size_t i = 0;
  if (i < route.size() && route[i].kind == Segment::Kind::PORT) {
    if (route[i].value != 1) return failure(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_PORT);  // port not available
    if (route[i].text != std::to_string(image_->identity().slot)) return failure(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_LINK_ADDRESS);
    ++i;
  }
  if (route.size() - i != 2 || route[i].kind != Segment::Kind::CLASS || route[i].value != eip::cip_class::MESSAGE_ROUTER ||
      route[i + 1].kind != Segment::Kind::INSTANCE || route[i + 1].value != 1) {
    return failure(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_SEGMENT);  // invalid segment in connection path
  }
  const std::uint32_t o_t_size = eip::connection_size(request.ot_parameters, large);
  const std::uint32_t t_o_size = eip::connection_size(request.to_parameters, large);
  const std::uint32_t limit =
      large ? options_.max_connection_size : std::min<std::uint32_t>(options_.max_connection_size, 511);
  if (o_t_size > limit || t_o_size > limit || o_t_size < 16 || t_o_size < 16) {
    return failure(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_CONNECTION_SIZE, static_cast<std::uint16_t>(limit));
  }
  auto duplicate = std::find_if(ctx.link.connections.begin(), ctx.link.connections.end(), [&](const auto& c) {
    return c.serial == request.connection_serial && c.vendor == request.vendor_id &&
           c.originator_serial == request.originator_serial;
  });
  if (duplicate != ctx.link.connections.end()) return failure(eip::status::CONNECTION_FAILURE, eip::extended::CONNECTION_IN_USE);  // in use

  LinkState::Connection conn{next_connection_.fetch_add(1),
                             request.to_connection_id,
                             request.connection_serial,
                             request.vendor_id,
                             request.originator_serial,
                             static_cast<std::uint16_t>(std::min(o_t_size, t_o_size)),
                             0};
  {
    std::lock_guard lock(record_mutex_);
    conn.record_index = record_.connections.size();
    record_.connections.push_back({conn.o_t_id, conn.t_o_id, conn.serial, large, conn.size, false});
  }
  ctx.link.connections.push_back(conn);
  eip::ForwardOpenReply reply;
  reply.ot_connection_id = conn.o_t_id;
  reply.to_connection_id = conn.t_o_id;
  reply.connection_serial = conn.serial;
  reply.vendor_id = conn.vendor;
  reply.originator_serial = conn.originator_serial;
  reply.ot_api = request.ot_rpi;
  reply.to_api = request.to_rpi;
  return {eip::status::SUCCESS, {}, eip::encode_forward_open_reply(reply), {}};
}

Responder::CipReply Responder::_forward_close(Context& ctx, std::span<const std::uint8_t> data) {
  eip::ForwardClose request;
  try {
    request = eip::decode_forward_close(data);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  eip::ForwardCloseReply reply;
  reply.connection_serial = request.connection_serial;
  reply.vendor_id = request.vendor_id;
  reply.originator_serial = request.originator_serial;
  auto it = std::find_if(ctx.link.connections.begin(), ctx.link.connections.end(), [&](const auto& c) {
    return c.serial == request.connection_serial && c.vendor == request.vendor_id &&
           c.originator_serial == request.originator_serial;
  });
  if (it == ctx.link.connections.end()) {
    CipReply out = error(eip::status::CONNECTION_FAILURE, eip::extended::CONNECTION_NOT_FOUND);  // connection not found
    out.data = eip::encode_forward_close_reply(reply);
    return out;
  }
  {
    std::lock_guard lock(record_mutex_);
    if (it->record_index < record_.connections.size()) record_.connections[it->record_index].closed = true;
  }
  ctx.link.connections.erase(it);
  return {eip::status::SUCCESS, {}, eip::encode_forward_close_reply(reply), {}};
}

Responder::CipReply Responder::_unconnected_send(Context& ctx, std::span<const std::uint8_t> data) {
  eip::Reader r(data, "Unconnected Send request");
  r.skip(2);  // priority/tick, timeout ticks
  const std::uint16_t size = r.u16();
  const auto message = r.bytes(size);
  if (size % 2 == 1) r.skip(1);
  const std::uint8_t words = r.u8();
  r.skip(1);
  const auto route = parse_path(r.bytes(std::size_t{words} * 2));
  if (route.size() != 1 || route[0].kind != Segment::Kind::PORT || route[0].value != 1) {
    return error(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_PORT);  // port not available
  }
  if (route[0].text != std::to_string(image_->identity().slot)) return error(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_LINK_ADDRESS);
  Context inner{ctx.link, ctx.max_reply, false, false, true};
  auto reply = _cip(inner, message);
  // The embedded reply stands in for ours, as a controller answers it.
  const eip::Reply embedded = eip::decode_reply(reply);
  return {embedded.general_status, embedded.additional_status, embedded.data,
          static_cast<std::uint8_t>(embedded.service | eip::service::REPLY)};
}

Responder::CipReply Responder::_multiple_service(Context& ctx, std::span<const std::uint8_t> data) {
  // The members as views into the request, checked as eip::decode_multiple_service checks them.
  std::vector<std::span<const std::uint8_t>> requests;
  {
    eip::Reader r(data, "Multiple Service Packet");
    std::size_t count = 0;
    try {
      count = r.u16();
      if (count * 2 > r.remaining()) throw BadRequest(eip::status::NOT_ENOUGH_DATA, "count");
      requests.reserve(count);
      std::size_t begin = count > 0 ? r.u16() : 0;
      const std::size_t first = eip::multiple_service_overhead(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t end = i + 1 < count ? r.u16() : data.size();
        if (begin < first || begin > end || end > data.size()) throw BadRequest(eip::status::NOT_ENOUGH_DATA, "offset");
        requests.push_back(data.subspan(begin, end - begin));
        begin = end;
      }
    } catch (const eip::Error& e) {
      throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
    }
  }
  if (requests.empty()) return error(eip::status::NOT_ENOUGH_DATA);
  // Each member gets the room its predecessors left, less four bytes kept for each one after it, so
  // that one that does not fit can still say so with its own status.
  const std::size_t fixed = REPLY_HEADER + eip::multiple_service_overhead(requests.size());
  if (fixed + REPLY_HEADER * requests.size() > ctx.max_reply) return error(eip::status::REPLY_DATA_TOO_LARGE);
  std::size_t room = ctx.max_reply - fixed;
  // The reply is written in place: count, offsets, then each member's reply as it is made.
  CipReply out{eip::status::SUCCESS, {}, {}, {}};
  std::vector<std::uint8_t>& bytes = out.data;
  bytes.reserve(ctx.max_reply);
  bytes.resize(eip::multiple_service_overhead(requests.size()), 0);
  bytes[0] = static_cast<std::uint8_t>(requests.size());
  bytes[1] = static_cast<std::uint8_t>(requests.size() >> 8);
  // Direct reads share one hold of the values, released before anything that takes it itself.
  const bool direct = options_.direct_reads;
  std::unique_lock memory(memory_mutex_, std::defer_lock);
  bool failed = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::size_t budget = room - REPLY_HEADER * (requests.size() - i - 1);
    const std::size_t at = bytes.size();
    bytes[2 + 2 * i] = static_cast<std::uint8_t>(at);
    bytes[3 + 2 * i] = static_cast<std::uint8_t>(at >> 8);
    bool answered = false;
    if (direct) {
      if (const std::optional<DirectRead> read = _direct_read(requests[i])) {
        if (!memory.owns_lock()) memory.lock();
        answered = _append_direct_reply(*read, budget, bytes);
        if (answered) direct_reads_[read->symbol->slot].fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (!answered) {
      if (memory.owns_lock()) memory.unlock();
      Context inner{ctx.link, budget, ctx.connected, true, ctx.routed};
      auto reply = _cip(inner, requests[i]);
      if (reply.size() > budget) reply = {reply[0], 0, eip::status::REPLY_DATA_TOO_LARGE, 0};
      if (reply[2] != eip::status::SUCCESS && reply[2] != eip::status::PARTIAL_TRANSFER) failed = true;
      bytes.insert(bytes.end(), reply.begin(), reply.end());
    }
    room -= bytes.size() - at;
  }
  if (failed) out.status = eip::status::EMBEDDED_SERVICE_ERROR;
  return out;
}

std::optional<Responder::DirectRead> Responder::_direct_read(std::span<const std::uint8_t> member) const {
  if (member.size() < 2 || member[0] != eip::service::READ_TAG) return std::nullopt;
  const std::size_t path_end = 2 + std::size_t{member[1]} * 2;
  if (path_end > member.size()) return std::nullopt;
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(member[at] | (member[at + 1] << 8)); };
  std::size_t at = 2;
  const InstanceIndex* scope = &controller_instances_;
  const ServedSymbol* symbol = nullptr;
  if (at + 2 <= path_end && member[at] == 0x91) {
    const std::size_t length = member[at + 1];
    const std::string_view name(reinterpret_cast<const char*>(member.data()) + at + 2,
                                std::min(length, path_end - std::min(path_end, at + 2)));
    at += 2 + length + length % 2;
    if (at > path_end || name.size() != length) return std::nullopt;
    if (at == path_end) {
      const auto it = controller_names_.find(name);
      if (it == controller_names_.end()) return std::nullopt;
      symbol = it->second;
    } else {
      const auto it = program_instances_.find(name);
      if (it == program_instances_.end()) return std::nullopt;
      scope = &it->second;
    }
  }
  if (symbol == nullptr) {
    // Class 0x6B, then the instance in any of its three sizes, and nothing after it.
    if (!instance_reads_ || at + 2 > path_end || member[at] != 0x20 || member[at + 1] != eip::cip_class::SYMBOL)
      return std::nullopt;
    at += 2;
    if (at + 2 > path_end) return std::nullopt;
    std::uint32_t instance = 0;
    switch (member[at]) {
      case 0x24: instance = member[at + 1]; at += 2; break;
      case 0x25:
        if (at + 4 > path_end) return std::nullopt;
        instance = u16(at + 2);
        at += 4;
        break;
      case 0x26:
        if (at + 6 > path_end) return std::nullopt;
        instance = u16(at + 2) | (u16(at + 4) << 16);
        at += 6;
        break;
      default: return std::nullopt;
    }
    if (at != path_end) return std::nullopt;
    symbol = scope->find(instance);
    if (symbol == nullptr) return std::nullopt;
  }
  // Read Tag's data: the element count, nothing else.
  if (!symbol->whole || member.size() != path_end + 2) return std::nullopt;
  const Location& loc = *symbol->whole;
  const std::size_t elements = std::max<std::size_t>(1, u16(path_end));
  if (loc.tag->external_access == image::ExternalAccess::NONE || elements > loc.available || (loc.bit && elements != 1))
    return std::nullopt;
  return DirectRead{symbol, elements};
}

bool Responder::_append_direct_reply(const DirectRead& read, std::size_t budget, std::vector<std::uint8_t>& out) const {
  const Location& loc = *read.symbol->whole;
  const bool structure = !loc.type->atomic;
  const std::size_t n = loc.bit ? 1 : read.elements * loc.type->size;
  if (REPLY_HEADER + eip::tag_data_header_size(structure) + n > budget) return false;
  const std::uint16_t type = structure ? eip::type_code::STRUCTURE : loc.type->code;
  out.insert(out.end(), {static_cast<std::uint8_t>(eip::service::READ_TAG | eip::service::REPLY), 0, eip::status::SUCCESS, 0,
                         static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)});
  if (structure) {
    const std::uint16_t handle = loc.type->structure_handle;
    out.insert(out.end(), {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8)});
  }
  const auto& value = memory_[loc.tag_index];
  if (loc.bit) {
    out.push_back(static_cast<std::uint8_t>((value[loc.offset] >> *loc.bit) & 1));
  } else {
    const auto from = value.begin() + static_cast<std::ptrdiff_t>(loc.offset);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

Responder::CipReply Responder::_symbol_list(Context& ctx, const std::vector<Segment>& path,
                                            std::span<const std::uint8_t> data) {
  const std::vector<ServedSymbol>* list = &controller_symbols_;
  for (const auto& s : path) {
    if (s.kind == Segment::Kind::SYMBOL) {
      auto it = program_symbols_.find(s.text);
      if (it == program_symbols_.end()) return error(eip::status::PATH_DESTINATION_UNKNOWN);
      list = &it->second;
    }
  }
  const std::uint32_t start = first(path, Segment::Kind::INSTANCE).value_or(0);
  std::vector<std::uint16_t> ids;
  try {
    ids = eip::decode_attribute_ids(data);
    eip::encode_tag_list({eip::SymbolEntry{}}, ids);  // every id must be one we can answer
  } catch (const eip::Error&) {
    return error(eip::status::ATTRIBUTE_NOT_SUPPORTED);
  }
  auto it = std::lower_bound(list->begin(), list->end(), start,
                             [](const ServedSymbol& s, std::uint32_t v) { return s.instance < v; });
  eip::Bytes out;
  std::size_t served = 0;
  const std::size_t room = ctx.max_reply - REPLY_HEADER;
  for (; it != list->end() && (options_.tag_list_chunk == 0 || served < options_.tag_list_chunk); ++it) {
    eip::SymbolEntry entry;
    entry.instance = it->instance;
    entry.name = it->name;
    entry.type.raw = it->type;
    entry.address = 0x00100000u + it->instance * 16u;
    entry.object_address = 0x00200000u + it->instance * 16u;
    entry.dimensions = {it->dims[0], it->dims[1], it->dims[2]};
    entry.external_access = it->access;
    entry.software_control = it->software_control;
    entry.element_size = it->element_size;
    auto bytes = eip::encode_tag_list({entry}, ids);
    if (out.size() + bytes.size() > room) break;
    out.insert(out.end(), bytes.begin(), bytes.end());
    ++served;
  }
  if (served == 0 && it != list->end()) return error(eip::status::REPLY_DATA_TOO_LARGE);
  return {it != list->end() ? eip::status::PARTIAL_TRANSFER : eip::status::SUCCESS, {}, std::move(out), {}};
}

Responder::CipReply Responder::_template_attributes(Context&, const std::vector<Segment>& path,
                                                    std::span<const std::uint8_t> data) {
  auto instance = first(path, Segment::Kind::INSTANCE);
  const image::DataType* type =
      instance && *instance <= 0xFFFF ? image_->find_template(static_cast<std::uint16_t>(*instance)) : nullptr;
  if (!type) return error(eip::status::PATH_DESTINATION_UNKNOWN);
  std::vector<std::uint16_t> ids;
  try {
    ids = eip::decode_attribute_ids(data);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  eip::TemplateAttributes attributes;
  attributes.definition_words = type->definition_size_words;
  attributes.structure_size = type->size;
  attributes.member_count = static_cast<std::uint16_t>(type->members.size());
  attributes.handle = type->structure_handle;
  return {eip::status::SUCCESS, {}, eip::encode_template_attributes(attributes, ids), {}};
}

Responder::CipReply Responder::_read_template(Context& ctx, const std::vector<Segment>& path,
                                              std::span<const std::uint8_t> data) {
  auto instance = first(path, Segment::Kind::INSTANCE);
  const image::DataType* type =
      instance && *instance <= 0xFFFF ? image_->find_template(static_cast<std::uint16_t>(*instance)) : nullptr;
  if (!type) return error(eip::status::PATH_DESTINATION_UNKNOWN);
  eip::ReadTemplateRequest request;
  try {
    request = eip::decode_read_template(data);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  if (std::find(options_.refused_templates.begin(), options_.refused_templates.end(), type->name) !=
      options_.refused_templates.end())
    return error(eip::status::PRIVILEGE_VIOLATION);
  const auto& def = type->template_definition;
  // At or past the end there is nothing to send: an error, never a success without data (a client
  // that asks again from the same offset would never stop).
  if (request.offset >= def.size()) return error(eip::status::GENERAL_ERROR, eip::extended::INDEX_OUT_OF_RANGE);
  const std::size_t wanted = std::min<std::size_t>(request.bytes, def.size() - request.offset);
  const std::size_t chunk = options_.template_chunk == 0 ? wanted : options_.template_chunk;
  std::size_t n = std::min({wanted, chunk, ctx.max_reply - REPLY_HEADER});
  if (n < wanted) n -= n % 4;  // whole words until the last piece
  if (n == 0 && wanted > 0) return error(eip::status::REPLY_DATA_TOO_LARGE);  // no room: never an empty "more follows"
  CipReply reply{n < wanted ? eip::status::PARTIAL_TRANSFER : eip::status::SUCCESS, {}, {}, {}};
  reply.data.assign(def.begin() + request.offset, def.begin() + static_cast<std::ptrdiff_t>(request.offset + n));
  return reply;
}

Responder::Location Responder::_locate(const std::vector<Segment>& path) const {
  using Kind = Segment::Kind;
  std::size_t trailing = 0;
  while (trailing < path.size() && path[path.size() - 1 - trailing].kind == Kind::ELEMENT) ++trailing;
  const std::size_t stem_count = path.size() - trailing;
  Location loc;
  if (trailing == 0) {
    auto rp = image_->resolve(tag_path_text(path, path.size()));
    loc.tag = rp.tag;
    loc.offset = rp.offset;
    loc.type = rp.type;
    loc.bit = rp.bit;
    loc.available = rp.dims.empty() ? 1 : rp.element_count();
    if (!rp.dims.empty() && rp.type->atomic && rp.type->code == image::CODE_BOOL) {
      loc.type = image_->find_type("DWORD");  // a whole BOOL array reads as its words
      loc.available = rp.element_count() / 32;
    }
  } else {
    auto stem = image_->resolve(tag_path_text(path, stem_count));
    if (stem.dims.empty()) throw image::PathError(image::PathErrorKind::NOT_AN_ARRAY, "not an array");
    loc.tag = stem.tag;
    if (stem.type->atomic && stem.type->code == image::CODE_BOOL) {
      // A BOOL array is addressed by its 32-bit words.
      if (trailing != 1) throw image::PathError(image::PathErrorKind::INDEX_OUT_OF_RANGE, "dimensions");
      const std::size_t words = stem.element_count() / 32;
      const std::size_t index = path.back().value;
      if (index >= words) throw image::PathError(image::PathErrorKind::INDEX_OUT_OF_RANGE, "index");
      loc.type = image_->find_type("DWORD");
      loc.offset = stem.offset + 4 * index;
      loc.available = words - index;
    } else {
      auto rp = image_->resolve(tag_path_text(path, path.size()));
      const std::size_t size = stem.type->size;
      const std::size_t flat = size == 0 ? 0 : (rp.offset - stem.offset) / size;
      loc.type = stem.type;
      loc.offset = rp.offset;
      loc.available = stem.element_count() - flat;
    }
  }
  loc.tag_index = static_cast<std::size_t>(loc.tag - image_->tags().data());
  return loc;
}

Responder::Location Responder::_locate_cached(const std::vector<Segment>& path, const std::string& tag_path) {
  // Element segments are part of the text ("A[1,2]"), so the text names the location exactly.
  {
    std::lock_guard lock(locations_mutex_);
    if (auto it = locations_.find(tag_path); it != locations_.end()) return it->second;
  }
  Location loc = _locate(path);
  // Bounded, so that a client naming ever new paths cannot grow it without end.
  constexpr std::size_t MAX_CACHED = 200000;
  std::lock_guard lock(locations_mutex_);
  if (locations_.size() < MAX_CACHED) locations_.emplace(tag_path, loc);
  return loc;
}

const std::vector<Responder::Segment>* Responder::_read_path(std::uint8_t service, const std::vector<Segment>& path,
                                                             std::vector<Segment>& named) const {
  if (service != eip::service::READ_TAG && service != eip::service::READ_TAG_FRAGMENTED) return nullptr;
  if (instance_reads_) {
    named = path;
    if (_instance_to_name(named)) return &named;
  }
  return has_symbol(path) && !first(path, Segment::Kind::CLASS) ? &path : nullptr;
}

std::optional<std::string> Responder::read_target(std::span<const std::uint8_t> request) const {
  try {
    const eip::Request decoded = eip::decode_request(request);
    const std::vector<Segment> path = to_segments(decoded.path);
    std::vector<Segment> named;
    const std::vector<Segment>* read = _read_path(static_cast<std::uint8_t>(decoded.service & 0x7F), path, named);
    if (read == nullptr) return std::nullopt;
    return tag_path_text(*read, read->size());
  } catch (const BadRequest&) {
    return std::nullopt;  // answered with its error, whatever the tag
  } catch (const eip::Error&) {
    return std::nullopt;
  }
}

void Responder::received(LinkState& link) {
  ++link.requests;
  std::lock_guard lock(record_mutex_);
  ++record_.encapsulation_requests;
}

void Responder::refused_forward_open(std::uint8_t service) {
  _count(service, class_name(eip::cip_class::CONNECTION_MANAGER), false);
  std::lock_guard lock(record_mutex_);
  ++record_.forward_open_refused;
}

bool Responder::_instance_to_name(std::vector<Segment>& path) const {
  using Kind = Segment::Kind;
  std::size_t at = 0;
  const std::vector<ServedSymbol>* list = &controller_symbols_;
  std::string program;
  if (path.size() >= 3 && path[0].kind == Kind::SYMBOL && path[1].kind == Kind::CLASS) {
    auto it = program_symbols_.find(path[0].text);
    if (it == program_symbols_.end()) throw BadRequest(eip::status::PATH_DESTINATION_UNKNOWN, "no such program");
    list = &it->second;
    program = path[0].text;
    at = 1;
  }
  if (at + 1 >= path.size() || path[at].kind != Kind::CLASS || path[at].value != eip::cip_class::SYMBOL) return false;
  if (path[at + 1].kind != Kind::INSTANCE) throw BadRequest(eip::status::PATH_SEGMENT_ERROR, "no instance");
  const std::uint32_t id = path[at + 1].value;
  auto it = std::lower_bound(list->begin(), list->end(), id,
                             [](const ServedSymbol& s, std::uint32_t v) { return s.instance < v; });
  if (it == list->end() || it->instance != id || it->tag == nullptr)
    throw BadRequest(eip::status::PATH_DESTINATION_UNKNOWN, "no such instance");
  std::vector<Segment> named;
  named.reserve(path.size());
  if (!program.empty()) named.push_back(path[0]);
  named.push_back(Segment{Kind::SYMBOL, 0, it->name});
  named.insert(named.end(), path.begin() + static_cast<std::ptrdiff_t>(at + 2), path.end());
  path = std::move(named);
  return true;
}

void Responder::_refresh_values() {
  const double now = options_.clock->now_seconds() - epoch_;
  if (now == refreshed_at_) return;
  refreshed_at_ = now;
  for (const auto& m : moving_) {
    auto idx = static_cast<std::size_t>(m.where.tag - image_->tags().data());
    try {
      auto value = image::behavior_value(m.behavior, *m.where.type, m.initial, now);
      image::encode_value(*m.where.type, value, std::span<std::uint8_t>(memory_[idx]).subspan(m.where.offset),
                          m.where.bit);
    } catch (const image::ImageError&) {
      // A value the type cannot hold leaves the last one standing.
    }
  }
}

Responder::CipReply Responder::_read_tag(Context& ctx, bool fragmented, const std::string& tag_path,
                                         const std::vector<Segment>& path, std::span<const std::uint8_t> data) {
  eip::ReadTagRequest request;
  try {
    request = eip::decode_read_tag_data(data, fragmented);
  } catch (const eip::Error& e) {
    throw BadRequest(eip::status::NOT_ENOUGH_DATA, e.what());
  }
  const std::size_t count = std::max<std::size_t>(1, request.elements);
  const std::uint32_t byte_offset = request.offset.value_or(0);
  Location loc;
  try {
    loc = _locate_cached(path, tag_path);
  } catch (const image::PathError& e) {
    switch (e.kind()) {
      case image::PathErrorKind::UNKNOWN_TAG:
      case image::PathErrorKind::UNKNOWN_MEMBER: return error(eip::status::PATH_DESTINATION_UNKNOWN);
      case image::PathErrorKind::INDEX_OUT_OF_RANGE: return error(eip::status::GENERAL_ERROR, eip::extended::INDEX_OUT_OF_RANGE);
      default: return error(eip::status::PATH_SEGMENT_ERROR);
    }
  } catch (const image::ImageError&) {
    return error(eip::status::PATH_SEGMENT_ERROR);
  }
  if (loc.tag->external_access == image::ExternalAccess::NONE) return error(eip::status::PRIVILEGE_VIOLATION);
  if (count > loc.available || (loc.bit && count != 1)) return error(eip::status::GENERAL_ERROR, eip::extended::INDEX_OUT_OF_RANGE);

  std::vector<std::uint8_t> value;
  {
    std::lock_guard lock(memory_mutex_);
    const auto& bytes = memory_[loc.tag_index];
    if (loc.bit) {
      value.push_back((bytes[loc.offset] >> *loc.bit) & 1);
    } else {
      const std::size_t n = count * loc.type->size;
      value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(loc.offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(loc.offset + n));
    }
  }
  eip::TagData reply;
  if (loc.type->atomic) {
    reply.type = loc.type->code;
  } else {
    reply.type = eip::type_code::STRUCTURE;
    reply.structure_handle = loc.type->structure_handle;
  }
  if (byte_offset > value.size()) return error(eip::status::GENERAL_ERROR, eip::extended::INDEX_OUT_OF_RANGE);
  const std::size_t header = REPLY_HEADER + eip::tag_data_header_size(!loc.type->atomic);
  std::size_t n = value.size() - byte_offset;
  std::uint8_t status = eip::status::SUCCESS;
  if (header + n > ctx.max_reply) {
    // Fragments end on whole words; a reply without room for one says so instead.
    const std::size_t room = ctx.max_reply > header ? ctx.max_reply - header : 0;
    if (room < 4) return error(eip::status::REPLY_DATA_TOO_LARGE);
    n = room - room % 4;
    status = eip::status::PARTIAL_TRANSFER;
  }
  reply.value.assign(value.begin() + byte_offset, value.begin() + static_cast<std::ptrdiff_t>(byte_offset + n));
  return {status, {}, eip::encode_tag_data(reply), {}};
}

}  // namespace kelmora::plcsim
