// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ground every part of the EtherNet/IP codec stands on: the error type, byte buffers, and the
// little-endian writer and bounds-checked reader. Every decoder checks each length and count against
// the bytes it was given and throws eip::Error with a readable sentence instead of reading past the end.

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

}  // namespace eip
