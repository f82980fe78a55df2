// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/read_only_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#endif

#include "eip/status.hpp"
#include "kelmora/models/errors.hpp"
#include "text/count_text.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/text_format.hpp"

namespace kelmora::plc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using text::format_count;

constexpr std::string_view STATE_TEXTS[] = {"stopped", "connecting", "connected", "degraded", "reconnecting", "stopping"};

// Set on a monitor thread to the state it runs for, so stop() can tell it is called from a callback.
thread_local const ReadOnlyMonitor::SharedState* running_state = nullptr;

// Fixed decimals without the process locale (a toolkit may have set one that writes "0,500").
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return std::to_string(value);
  return std::string(buffer, result.ptr);
}

std::tm local_tm(SystemClock::time_point when) {
  const std::time_t seconds = SystemClock::to_time_t(when);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &seconds);
#else
  localtime_r(&seconds, &tm);
#endif
  return tm;
}

// Local time as YYYY-MM-DDTHH:MM:SS.mmm.
std::string local_timestamp(SystemClock::time_point when) {
  const std::tm tm = local_tm(when);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const auto millis = static_cast<int>(((since_epoch % 1000) + 1000) % 1000);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buffer;
}

// Local time as YYYYMMDD_HHMMSS, for file names.
std::string file_stamp(SystemClock::time_point when) {
  const std::tm tm = local_tm(when);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// Seconds as a duration a condition variable can wait for without overflowing.
SteadyClock::duration wait_duration(double seconds) {
  constexpr double LONGEST = 365.0 * 24 * 3600;
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(seconds, LONGEST)));
}

std::string kind_name(const std::type_info& type) {
  const std::string name = models::type_name(type);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The text as a sentence: errors mostly end with their own full stop already, which must not double.
std::string sentence(const std::string& text) {
  if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) return text;
  return text + ".";
}

std::string error_text(const std::exception& error) {
  // The run goes on (a read's memory is freed with it); the message should say what happened.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "Not enough memory to read the tags.";
  std::string message(models::trim(error.what()));
  return message.empty() ? kind_name(typeid(error)) : message;
}

// A failure of the poll log, which ends the run instead of triggering a reconnect.
class LogFileError : public std::runtime_error {
 public:
  explicit LogFileError(const std::string& message) : std::runtime_error(message) {}
};

std::string system_message(int error_number) { return std::generic_category().message(error_number); }

// Creates the file only when it does not exist yet (errno EEXIST otherwise), so two runs can never
// share or empty one file. Windows' C runtime knows no "x" mode: an exclusive open does the same there,
// with the wide path so that any folder name works.
std::FILE* open_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0)
    return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

using models::append_csv_field;

// The run's CSV poll log: rows collect in memory and reach the file on every flush.
class PollLog {
 public:
  // Creates a file of its own (never opens one another run is writing): "events_<stamp>.csv", or
  // with "_2", "_3", ... when a run in the same second already took the name.
  PollLog(const std::filesystem::path& directory, SystemClock::time_point start) {
    const std::string base = "events_" + file_stamp(start);
    for (int n = 1; n <= 9999; ++n) {
      path_ = directory / (n == 1 ? base + ".csv" : base + "_" + std::to_string(n) + ".csv");
      file_ = open_new_file(path_);
      if (file_) break;
      if (errno != EEXIST)
        throw LogFileError("Cannot create the poll log file " + path_.string() + ": " + system_message(errno) + ".");
    }
    if (!file_) throw LogFileError("Cannot create the poll log file " + path_.string() + ": too many logs this second.");
    row({"timestamp", "tag", "previous_value", "current_value", "changed", "change_count", "last_change", "quality",
         "error"});
    flush();
  }
  ~PollLog() {
    if (file_) std::fclose(file_);
  }
  PollLog(const PollLog&) = delete;
  PollLog& operator=(const PollLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void row(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (const std::string_view field : fields) {
      if (!first) buffer_ += ',';
      first = false;
      append_csv_field(buffer_, field);
    }
    buffer_ += "\r\n";
    row_ends_.push_back(buffer_.size());
  }

  void flush() {
    if (!file_ || failed_) return;
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) fail(errno);
    if (std::fflush(file_) != 0) fail(errno);
    committed_ += buffer_.size();
    buffer_.clear();
    row_ends_.clear();
  }

