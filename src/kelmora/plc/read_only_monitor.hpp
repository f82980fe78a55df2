// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/plc/client.hpp"
#include "kelmora/plc/tag_update.hpp"

namespace kelmora::plc {

enum class ConnectionState { STOPPED, CONNECTING, CONNECTED, DEGRADED, RECONNECTING, STOPPING };

// "stopped", "connecting", "connected", "degraded", "reconnecting", "stopping".
std::string_view text(ConnectionState state);
std::optional<ConnectionState> parse_connection_state(std::string_view text);

// The monitor's connection health as last reported.
struct ConnectionHealth {
  ConnectionState state = ConnectionState::STOPPED;
  std::string message = "Monitoring stopped.";
  std::int64_t reconnect_attempt = 0;
  // RECONNECTING after the controller refused: its status codes (eip/status.hpp names them).
  eip::StatusCodes codes = {};

  // Live values are flowing (possibly with some tags failing).
  bool communication_available() const {
    return state == ConnectionState::CONNECTED || state == ConnectionState::DEGRADED;
  }
  friend bool operator==(const ConnectionHealth&, const ConnectionHealth&) = default;
};

// A batch-read response the monitor refuses, or a cycle in which every tag failed.
class MonitorReadError : public std::runtime_error {
 public:
  explicit MonitorReadError(const std::string& message, bool bad_updates_emitted = false)
      : std::runtime_error(message), bad_updates_emitted_(bad_updates_emitted) {}
  // BAD updates for this failure have already been reported.
  bool bad_updates_emitted() const { return bad_updates_emitted_; }

 private:
  bool bad_updates_emitted_;
};

struct MonitorOptions {
  std::string plc_path;
  std::vector<std::string> tags;
  double poll_seconds = 1.0;
  std::filesystem::path log_directory;
  // Callbacks run on the monitor thread (on_status/on_health also on the thread calling stop()).
  // They must be quick, thread-safe and must not throw. They may run after the ReadOnlyMonitor
  // object has been destroyed (a run ends on its own once its client call returns), so they must
  // capture what they use by shared ownership or by value, never a pointer to a dying owner.
  std::function<void(const TagUpdate&)> on_update;
  std::function<void(const std::string&)> on_status;
  std::function<void(const std::string&)> on_error;
  std::function<void(const ConnectionHealth&)> on_health;  // optional
  double reconnect_initial_seconds = 0.5;
  double reconnect_max_seconds = 8.0;
  DriverFactory driver_factory;  // empty: the project's EtherNet/IP client
  // Optional: told the path of each run's poll log once the file has been created.
  std::function<void(const std::filesystem::path&)> on_log_file;
};

// Polls a fixed list of tags on its own thread over a read-only connection, reports every result and
// its connection health, reconnects with bounded back-off and writes one CSV poll log per run.
class ReadOnlyMonitor {
 public:
  // The thread's full name; the OS keeps only its first 15 characters ("KelmoraOvrinRea").
  static constexpr std::string_view THREAD_NAME = "KelmoraOvrinReadOnlyMonitor";

  // Throws kelmora::InvalidArgument for an empty path, no tags, a poll interval below 0.1 s or not
  // finite, or inconsistent reconnect delays. Starts nothing.
  explicit ReadOnlyMonitor(MonitorOptions options);
  ReadOnlyMonitor(std::string plc_path, std::vector<std::string> tags, double poll_seconds,
                  std::filesystem::path log_directory, std::function<void(const TagUpdate&)> on_update,
                  std::function<void(const std::string&)> on_status,
                  std::function<void(const std::string&)> on_error,
                  std::function<void(const ConnectionHealth&)> on_health = {},
                  double reconnect_initial_seconds = 0.5, double reconnect_max_seconds = 8.0,
                  DriverFactory driver_factory = {});
  // Requests a stop without waiting and without reporting; a run still inside a client call ends
  // on its own later and announces its end through the callbacks.
  ~ReadOnlyMonitor();
  ReadOnlyMonitor(const ReadOnlyMonitor&) = delete;
  ReadOnlyMonitor& operator=(const ReadOnlyMonitor&) = delete;

  const std::string& plc_path() const;
  const std::vector<std::string>& tags() const;
  double poll_seconds() const;
  const std::filesystem::path& log_directory() const;
  double reconnect_initial_seconds() const;
  double reconnect_max_seconds() const;
  // The back-off before the next attempt after `consecutive_failures` failures in a row.
  double reconnect_delay(std::int64_t consecutive_failures) const;

  bool is_running() const;
  ConnectionHealth health() const;
  // Starts a new run (fresh per-tag state, new log file) unless one is running.
  void start();
  // Requests a stop and waits at most `join_timeout` seconds (never from the monitor thread itself).
  // True when the monitor is no longer running.
  bool stop(double join_timeout = 0.2);

  // Everything the monitor thread uses, shared by the thread and this object so that neither
  // outlives what it touches.
  struct SharedState;

 private:
  std::shared_ptr<SharedState> state_;
};

}  // namespace kelmora::plc
