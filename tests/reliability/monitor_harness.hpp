// SPDX-License-Identifier: Apache-2.0
#pragma once

// A monitor run against the simulator through the real client, with short deadlines, and a recorder
// of everything the monitor reports.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eip/client.hpp"
#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/read_only_monitor.hpp"

namespace kelmora::reliability {

// The project's client behind the monitor's interface, with a deadline short enough for tests.
class ShortDeadlineConnection final : public plc::JsonConnection {
 public:
  ShortDeadlineConnection(const std::string& path, const plc::ConnectOptions& options, std::chrono::milliseconds timeout) {
    eip::ClientOptions o;
    o.timeout = timeout;
    o.upload_controller_tags = options.upload_controller_tags;
    o.upload_program_tags = options.upload_program_tags;
    try {
      client_ = std::make_unique<eip::Client>(path, o);
      client_->upload();
    } catch (const eip::Error& e) {
      client_.reset();
      throw plc::ClientError(e.what());
    }
  }
  ~ShortDeadlineConnection() override {
    try {
      close();
    } catch (const plc::ClientError&) {
    }
  }
  std::optional<nlohmann::ordered_json> json_info() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_tags() override { return std::nullopt; }
  std::optional<nlohmann::ordered_json> json_data_types() override { return std::nullopt; }
  void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
    if (!client_) throw plc::ClientError("The connection to the controller is closed.");
    try {
      results.clear();
      for (eip::ReadResult& r : client_->read(names))
        results.push_back(plc::ReadResult{plc::to_value(r.value), std::move(r.error)});
    } catch (const eip::Error& e) {
      throw plc::ClientError(e.what());
    }
  }
  void close() override {
    if (!client_) return;
    auto client = std::move(client_);
    try {
      client->close();
    } catch (const eip::Error& e) {
      throw plc::ClientError(e.what());
    }
  }

 private:
  std::unique_ptr<eip::Client> client_;
};

inline plc::DriverFactory short_deadline_factory(std::chrono::milliseconds timeout) {
  return [timeout](const std::string& path, const plc::ConnectOptions& options) -> std::unique_ptr<plc::ClientConnection> {
    return std::make_unique<ShortDeadlineConnection>(path, options, timeout);
  };
}

// Everything a monitor reported, in order; shared with the callbacks, which may outlive the monitor.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<plc::TagUpdate> updates;
  std::vector<std::string> errors;
  std::vector<plc::ConnectionHealth> healths;
  std::vector<std::filesystem::path> logs;
  // Position of each update and health in the order of all reports, to tell what came first.
  std::size_t reports = 0;
  std::vector<std::size_t> update_order;
  std::vector<std::size_t> health_order;

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  std::size_t health_count() {
    std::lock_guard lock(mutex);
    return healths.size();
  }
  std::size_t update_count() {
    std::lock_guard lock(mutex);
    return updates.size();
  }
};

inline plc::MonitorOptions monitor_options(const std::shared_ptr<Recorder>& rec, std::string path,
                                           std::vector<std::string> tags, std::filesystem::path logs,
                                           std::chrono::milliseconds client_timeout) {
  plc::MonitorOptions o;
  o.plc_path = std::move(path);
  o.tags = std::move(tags);
  o.poll_seconds = 0.1;
  o.log_directory = std::move(logs);
  o.reconnect_initial_seconds = 0.05;
  o.reconnect_max_seconds = 0.2;
  o.driver_factory = short_deadline_factory(client_timeout);
  o.on_update = [rec](const plc::TagUpdate& u) {
    std::lock_guard lock(rec->mutex);
    rec->updates.push_back(u);
    rec->update_order.push_back(rec->reports++);
    rec->changed.notify_all();
  };
  o.on_status = [](const std::string&) {};
  o.on_error = [rec](const std::string& e) {
    std::lock_guard lock(rec->mutex);
    rec->errors.push_back(e);
    rec->changed.notify_all();
  };
  o.on_health = [rec](const plc::ConnectionHealth& h) {
    std::lock_guard lock(rec->mutex);
    rec->healths.push_back(h);
    rec->health_order.push_back(rec->reports++);
    rec->changed.notify_all();
  };
  o.on_log_file = [rec](const std::filesystem::path& p) {
    std::lock_guard lock(rec->mutex);
    rec->logs.push_back(p);
    rec->changed.notify_all();
  };
  return o;
}

// Strict CSV: comma-separated, fields quoted when they hold a comma, quote, CR or LF, inner quotes
// doubled, every row ended by CR LF. Nothing when the text breaks any of that.
inline std::optional<std::vector<std::vector<std::string>>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        if (text[i] == '"') return std::nullopt;
        field += text[i++];
      }
    }
    if (i >= text.size()) return std::nullopt;  // the last row lacks its CR LF
    if (text[i] == ',') {
      row.push_back(std::move(field));
      field.clear();
      ++i;
    } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      i += 2;
    } else {
      return std::nullopt;  // a bare CR or LF
    }
  }
  return rows;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelmora::reliability
