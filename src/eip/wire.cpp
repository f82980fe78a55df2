// SPDX-License-Identifier: Apache-2.0
#include "eip/wire.hpp"

#include <cstdio>

namespace eip {

void Writer::u16(std::uint16_t v) {
  data_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  data_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void Writer::patch_u16(std::size_t at, std::uint16_t v) {
  if (at + 2 > data_.size()) throw Error("Internal error: a length field lies outside the message being built.");
  data_[at] = static_cast<std::uint8_t>(v & 0xFF);
  data_[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Reader::truncated(std::size_t n) const {
  throw Error("The " + what_ + " is truncated: it needs " + std::to_string(n) + " more byte" + (n == 1 ? "" : "s") +
                " at offset " + std::to_string(pos_) + " but only " + std::to_string(remaining()) + " remain.");
}

void Reader::expect_end() const {
  if (!at_end())
    throw Error("The " + what_ + " has " + std::to_string(remaining()) + " unexpected trailing byte" +
                (remaining() == 1 ? "" : "s") + " at offset " + std::to_string(pos_) + ".");
}

std::uint8_t Reader::u8() {
  need(1);
  return data_[pos_++];
}

std::uint16_t Reader::u16() {
  need(2);
  const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  need(4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  need(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

ByteView Reader::bytes(std::size_t n) {
  need(n);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

std::string Reader::text(std::size_t n) {
  ByteView v = bytes(n);
  return std::string(v.begin(), v.end());
}

ByteView Reader::rest() { return bytes(remaining()); }

std::string hex(std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
  return buffer;
}

}  // namespace eip