  void close() {
    if (!file_) return;
    std::exception_ptr pending;
    try {
      flush();
    } catch (...) {
      pending = std::current_exception();
    }
    if (pending) std::rethrow_exception(pending);  // fail() has closed the file already
    const bool closed = std::fclose(file_) == 0;
    const int close_errno = errno;
    file_ = nullptr;
    if (!closed && !failed_) fail(close_errno);
  }

 private:
  // The rows of the failed write that reached the disk whole stay; a torn last row is cut off again,
  // so that the log ends on a complete row and a reader never sees half a line.
  [[noreturn]] void fail(int error_number) {
    failed_ = true;
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::error_code ec;
    const std::uintmax_t on_disk = std::filesystem::file_size(path_, ec);
    std::uintmax_t keep = committed_;
    if (!ec)
      for (const std::size_t end : row_ends_)
        if (committed_ + end <= on_disk) keep = committed_ + end;
    if (ec || keep != on_disk) std::filesystem::resize_file(path_, keep, ec);
    throw LogFileError("Cannot write the poll log file " + path_.string() + ": " + system_message(error_number) + ".");
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  std::vector<std::size_t> row_ends_;  // where each row in buffer_ ends
  std::uintmax_t committed_ = 0;       // bytes of whole rows known to be in the file
  bool failed_ = false;
};

struct TagState {
  std::optional<Value> value;
  bool initialized = false;
  std::string last_change;
  std::int64_t change_count = 0;
};

}  // namespace

std::string_view text(ConnectionState state) { return STATE_TEXTS[static_cast<int>(state)]; }

std::optional<ConnectionState> parse_connection_state(std::string_view value) {
  for (int i = 0; i < static_cast<int>(std::size(STATE_TEXTS)); ++i)
    if (STATE_TEXTS[i] == value) return static_cast<ConnectionState>(i);
  return std::nullopt;
}

// The settings, fixed at construction, are the checked options themselves.
struct ReadOnlyMonitor::SharedState : MonitorOptions {
  // The stop signal.
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_requested = false;
  // The same, for the client to look at while it waits on the controller without taking the lock.
  std::atomic<bool> stop_flag{false};

  // The thread lock guards the reference to the running thread: the number of its run, 0 for none.
  mutable std::mutex thread_lock;
  std::condition_variable thread_ended;
  std::uint64_t running_run = 0;
  std::uint64_t last_run = 0;

  // The health lock guards the current health and whether a run has yet to report its end.
  mutable std::mutex health_lock;
  ConnectionHealth current_health;
  bool run_reporting = false;

  // Monitor thread only.
  std::int64_t _consecutive_failures = 0;
  std::vector<TagState> tag_states;
  TagUpdate update_;  // the good update handed to on_update, reused (see _poll_connection)
  ReadResults results_;  // the last read's results, whose storage the next read reuses

  double reconnect_delay(std::int64_t failures) const {
    const auto exponent = static_cast<int>(std::clamp<std::int64_t>(failures - 1, 0, 4096));
    return std::min(std::ldexp(reconnect_initial_seconds, exponent), reconnect_max_seconds);
  }

