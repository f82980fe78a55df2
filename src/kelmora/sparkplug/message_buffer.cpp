// SPDX-License-Identifier: Apache-2.0
#include "kelmora/sparkplug/message_buffer.hpp"

#include "kelmora/models/errors.hpp"

namespace kelmora::sparkplug {

MessageBuffer::MessageBuffer(std::size_t max_messages, std::size_t max_bytes)
    : max_messages_(max_messages), max_bytes_(max_bytes) {
  if (max_messages == 0 || max_bytes == 0) throw InvalidArgument("The buffer limits must be at least 1.");
}

std::size_t MessageBuffer::push(BufferedMessage message) {
  if (message.bytes > max_bytes_) {
    ++dropped_;
    return 1;
  }
  std::size_t dropped = 0;
  while (!messages_.empty() && (messages_.size() + 1 > max_messages_ || bytes_ + message.bytes > max_bytes_)) {
    pop_front();
    ++dropped;
  }
  bytes_ += message.bytes;
  messages_.push_back(std::move(message));
  dropped_ += dropped;
  return dropped;
}

void MessageBuffer::pop_front() {
  bytes_ -= messages_.front().bytes;
  messages_.pop_front();
}

void MessageBuffer::push_front(BufferedMessage message) {
  if (messages_.size() + 1 > max_messages_ || bytes_ + message.bytes > max_bytes_) {
    ++dropped_;
    return;
  }
  bytes_ += message.bytes;
  messages_.push_front(std::move(message));
}

}  // namespace kelmora::sparkplug
