#include "eip/client.hpp"

#include "kelmora/text/count_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <unordered_map>

#include <asio.hpp>

namespace eip {

// ---------------------------------------------------------------------------------------------
// Controller paths

namespace {

constexpr const char* PATH_HELP =
    "expected an IPv4 address such as 192.168.1.10, optionally followed by :port, and then /slot or a route "
    "such as /bp/2/enet/10.1.1.5/bp/0";

[[noreturn]] void bad_path(std::string_view text, const std::string& why) {
  throw Error("The controller path '" + std::string(text) + "' cannot be used: " + why + "; " + PATH_HELP + ".");
}

std::optional<unsigned long> whole_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto v = whole_number(part);
    if (!v || *v > 255 || part.size() > 3) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::uint8_t> ControllerPath::slot() const {
  for (auto it = route.rbegin(); it != route.rend(); ++it)
    if (const auto* p = std::get_if<PortSegment>(&*it); p != nullptr && p->port == 1 && p->link.size() == 1)
      return p->link[0];
  return std::nullopt;
}

ControllerPath parse_controller_path(std::string_view input) {
  std::string_view text = input;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) bad_path(input, "it is empty");

  const std::vector<std::string_view> parts = split(text, '/');
  ControllerPath out;
  std::string_view host = parts[0];
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    const auto port = whole_number(host.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) bad_path(input, "the TCP port must be a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(*port);
    host = host.substr(0, colon);
  }
  if (!is_ipv4(host)) bad_path(input, "'" + std::string(host) + "' is not an IPv4 address");
  out.host = std::string(host);

  const auto slot_number = [&](std::string_view s) -> std::uint8_t {
    const auto v = whole_number(s);
    if (!v || *v > 255) bad_path(input, "'" + std::string(s) + "' is not a slot number from 0 to 255");
    return static_cast<std::uint8_t>(*v);
  };

