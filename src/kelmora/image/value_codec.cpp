// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/image/image_internal.hpp"
#include "kelmora/models/json_limits.hpp"

namespace kelmora::image {

namespace {

template <class T>
T load(std::span<const std::uint8_t> bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));  // the host is little-endian like the controller
  return value;
}

template <class T>
void store(std::span<std::uint8_t> bytes, T value) {
  std::memcpy(bytes.data(), &value, sizeof(T));
}

void need(std::size_t have, std::size_t want, const DataType& type) {
  if (have < want)
    throw ImageError("value of " + type.name + " needs " + std::to_string(want) + " bytes, got " + std::to_string(have));
}

bool is_signed_code(std::uint16_t code) { return code >= 0xC2 && code <= 0xC5; }
bool is_real_code(std::uint16_t code) { return code == 0xCA || code == 0xCB; }

std::string describe(const plc::Value& value) { return models::excerpt(plc::value_text(value)); }

[[noreturn]] void does_not_fit(const plc::Value& value, const DataType& type) {
  throw ImageError("value " + describe(value) + " does not fit " + type.name);
}

// The whole number a value stands for, with its sign kept apart so that ULINT's range is whole.
struct Whole {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

Whole whole_of(const plc::Value& value, const DataType& type) {
  const auto& s = value.storage();
  if (const auto* i = std::get_if<std::int64_t>(&s))
    return *i < 0 ? Whole{true, static_cast<std::uint64_t>(-(*i + 1)) + 1} : Whole{false, static_cast<std::uint64_t>(*i)};
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return Whole{false, *u};
  if (const auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 18446744073709551616.0) does_not_fit(value, type);
    double r = std::nearbyint(*d);
    return r < 0 ? Whole{true, static_cast<std::uint64_t>(-r)} : Whole{false, static_cast<std::uint64_t>(r)};
  }
  throw ImageError("value " + describe(value) + " is not a number for " + type.name);
}

void encode_atomic(const DataType& type, const plc::Value& value, std::span<std::uint8_t> bytes,
                   std::optional<std::uint8_t> bit) {
  if (type.code == CODE_BOOL) {
    bool on = false;
    if (value.is_bool()) {
      on = value.as_bool();
    } else if (value.is_int()) {
      Whole w = whole_of(value, type);
      if (w.negative || w.magnitude > 1) does_not_fit(value, type);
      on = w.magnitude == 1;
    } else {
      throw ImageError("value " + describe(value) + " is not a BOOL");
    }
    need(bytes.size(), 1, type);
    if (bit) {
      auto mask = static_cast<std::uint8_t>(1u << (*bit & 7u));
      bytes[0] = static_cast<std::uint8_t>(on ? (bytes[0] | mask) : (bytes[0] & ~mask));
    } else {
      bytes[0] = on ? 1 : 0;
    }
    return;
  }
  need(bytes.size(), type.size, type);
  if (value.is_bool() || !value.is_number()) throw ImageError("value " + describe(value) + " is not a number for " + type.name);
  if (is_real_code(type.code)) {
    double d = value.as_double();
    if (type.code == 0xCA) {
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) does_not_fit(value, type);
      store(bytes, static_cast<float>(d));
    } else {
      store(bytes, d);
    }
    return;
  }
  Whole w = whole_of(value, type);
  const unsigned bits = type.size * 8;
  std::uint64_t raw = 0;
  if (is_signed_code(type.code)) {
    const std::uint64_t max_positive = (std::uint64_t{1} << (bits - 1)) - 1;
    if (w.negative ? w.magnitude > max_positive + 1 : w.magnitude > max_positive) does_not_fit(value, type);
    raw = w.negative ? (~w.magnitude + 1) : w.magnitude;
  } else {
    const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    if (w.negative && w.magnitude != 0) does_not_fit(value, type);
    if (w.magnitude > max) does_not_fit(value, type);
    raw = w.magnitude;
  }
  for (std::size_t i = 0; i < type.size; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

plc::Value decode_atomic(const DataType& type, std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> bit) {
  if (type.code == CODE_BOOL) {
    need(bytes.size(), 1, type);
    return bit ? ((bytes[0] >> (*bit & 7u)) & 1u) != 0 : bytes[0] != 0;
  }
  need(bytes.size(), type.size, type);
  switch (type.code) {
    case 0xC2: return static_cast<std::int64_t>(load<std::int8_t>(bytes));
    case 0xC3: return static_cast<std::int64_t>(load<std::int16_t>(bytes));
    case 0xC4: return static_cast<std::int64_t>(load<std::int32_t>(bytes));
    case 0xC5: return load<std::int64_t>(bytes);
    case 0xCA: return static_cast<double>(load<float>(bytes));
    case 0xCB: return load<double>(bytes);
    default: break;
  }
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < type.size; ++i) raw |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return raw;
}

}  // namespace

