// SPDX-License-Identifier: Apache-2.0
#pragma once

// A controller of our own making on a loopback port: it speaks just enough EtherNet/IP (session,
// Forward Open, connected messaging) to hand the client whatever CIP reply a test scripts, including
// ones no real controller would send. Plain POSIX sockets, one thread, every wait bounded.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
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

// Plain blocking loopback sockets over BSD sockets or Winsock.
#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
inline int poll_one(Socket fd, int timeout_ms) {
  WSAPOLLFD p{fd, POLLIN, 0};
  return ::WSAPoll(&p, 1, timeout_ms);
}
inline long receive(Socket fd, std::uint8_t* out, std::size_t n, int flags = 0) {
  return ::recv(fd, reinterpret_cast<char*>(out), static_cast<int>(n), flags);
}
inline long send_some(Socket fd, const std::uint8_t* data, std::size_t n) {
  return ::send(fd, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
}
inline void close_socket(Socket fd) { ::closesocket(fd); }
inline Socket new_socket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : NO_SOCKET;
}
inline Socket accept_client(Socket listener) { return ::accept(listener, nullptr, nullptr); }
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
inline int poll_one(Socket fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms);
}
inline long receive(Socket fd, std::uint8_t* out, std::size_t n, int flags = 0) { return ::recv(fd, out, n, flags); }
inline long send_some(Socket fd, const std::uint8_t* data, std::size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL);
}
inline void close_socket(Socket fd) { ::close(fd); }
inline Socket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Socket accept_client(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
#endif

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline void set_no_delay(Socket fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// True when the peer has closed (or broken) the connection: readable, but nothing to read.
inline bool peer_gone(Socket fd) {
  if (poll_one(fd, 0) <= 0) return false;
  std::uint8_t b;
  return receive(fd, &b, 1, MSG_PEEK) <= 0;
}

// Reads exactly `n` bytes or gives up at the deadline / on a closed socket.
inline bool read_exact(Socket fd, std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll_one(fd, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    const long r = receive(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(Socket fd, eip::ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const long r = send_some(fd, data.data() + sent, data.size() - sent);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// One whole encapsulation frame (header and body).
// Waits up to `timeout` for a frame to begin; one that has begun gets at least 5 s to arrive whole, so
// that a frame straddling a short idle wait is not cut in two (which would misalign every later one).
inline std::optional<eip::Bytes> read_frame(Socket fd, std::chrono::milliseconds timeout) {
  if (poll_one(fd, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(5));
  eip::Bytes frame(eip::ENCAP_HEADER_SIZE);
  if (!read_exact(fd, frame.data(), frame.size(), deadline)) return std::nullopt;
  const std::size_t length = frame[2] | (frame[3] << 8);
  frame.resize(eip::ENCAP_HEADER_SIZE + length);
  if (length > 0 && !read_exact(fd, frame.data() + eip::ENCAP_HEADER_SIZE, length, deadline)) return std::nullopt;
  return frame;
}

inline Socket listen_loopback(std::uint16_t& port) {
  const Socket fd = new_socket();
  if (fd == NO_SOCKET) throw std::runtime_error("socket() failed");
#ifndef _WIN32
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a = loopback_address(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    close_socket(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline Socket connect_loopback(std::uint16_t port) {
  const Socket fd = new_socket();
  if (fd == NO_SOCKET) return NO_SOCKET;
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  close_socket(fd);
  return NO_SOCKET;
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
    close_socket(listener_);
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
      if (poll_one(listener_, 50) <= 0) continue;
      const Socket fd = accept_client(listener_);
      if (fd == NO_SOCKET) continue;
      set_no_delay(fd);
      _session(fd);
      close_socket(fd);
    }
  }

  void _session(Socket fd) {
    std::uint32_t to_id = 0;
    while (!stop_) {
      std::optional<eip::Bytes> frame = read_frame(fd, std::chrono::milliseconds(100));
      if (!frame) {
        // Idle or gone: keep waiting only while the socket still reads.
        if (peer_gone(fd)) return;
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
  Socket listener_ = NO_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> cip_requests_{0};
  std::thread thread_;
};

}  // namespace kelmora::reliability
