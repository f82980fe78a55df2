// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "json_writer.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/profiles/app_folder.hpp"

namespace kelmora::cli {
namespace {

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_interrupt(int) { interrupted = 1; }

// Routes the stop signals to on_interrupt while it lives (or until restore()), then puts back what was
// there before.
class SignalStop {
 public:
  SignalStop() {
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) previous_[i] = std::signal(SIGNALS[i], on_interrupt);
  }
  ~SignalStop() { restore(); }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i)
      std::signal(SIGNALS[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
  }

 private:
#if defined(SIGHUP)
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
#else
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM};
#endif
  using Handler = void (*)(int);
  Handler previous_[std::size(SIGNALS)] = {};
  bool restored_ = false;
};

double positive_number(const std::string& text, const std::string& option) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !std::isfinite(value) || value <= 0)
    throw UsageError(option + " needs a positive number of seconds, not '" + text + "'");
  return value;
}

// The application folder's "logs", as the desktop program uses it.
std::filesystem::path default_log_directory() {
  try {
    return profiles::application_folder() / "logs";
  } catch (const profiles::ApplicationFolderError& e) {
    throw UsageError(std::string(e.what()) + " Give the poll log folder with --log-dir DIR");
  }
}

// Lines from the monitor thread and from this one, in order. A poll cycle's updates are gathered and
// written in one go, flushed when the cycle's last update is in, so that a script reading the output
// live still sees every cycle as it happens; every other line is written and flushed at once.
struct Printer {
  std::mutex mutex;
  std::condition_variable stopped_changed;
  std::ostream* out = nullptr;
  bool stopped = false;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> last_error;
  // Updates in one cycle: one per monitored tag.
  std::size_t cycle_size = 1;
  bool connected = false;           // ever, during the run
  std::set<std::string> failing;    // tags whose last update was BAD
  // Standard output failed (a full disk, say): nothing more is written to it, and the run ends.
  std::optional<std::string> output_error;

  void update(const plc::TagUpdate& u) {
    std::lock_guard lock(mutex);
    // A new cycle's time stamp ends the previous cycle even if it came up short.
    if (pending_updates_ != 0 && u.timestamp != pending_timestamp_) _write();
    if (pending_updates_ == 0) pending_timestamp_ = u.timestamp;
    if (u.quality != plc::Quality::GOOD)
      failing.insert(u.tag);
    else if (!failing.empty())
      failing.erase(u.tag);
    // The keys are fixed, so they are written as they stand; the line is the object
    // {"type":"update","timestamp":...,"tag":...,"quality":...,"value":...,"value_text":...,
    // "previous_value":...,"changed":...,"change_count":...,"last_change":...,"error":...}.
    StagedText line(pending_);
    line += R"({"type":"update","timestamp":)";
    append_json_string(line, u.timestamp);
    line += R"(,"tag":)";
    append_json_string(line, u.tag);
    line += R"(,"quality":)";
    append_json_string(line, plc::text(u.quality));
    line += R"(,"value":)";
    append_json_value(line, u.value);
    line += R"(,"value_text":)";
    if (u.quality == plc::Quality::GOOD)
      append_json_value_text(line, u.value);
    else
      line += "null";
    line += R"(,"previous_value":)";
    if (u.previous_value)
      append_json_value(line, *u.previous_value);
    else
      line += "null";
    line += u.changed ? R"(,"changed":true,"change_count":)" : R"(,"changed":false,"change_count":)";
    append_json_number(line, u.change_count);
    line += R"(,"last_change":)";
    append_json_string(line, u.last_change);
    line += R"(,"error":)";
    append_json_string(line, u.error);
    line += "}\n";
    line.flush();
    if (++pending_updates_ >= cycle_size) {
      _write();
    } else if (pending_.size() >= MAX_PENDING_BYTES) {
      // A cycle this large goes out in pieces; it is still flushed only at its end.
      _put(false);
      pending_.clear();
    }
  }