  if (parts.size() == 1) {
    out.route.emplace_back(backplane_port(0));
  } else if (parts.size() == 2) {
    out.route.emplace_back(backplane_port(slot_number(parts[1])));
  } else {
    if ((parts.size() - 1) % 2 != 0) bad_path(input, "a route needs pairs of a port and an address");
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
      const std::string port = lower_ascii(parts[i]);
      const std::string_view link = parts[i + 1];
      if (port == "bp" || port == "backplane" || port == "1") {
        out.route.emplace_back(backplane_port(slot_number(link)));
      } else if (port == "enet" || port == "2" || port == "a" || port == "b") {
        if (!is_ipv4(link)) bad_path(input, "'" + std::string(link) + "' after '" + std::string(parts[i]) +
                                                "' is not an IPv4 address");
        out.route.emplace_back(ethernet_port(link));
      } else {
        bad_path(input, "'" + std::string(parts[i]) + "' is not a port; use bp (backplane) or enet (Ethernet)");
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Values

double real_value(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = 0;
  std::from_chars(buffer, res.ptr, out);
  return out;
}

namespace {

bool hidden_member(std::string_view name) { return name.starts_with("ZZZZ") || name.starts_with("__"); }

bool is_bool_array(SymbolType t) { return !t.is_struct() && t.atomic_code() == type_code::DWORD && t.dimensions() > 0; }

bool is_integer_code(std::uint8_t code) {
  switch (code) {
    case type_code::SINT: case type_code::INT: case type_code::DINT: case type_code::LINT:
    case type_code::USINT: case type_code::UINT: case type_code::UDINT: case type_code::ULINT:
    case type_code::BYTE: case type_code::WORD: case type_code::DWORD: case type_code::LWORD: return true;
    default: return false;
  }
}

std::uint64_t le(ByteView b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

Value atomic_value(std::uint8_t code, ByteView b) {
  switch (code) {
    case type_code::BOOL: return Value(b[0] != 0);
    case type_code::SINT: return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b[0])));
    case type_code::INT: return Value(static_cast<std::int64_t>(static_cast<std::int16_t>(le(b, 2))));
    case type_code::DINT: return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(le(b, 4))));
    case type_code::LINT: return Value(static_cast<std::int64_t>(le(b, 8)));
    case type_code::REAL: {
      const auto bits = static_cast<std::uint32_t>(le(b, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      return Value(real_value(f));
    }
    case type_code::LREAL: {
      const std::uint64_t bits = le(b, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return Value(d);
    }
    default: {
      const AtomicType* t = atomic_type(code);
      return Value(le(b, t->size));
    }
  }
}

const Template& find_template(std::uint16_t id, const std::map<std::uint16_t, Template>& templates) {
  auto it = templates.find(id);
  if (it == templates.end()) throw Error("The structure type with template id " + hex(id, 4) + " was not uploaded.");
  return it->second;
}

std::size_t element_size(SymbolType type, const std::map<std::uint16_t, Template>& templates) {
  if (type.is_struct()) return find_template(type.template_id(), templates).attributes.structure_size;
  const AtomicType* t = atomic_type(type.atomic_code());
  if (t == nullptr) throw Error("Type code " + hex(type.atomic_code()) + " is not an atomic type this program knows.");
  return t->size;
}

ByteView slice(ByteView bytes, std::size_t offset, std::size_t n, std::string_view what) {
  if (offset > bytes.size() || n > bytes.size() - offset)
    throw Error("The value of " + std::string(what) + " needs " + std::to_string(n) + " bytes at offset " +
                std::to_string(offset) + " but the controller sent only " + std::to_string(bytes.size()) + ".");
  return bytes.subspan(offset, n);
}

Value bool_list(ByteView words, std::size_t count) {
  ValueList out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(((words[i / 8] >> (i % 8)) & 1) != 0);
  return Value(std::move(out));
}

Value decode_structure(const Template& t, ByteView bytes, const std::map<std::uint16_t, Template>& templates,
                       int depth);

Value decode_one(SymbolType type, ByteView bytes, const std::map<std::uint16_t, Template>& templates, int depth) {
  if (type.is_struct()) return decode_structure(find_template(type.template_id(), templates), bytes, templates, depth);
  const std::size_t size = element_size(type, templates);
  return atomic_value(type.atomic_code(), slice(bytes, 0, size, atomic_type(type.atomic_code())->name));
}

Value decode_structure(const Template& t, ByteView bytes, const std::map<std::uint16_t, Template>& templates,
                       int depth) {
  // Types cannot contain themselves by value, but uploaded bytes are not to be trusted.
  if (depth > 32) throw Error("The structure " + t.name + " nests deeper than any controller type can.");
  if (t.is_string()) {
    const TemplateMember* len = nullptr;
    const TemplateMember* data = nullptr;
    for (const TemplateMember& m : t.members) {
      if (m.name == "LEN") len = &m;
      if (m.name == "DATA") data = &m;
    }
    const auto length = static_cast<std::int32_t>(le(slice(bytes, len->offset, 4, t.name + ".LEN"), 4));
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, data->info));
    ByteView chars = slice(bytes, data->offset, n, t.name + ".DATA");
    return Value(std::string(chars.begin(), chars.end()));
  }
  ValueMap out;
  for (const TemplateMember& m : t.members) {
    if (hidden_member(m.name)) continue;
    const std::string where = t.name + "." + m.name;
    if (!m.type.is_struct() && m.type.atomic_code() == type_code::BOOL && m.type.dimensions() == 0) {
      ByteView host = slice(bytes, m.offset + m.info / 8u, 1, where);
      out.emplace_back(m.name, Value{((host[0] >> (m.info % 8u)) & 1) != 0});
    } else if (is_bool_array(m.type)) {
      ByteView words = slice(bytes, m.offset, (m.info + 31u) / 32u * 4u, where);
      out.emplace_back(m.name, bool_list(words, m.info));
    } else if (m.type.dimensions() > 0) {
      SymbolType element{static_cast<std::uint16_t>(m.type.raw & ~0x6000)};
      const std::size_t size = element_size(element, templates);
      ValueList list;
      list.reserve(m.info);
      for (std::size_t i = 0; i < m.info; ++i)
        list.push_back(decode_one(element, slice(bytes, m.offset + i * size, size, where), templates, depth + 1));
      out.emplace_back(m.name, Value{std::move(list)});
    } else {
      const std::size_t size = element_size(m.type, templates);
      out.emplace_back(m.name, decode_one(m.type, slice(bytes, m.offset, size, where), templates, depth + 1));
    }
  }
  return Value(std::move(out));
}

}  // namespace

bool Template::is_string() const {
  const TemplateMember* len = nullptr;
  const TemplateMember* data = nullptr;
  for (const TemplateMember& m : members) {
    if (m.name == "LEN") len = &m;
    else if (m.name == "DATA") data = &m;
    else if (!hidden_member(m.name)) return false;
  }
  return len != nullptr && data != nullptr && !len->type.is_struct() && len->type.atomic_code() == type_code::DINT &&
         len->type.dimensions() == 0 && !data->type.is_struct() && data->type.atomic_code() == type_code::SINT &&
         data->type.dimensions() > 0;
}

std::string type_name(SymbolType type, const std::map<std::uint16_t, Template>& templates) {
  if (type.is_struct()) {
    auto it = templates.find(type.template_id());
    return it == templates.end() ? std::string() : it->second.name;
  }
  if (is_bool_array(type)) return "BOOL";
  const AtomicType* t = atomic_type(type.atomic_code());
  return t == nullptr ? std::string() : std::string(t->name);
}

Value decode_value(SymbolType type, ByteView bytes, const std::map<std::uint16_t, Template>& templates) {
  return decode_one(type, bytes, templates, 0);
}

Template decode_template(std::uint16_t id, const TemplateAttributes& attributes, ByteView definition) {
  Template t;
  t.id = id;
  t.attributes = attributes;
  TemplateDefinition d = decode_template_definition(definition, attributes.member_count);
  t.name = d.name == "ASCIISTRING82" ? "STRING" : d.name;
  t.members = std::move(d.members);
  for (TemplateMember& m : t.members) {
    // The controller counts a BOOL array member in 32-bit words.
    if (is_bool_array(m.type)) m.info *= 32;
  }
  if (t.name.empty()) throw Error("Structure type " + hex(id, 4) + " has no name.");
  return t;
}

// ---------------------------------------------------------------------------------------------
// Transport: one TCP socket, every operation bounded by the deadline.

namespace {

// The same element type, whatever the dimension bits or a BOOL's bit position say.
bool same_type(SymbolType a, SymbolType b) {
  if (a.is_struct() != b.is_struct()) return false;
  return a.is_struct() ? a.template_id() == b.template_id() : a.atomic_code() == b.atomic_code();
}

class Transport {
 public:
  explicit Transport(std::chrono::milliseconds timeout) : timeout_(timeout), socket_(io_) {}

  void connect(const std::string& host, std::uint16_t port) {
    peer_ = host + ":" + std::to_string(port);
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) throw Error("'" + host + "' is not an IP address.");
    const asio::ip::tcp::endpoint endpoint(address, port);
    run([&](auto handler) { socket_.async_connect(endpoint, [handler](const std::error_code& e) { handler(e, 0); }); },
        "connecting");
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  void write(ByteView data) {
    run([&](auto handler) { asio::async_write(socket_, asio::buffer(data.data(), data.size()), handler); },
        "sending a request");
  }

  void read(std::uint8_t* out, std::size_t n) {
    run([&](auto handler) { asio::async_read(socket_, asio::buffer(out, n), handler); }, "waiting for a reply");
  }

