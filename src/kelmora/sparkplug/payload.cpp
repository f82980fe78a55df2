// SPDX-License-Identifier: Apache-2.0
#include "kelmora/sparkplug/payload.hpp"

#include <chrono>
#include <cmath>

#include "sparkplug_b.pb.h"

namespace kelmora::sparkplug {
namespace {

bool is_signed(DataType t) { return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64; }
// Types whose value travels in the 32-bit field; 64-bit ones use the long field.
bool is_narrow(DataType t) {
  return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::UInt8 ||
         t == DataType::UInt16 || t == DataType::UInt32;
}

std::int64_t as_signed(const Scalar& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  throw std::invalid_argument("A whole-number metric needs a whole-number value.");
}
std::uint64_t as_unsigned(const Scalar& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<std::uint64_t>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  throw std::invalid_argument("A whole-number metric needs a whole-number value.");
}
double as_double(const Scalar& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* f = std::get_if<float>(&v)) return *f;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  throw std::invalid_argument("A floating-point metric needs a number.");
}

// Writes `value` of `type` into a protobuf message with the common value fields (metric or property).
template <typename Message>
void put_value(Message& m, DataType type, const Scalar& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    m.set_is_null(true);
    return;
  }
  if (is_narrow(type)) {
    // Signed types travel as their two's complement in the unsigned 32-bit field.
    const std::uint64_t raw = is_signed(type) ? static_cast<std::uint64_t>(as_signed(value)) : as_unsigned(value);
    m.set_int_value(static_cast<std::uint32_t>(raw));
  } else if (type == DataType::Int64) {
    m.set_long_value(static_cast<std::uint64_t>(as_signed(value)));
  } else if (type == DataType::UInt64 || type == DataType::DateTime) {
    m.set_long_value(as_unsigned(value));
  } else if (type == DataType::Float) {
    m.set_float_value(static_cast<float>(as_double(value)));
  } else if (type == DataType::Double) {
    m.set_double_value(as_double(value));
  } else if (type == DataType::Boolean) {
    const auto* b = std::get_if<bool>(&value);
    if (!b) throw std::invalid_argument("A Boolean metric needs a true or false value.");
    m.set_boolean_value(*b);
  } else if (type == DataType::String || type == DataType::Text) {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) throw std::invalid_argument("A String metric needs a text value.");
    m.set_string_value(*s);
  } else {
    throw std::invalid_argument("Data type " + type_name(type) + " cannot be written.");
  }
}

template <typename Message>
Scalar get_value(const Message& m, DataType type, bool is_null, bool has_value) {
  if (is_null || !has_value) return std::monostate{};
  if (is_narrow(type)) {
    if (!m.has_int_value()) throw DecodeError("A " + type_name(type) + " value is not in the 32-bit field.");
    const std::uint32_t raw = m.int_value();
    switch (type) {
      case DataType::Int8: return static_cast<std::int64_t>(static_cast<std::int8_t>(raw));
      case DataType::Int16: return static_cast<std::int64_t>(static_cast<std::int16_t>(raw));
      case DataType::Int32: return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
      case DataType::UInt8: return static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw));
      case DataType::UInt16: return static_cast<std::uint64_t>(static_cast<std::uint16_t>(raw));
      default: return static_cast<std::uint64_t>(raw);
    }
  }
  if (type == DataType::Int64 || type == DataType::UInt64 || type == DataType::DateTime) {
    if (!m.has_long_value()) throw DecodeError("A " + type_name(type) + " value is not in the 64-bit field.");
    if (type == DataType::Int64) return static_cast<std::int64_t>(m.long_value());
    return static_cast<std::uint64_t>(m.long_value());
  }
  if (type == DataType::Float) {
    if (!m.has_float_value()) throw DecodeError("A Float value is not in the float field.");
    return m.float_value();
  }
  if (type == DataType::Double) {
    if (!m.has_double_value()) throw DecodeError("A Double value is not in the double field.");
    return m.double_value();
  }
  if (type == DataType::Boolean) {
    if (!m.has_boolean_value()) throw DecodeError("A Boolean value is not in the boolean field.");
    return m.boolean_value();
  }
  if (type == DataType::String || type == DataType::Text) {
    if (!m.has_string_value()) throw DecodeError("A String value is not in the string field.");
    return m.string_value();
  }
  // A type this program does not read (data sets, templates, arrays): left as null.
  return std::monostate{};
}

}  // namespace