  // One line other than an update, written by `fill` onto a writer; everything before it goes first.
  template <typename Fill>
  void line(Fill&& fill) {
    std::lock_guard lock(mutex);
    {
      JsonWriter writer(pending_);
      fill(writer);
    }  // its end puts the line onto pending_
    pending_ += '\n';
    _write();
  }

 private:
  static constexpr std::size_t MAX_PENDING_BYTES = std::size_t{16} << 20;

  void _write() {
    _put(true);
    pending_.clear();  // the buffer keeps its room for the next cycle
    pending_updates_ = 0;
  }

  // Writes what is pending (and flushes it); the first failure is kept, with the system's reason, and
  // ends the run.
  void _put(bool flush) {
    if (output_error) return;
    errno = 0;
    out->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    if (flush) out->flush();
    if (*out) return;
    const int error = errno;
    output_error = error != 0 ? std::string(std::strerror(error)) : std::string("the stream refused it");
    stopped_changed.notify_all();
  }

  std::string pending_;
  std::size_t pending_updates_ = 0;
  std::string pending_timestamp_;
};

int run_monitor(const Args& args, std::ostream& out, std::ostream& err) {
  const auto& words = args.positional();
  if (words.empty()) throw UsageError("a controller PATH is required");
  if (words.size() < 2) throw UsageError("at least one TAG is required");
  const double poll = args.option("--poll") ? positive_number(*args.option("--poll"), "--poll") : 1.0;
  // 0 runs until Ctrl-C.
  const double seconds = args.option("--seconds") ? positive_number(*args.option("--seconds"), "--seconds") : 0.0;
  const std::filesystem::path log_dir =
      args.option("--log-dir") ? std::filesystem::path(*args.option("--log-dir")) : default_log_directory();

  // Shared with the callbacks, which may outlive this function's monitor by a client deadline.
  auto printer = std::make_shared<Printer>();
  printer->out = &out;

  plc::MonitorOptions options;
  options.plc_path = words[0];
  options.tags.assign(words.begin() + 1, words.end());
  options.poll_seconds = poll;
  options.log_directory = log_dir;
  options.on_update = [printer](const plc::TagUpdate& u) { printer->update(u); };
  options.on_error = [printer](const std::string& message) {
    printer->line([&](JsonWriter& j) { j.begin_object().key("type").value("error").key("message").value(message).end_object(); });
    std::lock_guard lock(printer->mutex);
    printer->last_error = message;
  };
  options.on_health = [printer](const plc::ConnectionHealth& h) {
    printer->line([&](JsonWriter& j) {
      j.begin_object()
          .key("type").value("health")
          .key("state").value(plc::text(h.state))
          .key("message").value(h.message)
          .key("reconnect_attempt").value(h.reconnect_attempt)
          .end_object();
    });
    if (h.state == plc::ConnectionState::CONNECTED || h.state == plc::ConnectionState::DEGRADED) {
      std::lock_guard lock(printer->mutex);
      printer->connected = true;
    }
    if (h.state == plc::ConnectionState::STOPPED) {
      {
        std::lock_guard lock(printer->mutex);
        printer->stopped = true;
      }
      printer->stopped_changed.notify_all();
    }
  };
  options.on_log_file = [printer](const std::filesystem::path& path) {
    std::lock_guard lock(printer->mutex);
    printer->log_file = path;
  };

  plc::ReadOnlyMonitor monitor(std::move(options));
  {
    std::lock_guard lock(printer->mutex);
    printer->cycle_size = std::max<std::size_t>(1, monitor.tags().size());
  }
  interrupted = 0;
  // Ctrl-C, a service manager's stop and a closed terminal all end the run the same orderly way.
  SignalStop signals;
  monitor.start();
  const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(std::min(seconds, 1e9)))
                                    : std::chrono::steady_clock::time_point::max();
  // A signal handler cannot notify a condition variable, so the interrupt flag is looked at often.
  bool ended_by_itself = false;
  {
    std::unique_lock lock(printer->mutex);
    while (!printer->stopped && !printer->output_error && !interrupted &&
           std::chrono::steady_clock::now() < deadline) {
      const auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      printer->stopped_changed.wait_until(lock, step);
    }
    // Communication failures never end a run; only a poll log that cannot be written does.
    ended_by_itself = printer->stopped;
  }
  // The command line can afford to wait for the run to close its connection and its log.
  monitor.stop(30.0);
  {
    std::unique_lock lock(printer->mutex);
    printer->stopped_changed.wait_for(lock, std::chrono::seconds(30), [&] { return printer->stopped; });
  }
  signals.restore();

  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> last_error;
  std::optional<std::string> output_error;
  bool connected = false;
  std::vector<std::string> failed_tags;
  {
    std::lock_guard lock(printer->mutex);
    log_file = printer->log_file;
    last_error = printer->last_error;
    output_error = printer->output_error;
    connected = printer->connected;
    failed_tags.assign(printer->failing.begin(), printer->failing.end());
  }
  // Said here, once: the output's own end-of-command check would only repeat it without the reason.
  if (output_error)
    throw OutputError("the output could not be written (" + *output_error + "), so the run stopped" +
                      (log_file ? "; every update until then is in the poll log " + log_file->string() + "."
                                : "."));
  printer->line([&](JsonWriter& j) {
    j.begin_object().key("type").value("log_file").key("path");
    if (log_file)
      j.value(log_file->string());
    else
      j.null();
    j.end_object();
  });
  if (!log_file) {
    err << "kelmora-cli monitor: no poll log could be written in " << log_dir.string() << ".\n";
    return EXIT_FILE;
  }
  if (ended_by_itself) {
    err << "kelmora-cli monitor: the run stopped: " << last_error.value_or("the poll log could not be written.") << "\n";
    return EXIT_FILE;
  }
  if (!connected) {
    err << "kelmora-cli monitor: never connected to " << words[0]
        << (last_error ? ": " + *last_error : std::string(".")) << "\n";
    return EXIT_CONTROLLER;
  }
  if (!failed_tags.empty()) {
    err << "kelmora-cli monitor: the last read failed for";
    for (const std::string& tag : failed_tags) err << " " << tag;
    err << ".\n";
    return EXIT_TAGS_FAILED;
  }
  return EXIT_OK;
}

