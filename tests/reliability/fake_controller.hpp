#pragma once

// A controller of our own making on a loopback port: it speaks just enough EtherNet/IP (session,
// Forward Open, connected messaging) to hand the client whatever CIP reply a test scripts, including
// ones no real controller would send. Plain POSIX sockets, one thread, every wait bounded.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eip/cip.hpp"

namespace kelmora::reliability {

// Reads exactly `n` bytes or gives up at the deadline / on a closed socket.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, eip::ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// One whole encapsulation frame (header and body).
inline std::optional<eip::Bytes> read_frame(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  eip::Bytes frame(eip::ENCAP_HEADER_SIZE);
  if (!read_exact(fd, frame.data(), frame.size(), deadline)) return std::nullopt;
  const std::size_t length = frame[2] | (frame[3] << 8);
  frame.resize(eip::ENCAP_HEADER_SIZE + length);
  if (length > 0 && !read_exact(fd, frame.data() + eip::ENCAP_HEADER_SIZE, length, deadline)) return std::nullopt;
  return frame;
}

inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

class FakeController {
 public:
  // What to answer a CIP request with: encoded reply bytes, or nothing to close the socket unanswered.
  using CipHandler = std::function<std::optional<eip::Bytes>(const eip::Request&)>;
  // Replaces the whole encapsulation reply to a connected request (for lying headers); empty: normal.
  using FrameHandler = std::function<std::optional<eip::Bytes>(const eip::EncapHeader& request, const eip::Bytes& cip_reply)>;

  explicit FakeController(CipHandler on_cip, FrameHandler on_frame = {})
      : on_cip_(std::move(on_cip)), on_frame_(std::move(on_frame)) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { _serve(); });
  }
  ~FakeController() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  std::string path() const { return "127.0.0.1:" + std::to_string(port_); }
  // Answers connected requests on this connection id instead of the client's T->O id (0: the client's).
  void answer_on_connection(std::uint32_t id) { reply_id_ = id; }
  static constexpr std::uint32_t O_T_ID = 0x7E570001;  // the id the Forward Open reply gives the client
  std::size_t cip_requests() const { return cip_requests_.load(); }

  static eip::Bytes reply(std::uint8_t service, std::uint8_t status, eip::ByteView data = {},
                          std::vector<std::uint16_t> extended = {}) {
    eip::Reply r;
    r.service = service;
    r.general_status = status;
    r.additional_status = std::move(extended);
    r.data.assign(data.begin(), data.end());
    return eip::encode_reply(r);
  }

 private:
  void _serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      _session(fd);
      ::close(fd);
    }
  }

  void _session(int fd) {
    std::uint32_t to_id = 0;
    while (!stop_) {
      std::optional<eip::Bytes> frame = read_frame(fd, std::chrono::milliseconds(100));
      if (!frame) {
        // Idle or gone: keep waiting only while the socket still reads.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          std::uint8_t b;
          if (::recv(fd, &b, 1, MSG_PEEK) <= 0) return;
        }
        continue;
      }
      eip::EncapHeader h = eip::decode_encap_header(*frame);
      const eip::ByteView body = eip::ByteView(*frame).subspan(eip::ENCAP_HEADER_SIZE);
      eip::Bytes data;
      switch (h.command) {
        case eip::command::REGISTER_SESSION:
          h.session = 0x00C0FFEE;
          data = eip::encode_register_session_data();
          break;
        case eip::command::UNREGISTER_SESSION: return;
        case eip::command::SEND_RR_DATA: {
          const eip::Request req = eip::decode_request(eip::decode_unconnected(body).cip);
          eip::Bytes cip;
          if (req.service == eip::service::FORWARD_OPEN || req.service == eip::service::LARGE_FORWARD_OPEN) {
            const eip::ForwardOpen fo = eip::decode_forward_open(req.data, req.service == eip::service::LARGE_FORWARD_OPEN);
            to_id = fo.to_connection_id;
            eip::ForwardOpenReply fr;
            fr.ot_connection_id = O_T_ID;
            fr.to_connection_id = fo.to_connection_id;
            fr.connection_serial = fo.connection_serial;
            fr.vendor_id = fo.vendor_id;
            fr.originator_serial = fo.originator_serial;
            fr.ot_api = fo.ot_rpi;
            fr.to_api = fo.to_rpi;
            cip = reply(req.service, 0, eip::encode_forward_open_reply(fr));
          } else if (req.service == eip::service::FORWARD_CLOSE) {
            const eip::ForwardClose fc = eip::decode_forward_close(req.data);
            cip = reply(req.service, 0, eip::encode_forward_close_reply({fc.connection_serial, fc.vendor_id, fc.originator_serial, {}}));
          } else {
            cip = reply(req.service, eip::status::SERVICE_NOT_SUPPORTED);
          }
          data = eip::unconnected_command_data(cip);
          break;
        }
        case eip::command::SEND_UNIT_DATA: {
          const eip::ConnectedMessage m = eip::decode_connected(body);
          ++cip_requests_;
          std::optional<eip::Bytes> cip = on_cip_(eip::decode_request(m.cip));
          if (!cip) return;
          if (on_frame_) {
            if (std::optional<eip::Bytes> raw = on_frame_(h, *cip)) {
              if (!write_all(fd, *raw)) return;
              continue;
            }
          }
          data = eip::connected_command_data(reply_id_ != 0 ? reply_id_.load() : to_id, m.sequence, *cip);
          break;
        }
        default: return;
      }
      if (!write_all(fd, eip::encode_encap(h, data))) return;
    }
  }

  CipHandler on_cip_;
  FrameHandler on_frame_;
  std::atomic<std::uint32_t> reply_id_{0};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> cip_requests_{0};
  std::thread thread_;
};

}  // namespace kelmora::reliability
