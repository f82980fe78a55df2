// SPDX-License-Identifier: Apache-2.0
#include "eip/upload.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "eip/client_detail.hpp"
#include "text/count_text.hpp"

namespace eip::detail {

namespace {

constexpr std::uint16_t SYMBOL_ATTRIBUTES[] = {symbol_attribute::NAME, symbol_attribute::TYPE,
                                               symbol_attribute::DIMENSIONS, symbol_attribute::EXTERNAL_ACCESS};
constexpr std::uint16_t SYMBOL_ATTRIBUTES_OLD[] = {symbol_attribute::NAME, symbol_attribute::TYPE,
                                                   symbol_attribute::DIMENSIONS};

// One upload: its bounds (time, tags, types) and the requests that list tags and read templates.
class Uploader {
 public:
  Uploader(Session& session, const ClientOptions& opts) : session_(session), options(opts) {}
  Upload run();

 private:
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
      Reply reply = session_.send(request::tag_list(program, start, ids), true);
      if (first && !reply.ok() && reply.general_status != status::PARTIAL_TRANSFER &&
          ids.size() == std::size(SYMBOL_ATTRIBUTES)) {
        // Firmware before about v18 has no external access attribute.
        ids = SYMBOL_ATTRIBUTES_OLD;
        reply = session_.send(request::tag_list(program, start, ids), true);
      }
      first = false;
      if (!reply.ok() && reply.general_status != status::PARTIAL_TRANSFER)
        throw Error("The controller refused to list the tags" + (program ? " of " + *program : std::string()) + ": " +
                    reply.status_text() + ".",
                    reply.codes());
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
    const Reply ar = session_.send(request::template_attributes(id), true);
    if (!ar.ok()) {
      t.unavailable = refusal(ar, "the attributes of this structure type");
      return t;
    }
    t.attributes = decode_template_attributes(ar.data);
    if (t.attributes.structure_size > MAX_VALUE_BYTES)
      throw Error("The controller gives structure type " + hex(id, 4) + " a size of " +
                  std::to_string(t.attributes.structure_size) + " bytes, more than a controller can hold in one value.");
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
      const Reply r = session_.send(request::read_template(id, offset, ask), true);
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
    Template out = decode_template(id, t.attributes, definition);
    _check_bits(out);
    return out;
  }

  // An optional query: a failure that leaves the connection usable is noted and the upload goes on.
  template <class Query>
  void _optional(Upload& up, const char* what, Query query) {
    try {
      query();
    } catch (const Error& e) {
      if (!session_.usable()) throw;
      up.notes.emplace_back(what, e.what());
    }
  }

  // Each BOOL member's bit lies in the member that holds its byte, or in the structure when none does.
  static void _check_bits(const Template& t) {
    for (const TemplateMember& m : t.members) {
      if (m.type.is_struct() || m.type.atomic_code() != type_code::BOOL || m.type.dimensions() != 0) continue;
      std::uint64_t host_start = 0, host_end = t.attributes.structure_size;
      std::string host_name = "the structure";
      for (const TemplateMember& h : t.members) {
        if (h.type.is_struct() || h.type.dimensions() != 0 || h.type.atomic_code() == type_code::BOOL) continue;
        const AtomicType* a = atomic_type(h.type.atomic_code());
        if (a == nullptr || m.offset < h.offset || m.offset >= std::uint64_t{h.offset} + a->size) continue;
        host_start = h.offset;
        host_end = std::uint64_t{h.offset} + a->size;
        host_name = "its host " + h.name + " (" + std::string(a->name) + ")";
        break;
      }
      const std::uint64_t byte = std::uint64_t{m.offset} + m.info / 8u;
      if (byte < host_start || byte >= host_end)
        throw Error("Structure type " + t.name + " puts BOOL member " + m.name + " at bit " + std::to_string(m.info) +
                    " of byte " + std::to_string(m.offset) + ", outside " + host_name + "; a controller never does.");
    }
  }

