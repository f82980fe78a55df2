#include "kelmora/plc/eip_driver.hpp"

#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "kelmora/plc/client.hpp"

namespace kelmora::plc {

namespace {

using Json = nlohmann::ordered_json;

Json three(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) { return Json::array({a, b, c}); }

bool is_bool_array(eip::SymbolType t) {
  return !t.is_struct() && t.atomic_code() == eip::type_code::DWORD && t.dimensions() > 0;
}

// Structure descriptions are built once per type and embedded wherever the type is used.
class DefinitionWriter {
 public:
  explicit DefinitionWriter(const std::map<std::uint16_t, eip::Template>& templates) : templates_(templates) {}

  const Json& description(std::uint16_t id) {
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    auto tt = templates_.find(id);
    if (tt == templates_.end()) throw ClientError("The structure type " + eip::hex(id, 4) + " was not uploaded.");
    const eip::Template& t = tt->second;
    if (!building_.insert(id).second)
      throw ClientError("The structure type " + t.name + " contains itself, which no controller type can.");
    Json members = Json::object();
    for (const eip::TemplateMember& m : t.members) members[m.name] = member_definition(m);
    building_.erase(id);
    Json d{{"name", t.name},
           {"internal_tags", std::move(members)},
           {"template_id", t.id},
           {"structure_handle", t.attributes.handle},
           {"structure_size", t.attributes.structure_size}};
    if (!t.unavailable.empty()) d["unavailable"] = t.unavailable;
    return cache_.emplace(id, std::move(d)).first->second;
  }

  Json tag_definition(const eip::TagInfo& tag) {
    Json d;
    d["data_type_name"] = name_of(tag.type);
    d["data_type"] = tag.type.is_struct() ? description(tag.type.template_id()) : Json(name_of(tag.type));
    d["tag_type"] = tag.type.is_struct() ? "struct" : "atomic";
    d["external_access"] = std::string(eip::text(tag.external_access));
    d["dimensions"] = three(tag.dimensions[0], tag.dimensions[1], tag.dimensions[2]);
    // A type the controller would not describe: kept without members, the reason in the metadata.
    if (tag.type.is_struct())
      if (auto t = templates_.find(tag.type.template_id()); t != templates_.end() && !t->second.unavailable.empty())
        d["type_class"] = t->second.unavailable;
    return d;
  }

  Json data_types() {
    Json out = Json::object();
    for (const auto& [id, t] : templates_)
      if (cache_.count(id) != 0) out[t.name] = cache_.at(id);
    return out;
  }

 private:
  std::string name_of(eip::SymbolType type) const {
    std::string name = eip::type_name(type, templates_);
    if (name.empty()) throw ClientError("The type word " + eip::hex(type.raw, 4) + " names no known type.");
    return name;
  }

  Json member_definition(const eip::TemplateMember& m) {
    Json d;
    const bool scalar_bool = !m.type.is_struct() && m.type.atomic_code() == eip::type_code::BOOL && m.type.dimensions() == 0;
    d["data_type_name"] = name_of(m.type);
    d["data_type"] = m.type.is_struct() ? description(m.type.template_id()) : Json(name_of(m.type));
    d["tag_type"] = m.type.is_struct() ? "struct" : "atomic";
    d["offset"] = m.offset;
    if (scalar_bool) d["bit"] = m.info;
    const bool array = m.type.dimensions() > 0 || is_bool_array(m.type);
    d["dimensions"] = three(array ? m.info : 0);
    return d;
  }

  const std::map<std::uint16_t, eip::Template>& templates_;
  std::map<std::uint16_t, Json> cache_;
  std::set<std::uint16_t> building_;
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
    if (options.upload_progress) {
      o.progress = [cb = options.upload_progress](const eip::UploadProgress& p) {
        cb(UploadProgress{p.tags_listed, p.programs_listed, p.programs_total, p.types_read, p.types_known, p.tags_done});
      };
    }
    try {
      client_ = std::make_unique<eip::Client>(path, std::move(o));
      if (options.upload_controller_tags || options.upload_program_tags) {
        definitions_ = definitions_from_upload(client_->upload(), client_->path().slot());
      }
    } catch (const eip::Error& e) {
      client_.reset();
      throw ClientError(e.what());
    }
  }

  std::optional<nlohmann::ordered_json> info() override {
    if (!definitions_) return std::nullopt;
    return definitions_->information;
  }
  std::optional<nlohmann::ordered_json> tags() override {
    if (!definitions_) return std::nullopt;
    return definitions_->tags;
  }
  std::optional<nlohmann::ordered_json> data_types() override {
    if (!definitions_) return std::nullopt;
    return definitions_->data_types;
  }

  BatchReadResponse read(const std::vector<std::string>& names) override {
    if (!client_) throw ClientError("The connection to the controller is closed.");
    try {
      ReadResults out;
      out.reserve(names.size());
      for (eip::ReadResult& r : client_->read(names)) {
        ReadResult result{std::move(r.tag), to_value(r.value), std::nullopt};
        if (!r.error.empty()) result.error = std::move(r.error);
        out.emplace_back(std::move(result));
      }
      return out;
    } catch (const eip::Error& e) {
      throw ClientError(e.what());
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
  std::optional<UploadedDefinitions> definitions_;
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

UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot) {
  UploadedDefinitions out;
  if (upload.identity) {
    const eip::Identity& id = *upload.identity;
    // The Identity object names only the product; the controller's own name comes from its own object,
    // which older firmware lacks.
    out.information["name"] = upload.controller_name.value_or(id.product_name);
    out.information["product_name"] = id.product_name;
    out.information["vendor_id"] = id.vendor_id;
    out.information["device_type"] = id.device_type;
    out.information["product_code"] = id.product_code;
    out.information["revision"] = std::to_string(id.revision_major) + "." + std::to_string(id.revision_minor);
    out.information["serial"] = id.serial;
    if (slot) out.information["slot"] = *slot;
  }
  DefinitionWriter writer(upload.templates);
  // Appended directly: keyed insertion into an ordered map searches it linearly, which is quadratic
  // over a large controller. Names are unique in a controller; a repeated one keeps its first entry.
  auto& tags = out.tags.get_ref<Json::object_t&>();
  tags.reserve(upload.tags.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(upload.tags.size());
  for (const eip::TagInfo& tag : upload.tags)
    if (seen.insert(tag.name).second) tags.emplace_back(tag.name, writer.tag_definition(tag));
  out.data_types = writer.data_types();
  return out;
}

DriverFactory default_driver_factory() {
  return [](const std::string& path, const ConnectOptions& options) -> std::unique_ptr<ClientConnection> {
    return std::make_unique<EipConnection>(path, options);
  };
}

}  // namespace kelmora::plc