  void close() noexcept {
    std::error_code ec;
    if (socket_.is_open()) {
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    broken_ = true;
  }

  bool usable() const { return !broken_ && socket_.is_open(); }

 private:
  template <class Start>
  void run(Start start, const char* doing) {
    if (broken_) throw Error("The connection to " + peer_ + " is closed after an earlier failure.");
    bool done = false;
    std::error_code result;
    start([&](const std::error_code& e, std::size_t) {
      done = true;
      result = e;
    });
    io_.restart();
    io_.run_for(timeout_);
    if (!done) {
      close();
      io_.restart();
      io_.run();  // let the cancelled operation finish before its buffers go away
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout_.count()) / 1000.0);
      throw Error("No answer from " + peer_ + " within " + seconds + " s while " + doing + ".");
    }
    if (result) {
      close();
      if (result == asio::error::eof || result == asio::error::connection_reset)
        throw Error("The controller at " + peer_ + " closed the connection while the client was " + doing + ".");
      throw Error("Communication with " + peer_ + " failed while " + doing + ": " + result.message() + ".");
    }
  }

  std::chrono::milliseconds timeout_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string peer_;
  bool broken_ = false;
};

constexpr std::uint16_t SYMBOL_ATTRIBUTES[] = {symbol_attribute::NAME, symbol_attribute::TYPE,
                                               symbol_attribute::DIMENSIONS, symbol_attribute::EXTERNAL_ACCESS};
constexpr std::uint16_t SYMBOL_ATTRIBUTES_OLD[] = {symbol_attribute::NAME, symbol_attribute::TYPE,
                                                   symbol_attribute::DIMENSIONS};
// Reply bytes reserved for a value whose type the upload does not tell (a read without upload): the
// largest atomic value.
constexpr std::size_t UNKNOWN_VALUE_BYTES = 8;
// No Logix value comes near this; a reply claiming more is broken.
constexpr std::size_t MAX_VALUE_BYTES = 4u << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request builders

namespace request {

Request identity() { return {service::GET_ATTRIBUTES_ALL, logical_path(cip_class::IDENTITY, 1), {}}; }

Request controller_name() { return {service::GET_ATTRIBUTES_ALL, logical_path(cip_class::CONTROLLER_NAME, 1), {}}; }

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

// ---------------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  ControllerPath path;
  ClientOptions options;
  Transport transport;
  std::uint32_t session = 0;
  bool session_open = false;
  bool connected = false;
  bool closed = false;
  std::uint32_t ot_id = 0;
  std::uint32_t to_id = 0;
  std::uint16_t connection_serial = 0;
  std::uint32_t originator_serial = 0;
  std::uint16_t conn_size = 0;
  bool large = false;
  std::uint16_t sequence = 0;
  std::uint64_t context = 0;
  ClientStats stats;
  std::optional<Upload> upload;
  std::unordered_map<std::string, const TagInfo*> tag_index;
  bool use_instances = false;  // read by Symbol instance instead of by name

  Impl(std::string_view text, ClientOptions opts)
      : path(parse_controller_path(text)), options(std::move(opts)), transport(options.timeout) {}

  Path connection_path() const {
    Path p = path.route;
    p.emplace_back(ClassSegment{cip_class::MESSAGE_ROUTER});
    p.emplace_back(InstanceSegment{1});
    return p;
  }

  // CIP bytes a connected message may take each way.
  std::size_t capacity() const { return conn_size > SEQUENCE_COUNT_SIZE ? conn_size - SEQUENCE_COUNT_SIZE : 0u; }

  // Started at the first request of a partial-transfer sequence; throws once the sequence has
  // outlasted options.transfer_timeout.
  class TransferClock {
   public:
    TransferClock(std::chrono::milliseconds limit, std::string what)
        : limit_(limit), what_(std::move(what)), start_(std::chrono::steady_clock::now()) {}
    void check() const {
      if (std::chrono::steady_clock::now() - start_ <= limit_) return;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(limit_.count()) / 1000.0);
      throw Error("The controller was still sending " + what_ + " after " + seconds + " s; the transfer was given up.");
    }

   private:
    std::chrono::milliseconds limit_;
    std::string what_;
    std::chrono::steady_clock::time_point start_;
  };

