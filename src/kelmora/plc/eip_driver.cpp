// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/eip_driver.hpp"

#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "kelmora/plc/client.hpp"
#include "text/count_text.hpp"

namespace kelmora::plc {

namespace {

using Json = nlohmann::ordered_json;

bool is_bool_array(eip::SymbolType t) {
  return !t.is_struct() && t.atomic_code() == eip::type_code::DWORD && t.dimensions() > 0;
}

// Each structure type the tags reach is described once, in template-id order, and referred to by index.
class TypedWriter {
 public:
  explicit TypedWriter(const std::map<std::uint16_t, eip::Template>& templates) : templates_(templates) {}

  Definitions write(const std::vector<eip::TagInfo>& tags) {
    // Names are unique in a controller; a repeated one keeps its first entry.
    std::unordered_set<std::string_view> seen;
    seen.reserve(tags.size());
    std::vector<const eip::TagInfo*> kept;
    kept.reserve(tags.size());
    for (const eip::TagInfo& tag : tags) {
      if (!seen.insert(tag.name).second) continue;
      kept.push_back(&tag);
      reach(tag.type);
    }
    Definitions out;
    out.structures.reserve(index_.size());
    std::uint32_t next = 0;
    for (auto& [id, index] : index_) index = next++;  // std::map: template-id order
    for (const auto& [id, index] : index_) out.structures.push_back(structure(templates_.at(id)));
    out.tags.reserve(kept.size());
    for (const eip::TagInfo* tag : kept) {
      TagDefinition d;
      d.name = tag->name;
      d.value = value(tag->type);
      for (const std::uint32_t n : tag->dimensions)
        if (n != 0) d.value.dimensions.push_back(n);
      d.value.external_access = std::string(eip::text(tag->external_access));
      // A type the controller would not describe: kept without members, the reason in the metadata.
      if (tag->type.is_struct())
        if (auto t = templates_.find(tag->type.template_id()); t != templates_.end() && !t->second.unavailable.empty())
          d.value.type_class = t->second.unavailable;
      out.tags.push_back(std::move(d));
    }
    return out;
  }

 private:
  std::string name_of(eip::SymbolType type) const {
    std::string name = eip::type_name(type, templates_);
    if (name.empty()) throw ClientError("The type word " + eip::hex(type.raw, 4) + " names no known type.");
    return name;
  }

  // Every structure below `type`, depth first without recursion: a hostile controller may nest
  // thousands of types. A type that contains itself by value is refused.
  void reach(eip::SymbolType type) {
    name_of(type);
    if (!type.is_struct() || index_.count(type.template_id()) != 0) return;
    struct Frame {
      const eip::Template* t;
      std::size_t next_member;
    };
    std::vector<Frame> stack;
    std::set<std::uint16_t> open;
    const auto enter = [&](std::uint16_t id) {
      const auto it = templates_.find(id);
      if (it == templates_.end()) throw ClientError("The structure type " + eip::hex(id, 4) + " was not uploaded.");
      open.insert(id);
      stack.push_back({&it->second, 0});
    };
    enter(type.template_id());
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_member == top.t->members.size()) {
        open.erase(top.t->id);
        index_.emplace(top.t->id, 0);
        stack.pop_back();
        continue;
      }
      const eip::SymbolType member = top.t->members[top.next_member++].type;
      name_of(member);
      if (!member.is_struct() || index_.count(member.template_id()) != 0) continue;
      if (open.count(member.template_id()) != 0)
        throw ClientError("The structure type " + templates_.at(member.template_id()).name +
                          " contains itself, which no controller type can.");
      enter(member.template_id());
    }
  }

  ValueDefinition value(eip::SymbolType type) const {
    ValueDefinition v;
    v.type_name = name_of(type);
    v.tag_type = type.is_struct() ? "struct" : "atomic";
    if (type.is_struct()) v.structure = index_.at(type.template_id());
    return v;
  }

  StructureDefinition structure(const eip::Template& t) const {
    StructureDefinition s;
    s.name = t.name;
    s.template_id = t.id;
    s.structure_handle = t.attributes.handle;
    s.structure_size = t.attributes.structure_size;
    s.unavailable = t.unavailable;
    s.members.reserve(t.members.size());
    for (const eip::TemplateMember& m : t.members) {
      MemberDefinition d{m.name, value(m.type)};
      d.value.offset = m.offset;
      const bool scalar_bool =
          !m.type.is_struct() && m.type.atomic_code() == eip::type_code::BOOL && m.type.dimensions() == 0;
      if (scalar_bool) d.value.bit = m.info;
      const bool array = m.type.dimensions() > 0 || is_bool_array(m.type);
      if (array && m.info != 0) d.value.dimensions.push_back(m.info);
      s.members.push_back(std::move(d));
    }
    return s;
  }

  const std::map<std::uint16_t, eip::Template>& templates_;
  std::map<std::uint16_t, std::uint32_t> index_;  // reached structures: template id -> index
};

// One set of defaults, whichever layer a caller sets the limits in.
static_assert(UploadLimits{}.max_tags == eip::DEFAULT_MAX_UPLOAD_TAGS);
static_assert(UploadLimits{}.max_types == eip::DEFAULT_MAX_UPLOAD_TYPES);
static_assert(UploadLimits{}.timeout == eip::DEFAULT_UPLOAD_TIMEOUT);

