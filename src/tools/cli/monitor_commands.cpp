#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "json_value.hpp"
#include "kelmora/plc/read_only_monitor.hpp"

namespace kelmora::cli {
namespace {

using json = nlohmann::ordered_json;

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
  const char* local = std::getenv("LOCALAPPDATA");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("USERPROFILE");  // Windows
  std::filesystem::path base = local && *local ? local : home && *home ? home : ".";
  return base / "Kelmora Ovrin" / "logs";
}

// Lines from the monitor thread and from this one, one at a time.
struct Printer {
  std::mutex mutex;
  std::condition_variable stopped_changed;
  std::ostream* out = nullptr;
  bool stopped = false;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> last_error;
  bool connected = false;                             // ever, during the run
  std::map<std::string, std::string> last_quality;  // by tag

  void line(const json& j) {
    std::lock_guard lock(mutex);
    *out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out->flush();
  }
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
  options.on_update = [printer](const plc::TagUpdate& u) {
    json j;
    j["type"] = "update";
    j["timestamp"] = u.timestamp;
    j["tag"] = u.tag;
    j["quality"] = u.quality;
    j["value"] = value_json(u.value);
    j["value_text"] = u.quality == "GOOD" ? json(plc::value_text(u.value)) : json(nullptr);
    j["previous_value"] = u.previous_value ? value_json(*u.previous_value) : json(nullptr);
    j["changed"] = u.changed;
    j["change_count"] = u.change_count;
    j["last_change"] = u.last_change;
    j["error"] = u.error;
    printer->line(j);
    std::lock_guard lock(printer->mutex);
    printer->last_quality[u.tag] = u.quality;
  };
  options.on_error = [printer](const std::string& message) {
    printer->line(json{{"type", "error"}, {"message", message}});
    std::lock_guard lock(printer->mutex);
    printer->last_error = message;
  };
  options.on_health = [printer](const plc::ConnectionHealth& h) {
    printer->line(json{{"type", "health"},
                       {"state", std::string(plc::text(h.state))},
                       {"message", h.message},
                       {"reconnect_attempt", h.reconnect_attempt}});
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
    while (!printer->stopped && !interrupted && std::chrono::steady_clock::now() < deadline) {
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
  bool connected = false;
  std::vector<std::string> failed_tags;
  {
    std::lock_guard lock(printer->mutex);
    log_file = printer->log_file;
    last_error = printer->last_error;
    connected = printer->connected;
    for (const auto& [tag, quality] : printer->last_quality)
      if (quality != "GOOD") failed_tags.push_back(tag);
  }
  printer->line(json{{"type", "log_file"}, {"path", log_file ? json(log_file->string()) : json(nullptr)}});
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
            "log ends on its last whole row; with 3 when it never connected to the controller, and with 1\n"
            "when the last read of any tag failed.\n",
    .options = {"--poll", "--seconds", "--log-dir"},
    .flags = {},
    .run = run_monitor,
    .positional_allowed = true,
});

}  // namespace
}  // namespace kelmora::cli
