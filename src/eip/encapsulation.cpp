// SPDX-License-Identifier: Apache-2.0
#include "eip/encapsulation.hpp"

#include <algorithm>

namespace eip {

// Encapsulation

namespace {

constexpr auto HEADER = [](auto& io, auto& h) {
  io(h.command);
  io(h.length);
  io(h.session);
  io(h.status);
  io(h.context);
  io(h.options);
};

constexpr auto REGISTER_SESSION = [](auto& io, auto& d) {
  io(d.protocol_version);
  io(d.options);
};

}  // namespace

Bytes encode_encap(EncapHeader header, ByteView data) {
  if (data.size() > 0xFFFF) throw Error("An encapsulated message cannot exceed 65535 bytes.");
  header.length = static_cast<std::uint16_t>(data.size());
  Bytes out = write_layout(header, HEADER);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

EncapHeader decode_encap_header(ByteView bytes) {
  return read_layout<EncapHeader>(bytes, "encapsulation header", false, HEADER);
}

Bytes encode_register_session_data(std::uint16_t protocol_version, std::uint16_t options) {
  return write_layout(RegisterSessionData{protocol_version, options}, REGISTER_SESSION);
}

RegisterSessionData decode_register_session_data(ByteView data) {
  return read_layout<RegisterSessionData>(data, "RegisterSession data", true, REGISTER_SESSION);
}

// ---------------------------------------------------------------------------------------------
// Common Packet Format

Bytes encode_command_data(const CommandData& data) {
  Writer w;
  w.u32(data.interface_handle);
  w.u16(data.timeout);
  if (data.items.size() > 0xFFFF) throw Error("Too many Common Packet Format items.");
  w.u16(static_cast<std::uint16_t>(data.items.size()));
  for (const CpfItem& it : data.items) {
    if (it.data.size() > 0xFFFF) throw Error("A Common Packet Format item cannot exceed 65535 bytes.");
    w.u16(it.type);
    w.u16(static_cast<std::uint16_t>(it.data.size()));
    w.bytes(it.data);
  }
  return w.take();
}

CommandData decode_command_data(ByteView bytes) {
  if (bytes.size() < 8)
    throw Error("The command data is " + std::to_string(bytes.size()) +
                " bytes long, too short for its interface handle (4 bytes), timeout (2) and item count (2).");
  Reader r(bytes, "Common Packet Format data");
  CommandData d;
  d.interface_handle = r.u32();
  d.timeout = r.u16();
  // CIP is interface 0. Anything else most often means the interface handle and timeout were left out
  // and the item count and first item stand in their place.
  if (d.interface_handle != 0)
    throw Error("The interface handle is " + hex(d.interface_handle, 8) +
                ", not 0 (CIP); the interface handle and timeout before the Common Packet Format items look missing.");
  const std::uint16_t count = r.u16();
  // Each item needs at least its 4-byte header: refuse counts the bytes cannot hold before reserving.
  if (static_cast<std::size_t>(count) * 4 > r.remaining())
    throw Error("The Common Packet Format item count is " + std::to_string(count) + ", but only " +
                std::to_string(r.remaining()) + " bytes follow it, too few for that many item headers (4 bytes each).");
  d.items.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    CpfItem it;
    if (r.remaining() < 4)
      throw Error("Common Packet Format item " + std::to_string(i + 1) + " of " + std::to_string(count) +
                  " has no complete type and length.");
    it.type = r.u16();
    const std::uint16_t length = r.u16();
    if (length > r.remaining())
      throw Error("Common Packet Format item " + std::to_string(i + 1) + " (type " + hex(it.type, 4) + ") claims " +
                  std::to_string(length) + " bytes, but only " + std::to_string(r.remaining()) + " follow.");
    ByteView body = r.bytes(length);
    it.data.assign(body.begin(), body.end());
    d.items.push_back(std::move(it));
  }
  r.expect_end();
  return d;
}

Bytes unconnected_command_data(ByteView cip, std::uint16_t timeout) {
  CommandData d;
  d.timeout = timeout;
  d.items.push_back({item::NULL_ADDRESS, {}});
  d.items.push_back({item::UNCONNECTED_DATA, Bytes(cip.begin(), cip.end())});
  return encode_command_data(d);
}

Bytes connected_command_data(std::uint32_t connection_id, std::uint16_t sequence, ByteView cip) {
  CommandData d;
  Writer address;
  address.u32(connection_id);
  Writer body;
  body.u16(sequence);
  body.bytes(cip);
  d.items.push_back({item::CONNECTED_ADDRESS, address.take()});
  d.items.push_back({item::CONNECTED_DATA, body.take()});
  return encode_command_data(d);
}

namespace {

struct ItemKind {
  std::uint16_t type;
  const char* name;
};

// An address item and a data item of the kinds a message of `what` ("connected") must hold.
void expect_items(const CommandData& d, const char* what, ItemKind address, ItemKind data) {
  if (d.items.size() != 2)
    throw Error(std::string("The ") + what + " message holds " + std::to_string(d.items.size()) +
                " Common Packet Format items, not 2 (an address item and a data item).");
  const ItemKind expected[] = {address, data};
  const char* role[] = {"address", "data"};
  for (std::size_t i = 0; i < 2; ++i)
    if (d.items[i].type != expected[i].type)
      throw Error(std::string("The ") + what + " message's " + role[i] + " item has type " + hex(d.items[i].type, 4) +
                  ", not " + expected[i].name + " " + hex(expected[i].type, 4) + ".");
}

}  // namespace

UnconnectedMessage decode_unconnected(ByteView command_data) {
  CommandData d = decode_command_data(command_data);
  expect_items(d, "unconnected", {item::NULL_ADDRESS, "the null address"}, {item::UNCONNECTED_DATA, "unconnected data"});
  return {std::move(d.items[1].data)};
}

ConnectedMessage decode_connected(ByteView command_data) {
  CommandData d = decode_command_data(command_data);
  expect_items(d, "connected", {item::CONNECTED_ADDRESS, "the connected address"}, {item::CONNECTED_DATA, "connected data"});
  if (d.items[0].data.size() != 4)
    throw Error("The connected address item is " + std::to_string(d.items[0].data.size()) +
                " bytes long; it must hold just the 4-byte connection id.");
  if (d.items[1].data.size() < 2)
    throw Error("The connected data item is " + std::to_string(d.items[1].data.size()) +
                " bytes long, too short for its 2-byte sequence count.");
  ConnectedMessage m;
  Reader address(d.items[0].data, "connected address item");
  m.connection_id = address.u32();
  Reader body(d.items[1].data, "connected data item");
  m.sequence = body.u16();
  ByteView cip = body.rest();
  m.cip.assign(cip.begin(), cip.end());
  return m;
}

}  // namespace eip