std::string type_name(DataType type) {
  static const char* const NAMES[] = {"Unknown", "Int8",   "Int16",  "Int32",  "Int64",   "UInt8",  "UInt16",  "UInt32",
                                      "UInt64",  "Float",  "Double", "Boolean", "String", "DateTime", "Text"};
  const auto n = static_cast<std::uint32_t>(type);
  if (n < std::size(NAMES)) return NAMES[n];
  return "Unknown(" + std::to_string(n) + ")";
}

const Metric* Payload::find(std::string_view name) const {
  for (const auto& m : metrics)
    if (m.name == name) return &m;
  return nullptr;
}

std::string encode(const Payload& payload) {
  pb::Payload out;
  if (payload.timestamp) out.set_timestamp(*payload.timestamp);
  if (payload.seq) out.set_seq(*payload.seq);
  for (const auto& metric : payload.metrics) {
    auto* m = out.add_metrics();
    if (!metric.name.empty()) m->set_name(metric.name);
    if (metric.alias) m->set_alias(*metric.alias);
    if (metric.timestamp) m->set_timestamp(*metric.timestamp);
    m->set_datatype(static_cast<std::uint32_t>(metric.datatype));
    if (metric.is_historical) m->set_is_historical(true);
    if (metric.is_transient) m->set_is_transient(true);
    put_value(*m, metric.datatype, metric.value);
    if (!metric.properties.empty()) {
      auto* set = m->mutable_properties();
      for (const auto& [key, property] : metric.properties) {
        set->add_keys(key);
        auto* v = set->add_values();
        v->set_type(static_cast<std::uint32_t>(property.type));
        put_value(*v, property.type, property.value);
      }
    }
  }
  return out.SerializeAsString();
}

Payload decode(std::string_view bytes) {
  pb::Payload in;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) || !in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw DecodeError("The payload is not a Sparkplug B message.");
  Payload out;
  if (in.has_timestamp()) out.timestamp = in.timestamp();
  if (in.has_seq()) out.seq = in.seq();
  out.metrics.reserve(static_cast<std::size_t>(in.metrics_size()));
  for (const auto& m : in.metrics()) {
    Metric metric;
    metric.name = m.name();
    if (m.has_alias()) metric.alias = m.alias();
    if (m.has_timestamp()) metric.timestamp = m.timestamp();
    metric.datatype = static_cast<DataType>(m.datatype());
    metric.is_historical = m.is_historical();
    metric.is_transient = m.is_transient();
    metric.value = get_value(m, metric.datatype, m.is_null(), m.value_case() != pb::Payload::Metric::VALUE_NOT_SET);
    if (m.has_properties()) {
      const auto& set = m.properties();
      if (set.keys_size() != set.values_size()) throw DecodeError("A property set has " + std::to_string(set.keys_size()) +
                                                                  " keys for " + std::to_string(set.values_size()) + " values.");
      for (int i = 0; i < set.keys_size(); ++i) {
        const auto& v = set.values(i);
        PropertyValue property{static_cast<DataType>(v.type()), {}};
        property.value = get_value(v, property.type, v.is_null(), v.value_case() != pb::Payload::PropertyValue::VALUE_NOT_SET);
        metric.properties.emplace_back(set.keys(i), std::move(property));
      }
    }
    out.metrics.push_back(std::move(metric));
  }
  return out;
}

nlohmann::ordered_json to_json(const Scalar& value) {
  using json = nlohmann::ordered_json;
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return std::isfinite(v) ? json(v) : json(nullptr);
        else return json(v);
      },
      value);
}

nlohmann::ordered_json to_json(const Payload& payload) {
  using json = nlohmann::ordered_json;
  json j;
  j["timestamp"] = payload.timestamp ? json(*payload.timestamp) : json(nullptr);
  j["seq"] = payload.seq ? json(*payload.seq) : json(nullptr);
  json metrics = json::array();
  for (const auto& m : payload.metrics) {
    json jm;
    jm["name"] = m.name;
    if (m.alias) jm["alias"] = *m.alias;
    jm["timestamp"] = m.timestamp ? json(*m.timestamp) : json(nullptr);
    jm["datatype"] = type_name(m.datatype);
    jm["value"] = to_json(m.value);
    jm["is_null"] = m.is_null();
    jm["is_historical"] = m.is_historical;
    if (!m.properties.empty()) {
      json props = json::object();
      for (const auto& [key, p] : m.properties) props[key] = to_json(p.value);
      jm["properties"] = std::move(props);
    }
    metrics.push_back(std::move(jm));
  }
  j["metrics"] = std::move(metrics);
  return j;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace kelmora::sparkplug