const bool registered = register_command({
    .name = "monitor",
    .usage = "monitor PATH TAG... [--poll SECONDS] [--seconds N] [--log-dir DIR]",
    .summary = "Poll tags read-only and print every update and health change as JSON lines.",
    .help = "Connects read-only to the controller at PATH and reads the TAGs in one batch every\n"
            "--poll SECONDS (default 1.0, at least 0.1), reconnecting with back-off when communication\n"
            "fails. Runs for --seconds N, or until Ctrl-C, SIGTERM or SIGHUP, which all stop it in order.\n"
            "Each line of output is one JSON object: {\"type\": \"health\", ...} for every health change,\n"
            "{\"type\": \"update\", ...} for every polled result, {\"type\": \"error\", ...} for every\n"
            "communication failure, and at the end {\"type\": \"log_file\", \"path\": ...} naming the run's\n"
            "CSV poll log, written in --log-dir DIR (default: the application folder's \"logs\"). Exits\n"
            "with 4 when the poll log cannot be written (a full disk, say): the run stops there and the\n"
            "log ends on its last whole row; with 4 too when the output cannot be written, which also\n"
            "stops the run at once; with 3 when it never connected to the controller, and with 1\n"
            "when the last read of any tag failed.\n",
    .options = {"--poll", "--seconds", "--log-dir"},
    .flags = {},
    .run = run_monitor,
    .positional_allowed = true,
});

}  // namespace
}  // namespace kelmora::cli
