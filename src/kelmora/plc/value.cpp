// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelmora::plc {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool numbers_equal(const Value::Storage& a, const Value::Storage& b) {
  const auto as_int = [](const Value::Storage& s, bool& is_int, std::int64_t& i, std::uint64_t& u, bool& unsig) {
    is_int = true;
    unsig = false;
    if (auto* p = std::get_if<bool>(&s)) i = *p ? 1 : 0;
    else if (auto* q = std::get_if<std::int64_t>(&s)) i = *q;
    else if (auto* r = std::get_if<std::uint64_t>(&s)) { u = *r; unsig = true; }
    else is_int = false;
  };
  bool ai = false, bi = false, au = false, bu = false;
  std::int64_t a_i = 0, b_i = 0;
  std::uint64_t a_u = 0, b_u = 0;
  as_int(a, ai, a_i, a_u, au);
  as_int(b, bi, b_i, b_u, bu);
  if (ai && bi) {  // exact comparison across signed and unsigned
    if (au && bu) return a_u == b_u;
    if (au) return b_i >= 0 && static_cast<std::uint64_t>(b_i) == a_u;
    if (bu) return a_i >= 0 && static_cast<std::uint64_t>(a_i) == b_u;
    return a_i == b_i;
  }
  const auto to_double = [](const Value::Storage& s, bool is_int, std::int64_t i, std::uint64_t u, bool unsig) {
    if (auto* d = std::get_if<double>(&s)) return *d;
    if (is_int) return unsig ? static_cast<double>(u) : static_cast<double>(i);
    return 0.0;
  };
  return to_double(a, ai, a_i, a_u, au) == to_double(b, bi, b_i, b_u, bu);
}

bool is_numeric(const Value::Storage& s) {
  return std::holds_alternative<bool>(s) || std::holds_alternative<std::int64_t>(s) ||
         std::holds_alternative<std::uint64_t>(s) || std::holds_alternative<double>(s);
}

void append_quoted(std::string& out, const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; printable non-ASCII characters stay as they are.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::uint32_t cp = 0;
    bool valid = len > 1 && i + len <= text.size();
    if (valid) {
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) { valid = false; break; }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (!valid) {  // a byte that is not UTF-8: show it as an escape rather than pass it on
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    const bool unprintable = (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) ||
                             (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
                             (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || cp == 0xA0 ||
                             (cp >= 0x2060 && cp <= 0x2064);
    if (unprintable) {
      char buf[16];
      if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += quote;
}

void append_text(std::string& out, const Value& value) {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "None"; },
                 [&](bool b) { out += b ? "True" : "False"; },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](double d) { out += real_text(d); },
                 [&](const std::string& s) { append_quoted(out, s); },
                 [&](const Value::List& list) {
                   out += '[';
                   for (std::size_t i = 0; i < list.size(); ++i) {
                     if (i) out += ", ";
                     append_text(out, list[i]);
                   }
                   out += ']';
                 },
                 [&](const Value::Map& map) {
                   out += '{';
                   for (std::size_t i = 0; i < map.size(); ++i) {
                     if (i) out += ", ";
                     append_quoted(out, map[i].first);
                     out += ": ";
                     append_text(out, map[i].second);
                   }
                   out += '}';
                 },
             },
             value.storage());
}

}  // namespace

double Value::as_double() const {
  return std::visit(Overloaded{
                        [](bool b) { return b ? 1.0 : 0.0; },
                        [](std::int64_t i) { return static_cast<double>(i); },
                        [](std::uint64_t u) { return static_cast<double>(u); },
                        [](double d) { return d; },
                        [](const auto&) { return 0.0; },
                    },
                    data_);
}

bool operator==(const Value& a, const Value& b) {
  if (is_numeric(a.data_) && is_numeric(b.data_)) return numbers_equal(a.data_, b.data_);
  if (a.data_.index() != b.data_.index()) return false;
  return std::visit(Overloaded{
                        [](std::monostate, std::monostate) { return true; },
                        [](const std::string& x, const std::string& y) { return x == y; },
                        [](const Value::List& x, const Value::List& y) { return x == y; },
                        [](const Value::Map& x, const Value::Map& y) { return x == y; },
                        [](const auto&, const auto&) { return false; },
                    },
                    a.data_, b.data_);
}

std::string real_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits that read back as the same double, then laid out the way a reader expects:
  // plain decimals from 1e-4 up to 1e16, exponent form outside.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

std::string value_text(const Value& value) {
  std::string out;
  append_text(out, value);
  return out;
}

}  // namespace kelmora::plc