  // One encapsulated exchange; `expect_reply` is false only for UnRegisterSession.
  Bytes _exchange(std::uint16_t cmd, ByteView data, bool expect_reply = true) {
    EncapHeader header;
    header.command = cmd;
    header.session = session;
    ++context;
    for (int i = 0; i < 8; ++i) header.context[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(context >> (8 * i));
    const Bytes wire = encode_encap(header, data);
    transport.write(wire);
    stats.bytes_sent += wire.size();
    if (!expect_reply) return {};

    std::array<std::uint8_t, ENCAP_HEADER_SIZE> head{};
    transport.read(head.data(), head.size());
    const EncapHeader reply = decode_encap_header(head);
    if (reply.length > MAX_ENCAP_DATA) {
      transport.close();
      throw Error("The controller announced a reply of " + std::to_string(reply.length) +
                  " bytes, more than any reply to this client can hold.");
    }
    Bytes body(reply.length);
    if (!body.empty()) transport.read(body.data(), body.size());
    stats.bytes_received += head.size() + body.size();
    if (reply.command != cmd) {
      transport.close();
      throw Error("The controller answered encapsulation command " + hex(cmd, 4) + " with command " +
                  hex(reply.command, 4) + ".");
    }
    if (reply.status != 0) throw Error("The controller refused the request: " + encap_status_text(reply.status) + ".");
    if (cmd == command::REGISTER_SESSION) {
      if (reply.session == 0) throw Error("The controller gave no session handle.");
      last_session = reply.session;
    }
    if (cmd != command::REGISTER_SESSION && reply.session != session) {
      transport.close();
      throw Error("The controller answered for another session.");
    }
    if (reply.context != header.context) {
      transport.close();
      throw Error("The controller's reply does not belong to the request that was sent.");
    }
    return body;
  }

  // The single send point for CIP requests: nothing leaves the client without passing the allowlist.
  Reply _send(const Request& request, bool connected_message) {
    if (auto violation = read_only_violation(request)) throw Error(*violation);
    const Bytes cip = encode_request(request);
    Reply reply;
    if (connected_message) {
      if (!connected) throw Error("The connection to the controller is not open.");
      if (cip.size() > capacity()) throw Error("Internal error: a request exceeds the connection size.");
      const std::uint16_t seq = ++sequence;
      const ConnectedMessage m = decode_connected(_exchange(command::SEND_UNIT_DATA, connected_command_data(ot_id, seq, cip)));
      // Some gateways and embedded targets answer with the originator's id; on the only connection
      // there is no doubt which one is meant.
      if (m.connection_id != to_id && m.connection_id != ot_id)
        throw Error("The controller answered on another connection.");
      if (m.cip.size() + SEQUENCE_COUNT_SIZE > conn_size)
        throw Error("The controller sent a reply of " + std::to_string(m.cip.size() + SEQUENCE_COUNT_SIZE) +
                    " bytes on a connection of " + std::to_string(conn_size) + " bytes; it does not keep to the connection size.");
      if (m.sequence != seq)
        throw Error("The controller answered request " + std::to_string(m.sequence) + " when request " +
                    std::to_string(seq) + " was expected.");
      reply = decode_reply(m.cip);
    } else {
      reply = decode_reply(decode_unconnected(_exchange(command::SEND_RR_DATA, unconnected_command_data(cip))).cip);
    }
    ++stats.requests;
    if (reply.service != request.service)
      throw Error("The controller answered " + service_name(request.service) + " with a reply to " +
                  service_name(reply.service) + ".");
    return reply;
  }

  void _open() {
    transport.connect(path.host, path.port);
    Bytes reg = _exchange(command::REGISTER_SESSION, encode_register_session_data());
    RegisterSessionData rd;
    try {
      rd = decode_register_session_data(reg);
    } catch (const Error&) {
      throw Error("The controller's RegisterSession reply is malformed.");
    }
    (void)rd;
    // The handle arrives in the reply header; _exchange accepted any for this command.
    session = last_session;
    session_open = true;
    _forward_open();
  }

  std::uint32_t last_session = 0;

  void _forward_open() {
    std::random_device rd;
    std::mt19937 gen(rd());
    to_id = static_cast<std::uint32_t>(gen());
    connection_serial = static_cast<std::uint16_t>(gen());
    originator_serial = static_cast<std::uint32_t>(gen());

    const auto attempt = [&](bool big) {
      ForwardOpen fo;
      fo.to_connection_id = to_id;
      fo.connection_serial = connection_serial;
      fo.vendor_id = options.vendor_id;
      fo.originator_serial = originator_serial;
      const std::uint16_t size = big ? LARGE_CONNECTION_SIZE : SMALL_CONNECTION_SIZE;
      fo.ot_parameters = fo.to_parameters = connection_parameters(size, big);
      fo.connection_path = connection_path();
      return _send(request::forward_open(fo, big), false);
    };

    large = options.large_forward_open;
    Reply reply = attempt(large);
    const bool size_refused = reply.general_status == status::CONNECTION_FAILURE && !reply.additional_status.empty() &&
                              reply.additional_status[0] == 0x0109;
    if (large && (reply.general_status == status::SERVICE_NOT_SUPPORTED || size_refused)) {
      large = false;
      reply = attempt(false);
    }
    if (!reply.ok()) throw Error("The controller refused the connection: " + reply.status_text() + ".");
    const ForwardOpenReply fr = decode_forward_open_reply(reply.data);
    ot_id = fr.ot_connection_id;
    conn_size = large ? LARGE_CONNECTION_SIZE : SMALL_CONNECTION_SIZE;
    connected = true;
  }

  void close() {
    if (closed) return;
    closed = true;
    std::optional<Error> first;
    if (connected && transport.usable()) {
      try {
        ForwardClose fc;
        fc.connection_serial = connection_serial;
        fc.vendor_id = options.vendor_id;
        fc.originator_serial = originator_serial;
        fc.connection_path = connection_path();
        const Reply r = _send(request::forward_close(fc), false);
        if (!r.ok()) first = Error("The controller refused to close the connection: " + r.status_text() + ".");
      } catch (const Error& e) {
        first = e;
      }
    }
    connected = false;
    if (session_open && transport.usable()) {
      try {
        _exchange(command::UNREGISTER_SESSION, {}, false);
      } catch (const Error& e) {
        if (!first) first = e;
      }
    }
    session_open = false;
    transport.close();
    if (first) throw *first;
  }

  // -- upload ----------------------------------------------------------------------------------

  // The upload's own bounds, looked at whenever it has got further.
  std::chrono::steady_clock::time_point upload_deadline;
  std::size_t upload_listed = 0;

  void _check_upload_deadline() const {
    if (std::chrono::steady_clock::now() <= upload_deadline) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(options.upload_timeout.count()) / 1000.0);
    throw Error(std::string("The upload was given up after ") + seconds +
                " s, the time limit of an upload; the controller was still sending its tags and types.");
  }

  void _count_listed() {
    if (++upload_listed <= options.max_upload_tags) return;
    throw Error("The controller lists more than " + kelmora::text::format_count(static_cast<std::int64_t>(options.max_upload_tags)) +
                " tags and programs, the most an upload accepts; the upload was given up.");
  }

  void _report(const UploadProgress& p) const {
    _check_upload_deadline();
    if (p.types_known > options.max_upload_types)
      throw Error("The controller's tags use more than " + kelmora::text::format_count(static_cast<std::int64_t>(options.max_upload_types)) +
                  " structure types, the most an upload accepts; the upload was given up.");
    if (options.progress) options.progress(p);
  }

