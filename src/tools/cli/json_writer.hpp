// SPDX-License-Identifier: Apache-2.0
#pragma once

// JSON written straight into a text buffer, without a document in between: the output of the commands
// whose output grows with the controller (monitor lines, upload snapshots). The text is the one
// nlohmann's dump() writes with the same indentation (compact, or `indent` spaces a level), strings
// are UTF-8 with bytes that are not UTF-8 replaced by U+FFFD, and numbers that have no JSON form
// (NaN, infinities) are null.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/plc/value.hpp"

namespace kelmora::cli {

namespace detail {
// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
inline constexpr auto PLAIN_JSON_BYTES = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// How many of the first bytes of `text` a JSON string holds as they are. Eight bytes at a time while
// none of them needs a look of its own: names and time stamps are long runs of plain bytes.
inline std::size_t plain_prefix(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + at, 8);
    // A byte from 0x80 up, one below 0x20, a quote or a backslash: this block is looked at bytewise.
    const bool high = (block & HIGHS) != 0;
    const bool control = ((block - ONES * 0x20) & ~block & HIGHS) != 0;
    if (high || control || has_zero(block ^ (ONES * '"')) || has_zero(block ^ (ONES * '\\'))) break;
  }
  while (at < text.size() && PLAIN_JSON_BYTES[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}
}  // namespace detail

// Text gathered in place and handed on to a string in pieces of up to ROOM bytes. Each append to a
// std::string is a call into the library; a monitor line is twenty small pieces, twenty thousand lines
// a cycle, so they are collected here first. The functions below write to either.
class StagedText {
 public:
  explicit StagedText(std::string& out) : out_(out) {}
  ~StagedText() { flush(); }
  StagedText(const StagedText&) = delete;
  StagedText& operator=(const StagedText&) = delete;

  void append(const char* data, std::size_t size) {
    if (size <= ROOM - used_) [[likely]] {
      std::memcpy(buffer_ + used_, data, size);
      used_ += size;
      return;
    }
    _append_past_room(data, size);
  }
  StagedText& operator+=(char c) {
    if (used_ == ROOM) flush();
    buffer_[used_++] = c;
    return *this;
  }
  StagedText& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  // `count` blanks: a document's indentation, in one piece while it fits.
  void append_blanks(std::size_t count) {
    static constexpr auto BLANKS = [] {
      std::array<char, 64> blanks{};
      blanks.fill(' ');
      return blanks;
    }();
    for (; count > BLANKS.size(); count -= BLANKS.size()) append(BLANKS.data(), BLANKS.size());
    append(BLANKS.data(), count);
  }
  // The string's length once everything gathered is on it.
  std::size_t size() const { return out_.size() + used_; }
  // Everything gathered so far onto the string.
  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  void _append_past_room(const char* data, std::size_t size) {
    flush();
    if (size > ROOM) {
      out_.append(data, size);
      return;
    }
    std::memcpy(buffer_, data, size);
    used_ = size;
  }

  static constexpr std::size_t ROOM = 2048;
  std::string& out_;
  char buffer_[ROOM];
  std::size_t used_ = 0;
};

// `text` as a JSON string, quoted and escaped, onto `out` (a std::string or a StagedText).
template <typename Out>
void append_json_string(Out& out, std::string_view text) {
  const std::size_t plain = detail::plain_prefix(text);
  if (plain == text.size()) {
    // Names, time stamps and most texts: nothing to escape.
    out += '"';
    out += text;
    out += '"';
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes still to copy as they are
  p += plain;
  const auto flush = [&](const unsigned char* to) { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(to - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush(p);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
      }
      run = ++p;
      continue;
    }
    // A multi-byte sequence: its length from the lead byte, and the range its second byte must be in
    // (which rules out overlong forms, surrogates and code points past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid != 0 && valid < length && p + valid < end) {
      const unsigned char next = p[valid];
      if (valid == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      p += length;
      continue;
    }
    // Not UTF-8: the lead byte and the continuation bytes that came with it become one U+FFFD.
    flush(p);
    out += REPLACEMENT;
    p += valid == 0 ? 1 : valid;
    run = p;
  }
  flush(p);
  out += '"';
}

template <typename Out>
void append_json_number(Out& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

template <typename Out>
void append_json_number(Out& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// The shortest text that reads back as the same double; a whole number keeps a ".0" so that readers
// still see a real number.
template <typename Out>
void append_json_number(Out& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
  if (std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)).find_first_of(".e") == std::string_view::npos)
    out += ".0";
}

// A polled value on one line: absent is null, lists are arrays, structures objects in member order.
template <typename Out>
void append_json_value(Out& out, const plc::Value& value) {
  const auto& s = value.storage();
  if (const auto* b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    append_json_number(out, *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    append_json_number(out, *u);
  } else if (const auto* d = std::get_if<double>(&s)) {
    append_json_number(out, *d);
  } else if (value.is_text()) {
    append_json_string(out, value.as_text());
  } else if (value.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& element : value.as_list()) {
      if (!first) out += ',';
      first = false;
      append_json_value(out, element);
    }
    out += ']';
  } else if (value.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [name, element] : value.as_map()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_json_value(out, element);
    }
    out += '}';
  } else {
    out += "null";
  }
}

