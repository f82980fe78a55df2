// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/eip_driver.hpp"

#include <map>
#include <string_view>
#include <unordered_set>

#include "eip/status.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/plc/definitions_writer.hpp"
#include "text/count_text.hpp"

namespace kelmora::plc {

namespace {

bool is_bool_array(eip::SymbolType t) {
  return !t.is_struct() && t.atomic_code() == eip::type_code::DWORD && t.dimensions() > 0;
}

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
    o.progress = options.upload_progress;
    try {
      client_ = std::make_unique<eip::Client>(path, std::move(o));
      if (options.upload_controller_tags || options.upload_program_tags) {
        const eip::Upload& upload = client_->upload();
        information_ = information_from_upload(upload, client_->path().slot());
        definitions_ = typed_definitions_from_upload(upload);
      }
    } catch (const eip::Error& e) {
      client_.reset();
      throw ClientError(e.what(), e.codes());
    }
  }

  std::optional<ControllerInfo> info() override {
    if (!definitions_) return std::nullopt;
    return information_;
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
      throw ClientError(e.what(), e.codes());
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
      throw ClientError(e.what(), e.codes());
    }
  }

 private:
  std::unique_ptr<eip::Client> client_;
  std::vector<eip::ReadResult> raw_;  // the client's results, kept from read to read
  ControllerInfo information_;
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

ControllerInfo information_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot) {
  ControllerInfo out;
  if (upload.identity) {
    const eip::Identity& id = *upload.identity;
    // The Identity object names only the product; the controller's own name comes from its own object,
    // which older firmware lacks.
    out.name = upload.controller_name.value_or(id.product_name);
    out.product_name = id.product_name;
    out.vendor_id = id.vendor_id;
    out.device_type = id.device_type;
    out.product_code = id.product_code;
    out.revision = std::to_string(id.revision_major) + "." + std::to_string(id.revision_minor);
    out.serial = id.serial;
    out.slot = slot;
  } else if (upload.controller_name) {
    out.name = *upload.controller_name;
  }
  if (upload.controller_clock_us) {
    out.controller_clock_us = *upload.controller_clock_us;
    out.clock_offset_s = static_cast<double>(*upload.controller_clock_us - upload.local_clock_us) / 1e6;
  }
  out.optional_queries = upload.notes;
  return out;
}

Definitions typed_definitions_from_upload(const eip::Upload& upload) {
  const std::map<std::uint16_t, eip::Template>& templates = upload.templates;
  const auto value = [&](eip::SymbolType type) {
    ValueDefinition v;
    v.type_name = eip::type_name(type, templates);
    if (v.type_name.empty()) throw ClientError("The type word " + eip::hex(type.raw, 4) + " names no known type.");
    v.tag_type = type.is_struct() ? "struct" : "atomic";
    if (type.is_struct()) v.structure = type.template_id();
    return v;
  };
  // Names are unique in a controller; a repeated one keeps its first entry.
  std::unordered_set<std::string_view> seen;
  seen.reserve(upload.tags.size());
  std::vector<TagDefinition> tags;
  tags.reserve(upload.tags.size());
  for (const eip::TagInfo& tag : upload.tags) {
    if (!seen.insert(tag.name).second) continue;
    TagDefinition d{tag.name, value(tag.type)};
    for (const std::uint32_t n : tag.dimensions)
      if (n != 0) d.value.dimensions.push_back(n);
    d.value.external_access = std::string(eip::text(tag.external_access));
    tags.push_back(std::move(d));
  }
  return write_definitions(std::move(tags), [&](std::uint16_t id) -> std::optional<StructureDefinition> {
    const auto it = templates.find(id);
    if (it == templates.end()) return std::nullopt;
    const eip::Template& t = it->second;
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
  });
}

eip::StatusCodes status_codes(const std::exception& error) {
  if (const auto* e = dynamic_cast<const ClientError*>(&error)) return e->codes();
  if (const auto* e = dynamic_cast<const eip::Error*>(&error)) return e->codes();
  return {};
}

std::string status_advice(const std::exception& error) { return eip::status_advice(status_codes(error)); }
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