  void request_stop() {
    {
      std::lock_guard lock(stop_mutex);
      stop_requested = true;
      stop_flag = true;
    }
    stop_changed.notify_all();
  }
  bool stop_is_set() {
    std::lock_guard lock(stop_mutex);
    return stop_requested;
  }
  // True when a stop was requested before `deadline`.
  bool wait_for_stop_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(stop_mutex);
    return stop_changed.wait_until(lock, deadline, [this] { return stop_requested; });
  }

  bool is_running() const {
    std::lock_guard lock(thread_lock);
    return running_run != 0;
  }

  ConnectionHealth health() const {
    std::lock_guard lock(health_lock);
    return current_health;
  }

  void _announce(const ConnectionHealth& health) {
    if (on_status) on_status(health.message);
    if (on_health) on_health(health);
  }

  void _set_health(ConnectionState state, std::string message, std::int64_t attempt, eip::StatusCodes codes = {}) {
    ConnectionHealth health{state, std::move(message), attempt, codes};
    {
      std::lock_guard lock(health_lock);
      // Once stopping, only the end of the run changes the health (a cycle that was finishing
      // while stop() ran must not report the connection as live again).
      if (current_health == health || current_health.state == ConnectionState::STOPPING) return;
      current_health = health;
    }
    _announce(health);
  }

  void _set_connected() {
    _set_health(ConnectionState::CONNECTED,
                "READ-ONLY connected to " + plc_path + " — polling " + format_count(static_cast<std::int64_t>(tags.size())) +
                    " tag(s) every " + fixed(poll_seconds, 3) + " s",
                0);
  }

  void _emit_bad_update(PollLog& log, std::size_t index, const std::string& error, const std::string& timestamp) {
    const TagState& state = tag_states[index];
    TagUpdate update{timestamp, tags[index], Value(), state.value, state.last_change, state.change_count, Quality::BAD, error,
                     false};
    log.row({timestamp, tags[index], value_text(state.value.value_or(Value())), "", "False",
             std::to_string(state.change_count), state.last_change, "BAD", error});
    if (on_update) on_update(update);
  }

  void _emit_bad_updates(PollLog& log, const std::string& error) {
    const std::string timestamp = local_timestamp(SystemClock::now());
    for (std::size_t i = 0; i < tags.size(); ++i) _emit_bad_update(log, i, error, timestamp);
  }

  void _poll_connection(ClientConnection& connection, PollLog& log) {
    while (!stop_is_set()) {
      const auto cycle_start = SteadyClock::now();
      // One result for each tag, in the tags' order (the connection sees to that).
      ReadResults& results = results_;
      connection.read(tags, results);
      const std::string now = local_timestamp(SystemClock::now());
      std::size_t errors = 0;
      // One update filled in for each tag in turn: its texts and values keep their storage from tag to
      // tag and from cycle to cycle, so a cycle of unchanged tags allocates nothing for them.
      update_.timestamp = now;
      update_.quality = Quality::GOOD;
      update_.error.clear();
      for (std::size_t index = 0; index < results.size(); ++index) {
        const ReadResult* result = &results[index];
        TagState& state = tag_states[index];
        if (!result->error.empty()) {
          ++errors;
          _emit_bad_update(log, index, result->error, now);
          continue;
        }
        const bool first_read = !state.initialized;
        const bool changed = first_read || !(result->value == *state.value);
        TagUpdate& update = update_;
        if (first_read)
          update.previous_value = Value("");
        else
          update.previous_value = state.value;
        if (changed) {
          state.value = result->value;
          state.initialized = true;
          state.last_change = now;
          if (!first_read) ++state.change_count;
        }
        update.tag = tags[index];
        update.value = result->value;
        update.last_change = state.last_change;
        update.change_count = state.change_count;
        update.changed = changed;
        if (changed)
          log.row({now, tags[index], first_read ? std::string() : value_text(*update.previous_value),
                   value_text(result->value), "True", std::to_string(state.change_count), state.last_change, "GOOD",
                   ""});
        if (on_update) on_update(update);
      }
      // A stop asked for during this cycle (say from a callback) ends it here, so the health is not
      // turned back from stopping to connected.
      if (stop_is_set()) {
        log.flush();
        return;
      }
      if (errors == results.size()) throw MonitorReadError("Every monitored tag returned a read error.", true);
      _consecutive_failures = 0;
      if (errors != 0) {
        _set_health(ConnectionState::DEGRADED,
                    "READ-ONLY connection degraded — " + format_count(static_cast<std::int64_t>(errors)) + " of " +
                        format_count(static_cast<std::int64_t>(results.size())) + " tag(s) reported read errors.",
                    0);
      } else if (health().state != ConnectionState::CONNECTED) {
        _set_connected();
      }
      log.flush();
      if (wait_for_stop_until(cycle_start + wait_duration(poll_seconds))) return;
    }
  }

  void _connection_loop(PollLog& log) {
    while (!stop_is_set()) {
      if (_consecutive_failures == 0)
        _set_health(ConnectionState::CONNECTING, "Connecting read-only to " + plc_path + "...", 0);
      else
        _set_health(ConnectionState::RECONNECTING,
                    "Reconnecting read-only to " + plc_path + " (attempt " + format_count(_consecutive_failures) + ")...",
                    _consecutive_failures);
      std::optional<std::string> failure;
      eip::StatusCodes codes;
      bool bad_updates_emitted = false;
      try {
        // A stop abandons a read or an upload under way: a large fragmented value must not hold it.
        ConnectOptions connect{true, true};
        connect.stop_requested = [this] { return stop_flag.load(); };
        std::unique_ptr<ClientConnection> connection = driver_factory(plc_path, connect);
        if (!connection) throw ClientError("The controller client opened no connection.");
        try {
          _set_connected();
          _poll_connection(*connection, log);
        } catch (...) {
          try {
            connection->close();
          } catch (...) {
            // The first failure is the one worth reporting.
          }
          throw;
        }
        connection->close();
      } catch (const LogFileError&) {
        throw;
      } catch (const MonitorReadError& error) {
        failure = error_text(error);
        bad_updates_emitted = error.bad_updates_emitted();
      } catch (const std::exception& error) {
        failure = error_text(error);
        codes = status_codes(error);
      } catch (...) {
        failure = "UnknownError";
      }
      if (!failure || stop_is_set()) return;
      ++_consecutive_failures;
      const double delay = reconnect_delay(_consecutive_failures);
      if (!bad_updates_emitted) _emit_bad_updates(log, *failure);
      log.flush();
      // The error report tells the engineer what to check when the controller refused; the health
      // message and the poll log keep the failure alone.
      if (on_error) on_error(codes.empty() ? *failure : *failure + "\n" + eip::status_advice(codes));
      _set_health(ConnectionState::RECONNECTING,
                  "Communication lost: " + sentence(*failure) + " Retrying in " + fixed(delay, 1) + " s.",
                  _consecutive_failures, codes);
      if (wait_for_stop_until(SteadyClock::now() + wait_duration(delay))) return;
    }
  }

  void _report_run_error(const std::string& message) {
    if (!stop_is_set() && on_error) on_error(message);
  }

  void _run() {
    _consecutive_failures = 0;
    tag_states.assign(tags.size(), TagState{});
    std::optional<PollLog> log;
    try {
      std::error_code ec;
      std::filesystem::create_directories(log_directory, ec);
      if (ec || !std::filesystem::is_directory(log_directory))
        throw LogFileError("Cannot create the log folder " + log_directory.string() + ": " +
                           (ec ? ec.message() : std::string("a file of that name is in the way")) + ".");
      log.emplace(log_directory, SystemClock::now());
      if (on_log_file) on_log_file(log->path());
      _connection_loop(*log);
    } catch (const std::exception& error) {
      _report_run_error(error_text(error));
    } catch (...) {
      _report_run_error("UnknownError");
    }
    if (log) {
      try {
        log->close();
      } catch (const std::exception& error) {
        _report_run_error(error_text(error));
      }
    }
    tag_states.clear();
    ReadResults().swap(results_);
  }

  void _finish(std::uint64_t run) {
    const ConnectionHealth stopped{};
    {
      std::lock_guard lock(health_lock);
      current_health = stopped;
      run_reporting = false;
    }
    try {
      _announce(stopped);  // announced even when the health already was exactly this
    } catch (...) {
      // A failing callback must not leave the monitor marked as running.
    }
    {
      std::lock_guard lock(thread_lock);
      if (running_run == run) running_run = 0;
    }
    thread_ended.notify_all();
  }

  static void thread_main(std::shared_ptr<SharedState> state, std::uint64_t run) {
    running_state = state.get();
#if defined(__linux__)
    // Linux keeps 15 characters of a thread name.
    const std::string short_name(THREAD_NAME.substr(0, 15));
    pthread_setname_np(pthread_self(), short_name.c_str());
#endif
    state->_run();
    state->_finish(run);
    running_state = nullptr;
  }
};

