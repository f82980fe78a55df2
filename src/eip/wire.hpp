// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ground every part of the EtherNet/IP codec stands on: the error type, byte buffers, and the
// little-endian writer and bounds-checked reader. Every decoder checks each length and count against
// the bytes it was given and throws eip::Error with a readable sentence instead of reading past the end.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace eip {

// The codes a controller refused a request with, as numbers a caller can branch on. Empty for a
// failure that is not a controller's answer (a socket error, a malformed reply, a limit).
struct StatusCodes {
  std::optional<std::uint32_t> encapsulation;  // the status of an encapsulation header
  std::optional<std::uint8_t> general;         // the CIP general status
  std::optional<std::uint16_t> extended;       // the first extended status word, when the reply has one
  bool empty() const { return !encapsulation && !general; }
  friend bool operator==(const StatusCodes&, const StatusCodes&) = default;
};

// Any failure of the codec or the client; the message is one readable sentence. A refusal by the
// controller also carries its status codes (eip/status.hpp has their names and advice).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, StatusCodes codes) : std::runtime_error(message), codes_(codes) {}
  const StatusCodes& codes() const { return codes_; }

 private:
  StatusCodes codes_;
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Little-endian writer and bounds-checked reader.

class Writer {
 public:
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(ByteView v) { data_.insert(data_.end(), v.begin(), v.end()); }
  void text(std::string_view v) { data_.insert(data_.end(), v.begin(), v.end()); }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  // Overwrites a UINT written earlier (lengths and offsets known only later).
  void patch_u16(std::size_t at, std::uint16_t v);

  std::size_t size() const { return data_.size(); }
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

class Reader {
 public:
  // `what` names the message in errors ("Read Tag reply", "tag list reply", ...).
  explicit Reader(ByteView data, std::string_view what = "reply") : data_(data), what_(what) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView bytes(std::size_t n);
  std::string text(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }
  ByteView rest();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  const std::string& what() const { return what_; }
  // Throws unless at least n bytes remain.
  void need(std::size_t n) const {
    if (n > remaining()) truncated(n);
  }
  // Throws unless every byte was consumed.
  void expect_end() const;

 private:
  [[noreturn]] void truncated(std::size_t n) const;
  ByteView data_;
  std::size_t pos_ = 0;
  std::string what_;
};

std::string hex(std::uint32_t value, int digits = 2);  // "0x1E", "0x2105"

// A message's fixed fields are described once, in wire order, by a function template that hands
// each field to `io`; FieldWriter writes them and FieldReader reads them, so that the two directions
// of a layout cannot drift apart:
//   constexpr auto LAYOUT = [](auto& io, auto& m) { io(m.serial); io.reserved(2); io(m.size); };
struct FieldWriter {
  Writer& w;
  void operator()(std::uint8_t v) { w.u8(v); }
  void operator()(std::uint16_t v) { w.u16(v); }
  void operator()(std::uint32_t v) { w.u32(v); }
  template <std::size_t N>
  void operator()(const std::array<std::uint8_t, N>& v) { w.bytes(v); }
  // A UINT or, when `wide`, a UDINT.
  void operator()(std::uint32_t v, bool wide) {
    if (wide) w.u32(v);
    else w.u16(static_cast<std::uint16_t>(v));
  }
  void reserved(std::size_t n) { w.zeros(n); }
};

struct FieldReader {
  Reader& r;
  void operator()(std::uint8_t& v) { v = r.u8(); }
  void operator()(std::uint16_t& v) { v = r.u16(); }
  void operator()(std::uint32_t& v) { v = r.u32(); }
  template <std::size_t N>
  void operator()(std::array<std::uint8_t, N>& v) {
    const ByteView b = r.bytes(N);
    std::copy(b.begin(), b.end(), v.begin());
  }
  void operator()(std::uint32_t& v, bool wide) { v = wide ? r.u32() : r.u16(); }
  void reserved(std::size_t n) { r.skip(n); }
};

// A message as its layout describes it: `layout(io, message, args...)` hands every field to `io`.
template <class Message, class Layout, class... Args>
Bytes write_layout(const Message& message, Layout layout, Args... args) {
  Writer w;
  FieldWriter io{w};
  layout(io, message, args...);
  return w.take();
}

// `what` names the message in errors; `whole` refuses bytes after the layout (a request must end
// with it, a reply may carry more than this program reads).
template <class Message, class Layout, class... Args>
Message read_layout(ByteView data, std::string_view what, bool whole, Layout layout, Args... args) {
  Reader r(data, what);
  FieldReader io{r};
  Message message;
  layout(io, message, args...);
  if (whole) r.expect_end();
  return message;
}

}  // namespace eip
