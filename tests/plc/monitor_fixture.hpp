// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scripted controller client and a callback recorder for the monitor tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/read_only_monitor.hpp"

namespace kelmora::plc::testing {

using ReadFn = std::function<ReadResults(const std::vector<std::string>&)>;

// What the fake controller does, step by step. Shared by the test, the factory and every connection.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> connect_errors;  // one per connect attempt; "" opens
  bool refuse_always = false;
  std::deque<ReadFn> reads;  // one per read; `steady` once they run out
  ReadFn steady;
  int connects = 0;
  int closes = 0;
  int reads_done = 0;
  bool blocked = false;
  bool gate_open = false;

  void push_reads(std::vector<ReadFn> steps) {
    std::lock_guard lock(mutex);
    for (auto& step : steps) reads.push_back(std::move(step));
  }
  // A read that waits inside the client until the test opens the gate, then does `then`.
  ReadFn blocking(ReadFn then) {
    return [this, then = std::move(then)](const std::vector<std::string>& names) {
      {
        std::unique_lock lock(mutex);
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return gate_open; });
      }
      return then(names);
    };
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  bool wait_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return blocked; });
  }
  int connect_count() {
    std::lock_guard lock(mutex);
    return connects;
  }
  int close_count() {
    std::lock_guard lock(mutex);
    return closes;
  }
};

class FakeConnection : public JsonConnection {
 public:
  explicit FakeConnection(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeConnection() override { close(); }
  std::optional<nlohmann::ordered_json> json_info() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_tags() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_data_types() override { return std::nullopt; }
  void read_batch(const std::vector<std::string>& names, ReadResults& results) override {
    ReadFn step;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->reads_done;
      if (!script_->reads.empty()) {
        step = std::move(script_->reads.front());
        script_->reads.pop_front();
      } else {
        step = script_->steady;
      }
    }
    if (!step) throw ClientError("The fake controller has nothing scripted.");
    results = step(names);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(script_->mutex);
    ++script_->closes;
  }

 private:
  std::shared_ptr<Script> script_;
  bool closed_ = false;
};

inline DriverFactory fake_factory(std::shared_ptr<Script> script) {
  return [script](const std::string&, const ConnectOptions& options) -> std::unique_ptr<ClientConnection> {
    EXPECT_TRUE(options.upload_controller_tags && options.upload_program_tags);
    std::string error;
    {
      std::lock_guard lock(script->mutex);
      ++script->connects;
      if (script->refuse_always) {
        error = "Connection refused";
      } else if (!script->connect_errors.empty()) {
        error = script->connect_errors.front();
        script->connect_errors.pop_front();
      }
    }
    if (!error.empty()) throw ClientError(error);
    return std::make_unique<FakeConnection>(script);
  };
}

// Every tag answers `value` (the same for all), in the order asked.
inline ReadFn all_read(Value value) {
  return [value](const std::vector<std::string>& names) { return ReadResults(names.size(), ReadResult{value}); };
}

// One answer per tag: a value, or an error text for entries given as `Fail{"..."}`.
struct Fail {
  std::string error;
};
using Answer = std::variant<Value, Fail>;
inline ReadFn answers(std::vector<Answer> per_tag) {
  return [per_tag](const std::vector<std::string>& names) {
    ReadResults results;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Answer& answer = per_tag.at(i);
      if (const auto* fail = std::get_if<Fail>(&answer))
        results.push_back(ReadResult{Value(), fail->error});
      else
        results.push_back(ReadResult{std::get<Value>(answer)});
    }
    return results;
  };
}
inline ReadFn fixed_response(ReadResults response) {
  return [response](const std::vector<std::string>&) { return response; };
}
inline ReadFn throwing(std::string message) {
  return [message](const std::vector<std::string>&) -> ReadResults { throw ClientError(message); };
}

// Everything the callbacks saw, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TagUpdate> updates;
  std::vector<std::string> statuses;
  std::vector<std::string> errors;
  std::vector<ConnectionHealth> healths;
  std::vector<std::filesystem::path> log_files;
  std::function<void(const TagUpdate&)> update_hook;  // runs on the monitor thread

  template <class Predicate>
  bool wait_for(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return predicate(*this); });
  }
  bool wait_stopped() {
    return wait_for([](const Recorder& r) { return !r.statuses.empty() && r.statuses.back() == "Monitoring stopped."; });
  }
  bool wait_updates(std::size_t count) {
    return wait_for([count](const Recorder& r) { return r.updates.size() >= count; });
  }
  bool wait_status(const std::string& status) {
    return wait_for([&status](const Recorder& r) {
      for (const auto& s : r.statuses)
        if (s == status) return true;
      return false;
    });
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& field) {
    std::lock_guard lock(mutex);
    return field;
  }
};

struct MonitorSetup {
  std::vector<std::string> tags{};
  std::filesystem::path log_directory{};
  double poll_seconds = 0.1;
  double reconnect_initial_seconds = 0.1;
  double reconnect_max_seconds = 0.2;
};

inline MonitorOptions monitor_options(const MonitorSetup& setup, const std::shared_ptr<Recorder>& recorder,
                                      const std::shared_ptr<Script>& script) {
  MonitorOptions options;
  options.plc_path = "10.0.0.5";
  options.tags = setup.tags;
  options.poll_seconds = setup.poll_seconds;
  options.log_directory = setup.log_directory;
  options.reconnect_initial_seconds = setup.reconnect_initial_seconds;
  options.reconnect_max_seconds = setup.reconnect_max_seconds;
  options.on_update = [recorder](const TagUpdate& update) {
    std::function<void(const TagUpdate&)> hook;
    {
      std::lock_guard lock(recorder->mutex);
      recorder->updates.push_back(update);
      hook = recorder->update_hook;
    }
    recorder->changed.notify_all();
    if (hook) hook(update);
  };
  options.on_status = [recorder](const std::string& status) {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->statuses.push_back(status);
    }
    recorder->changed.notify_all();
  };
  options.on_error = [recorder](const std::string& error) {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->errors.push_back(error);
    }
    recorder->changed.notify_all();
  };
  options.on_health = [recorder](const ConnectionHealth& health) {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->healths.push_back(health);
    }
    recorder->changed.notify_all();
  };
  options.on_log_file = [recorder](const std::filesystem::path& path) {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->log_files.push_back(path);
    }
    recorder->changed.notify_all();
  };
  options.driver_factory = fake_factory(script);
  return options;
}

// A folder of its own for each test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kelmora_monitor_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strict CSV reader: rows must end with CR LF; quoted fields may hold commas, quotes and line breaks.
// Fails the test on anything else.
inline std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  std::size_t i = 0;
  bool quoted = false;
  bool after_quote = false;
  while (i < text.size()) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
        after_quote = true;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    if (c == '"' && field.empty() && !after_quote) {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      after_quote = false;
    } else if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') {
        ADD_FAILURE() << "bare CR at byte " << i;
        return rows;
      }
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      after_quote = false;
      ++i;
    } else if (c == '\n') {
      ADD_FAILURE() << "row ended without CR at byte " << i;
      return rows;
    } else {
      if (after_quote) {
        ADD_FAILURE() << "text after a closing quote at byte " << i;
        return rows;
      }
      field += c;
    }
    ++i;
  }
  if (quoted || !field.empty() || !row.empty()) ADD_FAILURE() << "last row not terminated by CR LF";
  return rows;
}

inline const std::vector<std::string> LOG_HEADER = {"timestamp", "tag",     "previous_value", "current_value", "changed",
                                                    "change_count", "last_change", "quality",       "error"};

}  // namespace kelmora::plc::testing