  std::vector<SymbolEntry> _list(const std::optional<std::string>& program, UploadProgress& progress,
                                 std::vector<TagInfo>& tags) {
    std::span<const std::uint16_t> ids = SYMBOL_ATTRIBUTES;
    std::vector<SymbolEntry> programs;
    std::uint32_t start = 0;
    bool first = true;
    const TransferClock clock(options.transfer_timeout, "the tag list" + (program ? " of " + *program : std::string()));
    while (true) {
      clock.check();
      Reply reply = _send(request::tag_list(program, start, ids), true);
      if (first && !reply.ok() && reply.general_status != status::PARTIAL_TRANSFER &&
          ids.size() == std::size(SYMBOL_ATTRIBUTES)) {
        // Firmware before about v18 has no external access attribute.
        ids = SYMBOL_ATTRIBUTES_OLD;
        reply = _send(request::tag_list(program, start, ids), true);
      }
      first = false;
      if (!reply.ok() && reply.general_status != status::PARTIAL_TRANSFER)
        throw Error("The controller refused to list the tags" + (program ? " of " + *program : std::string()) + ": " +
                    reply.status_text() + ".");
      const std::vector<SymbolEntry> entries = decode_tag_list(reply.data, ids);
      for (const SymbolEntry& e : entries) {
        if (e.instance < start)
          throw Error("The controller's tag list went back from instance " + std::to_string(start) + " to " +
                      std::to_string(e.instance) + ".");
        start = e.instance;
        if (is_program_symbol(e.name)) {
          if (!program) {
            _count_listed();
            programs.push_back(e);
          }
          continue;
        }
        if (is_system_symbol(e) || e.name.empty()) continue;
        _count_listed();
        TagInfo info;
        info.name = program ? *program + "." + e.name : e.name;
        info.type = e.type;
        const unsigned dims = e.type.dimensions();
        for (unsigned i = 0; i < 3; ++i) info.dimensions[i] = i < dims ? e.dimensions[i] : 0;
        if (is_bool_array(e.type)) {
          // Listed as DWORD words: BOOL[64] comes as [2, 0, 0].
          if (dims != 1 || e.dimensions[0] > 0xFFFFFFFFu / 32)
            throw Error("The controller listed the BOOL array " + info.name + " with impossible dimensions.");
          info.dimensions[0] = e.dimensions[0] * 32;
        }
        info.external_access = ids.size() == std::size(SYMBOL_ATTRIBUTES) && e.external_access <= 3
                                   ? static_cast<ExternalAccess>(e.external_access)
                                   : ExternalAccess::READ_WRITE;
        info.instance = e.instance;
        tags.push_back(std::move(info));
        ++progress.tags_listed;
      }
      _report(progress);
      if (reply.ok()) break;
      if (entries.empty()) throw Error("The controller's tag list announced more entries but sent none.");
      if (start == 0xFFFFFFFFu) break;
      ++start;
    }
    return programs;
  }

  // A status that says the controller will not describe a type (as opposed to a broken reply).
  static std::string refusal(const Reply& r, std::string_view what) {
    return "The controller refused to read " + std::string(what) + ": " + r.status_text() + ".";
  }

  Template _read_template(std::uint16_t id) {
    Template t;
    t.id = id;
    t.name = "Template " + hex(id, 4);
    const Reply ar = _send(request::template_attributes(id), true);
    if (!ar.ok()) {
      t.unavailable = refusal(ar, "the attributes of this structure type");
      return t;
    }
    t.attributes = decode_template_attributes(ar.data);
    // The data is the definition size x 4 - 23 bytes, or up to three fewer: ask for that much and
    // stop at a reply that completes it, comes back short, or fails past the start.
    const std::size_t total = template_definition_bytes(t.attributes.definition_words);
    if (total > MAX_VALUE_BYTES) throw Error("The definition of structure type " + hex(id, 4) + " is implausibly large.");
    Bytes definition;
    const TransferClock clock(options.transfer_timeout, "the definition of structure type " + hex(id, 4));
    bool more = false;  // the last reply said more follows
    while (definition.size() < total) {
      clock.check();
      _check_upload_deadline();
      const auto offset = static_cast<std::uint32_t>(definition.size());
      const auto ask = static_cast<std::uint16_t>(std::min<std::size_t>(total - definition.size(), 0xFFFF));
      const Reply r = _send(request::read_template(id, offset, ask), true);
      if (!r.ok() && r.general_status != status::PARTIAL_TRANSFER) {
        if (!definition.empty()) break;  // the end of the data came sooner than the size promised
        t.unavailable = refusal(r, "the definition of this structure type");
        t.attributes.member_count = 0;
        return t;
      }
      definition.insert(definition.end(), r.data.begin(), r.data.end());
      if (definition.size() > total + 64)
        throw Error("The controller sent more of structure type " + hex(id, 4) + " than its size announced.");
      more = !r.ok();
      if (r.ok()) break;
      if (r.data.empty()) throw Error("The controller announced more of structure type " + hex(id, 4) + " but sent none.");
    }
    if (more)
      throw Error("The controller sent more of structure type " + hex(id, 4) + " than its size announced.");
    return decode_template(id, t.attributes, definition);
  }

  const Upload& _upload() {
    // A limit too far away to reach is no limit, and must not overflow the clock.
    const auto now = std::chrono::steady_clock::now();
    upload_deadline = options.upload_timeout < std::chrono::hours(24 * 365)
                          ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.upload_timeout)
                          : std::chrono::steady_clock::time_point::max();
    upload_listed = 0;
    Upload up;
    UploadProgress progress;
    up.identity = _identity();
    up.controller_name = _controller_name();
    std::vector<SymbolEntry> programs;
    if (options.upload_controller_tags || options.upload_program_tags) {
      // The controller scope lists the programs too, so it is read whenever program tags are wanted.
      std::vector<TagInfo> controller_tags;
      programs = _list(std::nullopt, progress, controller_tags);
      if (options.upload_controller_tags) up.tags = std::move(controller_tags);
      else progress.tags_listed = 0;
    }
    if (options.upload_program_tags) {
      progress.programs_total = programs.size();
      for (const SymbolEntry& program : programs) {
        _list(program.name, progress, up.tags);
        ++progress.programs_listed;
        _report(progress);
      }
    }
    progress.tags_done = true;

