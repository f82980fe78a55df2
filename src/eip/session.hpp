// SPDX-License-Identifier: Apache-2.0
#pragma once

// The session and connection of a client: one TCP socket with a deadline on every operation,
// encapsulation framing, RegisterSession, (Large) Forward Open and Forward Close, and the one send
// point every CIP request passes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "eip/client.hpp"

namespace eip::detail {

class Transport;

// Started at the first request of a partial-transfer sequence; throws once the sequence has
// outlasted options.transfer_timeout.
class TransferClock {
 public:
  TransferClock(std::chrono::milliseconds limit, std::string what)
      : limit_(limit), what_(std::move(what)), start_(std::chrono::steady_clock::now()) {}
  void check() const {
    if (std::chrono::steady_clock::now() - start_ <= limit_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(limit_.count()) / 1000.0);
    throw Error("The controller was still sending " + what_ + " after " + seconds + " s; the transfer was given up.");
  }

 private:
  std::chrono::milliseconds limit_;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
};

class Session {
 public:
  // `options` must outlive the session.
  Session(ControllerPath path, const ClientOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // TCP, RegisterSession, Forward Open (the large one first when the options ask for it). Throws Error.
  void open();
  // Forward Close, UnRegisterSession, socket closed. Idempotent; the first error is thrown after
  // everything was still attempted.
  void close();
  bool is_open() const { return connected && !closed; }
  // Open and its socket still in step: an error that left it so may be followed by further requests.
  bool usable() const;

  // Every request refused unless read_only_violation lets it pass. `connected_message`: over the
  // connection (SendUnitData), else unconnected (SendRRData).
  Reply send(const Request& request, bool connected_message);
  // The same for a request checked earlier (a kept read plan). The send point takes only checked
  // requests, and refuses one whose bytes changed after the check.
  Reply send(const CheckedRequest& request, bool connected_message);
  // send() over the connection in two halves, for a caller that takes one reply apart while the
  // next request is on its way: post() writes the request, collect() waits for its reply and checks
  // it. One request is outstanding at a time (a second post() before the collect() is refused): a
  // class 3 connection answers its requests one by one.
  void post(const CheckedRequest& request);
  Reply collect(const CheckedRequest& request);
  // Gives up the reply of a posted request that will not be collected (its caller failed): the socket
  // is then out of step, so it is closed and what follows fails as on a lost connection.
  void abandon();

  // CIP bytes a connected message may take each way.
  std::size_t capacity() const { return conn_size > SEQUENCE_COUNT_SIZE ? conn_size - SEQUENCE_COUNT_SIZE : 0u; }
  std::uint16_t connection_size() const { return conn_size; }
  bool large_connection() const { return large; }
  const ControllerPath& path() const { return path_; }
  ClientStats stats;

 private:
  Path connection_path() const;
  // One encapsulated exchange; `expect_reply` is false only for UnRegisterSession.
  Bytes _exchange(std::uint16_t cmd, ByteView data, bool expect_reply = true);
  // Its halves: the request written (its header returned), and the reply to that header read.
  EncapHeader _write(std::uint16_t cmd, ByteView data);
  Bytes _read(const EncapHeader& sent);
  void _forward_open();

  ControllerPath path_;
  const ClientOptions& options;
  std::unique_ptr<Transport> transport_;
  std::uint32_t session = 0;
  std::uint32_t last_session = 0;
  bool session_open = false;
  bool connected = false;
  bool closed = false;
  std::uint32_t ot_id = 0;
  std::uint32_t to_id = 0;
  std::uint16_t connection_serial = 0;
  std::uint32_t originator_serial = 0;
  std::uint16_t conn_size = 0;
  bool large = false;
  std::uint16_t sequence = 0;
  std::uint64_t context = 0;
  struct Outstanding {
    EncapHeader header;
    std::uint16_t sequence;
  };
  std::optional<Outstanding> outstanding_;  // a posted request whose reply is not collected yet
};

}  // namespace eip::detail