plc::Value decode_elements(const DataType& type, std::uint32_t count, std::span<const std::uint8_t> bytes) {
  plc::Value::List list;
  list.reserve(count);
  if (type.code == CODE_BOOL && type.atomic) {
    if (bytes.size() < (count + 7) / 8) need(bytes.size(), (count + 7) / 8, type);
    for (std::uint32_t i = 0; i < count; ++i) list.emplace_back(((bytes[i / 8] >> (i % 8)) & 1u) != 0);
    return list;
  }
  need(bytes.size(), std::size_t{type.size} * count, type);
  for (std::uint32_t i = 0; i < count; ++i) list.push_back(decode_value(type, bytes.subspan(std::size_t{i} * type.size)));
  return list;
}

void encode_elements(const DataType& type, std::uint32_t count, const plc::Value& value, std::span<std::uint8_t> bytes) {
  if (!value.is_list()) throw ImageError("value " + describe(value) + " is not a list for an array of " + std::to_string(count) + " " + type.name);
  const auto& list = value.as_list();
  if (list.size() > count)
    throw ImageError("value lists " + std::to_string(list.size()) + " elements for an array of " + std::to_string(count) + " " + type.name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      if (type.atomic && type.code == CODE_BOOL)
        encode_value(type, list[i], bytes.subspan(i / 8), static_cast<std::uint8_t>(i % 8));
      else
        encode_value(type, list[i], bytes.subspan(i * type.size));
    } catch (const ImageError& e) {
      throw ImageError("element [" + std::to_string(i) + "]: " + e.what());
    }
  }
}

plc::Value decode_value(const DataType& type, std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> bit) {
  if (type.atomic) return decode_atomic(type, bytes, bit);
  need(bytes.size(), type.size, type);
  if (type.name == "STRING") {
    auto len = load<std::int32_t>(bytes);
    // A controller's LEN can be anything its program wrote; never read past DATA.
    std::size_t n = len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), STRING_CAPACITY);
    return std::string(reinterpret_cast<const char*>(bytes.data() + 4), n);
  }
  plc::Value::Map map;
  for (const Member& m : type.members) {
    if (m.hidden) continue;
    auto at = bytes.subspan(m.offset);
    if (m.array_length > 0)
      map.emplace_back(m.name, decode_elements(*m.type, m.array_length, at));
    else if (m.bit)
      map.emplace_back(m.name, decode_atomic(*m.type, at.subspan(*m.bit / 8u), static_cast<std::uint8_t>(*m.bit % 8u)));
    else
      map.emplace_back(m.name, decode_value(*m.type, at));
  }
  return map;
}