    std::vector<std::uint16_t> queue;
    const auto want = [&](SymbolType t) {
      if (!t.is_struct()) return;
      const std::uint16_t id = t.template_id();
      if (up.templates.count(id) == 0 && std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
    };
    for (const TagInfo& tag : up.tags) want(tag.type);
    progress.types_known = queue.size();
    _report(progress);
    for (std::size_t i = 0; i < queue.size(); ++i) {
      Template t = _read_template(queue[i]);
      for (const TemplateMember& m : t.members) want(m.type);
      up.templates.emplace(t.id, std::move(t));
      progress.types_read = up.templates.size();
      progress.types_known = queue.size();
      _report(progress);
    }
    upload = std::move(up);
    tag_index.clear();
    for (const TagInfo& t : upload->tags) tag_index.emplace(t.name, &t);
    // Reads by Symbol instance arrived with firmware 21.
    use_instances = options.instance_paths && upload->identity && upload->identity->revision_major >= 21;
    return *upload;
  }

  Identity _identity() {
    const Reply r = _send(request::identity(), true);
    if (!r.ok()) throw Error("The controller refused its identity: " + r.status_text() + ".");
    return decode_identity(r.data);
  }

  std::optional<std::string> _controller_name() {
    const Reply r = _send(request::controller_name(), true);
    if (!r.ok()) return std::nullopt;
    std::string name;
    try {
      name = decode_controller_name(r.data);
    } catch (const Error&) {
      return std::nullopt;
    }
    // A Logix name is a plain identifier; anything else is not a name to show a user.
    const bool printable =
        std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (name.empty() || !printable) return std::nullopt;
    return name;
  }

  // -- reads -----------------------------------------------------------------------------------

  struct Plan {
    std::string name;
    Path path;
    std::uint16_t elements = 1;
    std::optional<unsigned> bit;      // a bit of an integer, or of a BOOL array word
    std::optional<std::size_t> bools;  // a whole BOOL array: this many BOOLs
    std::optional<SymbolType> type;   // element type when the upload tells it
    std::uint32_t instance = 0;       // the tag's Symbol instance, when the upload lists it
    std::size_t root_segments = 0;    // leading segments that name the tag ("Program:X", name)
    bool whole_array = false;
    std::size_t value_bytes = UNKNOWN_VALUE_BYTES;
    std::size_t request_bytes = 0;
    std::size_t reply_bytes = 0;
    bool fragmented = false;
    std::string error;
    // Reply accumulation.
    std::optional<std::uint16_t> reply_type;
    std::optional<std::uint16_t> handle;
    Bytes value;
    bool done = false;
  };

  void _resolve(Plan& plan) {
    if (!upload) return;
    std::size_t i = 0;
    std::string root;
    if (plan.path.empty()) return;
    root = std::get<SymbolicSegment>(plan.path[0]).name;
    i = 1;
    if (is_program_symbol(root)) {
      if (plan.path.size() < 2 || !std::holds_alternative<SymbolicSegment>(plan.path[1])) return;
      root += "." + std::get<SymbolicSegment>(plan.path[1]).name;
      i = 2;
    }
    auto it = tag_index.find(root);
    if (it == tag_index.end()) return;
    plan.instance = it->second->instance;
    plan.root_segments = i;
    SymbolType type = it->second->type;
    std::vector<std::uint32_t> dims;
    for (unsigned d = 0; d < type.dimensions(); ++d) dims.push_back(it->second->dimensions[d]);
    const auto& templates = upload->templates;
    std::optional<unsigned> array_bit;
    for (; i < plan.path.size(); ++i) {
      if (std::holds_alternative<ElementSegment>(plan.path[i])) {
        std::size_t n = 0;
        while (i + n < plan.path.size() && std::holds_alternative<ElementSegment>(plan.path[i + n])) ++n;
        if (n != dims.size()) return;  // let the controller answer for a wrong index count
        if (is_bool_array(type)) {
          auto& el = std::get<ElementSegment>(plan.path[i]);
          array_bit = el.index % 32;
          el.index /= 32;
        }
        dims.clear();
        i += n - 1;
        continue;
      }
      const auto& member_name = std::get<SymbolicSegment>(plan.path[i]).name;
      if (!dims.empty() || !type.is_struct() || array_bit) return;
      auto tt = templates.find(type.template_id());
      if (tt == templates.end()) return;
      const TemplateMember* member = nullptr;
      for (const TemplateMember& m : tt->second.members)
        if (m.name == member_name) member = &m;
      if (member == nullptr) return;
      if (!member->type.is_struct() && member->type.atomic_code() == type_code::BOOL && member->type.dimensions() == 0) {
        plan.type = member->type;  // a BOOL member is read by its name; the controller answers with a BOOL
        return;
      }
      type = member->type;
      dims.clear();
      if (type.dimensions() > 0) dims.push_back(member->info);
    }
    if (array_bit) {
      if (plan.bit) {
        plan.error = "'" + plan.name + "' names a bit of a BOOL, which has none.";
        return;
      }
      plan.bit = array_bit;
      plan.type = SymbolType::atomic(type_code::DWORD);
      plan.value_bytes = 4;
      return;
    }
    std::size_t count = 1;
    for (std::uint32_t d : dims) count *= d;
    if (!dims.empty()) {
      plan.whole_array = true;
      if (is_bool_array(type)) {
        plan.bools = count;
        count = (count + 31) / 32;
        type = SymbolType::atomic(type_code::DWORD);
        // BOOL arrays are addressed by their words; reading from word 0 says so unambiguously.
        plan.path.emplace_back(ElementSegment{0});
      } else {
        type = SymbolType{static_cast<std::uint16_t>(type.raw & ~0x6000)};
      }
      if (count == 0 || count > 0xFFFF) return;
      plan.elements = static_cast<std::uint16_t>(count);
    }
    std::size_t size = 0;
    try {
      size = element_size(type, templates);
    } catch (const Error&) {
      return;
    }
    plan.type = type;
    plan.value_bytes = size * count;
  }

