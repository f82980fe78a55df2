// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "kelmora/sparkplug/payload.hpp"

namespace kelmora::sparkplug {

// One device data message waiting for the broker. Its sequence number is given when it is sent, so
// that the messages of a new broker session count on from its births.
struct BufferedMessage {
  std::string device;
  Payload payload;
  std::size_t bytes = 0;  // the encoded size, as counted against the byte limit
};

// The data messages kept while the broker is away, oldest first, in memory and bounded in messages
// and bytes. When a new message does not fit, the oldest ones go and are counted.
class MessageBuffer {
 public:
  // Throws kelmora::InvalidArgument unless both limits are at least 1.
  MessageBuffer(std::size_t max_messages, std::size_t max_bytes);

  // Adds a message; returns how many old messages were dropped to make room. A message larger than
  // max_bytes on its own is itself dropped (and counted).
  std::size_t push(BufferedMessage message);
  bool empty() const { return messages_.empty(); }
  std::size_t size() const { return messages_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Every message dropped since the start.
  std::uint64_t dropped() const { return dropped_; }
  BufferedMessage& front() { return messages_.front(); }
  void pop_front();
  // Puts a message back in front (one whose sending failed), unless it no longer fits.
  void push_front(BufferedMessage message);

  std::size_t max_messages() const { return max_messages_; }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  std::deque<BufferedMessage> messages_;
  std::size_t max_messages_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace kelmora::sparkplug