ReadOnlyMonitor::ReadOnlyMonitor(MonitorOptions options) : state_(std::make_shared<SharedState>()) {
  options.plc_path = std::string(models::trim(options.plc_path));
  if (options.plc_path.empty()) throw InvalidArgument("PLC path cannot be empty.");
  std::unordered_set<std::string> seen;
  std::vector<std::string> tags;
  for (const std::string& raw : options.tags) {
    std::string tag(models::trim(raw));
    if (tag.empty() || !seen.insert(tag).second) continue;
    tags.push_back(std::move(tag));
  }
  if (tags.empty()) throw InvalidArgument("At least one tag is required.");
  options.tags = std::move(tags);
  if (!std::isfinite(options.poll_seconds) || options.poll_seconds < 0.1)
    throw InvalidArgument("Poll interval must be at least 0.1 seconds.");
  // Not-a-number is refused too: it would make every back-off wait undefined.
  if (!(options.reconnect_initial_seconds > 0)) throw InvalidArgument("Initial reconnect delay must be greater than 0.");
  if (!(options.reconnect_max_seconds >= options.reconnect_initial_seconds))
    throw InvalidArgument("Maximum reconnect delay must not be less than the initial delay.");
  if (!options.driver_factory) options.driver_factory = default_driver_factory();
  static_cast<MonitorOptions&>(*state_) = std::move(options);
}

