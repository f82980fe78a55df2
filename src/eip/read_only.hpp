// SPDX-License-Identifier: Apache-2.0
#pragma once

// The read-only allowlist: the only (service, target) pairs this program ever sends, and the checked
// request that is the one thing the send point takes.

#include <cstdint>
#include <optional>
#include <string>

#include "eip/message.hpp"

namespace eip {

// Empty when `request` is a permitted read; otherwise the sentence saying why it is refused.
// A Multiple Service Packet is permitted only when every request inside it is a tag or template read.
std::optional<std::string> read_only_violation(const Request& request);

// A request as the bytes that go on the wire, passed by read_only_violation when it was made: the
// policy is asked about what these very bytes decode to, once, and the send point takes nothing else.
// The bytes cannot be reached for writing; a digest taken at the check is compared again before each
// send, so bytes changed afterwards (a fault elsewhere in the process) are refused, never sent.
class CheckedRequest {
 public:
  // Encodes `request` and checks the encoding. Throws Error with the policy's reason when it is not a
  // read this client may send.
  explicit CheckedRequest(const Request& request);
  std::uint8_t service() const { return service_; }
  const Bytes& bytes() const { return bytes_; }
  // The bytes are still those that were checked.
  bool intact() const;

 private:
  Bytes bytes_;
  std::uint64_t digest_ = 0;
  std::uint8_t service_ = 0;
};

}  // namespace eip