  Plan _plan(const std::string& name) {
    Plan plan;
    plan.name = name;
    std::string base = name;
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
                                                 name.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
      const auto n = whole_number(std::string_view(name).substr(dot + 1));
      if (n && *n < 64) {
        plan.bit = static_cast<unsigned>(*n);
        base = name.substr(0, dot);
      } else {
        plan.error = "'" + name + "' names bit " + name.substr(dot + 1) + ", but integers have at most 64 bits.";
        return plan;
      }
    }
    try {
      plan.path = tag_path(base);
    } catch (const Error& e) {
      plan.error = e.what();
      return plan;
    }
    _resolve(plan);
    if (!plan.error.empty()) return plan;
    if (use_instances && plan.instance != 0) {
      // "Program:X" (if any), class 0x6B, instance n, then the elements and members as they were.
      Path by_instance;
      if (plan.root_segments == 2) by_instance.push_back(plan.path[0]);
      by_instance.emplace_back(ClassSegment{cip_class::SYMBOL});
      by_instance.emplace_back(InstanceSegment{plan.instance});
      by_instance.insert(by_instance.end(), plan.path.begin() + static_cast<std::ptrdiff_t>(plan.root_segments),
                         plan.path.end());
      plan.path = std::move(by_instance);
    }
    if (plan.bit && plan.type && (plan.type->is_struct() || !is_integer_code(plan.type->atomic_code()))) {
      plan.error = "'" + plan.name + "' names a bit, but " + base + " is a " +
                   type_name(*plan.type, upload->templates) + ", not an integer.";
      return plan;
    }
    plan.request_bytes = encoded_size(request::read_tag(plan.path, plan.elements));
    if (plan.request_bytes + 4 > capacity()) {
      plan.error = "The tag name '" + plan.name + "' is too long to send over this connection.";
      return plan;
    }
    const bool structure = plan.type && plan.type->is_struct();
    plan.reply_bytes = REPLY_HEADER_SIZE + tag_data_header_size(structure) + plan.value_bytes;
    // A reply that cannot share a packet with anything goes alone, in fragments.
    plan.fragmented = plan.reply_bytes + multiple_service_overhead(1) + 4 > capacity() ||
                      plan.request_bytes + 4 + 4 + multiple_service_overhead(1) > capacity();
    return plan;
  }

  // Takes one reply for a plan; returns false when it asks for more (partial transfer).
  bool _take(Plan& plan, const Reply& reply) {
    if (!reply.ok() && reply.general_status != status::PARTIAL_TRANSFER) {
      plan.error = reply.status_text();
      plan.done = true;
      return true;
    }
    const TagData data = decode_tag_data(reply.data);
    if (plan.reply_type && *plan.reply_type != data.type)
      throw Error("The controller changed the type of " + plan.name + " between fragments.");
    plan.reply_type = data.type;
    plan.handle = data.structure_handle;
    plan.value.insert(plan.value.end(), data.value.begin(), data.value.end());
    if (plan.value.size() > MAX_VALUE_BYTES) throw Error("The controller sent an implausibly large value for " + plan.name + ".");
    if (reply.ok()) {
      plan.done = true;
      return true;
    }
    if (data.value.empty()) throw Error("The controller announced more of " + plan.name + " but sent none.");
    return false;
  }

  void _read_fragmented(Plan& plan) {
    const TransferClock clock(options.transfer_timeout, "the value of " + plan.name);
    while (!plan.done) {
      clock.check();
      const auto offset = static_cast<std::uint32_t>(plan.value.size());
      const Reply r = _send(request::read_tag_fragmented(plan.path, plan.elements, offset), true);
      _take(plan, r);
    }
  }

  void _send_packet(std::vector<Plan*>& batch) {
    if (batch.size() == 1) {
      Plan& p = *batch[0];
      const Reply r = _send(request::read_tag(p.path, p.elements), true);
      if (!_take(p, r)) _read_fragmented(p);
      return;
    }
    std::vector<Request> reads;
    reads.reserve(batch.size());
    for (Plan* p : batch) reads.push_back(request::read_tag(p->path, p->elements));
    const Reply r = _send(request::multiple_service(reads), true);
    if (!r.ok() && r.general_status != status::EMBEDDED_SERVICE_ERROR) {
      for (Plan* p : batch) {
        p->error = r.status_text();
        p->done = true;
      }
      return;
    }
    const std::vector<Bytes> replies = decode_multiple_service(r.data);
    if (replies.size() != batch.size())
      throw Error("The controller answered " + std::to_string(replies.size()) + " of " + std::to_string(batch.size()) +
                  " packed reads.");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Reply item = decode_reply(replies[i]);
      if (item.service != service::READ_TAG)
        throw Error("The controller answered a packed Read Tag with a reply to " + service_name(item.service) + ".");
      if (!_take(*batch[i], item)) _read_fragmented(*batch[i]);
    }
  }

  ReadResult _result(Plan& plan) {
    ReadResult out;
    out.tag = plan.name;
    if (!plan.error.empty()) {
      out.error = plan.error;
      return out;
    }
    try {
      out.value = _decode(plan);
    } catch (const Error& e) {
      out.error = e.what();
    }
    return out;
  }

  Value _decode(const Plan& plan) {
    static const std::map<std::uint16_t, Template> none;
    const auto& templates = upload ? upload->templates : none;
    SymbolType type;
    if (plan.reply_type == type_code::STRUCTURE) {
      if (!upload) throw Error("Reading the structure " + plan.name + " needs the uploaded data types.");
      const Template* found = nullptr;
      if (plan.type && plan.type->is_struct()) {
        auto it = templates.find(plan.type->template_id());
        if (it != templates.end() && it->second.attributes.handle == plan.handle) found = &it->second;
      }
      for (const auto& [id, t] : templates)
        if (found == nullptr && t.attributes.handle == plan.handle) found = &t;
      if (found == nullptr)
        throw Error("The value of " + plan.name + " has a structure type (handle " + hex(*plan.handle, 4) +
                    ") that was not uploaded.");
      type = SymbolType::structure(found->id);
    } else {
      const AtomicType* at = atomic_type(*plan.reply_type);
      if (at == nullptr)
        throw Error("The value of " + plan.name + " has the unknown type code " + hex(*plan.reply_type, 4) + ".");
      type = SymbolType::atomic(at->code);
    }
    // A type the upload knows must be the type that arrives: after an online edit changed a tag's type,
    // the bytes would otherwise be decoded as what the tag used to be.
    if (plan.type && !same_type(*plan.type, type)) {
      const std::string expected = plan.bools ? std::string("BOOL") : type_name(*plan.type, templates);
      throw Error("The controller answered with " + type_name(type, templates) + " for a " + expected + " tag.");
    }
    const std::size_t size = element_size(type, templates);
    if (size == 0) throw Error("The value of " + plan.name + " has a type of size zero.");
    if (plan.value.size() < size * plan.elements)
      throw Error("The controller sent " + std::to_string(plan.value.size()) + " bytes for " + plan.name + ", which needs " +
                  std::to_string(size * plan.elements) + ".");
    if (plan.bools) return bool_list(plan.value, std::min(*plan.bools, plan.value.size() * 8));
    if (plan.whole_array) {
      ValueList list;
      list.reserve(plan.elements);
      for (std::size_t i = 0; i < plan.elements; ++i)
        list.push_back(decode_value(type, ByteView(plan.value).subspan(i * size, size), templates));
      return Value(std::move(list));
    }
    Value v = decode_value(type, plan.value, templates);
    if (!plan.bit) return v;
    if (type.is_struct() || !is_integer_code(type.atomic_code()))
      throw Error("'" + plan.name + "' names a bit, but the value is a " + type_name(type, templates) +
                  ", not an integer.");
    const unsigned width = static_cast<unsigned>(size * 8);
    if (*plan.bit >= width)
      throw Error("'" + plan.name + "' names bit " + std::to_string(*plan.bit) + ", but a " +
                  type_name(type, templates) + " has " + std::to_string(width) + " bits.");
    const std::uint64_t raw = le(plan.value, size);
    return Value(((raw >> *plan.bit) & 1u) != 0);
  }

  std::vector<ReadResult> read(const std::vector<std::string>& names) {
    std::vector<Plan> plans;
    plans.reserve(names.size());
    for (const std::string& n : names) plans.push_back(_plan(n));

    const std::size_t cap = capacity();
    // Around the packed items: service, path size, Message Router path (4), count; reply header, count.
    const std::size_t request_overhead = 2 + 4 + 2;
    const std::size_t reply_overhead = 4 + 2;
    // First fit: each packet takes, in the caller's order, every remaining read that still fits both
    // ways. Results are put back in the caller's order, so the packing order is free.
    std::vector<Plan*> pending;
    for (Plan& p : plans)
      if (p.error.empty() && !p.fragmented) pending.push_back(&p);
    std::vector<Plan*> batch;
    std::vector<Plan*> rest;
    while (!pending.empty()) {
      std::size_t request_size = request_overhead;
      std::size_t reply_size = reply_overhead;
      batch.clear();
      rest.clear();
      bool full = false;
      for (Plan* p : pending) {
        // A packet with no room left for the smallest read is not scanned further.
        full = full || cap - std::max(request_size, reply_size) < 8;
        const bool fits = !full && request_size + p->request_bytes + 2 <= cap && reply_size + p->reply_bytes + 2 <= cap &&
                          batch.size() < 0xFFFF;
        if (fits) {
          batch.push_back(p);
          request_size += p->request_bytes + 2;
          reply_size += p->reply_bytes + 2;
        } else {
          rest.push_back(p);
        }
      }
      _send_packet(batch);
      pending.swap(rest);
    }
    for (Plan& p : plans)
      if (p.error.empty() && p.fragmented) _read_fragmented(p);

    std::vector<ReadResult> out;
    out.reserve(plans.size());
    for (Plan& p : plans) out.push_back(_result(p));
    return out;
  }

  std::size_t packing_bound(const std::vector<std::string>& names) {
    std::size_t req = 0;
    std::size_t rep = 0;
    std::size_t fragments = 0;
    const std::size_t cap = capacity();
    for (const std::string& n : names) {
      const Plan p = _plan(n);
      if (!p.error.empty()) continue;
      if (p.fragmented) {
        const std::size_t per = cap - REPLY_HEADER_SIZE - tag_data_header_size(p.type && p.type->is_struct());
        fragments += (p.value_bytes + per - 1) / per;
        continue;
      }
      req += p.request_bytes + 2;
      rep += p.reply_bytes + 2;
    }
    const std::size_t req_cap = cap - (2 + 4 + 2);
    const std::size_t rep_cap = cap - (4 + 2);
    return fragments + std::max((req + req_cap - 1) / req_cap, (rep + rep_cap - 1) / rep_cap);
  }
};