ReadOnlyMonitor::ReadOnlyMonitor(std::string plc_path, std::vector<std::string> tags, double poll_seconds,
                                 std::filesystem::path log_directory, std::function<void(const TagUpdate&)> on_update,
                                 std::function<void(const std::string&)> on_status,
                                 std::function<void(const std::string&)> on_error,
                                 std::function<void(const ConnectionHealth&)> on_health,
                                 double reconnect_initial_seconds, double reconnect_max_seconds,
                                 DriverFactory driver_factory)
    : ReadOnlyMonitor(MonitorOptions{std::move(plc_path), std::move(tags), poll_seconds, std::move(log_directory),
                                     std::move(on_update), std::move(on_status), std::move(on_error),
                                     std::move(on_health), reconnect_initial_seconds, reconnect_max_seconds,
                                     std::move(driver_factory), {}}) {}

ReadOnlyMonitor::~ReadOnlyMonitor() { state_->request_stop(); }

const std::string& ReadOnlyMonitor::plc_path() const { return state_->plc_path; }
const std::vector<std::string>& ReadOnlyMonitor::tags() const { return state_->tags; }
double ReadOnlyMonitor::poll_seconds() const { return state_->poll_seconds; }
const std::filesystem::path& ReadOnlyMonitor::log_directory() const { return state_->log_directory; }
double ReadOnlyMonitor::reconnect_initial_seconds() const { return state_->reconnect_initial_seconds; }
double ReadOnlyMonitor::reconnect_max_seconds() const { return state_->reconnect_max_seconds; }
double ReadOnlyMonitor::reconnect_delay(std::int64_t consecutive_failures) const {
  return state_->reconnect_delay(consecutive_failures);
}

bool ReadOnlyMonitor::is_running() const { return state_->is_running(); }
ConnectionHealth ReadOnlyMonitor::health() const { return state_->health(); }

void ReadOnlyMonitor::start() {
  SharedState& s = *state_;
  std::uint64_t run = 0;
  {
    std::lock_guard lock(s.thread_lock);
    if (s.running_run != 0) return;
    run = s.running_run = ++s.last_run;
  }
  {
    std::lock_guard lock(s.stop_mutex);
    s.stop_requested = false;
    s.stop_flag = false;
  }
  {
    std::lock_guard lock(s.health_lock);
    s.run_reporting = true;
  }
  try {
    // Detached at once: the thread shares ownership of everything it touches, so it may outlive
    // this object and never keeps the program from ending.
    std::thread(&SharedState::thread_main, state_, run).detach();
  } catch (...) {
    {
      std::lock_guard lock(s.health_lock);
      s.run_reporting = false;
    }
    {
      std::lock_guard lock(s.thread_lock);
      if (s.running_run == run) s.running_run = 0;
    }
    throw;
  }
}

bool ReadOnlyMonitor::stop(double join_timeout) {
  SharedState& s = *state_;
  const ConnectionHealth stopping{ConnectionState::STOPPING, "Stopping monitoring...", 0};
  bool announce = false;
  {
    // Checked with the health swap so that a run that has just reported its end is not shown as
    // stopping again.
    std::lock_guard lock(s.health_lock);
    if (s.run_reporting && s.current_health != stopping) {
      s.current_health = stopping;
      announce = true;
    }
  }
  // Announced before the signal is set, so that it always precedes the end-of-run report.
  if (announce) s._announce(stopping);
  s.request_stop();
  if (running_state != state_.get() && join_timeout > 0) {
    std::unique_lock lock(s.thread_lock);
    s.thread_ended.wait_for(lock, wait_duration(join_timeout), [&s] { return s.running_run == 0; });
  }
  return !s.is_running();
}

}  // namespace kelmora::plc