// plc::value_text(value) as a JSON string; an integer's text is its digits, written without the detour.
template <typename Out>
void append_json_value_text(Out& out, const plc::Value& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::int64_t>(s) || std::holds_alternative<std::uint64_t>(s)) {
    out += '"';
    if (const auto* i = std::get_if<std::int64_t>(&s)) append_json_number(out, *i);
    else append_json_number(out, std::get<std::uint64_t>(s));
    out += '"';
    return;
  }
  append_json_string(out, plc::value_text(value));
}

// Writes objects and arrays key by key, value by value.
class JsonWriter {
 public:
  // `indent` below 0: everything on one line, nlohmann's dump(-1); otherwise dump(indent). With a
  // `sink`, the text goes on to it whenever `out` holds a good piece of it, and finish() sends the rest,
  // so a document of any size needs only a small buffer.
  explicit JsonWriter(std::string& out, int indent = -1, std::ostream* sink = nullptr)
      : out_(out), staged_(out), indent_(indent), sink_(sink) {}

  // Puts everything written so far onto `out`, and sends it on to the sink if there is one. (The
  // writer's end does the first part too.)
  void finish() {
    staged_.flush();
    if (sink_ == nullptr) return;
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
  }

  JsonWriter& begin_object() { return _open('{', false); }
  JsonWriter& end_object() { return _close('}'); }
  JsonWriter& begin_array() { return _open('[', true); }
  JsonWriter& end_array() { return _close(']'); }

  JsonWriter& key(std::string_view name) {
    _drain();
    Level& level = levels_.back();
    if (!level.empty) staged_ += ',';
    level.empty = false;
    _newline(levels_.size());
    append_json_string(staged_, name);
    staged_ += indent_ < 0 ? ":" : ": ";
    after_key_ = true;
    return *this;
  }

  JsonWriter& value(std::string_view text) {
    _before_value();
    append_json_string(staged_, text);
    return *this;
  }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag) {
    _before_value();
    staged_ += flag ? "true" : "false";
    return *this;
  }
  template <typename Number>
    requires(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>)
  JsonWriter& value(Number number) {
    _before_value();
    if constexpr (std::is_floating_point_v<Number>)
      append_json_number(staged_, static_cast<double>(number));
    else if constexpr (std::is_signed_v<Number>)
      append_json_number(staged_, static_cast<std::int64_t>(number));
    else
      append_json_number(staged_, static_cast<std::uint64_t>(number));
    return *this;
  }
  JsonWriter& null() {
    _before_value();
    staged_ += "null";
    return *this;
  }

  // A document someone else built, written in place with this writer's indentation.
  JsonWriter& value(const nlohmann::ordered_json& j) {
    using Type = nlohmann::ordered_json::value_t;
    switch (j.type()) {
      case Type::object:
        begin_object();
        for (const auto& [name, element] : j.items()) key(name).value(element);
        return end_object();
      case Type::array:
        begin_array();
        for (const auto& element : j) value(element);
        return end_array();
      case Type::string: return value(j.get_ref<const std::string&>());
      case Type::boolean: return value(j.get<bool>());
      case Type::number_integer: return value(j.get<std::int64_t>());
      case Type::number_unsigned: return value(j.get<std::uint64_t>());
      case Type::number_float: return value(j.get<double>());
      default: return null();
    }
  }

 private:
  struct Level {
    bool array;
    bool empty = true;
  };

  void _newline(std::size_t depth) {
    if (indent_ < 0) return;
    staged_ += '\n';
    staged_.append_blanks(depth * static_cast<std::size_t>(indent_));
  }
  void _drain() {
    if (sink_ != nullptr && staged_.size() >= DRAIN_BYTES) finish();
  }
  void _before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) return;
    _drain();
    Level& level = levels_.back();
    if (!level.empty) staged_ += ',';
    level.empty = false;
    _newline(levels_.size());
  }
  JsonWriter& _open(char bracket, bool array) {
    _before_value();
    staged_ += bracket;
    levels_.push_back(Level{array});
    return *this;
  }
  JsonWriter& _close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) _newline(levels_.size());
    staged_ += bracket;
    return *this;
  }

  static constexpr std::size_t DRAIN_BYTES = std::size_t{64} << 10;

  std::string& out_;
  StagedText staged_;  // what is written, on its way to out_
  int indent_;
  std::ostream* sink_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace kelmora::cli