  // Every member within its structure, every nested type known: checked once all types are read.
  static void _check_extents(const std::map<std::uint16_t, Template>& templates) {
    for (const auto& [id, t] : templates) {
      if (!t.unavailable.empty()) continue;
      for (const TemplateMember& m : t.members) {
        if (!m.type.is_struct() && m.type.atomic_code() == type_code::BOOL && m.type.dimensions() == 0) continue;
        std::uint64_t size = 0;
        if (is_bool_array(m.type)) {
          size = (std::uint64_t{m.info} + 31) / 32 * 4;
        } else {
          const SymbolType element{static_cast<std::uint16_t>(m.type.raw & ~0x6000)};
          if (element.is_struct()) {
            auto it = templates.find(element.template_id());
            if (it == templates.end() || !it->second.unavailable.empty()) continue;
            size = it->second.attributes.structure_size;
          } else {
            const AtomicType* a = atomic_type(element.atomic_code());
            if (a == nullptr) continue;
            size = a->size;
          }
          if (m.type.dimensions() > 0) size *= m.info;
        }
        if (std::uint64_t{m.offset} + size > t.attributes.structure_size)
          throw Error("Structure type " + t.name + " has member " + m.name + " at bytes " + std::to_string(m.offset) +
                      " to " + std::to_string(std::uint64_t{m.offset} + size) + ", beyond its size of " +
                      std::to_string(t.attributes.structure_size) + " bytes.");
      }
    }
  }

 private:
  Session& session_;
  const ClientOptions& options;
};

Upload Uploader::run() {
  // A limit too far away to reach is no limit, and must not overflow the clock.
  const auto now = std::chrono::steady_clock::now();
  upload_deadline = options.upload_timeout < std::chrono::hours(24 * 365)
                        ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.upload_timeout)
                        : std::chrono::steady_clock::time_point::max();
  upload_listed = 0;
  Upload up;
  UploadProgress progress;
  // Only the tag lists and the templates are needed; what describes the controller is asked for
  // and noted when it fails.
  _optional(up, "identity", [&] { up.identity = read_identity(session_); });
  _optional(up, "controller_name", [&] {
    std::string why;
    up.controller_name = read_controller_name(session_, &why);
    if (!why.empty()) up.notes.emplace_back("controller_name", why);
  });
  _optional(up, "clock", [&] { read_clock(session_, up); });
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
  _check_extents(up.templates);
  return up;
}

}  // namespace

Upload upload(Session& session, const ClientOptions& options) { return Uploader(session, options).run(); }

Identity read_identity(Session& session) {
  const Reply r = session.send(request::identity(), true);
  if (!r.ok()) throw Error("The controller refused its identity: " + r.status_text() + ".", r.codes());
  return decode_identity(r.data);
}

std::optional<std::string> read_controller_name(Session& session, std::string* why) {
  const auto note = [&](std::string text) -> std::optional<std::string> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  const Reply r = session.send(request::controller_name(), true);
  if (!r.ok()) return note("The controller has no name object to ask: " + r.status_text() + ".");
  std::string name;
  try {
    name = decode_controller_name(r.data);
  } catch (const Error& e) {
    return note(std::string("The controller name reply is malformed: ") + e.what());
  }
  // A Logix name is a plain identifier; anything else is not a name to show a user.
  const bool printable =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (name.empty()) return note("The controller name reply is malformed: it holds an empty name.");
  if (!printable) return note("The controller name reply is malformed: the name holds unprintable characters.");
  return name;
}

void read_clock(Session& session, Upload& up) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  const Reply r = session.send(request::wall_clock(), true);
  const auto after = system_clock::now();
  if (!r.ok()) throw Error("The controller refused its clock: " + r.status_text() + ".", r.codes());
  const std::uint64_t us = decode_wall_clock(r.data);
  if (us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error("The controller's clock reads an impossible time.");
  up.controller_clock_us = static_cast<std::int64_t>(us);
  up.local_clock_us = duration_cast<microseconds>((before + (after - before) / 2).time_since_epoch()).count();
}

}  // namespace eip::detail
