// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/plcsim/clock.hpp"

namespace kelmora::plcsim {

// How a chosen tag answers every read instead of its value.
struct TagFault {
  std::uint8_t status = 0x05;              // CIP general status; 0x05 "Path destination unknown"
  std::optional<std::uint16_t> extended;   // extended status word, e.g. 0x2105 with status 0xFF
  friend bool operator==(const TagFault&, const TagFault&) = default;
};

// Misbehaviour to put on for a run. Everything off is a healthy controller.
struct Faults {
  bool refuse_sessions = false;     // RegisterSession answered with an encapsulation error
  bool refuse_connections = false;  // Forward Open and Large Forward Open answered 0x01 / 0x0113
  // Close the TCP connection right after answering this many requests on it (RegisterSession
  // included); each new connection counts afresh.
  std::optional<std::uint32_t> drop_after_requests;
  double stall_seconds = 0.0;       // hold every reply this long (past a client's deadline)
  bool malformed_replies = false;   // answer CIP requests with a reply whose lengths do not add up
  // Tag name (or a path prefix: "Motor1" covers "Motor1.Speed") -> the error every read of it gets.
  std::map<std::string, TagFault> tag_errors;

  bool any() const;
  friend bool operator==(const Faults&, const Faults&) = default;
};

struct SimulatorOptions {
  std::string host = "127.0.0.1";  // the only address listened on
  std::uint16_t port = 0;          // 0: a free port, chosen at start()
  bool large_forward_open = true;  // false: Large Forward Open is "service not supported"
  // false: the controller name object (class 0x64) is "service not supported", as on older firmware.
  bool controller_name = true;
  // false: the wall clock object (class 0x8B) is "service not supported". Its time is this computer's
  // clock moved by wall_clock_offset_s, so that a test can show a controller whose clock is wrong.
  bool wall_clock = true;
  double wall_clock_offset_s = 0.0;
  std::uint16_t max_connection_size = 4002;  // largest Large Forward Open size granted
  // Tag list entries per reply. A controller fills each reply to the connection size (0); a smaller
  // number makes a client follow partial transfers even on a small image.
  std::size_t tag_list_chunk = 0;
  // Template definition bytes per Read Template reply (before the connection size caps it); 0: as
  // many as fit, as a controller answers.
  std::size_t template_chunk = 0;
  // Structure types whose definition the controller will not read (as with safety and motion types):
  // Read Template answers "privilege violation".
  std::vector<std::string> refused_templates;
  double reply_delay_s = 0.0;      // added before every reply, as a slow network would ("delay_ms")
  std::size_t threads = 2;         // I/O threads serving all clients; more only add hand-over latency
  // A connection that sends nothing for this long is closed, as a controller drops idle connections
  // ("idle_timeout_s"); 0 keeps them for ever.
  double idle_timeout_s = 60.0;
  // Sessions open at once ("max_sessions"). One more is refused with "insufficient memory", as a
  // controller refuses when its session table is full, and its socket closed; sockets that have not
  // registered a session count too, up to twice the cap, past which they are closed at once.
  std::size_t max_sessions = 128;
  std::shared_ptr<Clock> clock;    // empty: the steady clock
  // Whole-tag reads in a Multiple Service Packet are answered straight from tables made at start;
  // false sends them the general way too, so that tests can hold the two answers side by side.
  bool direct_reads = true;
  Faults faults;                   // put on by the FaultInjector in front of the responder
};

// Applies an image's "simulator" key to `options` (faults, chunk sizes, Forward Open choice). Throws
// kelmora::InvalidArgument naming an unknown key or a bad value.
void apply_simulator_settings(const nlohmann::json& settings, SimulatorOptions& options);

}  // namespace kelmora::plcsim
