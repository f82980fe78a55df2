// SPDX-License-Identifier: Apache-2.0
// A CIP reply as the client meets it: status, Multiple Service Packet members, identity, controller name and the
// Connection Manager's answers.
#include <cstddef>
#include <cstdint>

#include "eip/cip.hpp"

namespace {

void decode_body(const eip::Reply& reply, int depth) {
  (void)reply.status_text();
  switch (reply.service) {
    case eip::service::MULTIPLE_SERVICE_PACKET:
      if (depth > 0) return;
      for (const eip::Bytes& member : eip::decode_multiple_service(reply.data)) {
        try {
          decode_body(eip::decode_reply(member), depth + 1);
        } catch (const eip::Error&) {
        }
      }
      break;
    case eip::service::GET_ATTRIBUTES_ALL:
      // The same service answers for the Identity object and for the controller name.
      try {
        (void)eip::decode_controller_name(reply.data);
      } catch (const eip::Error&) {
      }
      (void)eip::decode_identity(reply.data);
      break;
    case eip::service::FORWARD_OPEN:
    case eip::service::LARGE_FORWARD_OPEN: (void)eip::decode_forward_open_reply(reply.data); break;
    case eip::service::FORWARD_CLOSE: (void)eip::decode_forward_close_reply(reply.data); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    decode_body(eip::decode_reply(eip::ByteView(data, size)), 0);
  } catch (const eip::Error&) {
  }
  return 0;
}
