// SPDX-License-Identifier: Apache-2.0
// Encapsulation frames and the Common Packet Format inside them, as a controller's reply arrives.
#include <cstddef>
#include <cstdint>

#include "eip/cip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const eip::ByteView frame(data, size);
  try {
    const eip::EncapHeader h = eip::decode_encap_header(frame);
    (void)eip::encap_status_text(h.status);
    const eip::ByteView body = frame.subspan(eip::ENCAP_HEADER_SIZE);
    switch (h.command) {
      case eip::command::REGISTER_SESSION: (void)eip::decode_register_session_data(body); break;
      case eip::command::LIST_IDENTITY: {
        const eip::CommandData d = eip::decode_command_data(body);
        for (const eip::CpfItem& item : d.items)
          if (item.type == eip::item::LIST_IDENTITY) (void)eip::decode_list_identity_item(item.data);
        break;
      }
      case eip::command::SEND_RR_DATA: (void)eip::decode_unconnected(body); break;
      case eip::command::SEND_UNIT_DATA: (void)eip::decode_connected(body); break;
      default: (void)eip::decode_command_data(body); break;
    }
  } catch (const eip::Error&) {
  }
  return 0;
}