void encode_value(const DataType& type, const plc::Value& value, std::span<std::uint8_t> bytes,
                  std::optional<std::uint8_t> bit) {
  if (type.atomic) return encode_atomic(type, value, bytes, bit);
  need(bytes.size(), type.size, type);
  if (type.name == "STRING") {
    if (!value.is_text()) throw ImageError("value " + describe(value) + " is not a text for STRING");
    const std::string& s = value.as_text();
    if (s.size() > STRING_CAPACITY)
      throw ImageError("text of " + std::to_string(s.size()) + " bytes does not fit STRING (82 bytes)");
    store(bytes, static_cast<std::int32_t>(s.size()));
    std::memset(bytes.data() + 4, 0, STRING_CAPACITY);
    std::memcpy(bytes.data() + 4, s.data(), s.size());
    return;
  }
  if (!value.is_map()) throw ImageError("value " + describe(value) + " is not a map of members for " + type.name);
  for (const auto& [name, member_value] : value.as_map()) {
    const Member* m = type.member(name);
    if (m == nullptr || m->hidden) throw ImageError("unknown member \"" + models::excerpt(name) + "\" of " + type.name);
    try {
      auto at = bytes.subspan(m->offset);
      if (m->array_length > 0)
        encode_elements(*m->type, m->array_length, member_value, at);
      else if (m->bit)
        encode_atomic(*m->type, member_value, at.subspan(*m->bit / 8u), static_cast<std::uint8_t>(*m->bit % 8u));
      else
        encode_value(*m->type, member_value, at);
    } catch (const ImageError& e) {
      throw ImageError("member " + name + ": " + e.what());
    }
  }
}

plc::Value behavior_value(const Behavior& b, const DataType& type, const plc::Value& initial, double elapsed_s) {
  const double t = elapsed_s + b.phase_s;
  const double period = b.period_s > 0 ? b.period_s : 1.0;
  const auto periods = static_cast<std::int64_t>(std::floor(t / period));
  const bool integer = type.atomic && type.code != CODE_BOOL && !is_real_code(type.code);
  auto number = [&](double v) -> plc::Value {
    if (!integer) return v;
    double r = std::nearbyint(v);
    if (is_signed_code(type.code)) return static_cast<std::int64_t>(r);
    return static_cast<std::uint64_t>(r < 0 ? 0 : r);
  };
  switch (b.kind) {
    case BehaviorKind::TOGGLE: {
      bool start = initial.is_bool() ? initial.as_bool() : initial.as_double() != 0;
      return (periods % 2 != 0) != start;
    }
    case BehaviorKind::SINE:
      return number(b.offset + b.amplitude * std::sin(2.0 * std::numbers::pi * t / period));
    case BehaviorKind::SAWTOOTH: {
      double frac = t / period - std::floor(t / period);
      return number(b.min + (b.max - b.min) * frac);
    }
    case BehaviorKind::RAMP: {
      double u = t / (2 * period) - std::floor(t / (2 * period));
      u *= 2;
      return number(u < 1 ? b.min + (b.max - b.min) * u : b.max - (b.max - b.min) * (u - 1));
    }
    case BehaviorKind::COUNTER: {
      if (!integer) return initial.as_double() + b.step * static_cast<double>(periods);
      // Integers wrap as the controller's arithmetic does.
      std::uint64_t start = 0;
      if (const auto* u = std::get_if<std::uint64_t>(&initial.storage())) start = *u;
      else if (const auto* i = std::get_if<std::int64_t>(&initial.storage())) start = static_cast<std::uint64_t>(*i);
      else start = static_cast<std::uint64_t>(std::llround(initial.as_double()));
      auto step = static_cast<std::int64_t>(std::llround(b.step));
      std::uint64_t raw = start + static_cast<std::uint64_t>(step) * static_cast<std::uint64_t>(periods);
      const unsigned bits = type.size * 8;
      if (bits < 64) raw &= (std::uint64_t{1} << bits) - 1;
      if (!is_signed_code(type.code)) return raw;
      if (bits < 64 && (raw >> (bits - 1)) != 0) raw |= ~((std::uint64_t{1} << bits) - 1);
      return static_cast<std::int64_t>(raw);
    }
    case BehaviorKind::SEQUENCE: {
      if (b.values.empty()) return initial;
      auto n = static_cast<std::int64_t>(b.values.size());
      return b.values[static_cast<std::size_t>(((periods % n) + n) % n)];
    }
  }
  return initial;
}

}  // namespace kelmora::image