Client::Client(std::string_view controller_path, ClientOptions options)
    : impl_(std::make_unique<Impl>(controller_path, std::move(options))) {
  try {
    impl_->_open();
  } catch (...) {
    try {
      impl_->close();
    } catch (const Error&) {
      // The failure to open is the one worth reporting.
    }
    throw;
  }
}

Client::~Client() {
  try {
    impl_->close();
  } catch (const Error&) {
    // Closing quietly: the caller chose not to hear about it by not calling close().
  }
}

void Client::close() { impl_->close(); }
bool Client::is_open() const { return impl_->connected && !impl_->closed; }
Identity Client::identity() { return impl_->_identity(); }
std::optional<std::string> Client::controller_name() { return impl_->_controller_name(); }
const Upload& Client::upload() { return impl_->_upload(); }
const Upload* Client::uploaded() const { return impl_->upload ? &*impl_->upload : nullptr; }
std::vector<ReadResult> Client::read(const std::vector<std::string>& names) { return impl_->read(names); }
std::uint16_t Client::connection_size() const { return impl_->conn_size; }
bool Client::large_connection() const { return impl_->large; }
const ClientStats& Client::stats() const { return impl_->stats; }
const ControllerPath& Client::path() const { return impl_->path; }
std::size_t Client::packing_bound(const std::vector<std::string>& names) const { return impl_->packing_bound(names); }

}  // namespace eip
