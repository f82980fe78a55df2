// SPDX-License-Identifier: Apache-2.0
#include "eip/message.hpp"

namespace eip {

std::string service_name(std::uint8_t code) {
  struct Entry {
    std::uint8_t code;
    const char* name;
  };
  static constexpr Entry TABLE[] = {
      {0x01, "Get_Attributes_All"},
      {0x02, "Set_Attributes_All"},
      {0x03, "Get_Attribute_List"},
      {0x04, "Set_Attribute_List"},
      {0x05, "Reset"},
      {0x06, "Start"},
      {0x07, "Stop"},
      {0x0A, "Multiple Service Packet"},
      {0x0E, "Get_Attribute_Single"},
      {0x10, "Set_Attribute_Single"},
      {0x4C, "Read Tag / Read Template"},
      {0x4D, "Write Tag"},
      {0x4E, "Forward Close / Read-Modify-Write"},
      {0x52, "Read Tag Fragmented / Unconnected Send"},
      {0x53, "Write Tag Fragmented"},
      {0x54, "Forward Open"},
      {0x55, "Get_Instance_Attribute_List"},
      {0x5B, "Large Forward Open"},
  };
  for (const Entry& e : TABLE)
    if (e.code == code) return e.name;
  return "service " + hex(code);
}

std::size_t encoded_size(const Request& request) {
  return 2 + encode_path(request.path).size() + request.data.size();
}

Bytes encode_request(const Request& request) {
  Writer w;
  w.u8(request.service);
  w.u8(0);
  encode_path(w, request.path);
  const std::size_t path_bytes = w.size() - 2;
  if (path_bytes / 2 > 0xFF) throw Error("A request path cannot exceed 255 words.");
  Bytes out = w.take();
  out[1] = static_cast<std::uint8_t>(path_bytes / 2);
  out.insert(out.end(), request.data.begin(), request.data.end());
  return out;
}

Request decode_request(ByteView bytes) {
  Reader r(bytes, "CIP request");
  Request req;
  req.service = r.u8();
  if ((req.service & service::REPLY) != 0) throw Error("The CIP request has the reply bit set.");
  const std::size_t words = r.u8();
  req.path = decode_path(r.bytes(words * 2));
  ByteView data = r.rest();
  req.data.assign(data.begin(), data.end());
  return req;
}

Bytes encode_reply(const Reply& reply) {
  if (reply.additional_status.size() > 0xFF) throw Error("A reply cannot carry more than 255 status words.");
  Writer w;
  w.u8(static_cast<std::uint8_t>(reply.service | service::REPLY));
  w.u8(0);
  w.u8(reply.general_status);
  w.u8(static_cast<std::uint8_t>(reply.additional_status.size()));
  for (std::uint16_t s : reply.additional_status) w.u16(s);
  w.bytes(reply.data);
  return w.take();
}

Reply decode_reply(ByteView bytes) {
  Reply reply;
  decode_reply(bytes, reply);
  return reply;
}

void decode_reply(ByteView bytes, Reply& reply) {
  Reader r(bytes, "CIP reply");
  const std::uint8_t code = r.u8();
  if ((code & service::REPLY) == 0) throw Error("The CIP reply lacks the reply bit (service " + hex(code) + ").");
  reply.service = static_cast<std::uint8_t>(code & 0x7F);
  r.skip(1);
  reply.general_status = r.u8();
  const std::size_t words = r.u8();
  r.need(words * 2);
  reply.additional_status.clear();
  reply.additional_status.reserve(words);
  for (std::size_t i = 0; i < words; ++i) reply.additional_status.push_back(r.u16());
  ByteView data = r.rest();
  reply.data.assign(data.begin(), data.end());
}

// ---------------------------------------------------------------------------------------------
// Multiple Service Packet

Bytes encode_multiple_service(const std::vector<Bytes>& messages) {
  if (messages.size() > 0xFFFF) throw Error("A Multiple Service Packet cannot hold more than 65535 messages.");
  Writer w;
  w.u16(static_cast<std::uint16_t>(messages.size()));
  std::size_t offset = multiple_service_overhead(messages.size());
  for (const Bytes& m : messages) {
    if (offset > 0xFFFF) throw Error("A Multiple Service Packet cannot exceed 65535 bytes.");
    w.u16(static_cast<std::uint16_t>(offset));
    offset += m.size();
  }
  for (const Bytes& m : messages) w.bytes(m);
  return w.take();
}

void decode_multiple_service(ByteView data, std::vector<ByteView>& out) {
  Reader r(data, "Multiple Service Packet");
  const std::size_t count = r.u16();
  if (count * 2 > r.remaining())
    throw Error("The Multiple Service Packet claims " + std::to_string(count) + " messages but holds only " +
                std::to_string(r.remaining()) + " bytes after its count.");
  std::vector<std::size_t> offsets(count);
  for (std::size_t& o : offsets) o = r.u16();
  const std::size_t first = multiple_service_overhead(count);
  out.clear();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = offsets[i];
    const std::size_t end = i + 1 < count ? offsets[i + 1] : data.size();
    if (begin < first || begin > end || end > data.size())
      throw Error("The Multiple Service Packet has an offset that lies outside its data (message " +
                  std::to_string(i + 1) + " of " + std::to_string(count) + ").");
    out.push_back(data.subspan(begin, end - begin));
  }
}

std::vector<Bytes> decode_multiple_service(ByteView data) {
  std::vector<ByteView> views;
  decode_multiple_service(data, views);
  std::vector<Bytes> out;
  out.reserve(views.size());
  for (ByteView v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

}  // namespace eip
