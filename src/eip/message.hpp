// SPDX-License-Identifier: Apache-2.0
#pragma once

// CIP messages: service and class codes, requests and replies, and the Multiple Service Packet that
// carries several of them at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eip/path.hpp"
#include "eip/status.hpp"
#include "eip/wire.hpp"

namespace eip {

// ---------------------------------------------------------------------------------------------
// Services, classes and messages.

namespace service {
constexpr std::uint8_t GET_ATTRIBUTES_ALL = 0x01;
constexpr std::uint8_t GET_ATTRIBUTE_LIST = 0x03;
constexpr std::uint8_t SET_ATTRIBUTE_LIST = 0x04;
constexpr std::uint8_t RESET = 0x05;
constexpr std::uint8_t START = 0x06;
constexpr std::uint8_t STOP = 0x07;
constexpr std::uint8_t MULTIPLE_SERVICE_PACKET = 0x0A;
constexpr std::uint8_t GET_ATTRIBUTE_SINGLE = 0x0E;
constexpr std::uint8_t SET_ATTRIBUTE_SINGLE = 0x10;
constexpr std::uint8_t READ_TAG = 0x4C;
constexpr std::uint8_t READ_TEMPLATE = 0x4C;  // the same code, addressed to the Template object
constexpr std::uint8_t WRITE_TAG = 0x4D;
constexpr std::uint8_t FORWARD_CLOSE = 0x4E;  // to a tag it is Read-Modify-Write
constexpr std::uint8_t READ_MODIFY_WRITE = 0x4E;
constexpr std::uint8_t READ_TAG_FRAGMENTED = 0x52;
constexpr std::uint8_t UNCONNECTED_SEND = 0x52;  // the same code, addressed to the Connection Manager
constexpr std::uint8_t WRITE_TAG_FRAGMENTED = 0x53;
constexpr std::uint8_t FORWARD_OPEN = 0x54;
constexpr std::uint8_t GET_INSTANCE_ATTRIBUTE_LIST = 0x55;
constexpr std::uint8_t LARGE_FORWARD_OPEN = 0x5B;
constexpr std::uint8_t REPLY = 0x80;
}  // namespace service

namespace cip_class {
constexpr std::uint32_t IDENTITY = 0x01;
constexpr std::uint32_t MESSAGE_ROUTER = 0x02;
constexpr std::uint32_t CONNECTION_MANAGER = 0x06;
constexpr std::uint32_t SYMBOL = 0x6B;
constexpr std::uint32_t TEMPLATE = 0x6C;
// Logix: holds the controller's own name (the project name, not the product's).
constexpr std::uint32_t CONTROLLER_NAME = 0x64;
// Logix: the controller's wall clock (instance 1), read with Get_Attribute_List.
constexpr std::uint32_t WALL_CLOCK = 0x8B;
}  // namespace cip_class

// "Read Tag", "Forward Open", ...; "service 0x99" for an unknown code. Service codes shared by two
// objects give both names ("Read Tag / Read Template").
std::string service_name(std::uint8_t service);

struct Request {
  std::uint8_t service = 0;
  Path path;
  Bytes data;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint8_t service = 0;  // the request's service, without the reply bit
  std::uint8_t general_status = 0;
  std::vector<std::uint16_t> additional_status;
  Bytes data;
  bool ok() const { return general_status == status::SUCCESS; }
  std::string status_text() const { return eip::status_text(general_status, additional_status); }
  // The general status and the first extended status word, for an error to carry.
  StatusCodes codes() const {
    return {std::nullopt, general_status,
            additional_status.empty() ? std::nullopt : std::optional<std::uint16_t>(additional_status[0])};
  }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Bytes before a reply's data when it carries no additional status: service, reserved, general status,
// additional status size.
constexpr std::size_t REPLY_HEADER_SIZE = 4;
// The sequence count in front of every connected message: a connection of N bytes carries N - 2
// bytes of CIP each way.
constexpr std::size_t SEQUENCE_COUNT_SIZE = 2;

Bytes encode_request(const Request& request);
Request decode_request(ByteView bytes);
Bytes encode_reply(const Reply& reply);
Reply decode_reply(ByteView bytes);
// The same into `reply`, whose storage is reused (a caller taking many replies apart).
void decode_reply(ByteView bytes, Reply& reply);
// Bytes a request will occupy, without encoding it.
std::size_t encoded_size(const Request& request);

// ---------------------------------------------------------------------------------------------
// Multiple Service Packet (count, offsets from the count, then the messages; same shape both ways).

Bytes encode_multiple_service(const std::vector<Bytes>& messages);
std::vector<Bytes> decode_multiple_service(ByteView data);
// The same as views into `data`, put into `out` (its storage reused).
void decode_multiple_service(ByteView data, std::vector<ByteView>& out);
// Bytes the packet adds around n messages: count and offsets.
constexpr std::size_t multiple_service_overhead(std::size_t n) { return 2 + 2 * n; }

}  // namespace eip
