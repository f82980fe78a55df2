// SPDX-License-Identifier: Apache-2.0
#pragma once

// A deliberately small EtherNet/IP peer for driving the simulator byte by byte: every request is built
// with the wire codec, every wait has a deadline, and nothing is hidden behind retries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "eip/cip.hpp"

namespace kelmora::plcsim::testing {

using namespace std::chrono_literals;

class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port, const std::string& host = "127.0.0.1") : socket_(io_) {
    socket_.connect({asio::ip::make_address(host), port});
  }

  void send(const eip::Bytes& frame) { asio::write(socket_, asio::buffer(frame)); }

  // One whole frame, or nothing when the peer closed the socket or the deadline passed.
  std::optional<eip::Bytes> receive(std::chrono::milliseconds deadline = 2000ms) {
    eip::Bytes frame(eip::ENCAP_HEADER_SIZE);
    bool done = false;
    bool failed = false;
    asio::async_read(socket_, asio::buffer(frame), [&](std::error_code ec, std::size_t) {
      if (ec) {
        failed = done = true;
        return;
      }
      const std::size_t length = frame[2] | (frame[3] << 8);
      frame.resize(eip::ENCAP_HEADER_SIZE + length);
      asio::async_read(socket_, asio::buffer(frame.data() + eip::ENCAP_HEADER_SIZE, length),
                       [&](std::error_code ec2, std::size_t) {
                         failed = static_cast<bool>(ec2);
                         done = true;
                       });
    });
    io_.restart();
    io_.run_for(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      timed_out_ = true;
      return std::nullopt;
    }
    if (failed) return std::nullopt;
    return frame;
  }

  std::optional<eip::Bytes> exchange(const eip::Bytes& frame, std::chrono::milliseconds deadline = 2000ms) {
    send(frame);
    return receive(deadline);
  }

  // True when the simulator closed the socket (rather than staying silent).
  bool closed_by_peer(std::chrono::milliseconds deadline = 2000ms) {
    timed_out_ = false;
    auto frame = receive(deadline);
    return !frame && !timed_out_;
  }
  bool timed_out() const { return timed_out_; }

  eip::Bytes frame(std::uint16_t command, eip::ByteView data) const {
    eip::EncapHeader h;
    h.command = command;
    h.session = session_;
    h.context = {'k', 'e', 'l', 'm', 'o', 'r', 'a', '1'};
    return eip::encode_encap(h, data);
  }

  // The encapsulation status of RegisterSession; on success the session is kept.
  std::uint32_t register_session() {
    auto reply = exchange(frame(eip::command::REGISTER_SESSION, eip::encode_register_session_data()));
    if (!reply) throw eip::Error("no reply to RegisterSession");
    auto header = eip::decode_encap_header(*reply);
    if (header.status == 0) session_ = header.session;
    return header.status;
  }
  std::uint32_t session() const { return session_; }
  void set_session(std::uint32_t session) { session_ = session; }

  // SendRRData with one CIP request; the CIP reply (throws when there is none).
  eip::Reply unconnected(const eip::Request& request) {
    auto reply = exchange(frame(eip::command::SEND_RR_DATA, eip::unconnected_command_data(eip::encode_request(request))));
    if (!reply) throw eip::Error("no reply to SendRRData");
    last_header_ = eip::decode_encap_header(*reply);
    return eip::decode_reply(eip::decode_unconnected(eip::ByteView(*reply).subspan(eip::ENCAP_HEADER_SIZE)).cip);
  }

  // A Forward Open to the CPU in `slot`; returns the reply (the connection is kept on success).
  eip::Reply open(bool large, std::uint16_t size, std::uint8_t slot = 0) {
    eip::ForwardOpen fo;
    fo.to_connection_id = 0x7700 + serial_;
    fo.connection_serial = ++serial_;
    fo.vendor_id = 0x1337;
    fo.originator_serial = 0x0BADCAFE;
    fo.ot_parameters = eip::connection_parameters(size, large);
    fo.to_parameters = eip::connection_parameters(size, large);
    fo.connection_path = {eip::backplane_port(slot), eip::ClassSegment{eip::cip_class::MESSAGE_ROUTER},
                          eip::InstanceSegment{1}};
    eip::Request request{large ? eip::service::LARGE_FORWARD_OPEN : eip::service::FORWARD_OPEN,
                         eip::logical_path(eip::cip_class::CONNECTION_MANAGER, 1), eip::encode_forward_open(fo, large)};
    auto reply = unconnected(request);
    if (reply.ok()) {
      auto r = eip::decode_forward_open_reply(reply.data);
      connection_ = r.ot_connection_id;
      expected_to_ = r.to_connection_id;
      open_serial_ = fo.connection_serial;
    }
    return reply;
  }

  eip::Reply close_connection() {
    eip::ForwardClose fc;
    fc.connection_serial = open_serial_;
    fc.vendor_id = 0x1337;
    fc.originator_serial = 0x0BADCAFE;
    fc.connection_path = {eip::backplane_port(0), eip::ClassSegment{eip::cip_class::MESSAGE_ROUTER},
                          eip::InstanceSegment{1}};
    return unconnected({eip::service::FORWARD_CLOSE, eip::logical_path(eip::cip_class::CONNECTION_MANAGER, 1),
                        eip::encode_forward_close(fc)});
  }

  // SendUnitData on the open connection; checks the echoed sequence count and connection id.
  std::optional<eip::Reply> connected(const eip::Request& request, std::chrono::milliseconds deadline = 2000ms) {
    ++sequence_;
    auto reply = exchange(frame(eip::command::SEND_UNIT_DATA,
                                eip::connected_command_data(connection_, sequence_, eip::encode_request(request))),
                          deadline);
    if (!reply) return std::nullopt;
    last_header_ = eip::decode_encap_header(*reply);
    if (last_header_.status != 0) return std::nullopt;
    auto message = eip::decode_connected(eip::ByteView(*reply).subspan(eip::ENCAP_HEADER_SIZE));
    if (message.sequence != sequence_ || message.connection_id != expected_to_) {
      throw eip::Error("connected reply with a foreign sequence or connection id");
    }
    last_data_item_ = 2 + message.cip.size();
    return eip::decode_reply(message.cip);
  }

  const eip::EncapHeader& last_header() const { return last_header_; }
  // Bytes of the last connected data item: the sequence count and the CIP reply.
  std::size_t last_data_item() const { return last_data_item_; }
  std::uint32_t connection() const { return connection_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::uint32_t session_ = 0;
  std::uint32_t connection_ = 0;
  std::uint32_t expected_to_ = 0;
  std::uint16_t serial_ = 0;
  std::uint16_t open_serial_ = 0;
  std::uint16_t sequence_ = 0;
  bool timed_out_ = false;
  std::size_t last_data_item_ = 0;
  eip::EncapHeader last_header_;
};

inline eip::Request read_request(const std::string& tag, std::uint16_t elements = 1) {
  return {eip::service::READ_TAG, eip::tag_path(tag), eip::encode_read_tag_data({elements, std::nullopt})};
}

inline eip::Request fragmented_request(const std::string& tag, std::uint16_t elements, std::uint32_t offset) {
  return {eip::service::READ_TAG_FRAGMENTED, eip::tag_path(tag), eip::encode_read_tag_data({elements, offset})};
}

}  // namespace kelmora::plcsim::testing
