// SPDX-License-Identifier: Apache-2.0
#pragma once

// Encapsulation (TCP port 44818): the 24-byte header, RegisterSession, and the Common Packet Format
// items of SendRRData and SendUnitData that carry CIP messages. The status codes of the header are in
// eip/status.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eip/status.hpp"
#include "eip/wire.hpp"

namespace eip {

constexpr std::uint16_t DEFAULT_PORT = 44818;
constexpr std::size_t ENCAP_HEADER_SIZE = 24;
// Largest encapsulated reply accepted: a Large Forward Open connection is at most 4002 bytes of
// CIP, an unconnected reply at most 504; the slack covers the CPF items around it.
constexpr std::size_t MAX_ENCAP_DATA = 8192;

namespace command {
constexpr std::uint16_t NOP = 0x0000;
constexpr std::uint16_t LIST_SERVICES = 0x0004;
constexpr std::uint16_t LIST_IDENTITY = 0x0063;
constexpr std::uint16_t LIST_INTERFACES = 0x0064;
constexpr std::uint16_t REGISTER_SESSION = 0x0065;
constexpr std::uint16_t UNREGISTER_SESSION = 0x0066;
constexpr std::uint16_t SEND_RR_DATA = 0x006F;
constexpr std::uint16_t SEND_UNIT_DATA = 0x0070;
}  // namespace command

struct EncapHeader {
  std::uint16_t command = 0;
  std::uint16_t length = 0;  // bytes after the header
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::array<std::uint8_t, 8> context{};
  std::uint32_t options = 0;
  friend bool operator==(const EncapHeader&, const EncapHeader&) = default;
};

// Header plus data; the header's length is set from the data (at most 65535 bytes).
Bytes encode_encap(EncapHeader header, ByteView data);
// Decodes the 24-byte header; `bytes` must hold at least that many.
EncapHeader decode_encap_header(ByteView bytes);

// RegisterSession data: protocol version 1, option flags 0.
Bytes encode_register_session_data(std::uint16_t protocol_version = 1, std::uint16_t options = 0);
struct RegisterSessionData {
  std::uint16_t protocol_version = 1;
  std::uint16_t options = 0;
};
RegisterSessionData decode_register_session_data(ByteView data);

// ---------------------------------------------------------------------------------------------
// Common Packet Format inside SendRRData / SendUnitData.

namespace item {
constexpr std::uint16_t NULL_ADDRESS = 0x0000;
constexpr std::uint16_t LIST_IDENTITY = 0x000C;
constexpr std::uint16_t LIST_SERVICES = 0x0100;
constexpr std::uint16_t CONNECTED_ADDRESS = 0x00A1;
constexpr std::uint16_t CONNECTED_DATA = 0x00B1;
constexpr std::uint16_t UNCONNECTED_DATA = 0x00B2;
constexpr std::uint16_t SOCKADDR_O_T = 0x8000;
constexpr std::uint16_t SOCKADDR_T_O = 0x8001;
}  // namespace item

struct CpfItem {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const CpfItem&, const CpfItem&) = default;
};

// Interface handle, timeout and the CPF items: the data of SendRRData and SendUnitData.
struct CommandData {
  std::uint32_t interface_handle = 0;
  std::uint16_t timeout = 0;
  std::vector<CpfItem> items;
  friend bool operator==(const CommandData&, const CommandData&) = default;
};

Bytes encode_command_data(const CommandData& data);
CommandData decode_command_data(ByteView bytes);

// SendRRData data carrying one unconnected CIP message.
Bytes unconnected_command_data(ByteView cip, std::uint16_t timeout = 0);
// SendUnitData data carrying one connected CIP message with its sequence count.
Bytes connected_command_data(std::uint32_t connection_id, std::uint16_t sequence, ByteView cip);

// What a SendRRData/SendUnitData carries, with the item types checked.
struct UnconnectedMessage {
  Bytes cip;
};
struct ConnectedMessage {
  std::uint32_t connection_id = 0;
  std::uint16_t sequence = 0;
  Bytes cip;
};
UnconnectedMessage decode_unconnected(ByteView command_data);
ConnectedMessage decode_connected(ByteView command_data);

}  // namespace eip
