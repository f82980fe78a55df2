// SPDX-License-Identifier: Apache-2.0
#include "eip/client.hpp"
#include "text/ascii_case.hpp"

#include "eip/client_detail.hpp"
#include "eip/read_planner.hpp"
#include "eip/session.hpp"
#include "eip/upload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "text/count_text.hpp"

namespace eip {

// ---------------------------------------------------------------------------------------------
// Controller paths

namespace detail {

std::optional<unsigned long> whole_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace detail

using detail::whole_number;

namespace {

constexpr const char* PATH_HELP =
    "expected an IPv4 address such as 192.168.1.10, optionally followed by :port, and then /slot or a route "
    "such as /bp/2/enet/10.1.1.5/bp/0";

[[noreturn]] void bad_path(std::string_view text, const std::string& why) {
  throw Error("The controller path '" + std::string(text) + "' cannot be used: " + why + "; " + PATH_HELP + ".");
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
      const std::string port = kelmora::text::lower(parts[i]);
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

namespace detail {

bool is_bool_array(SymbolType t) { return !t.is_struct() && t.atomic_code() == type_code::DWORD && t.dimensions() > 0; }

bool is_integer_code(std::uint8_t code) {
  switch (code) {
    case type_code::SINT: case type_code::INT: case type_code::DINT: case type_code::LINT:
    case type_code::USINT: case type_code::UINT: case type_code::UDINT: case type_code::ULINT:
    case type_code::BYTE: case type_code::WORD: case type_code::DWORD: case type_code::LWORD: return true;
    default: return false;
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

}  // namespace detail

using detail::element_size;
using detail::find_template;
using detail::MAX_VALUE_BYTES;
using detail::is_bool_array;
using detail::is_integer_code;

namespace {

bool hidden_member(std::string_view name) { return name.starts_with("ZZZZ") || name.starts_with("__"); }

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
  if (type.is_struct()) {
    const Template& t = find_template(type.template_id(), templates);
    // Without its members the bytes cannot be shown; an empty structure would pass for a value.
    if (!t.unavailable.empty()) throw Error("The structure type " + t.name + " cannot be decoded. " + t.unavailable);
    return decode_structure(t, bytes, templates, depth);
  }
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

namespace {

// The same element type, whatever the dimension bits or a BOOL's bit position say.
bool same_type(SymbolType a, SymbolType b) {
  if (a.is_struct() != b.is_struct()) return false;
  return a.is_struct() ? a.template_id() == b.template_id() : a.atomic_code() == b.atomic_code();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  ClientOptions options;
  detail::Session session;
  std::optional<Upload> upload;
  bool use_instances = false;  // read by Symbol instance instead of by name

  Impl(std::string_view text, ClientOptions opts)
      : options(std::move(opts)), session(parse_controller_path(text), options) {}

  const Upload& _upload() {
    Upload up = detail::upload(session, options);
    batch.reset();
    planner.reset();
    upload = std::move(up);
    // Reads by Symbol instance arrived with firmware 21.
    use_instances = options.instance_paths && upload->identity && upload->identity->revision_major >= 21;
    return *upload;
  }

  // -- reads -----------------------------------------------------------------------------------

  // The reply of one planned read, gathered over its fragments.
  struct ReadState {
    std::optional<std::uint16_t> reply_type;
    std::optional<std::uint16_t> handle;
    Bytes value;
    bool done = false;
    std::string error;
    StatusCodes codes;  // of a refusal
  };

  // Made on first use after connecting or uploading; the batch is kept while the caller reads the
  // same names.
  std::optional<ReadPlanner> planner;
  std::optional<ReadBatch> batch;
  std::vector<ReadState> states_;  // of the last read, reused by the next
  static constexpr std::size_t KEPT_VALUE_BYTES = 4096;
  // Reused while a packet's replies are taken apart: views of its items, and the item at hand.
  std::vector<ByteView> replies_;
  Reply item_;

  const ReadPlanner& _planner() {
    if (!planner) planner.emplace(session.connection_size(), upload ? &*upload : nullptr, use_instances);
    return *planner;
  }

  const ReadBatch& _batch(const std::vector<std::string>& names) {
    if (!batch || batch->names != names) {
      batch = _planner().plan_batch(names);
      ++session.stats.batches_planned;
    }
    return *batch;
  }

  // Takes one reply for a plan; returns false when it asks for more (partial transfer). The value may
  // hold at most `limit` bytes: the plan's size when the upload tells it.
  bool _take(const ReadPlan& plan, ReadState& state, const Reply& reply, std::size_t limit) {
    if (!reply.ok() && reply.general_status != status::PARTIAL_TRANSFER) {
      state.error = reply.status_text();
      state.codes = reply.codes();
      state.done = true;
      return true;
    }
    const TagDataView data = decode_tag_data_view(reply.data);
    if (state.reply_type && (*state.reply_type != data.type || state.handle != data.structure_handle))
      throw Error("The controller changed the type of " + plan.name + " between fragments.");
    state.reply_type = data.type;
    state.handle = data.structure_handle;
    state.value.insert(state.value.end(), data.value.begin(), data.value.end());
    if (state.value.size() > MAX_VALUE_BYTES) throw Error("The controller sent an implausibly large value for " + plan.name + ".");
    if (!reply.ok() && state.value.size() >= limit) {
      // More follows past what the tag holds: fragments repeated or a value of another shape. (A last
      // reply of the wrong size is told apart from a wrong type when the value is decoded.)
      state.error = "The controller went on sending " + plan.name + " past its " +
                    kelmora::text::format_count(static_cast<std::int64_t>(limit)) + " bytes.";
      state.done = true;
      return true;
    }
    if (reply.ok()) {
      state.done = true;
      return true;
    }
    if (data.value.empty()) throw Error("The controller announced more of " + plan.name + " but sent none.");
    return false;
  }

  static std::size_t _limit(const ReadPlan& plan) {
    return plan.sized ? plan.value_bytes : std::numeric_limits<std::size_t>::max();
  }

  void _read_fragmented(const ReadPlan& plan, ReadState& state) {
    const detail::TransferClock clock(options.transfer_timeout, "the value of " + plan.name);
    if (!plan.ranges.empty()) return _read_ranges(plan, state, clock);
    while (!state.done) {
      clock.check();
      const auto offset = static_cast<std::uint32_t>(state.value.size());
      const Reply r = session.send(request::read_tag_fragmented(plan.path, plan.elements, offset), true);
      _take(plan, state, r, _limit(plan));
    }
  }

  // A long array, range by range, each whole before the next: every range must bring exactly its
  // elements, or the read fails naming the range.
  void _read_ranges(const ReadPlan& plan, ReadState& state, const detail::TransferClock& clock) {
    std::size_t count = 0;
    for (const ReadRange& range : plan.ranges) count += range.elements;
    const std::size_t element_bytes = plan.value_bytes / count;
    for (const ReadRange& range : plan.ranges) {
      const Path path = range_path(plan, range);
      const std::size_t start = state.value.size();
      const std::size_t end = start + element_bytes * range.elements;
      state.done = false;
      while (!state.done) {
        clock.check();
        const auto offset = static_cast<std::uint32_t>(state.value.size() - start);
        _take(plan, state, session.send(request::read_tag_fragmented(path, range.elements, offset), true), end);
      }
      const std::string which = "elements " + kelmora::text::format_count(static_cast<std::int64_t>(range.first)) + " to " +
                                kelmora::text::format_count(static_cast<std::int64_t>(range.first + range.elements - 1)) +
                                " of " + plan.name;
      if (!state.error.empty()) {
        state.error = "The read of " + which + " failed: " + state.error;
        return;
      }
      if (state.value.size() != end) {
        state.error = "The controller sent " + kelmora::text::format_count(static_cast<std::int64_t>(state.value.size() - start)) +
                      " bytes for " + which + ", which need " +
                      kelmora::text::format_count(static_cast<std::int64_t>(end - start)) + ".";
        return;
      }
    }
  }

  // Takes the reply of one packet apart. A read whose reply asks for more is noted in `unfinished`
  // and continued once the packets are through: the next packet is already on its way.
  void _take_packet(const ReadBatch& planned, const ReadPacket& packet, const Reply& r, std::vector<ReadState>& states,
                    std::vector<std::size_t>& unfinished) {
    if (packet.reads.size() == 1) {
      const std::size_t i = packet.reads[0];
      if (!_take(planned.plans[i], states[i], r, _limit(planned.plans[i]))) unfinished.push_back(i);
      return;
    }
    if (!r.ok() && r.general_status != status::EMBEDDED_SERVICE_ERROR) {
      for (std::size_t i : packet.reads) {
        states[i].error = r.status_text();
        states[i].codes = r.codes();
        states[i].done = true;
      }
      return;
    }
    std::vector<ByteView>& replies = replies_;
    decode_multiple_service(r.data, replies);
    if (replies.size() != packet.reads.size())
      throw Error("The controller answered " + std::to_string(replies.size()) + " of " +
                  std::to_string(packet.reads.size()) + " packed reads.");
    Reply& item = item_;
    for (std::size_t k = 0; k < packet.reads.size(); ++k) {
      decode_reply(replies[k], item);
      if (item.service != service::READ_TAG)
        throw Error("The controller answered a packed Read Tag with a reply to " + service_name(item.service) + ".");
      const std::size_t i = packet.reads[k];
      if (!_take(planned.plans[i], states[i], item, _limit(planned.plans[i]))) unfinished.push_back(i);
    }
  }

  // Fills in `out`, which may hold an earlier read's result: its texts keep their storage.
  void _result(const ReadPlan& plan, const ReadState& state, ReadResult& out) {
    out.data_type.clear();
    if (!plan.error.empty() || !state.error.empty()) {
      out.value = Value();
      out.error = plan.error.empty() ? state.error : plan.error;
      out.codes = plan.error.empty() ? state.codes : StatusCodes{};
      return;
    }
    out.error.clear();
    out.codes = {};
    try {
      out.value = _decode(plan, state, out.data_type);
    } catch (const Error& e) {
      out.value = Value();
      out.error = e.what();
      out.data_type.clear();
    }
  }

  Value _decode(const ReadPlan& plan, const ReadState& state, std::string& data_type) {
    static const std::map<std::uint16_t, Template> none;
    const auto& templates = upload ? upload->templates : none;
    SymbolType type;
    if (state.reply_type == type_code::STRUCTURE) {
      if (!upload) throw Error("Reading the structure " + plan.name + " needs the uploaded data types.");
      const Template* found = nullptr;
      if (plan.type && plan.type->is_struct()) {
        auto it = templates.find(plan.type->template_id());
        if (it != templates.end() && it->second.attributes.handle == state.handle) found = &it->second;
      }
      for (const auto& [id, t] : templates)
        if (found == nullptr && t.attributes.handle == state.handle) found = &t;
      if (found == nullptr)
        throw Error("The value of " + plan.name + " has a structure type (handle " + hex(*state.handle, 4) +
                    ") that was not uploaded.");
      type = SymbolType::structure(found->id);
    } else {
      const AtomicType* at = atomic_type(*state.reply_type);
      if (at == nullptr)
        throw Error("The value of " + plan.name + " has the unknown type code " + hex(*state.reply_type, 4) + ".");
      type = SymbolType::atomic(at->code);
    }
    // A type the upload knows must be the type that arrives: after an online edit changed a tag's type,
    // the bytes would otherwise be decoded as what the tag used to be.
    if (plan.type && !same_type(*plan.type, type)) {
      const std::string expected = plan.bools ? std::string("BOOL") : type_name(*plan.type, templates);
      throw Error("The controller answered with " + type_name(type, templates) + " for a " + expected + " tag.");
    }
    const Bytes& value = state.value;
    const std::size_t size = element_size(type, templates);
    if (size == 0) throw Error("The value of " + plan.name + " has a type of size zero.");
    std::size_t elements = plan.elements;
    if (!plan.ranges.empty()) {
      elements = 0;
      for (const ReadRange& range : plan.ranges) elements += range.elements;
    }
    // Exactly the elements asked for: a longer value is no more to be believed than a shorter one.
    if (value.size() != size * elements)
      throw Error("The controller sent " + kelmora::text::format_count(static_cast<std::int64_t>(value.size())) + " bytes for " +
                  plan.name + ", which needs " + kelmora::text::format_count(static_cast<std::int64_t>(size * elements)) + ".");
    if (plan.bools) {
      const std::size_t count = std::min(*plan.bools, value.size() * 8);
      data_type = "BOOL[" + std::to_string(count) + "]";
      return bool_list(value, count);
    }
    data_type = type_name(type, templates);
    if (plan.whole_array) {
      data_type += "[" + std::to_string(elements) + "]";
      ValueList list;
      list.reserve(elements);
      for (std::size_t i = 0; i < elements; ++i)
        list.push_back(decode_value(type, ByteView(value).subspan(i * size, size), templates));
      return Value(std::move(list));
    }
    Value v = decode_value(type, value, templates);
    if (!plan.bit) return v;
    if (type.is_struct() || !is_integer_code(type.atomic_code()))
      throw Error("'" + plan.name + "' names a bit, but the value is a " + type_name(type, templates) +
                  ", not an integer.");
    const unsigned width = static_cast<unsigned>(size * 8);
    if (*plan.bit >= width)
      throw Error("'" + plan.name + "' names bit " + std::to_string(*plan.bit) + ", but a " +
                  type_name(type, templates) + " has " + std::to_string(width) + " bits.");
    const std::uint64_t raw = le(value, size);
    data_type = "BOOL";
    return Value(((raw >> *plan.bit) & 1u) != 0);
  }

  // Results are put back in the caller's order, so the packing order is free.
  void read(const std::vector<std::string>& names, std::vector<ReadResult>& out) {
    const ReadBatch& planned = _batch(names);
    // Kept from read to read: each state's value keeps its storage, so a repeated read of the same
    // tags allocates no buffer per tag.
    std::vector<ReadState>& states = states_;
    states.resize(planned.plans.size());
    for (ReadState& state : states) {
      state.reply_type.reset();
      state.handle.reset();
      if (state.value.capacity() > KEPT_VALUE_BYTES)
        Bytes().swap(state.value);  // a large value read in fragments is not held on to
      else
        state.value.clear();
      state.done = false;
      state.error.clear();
      state.codes = {};
    }
    // One request outstanding at a time, but the next one leaves as soon as a reply is in, so that the
    // controller works on it while this reply is taken apart.
    std::vector<std::size_t> unfinished;
    const std::vector<ReadPacket>& packets = planned.packets;
    try {
      if (!packets.empty()) session.post(packets[0].request);
      for (std::size_t k = 0; k < packets.size(); ++k) {
        const Reply reply = session.collect(packets[k].request);
        if (k + 1 < packets.size()) session.post(packets[k + 1].request);
        _take_packet(planned, packets[k], reply, states, unfinished);
      }
    } catch (...) {
      session.abandon();
      throw;
    }
    for (std::size_t i : unfinished) _read_fragmented(planned.plans[i], states[i]);
    for (std::size_t i : planned.fragmented) _read_fragmented(planned.plans[i], states[i]);

    out.resize(planned.plans.size());
    for (std::size_t i = 0; i < planned.plans.size(); ++i) _result(planned.plans[i], states[i], out[i]);
  }
};

Client::Client(std::string_view controller_path, ClientOptions options)
    : impl_(std::make_unique<Impl>(controller_path, std::move(options))) {
  try {
    impl_->session.open();
  } catch (...) {
    try {
      impl_->session.close();
    } catch (const Error&) {
      // The failure to open is the one worth reporting.
    }
    throw;
  }
}

Client::~Client() {
  try {
    impl_->session.close();
  } catch (const Error&) {
    // Closing quietly: the caller chose not to hear about it by not calling close().
  }
}

void Client::close() { impl_->session.close(); }
bool Client::is_open() const { return impl_->session.is_open(); }
Identity Client::identity() { return detail::read_identity(impl_->session); }
std::optional<std::string> Client::controller_name() { return detail::read_controller_name(impl_->session); }
const Upload& Client::upload() { return impl_->_upload(); }
const Upload* Client::uploaded() const { return impl_->upload ? &*impl_->upload : nullptr; }
std::vector<ReadResult> Client::read(const std::vector<std::string>& names) {
  std::vector<ReadResult> out;
  impl_->read(names, out);
  return out;
}
void Client::read(const std::vector<std::string>& names, std::vector<ReadResult>& out) { impl_->read(names, out); }
std::uint16_t Client::connection_size() const { return impl_->session.connection_size(); }
bool Client::large_connection() const { return impl_->session.large_connection(); }
const ClientStats& Client::stats() const { return impl_->session.stats; }
const ControllerPath& Client::path() const { return impl_->session.path(); }
std::size_t Client::packing_bound(const std::vector<std::string>& names) const {
  return ReadPlanner(connection_size(), impl_->upload ? &*impl_->upload : nullptr, impl_->use_instances).packing_bound(names);
}

}  // namespace eip