class EipConnection final : public ClientConnection {
 public:
  EipConnection(const std::string& path, const ConnectOptions& options) {
    eip::ClientOptions o;
    o.upload_controller_tags = options.upload_controller_tags;
    o.upload_program_tags = options.upload_program_tags;
    o.max_upload_tags = options.limits.max_tags;
    o.max_upload_types = options.limits.max_types;
    o.upload_timeout = options.limits.timeout;
    o.stop_requested = options.stop_requested;
    if (options.upload_progress) {
      o.progress = [cb = options.upload_progress](const eip::UploadProgress& p) {
        cb(UploadProgress{p.tags_listed, p.programs_listed, p.programs_total, p.types_read, p.types_known, p.tags_done});
      };
    }
    try {
      client_ = std::make_unique<eip::Client>(path, std::move(o));
      if (options.upload_controller_tags || options.upload_program_tags) {
        const eip::Upload& upload = client_->upload();
        information_ = information_from_upload(upload, client_->path().slot());
        definitions_ = typed_definitions_from_upload(upload);
      }
    } catch (const eip::Error& e) {
      client_.reset();
      throw ClientError(e.what());
    }
  }

  std::optional<nlohmann::ordered_json> info() override {
    if (!definitions_) return std::nullopt;
    return information_;
  }
  // The JSON forms are written only when someone asks for them.
  std::optional<nlohmann::ordered_json> tags() override {
    if (!definitions_) return std::nullopt;
    return to_json(*definitions_).tags;
  }
  std::optional<nlohmann::ordered_json> data_types() override {
    if (!definitions_) return std::nullopt;
    return to_json(*definitions_).data_types;
  }
  std::optional<Definitions> definitions() override {
    if (!definitions_) return std::nullopt;
    // Handed over: a connection is asked once, and the upload need not be held twice.
    std::optional<Definitions> out = std::move(definitions_);
    definitions_ = Definitions{};
    return out;
  }

  void read_batch(const std::vector<std::string>& names, ReadResults& results) override {
    if (!client_) throw ClientError("The connection to the controller is closed.");
    try {
      client_->read(names, raw_);
    } catch (const eip::Error& e) {
      throw ClientError(e.what());
    }
    results.resize(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      eip::ReadResult& r = raw_[i];
      ReadResult& result = results[i];
      result.value = to_value(r.value);
      result.error.swap(r.error);
      result.data_type.swap(r.data_type);
    }
  }

  void close() override {
    if (!client_) return;
    std::unique_ptr<eip::Client> client = std::move(client_);
    try {
      client->close();
    } catch (const eip::Error& e) {
      throw ClientError(e.what());
    }
  }

 private:
  std::unique_ptr<eip::Client> client_;
  std::vector<eip::ReadResult> raw_;  // the client's results, kept from read to read
  nlohmann::ordered_json information_ = nlohmann::ordered_json::object();
  std::optional<Definitions> definitions_;
};

}  // namespace

Value to_value(const eip::Value& value) {
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<T, eip::ValueList>) {
          Value::List list;
          list.reserve(v.size());
          for (const eip::Value& e : v) list.push_back(to_value(e));
          return Value(std::move(list));
        } else if constexpr (std::is_same_v<T, eip::ValueMap>) {
          Value::Map map;
          map.reserve(v.size());
          for (const auto& [k, e] : v) map.emplace_back(k, to_value(e));
          return Value(std::move(map));
        } else {
          return Value(v);
        }
      },
      value.data);
}

nlohmann::ordered_json information_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot) {
  Json out = Json::object();
  if (upload.identity) {
    const eip::Identity& id = *upload.identity;
    // The Identity object names only the product; the controller's own name comes from its own object,
    // which older firmware lacks.
    out["name"] = upload.controller_name.value_or(id.product_name);
    out["product_name"] = id.product_name;
    out["vendor_id"] = id.vendor_id;
    out["device_type"] = id.device_type;
    out["product_code"] = id.product_code;
    out["revision"] = std::to_string(id.revision_major) + "." + std::to_string(id.revision_minor);
    out["serial"] = id.serial;
    if (slot) out["slot"] = *slot;
  } else if (upload.controller_name) {
    out["name"] = *upload.controller_name;
  }
  if (upload.controller_clock_us) {
    // Microseconds since 1970 UTC, and how far the controller's clock is ahead of this computer's.
    out["controller_clock_us"] = *upload.controller_clock_us;
    out["clock_offset_s"] = static_cast<double>(*upload.controller_clock_us - upload.local_clock_us) / 1e6;
  }
  // What the optional queries could not tell, so that a snapshot says why a detail is missing.
  if (!upload.notes.empty()) {
    Json notes = Json::object();
    for (const auto& [query, why] : upload.notes) notes[query] = why;
    out["optional_queries"] = std::move(notes);
  }
  return out;
}

Definitions typed_definitions_from_upload(const eip::Upload& upload) { return TypedWriter(upload.templates).write(upload.tags); }

UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot) {
  UploadedDefinitions out;
  out.information = information_from_upload(upload, slot);
  JsonDefinitions json = to_json(typed_definitions_from_upload(upload));
  out.tags = std::move(json.tags);
  out.data_types = std::move(json.data_types);
  return out;
}

void ClientConnection::read(const std::vector<std::string>& names, ReadResults& results) {
  read_batch(names, results);
  if (results.size() != names.size())
    throw ClientError("PLC read returned " + text::format_count(static_cast<std::int64_t>(results.size())) +
                      " result(s); " + text::format_count(static_cast<std::int64_t>(names.size())) +
                      " were expected.");
}

ReadResults ClientConnection::read(const std::vector<std::string>& names) {
  ReadResults results;
  read(names, results);
  return results;
}

DriverFactory default_driver_factory() {
  return [](const std::string& path, const ConnectOptions& options) -> std::unique_ptr<ClientConnection> {
    return std::make_unique<EipConnection>(path, options);
  };
}

}  // namespace kelmora::plc
