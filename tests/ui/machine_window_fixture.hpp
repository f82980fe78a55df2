// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scripted controller behind the client interface, and a machine window on a temporary application
// folder, for the machine window tests.

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "ui/widget_access.hpp"

namespace kelmora::ui::testing {

using Hooks = detail::MachineWindowHooks;

using Json = nlohmann::ordered_json;

// What the fake controller holds. The test changes values while a monitor polls them.
struct FakePlc {
  struct Error {
    std::string text;
  };
  using Answer = std::variant<plc::Value, Error>;

  mutable std::mutex mutex;
  Json info = Json::object();
  Json tags = Json::object();
  Json data_types = Json::object();
  std::map<std::string, Answer> values;
  std::string connect_error;  // non-empty: every connect fails with it
  // Runs inside each connect, on the connecting thread, before the connection is handed out.
  std::function<void(const plc::ConnectOptions&)> on_connect;
  int connects = 0;
  int reads = 0;

  void set(const std::string& tag, Answer answer) {
    std::lock_guard lock(mutex);
    values[tag] = std::move(answer);
  }
  void fail_connects(std::string error) {
    std::lock_guard lock(mutex);
    connect_error = std::move(error);
  }
  int connect_count() const {
    std::lock_guard lock(mutex);
    return connects;
  }
};

class FakeClient : public plc::JsonConnection {
 public:
  explicit FakeClient(std::shared_ptr<FakePlc> plc_state) : plc_(std::move(plc_state)) {}
  std::optional<Json> json_info() override {
    std::lock_guard lock(plc_->mutex);
    return plc_->info;
  }
  std::optional<Json> json_tags() override {
    std::lock_guard lock(plc_->mutex);
    return plc_->tags;
  }
  std::optional<Json> json_data_types() override {
    std::lock_guard lock(plc_->mutex);
    return plc_->data_types;
  }
  void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
    std::lock_guard lock(plc_->mutex);
    ++plc_->reads;
    results.clear();
    for (const auto& name : names) {
      const auto found = plc_->values.find(name);
      if (found == plc_->values.end()) {
        results.push_back(plc::ReadResult{plc::Value(), "Tag not found"});
      } else if (const auto* error = std::get_if<FakePlc::Error>(&found->second)) {
        results.push_back(plc::ReadResult{plc::Value(), error->text});
      } else {
        results.push_back(plc::ReadResult{std::get<plc::Value>(found->second)});
      }
    }
  }
  void close() override {}

 private:
  std::shared_ptr<FakePlc> plc_;
};

inline plc::DriverFactory fake_factory(std::shared_ptr<FakePlc> plc_state) {
  return [plc_state](const std::string&, const plc::ConnectOptions& options) -> std::unique_ptr<plc::ClientConnection> {
    std::string error;
    std::function<void(const plc::ConnectOptions&)> hook;
    {
      std::lock_guard lock(plc_state->mutex);
      ++plc_state->connects;
      error = plc_state->connect_error;
      hook = plc_state->on_connect;
    }
    if (hook) hook(options);
    if (!error.empty()) throw plc::ClientError(error);
    return std::make_unique<FakeClient>(plc_state);
  };
}

inline Json atomic(const char* type) { return Json{{"data_type_name", type}, {"tag_type", "atomic"}}; }

// A small press cell: speeds and counters, two fault bits, a STRING, and a CELL_T structure with
// whole-machine Running and Idle members that state discovery picks up.
inline std::shared_ptr<FakePlc> press_cell() {
  auto plc_state = std::make_shared<FakePlc>();
  plc_state->info = Json{{"name", "Press_3"}, {"product_name", "1756-L83E/B"}, {"revision", "33.11"}, {"serial", 0x00C0FFEE}};
  plc_state->tags = Json{{"Line_Speed", atomic("REAL")},     {"Part_Count", atomic("DINT")},
                         {"Cycle_Age", atomic("DINT")},      {"Motor_Overload_Fault", atomic("BOOL")},
                         {"Conveyor_Jam_Fault", atomic("BOOL")}, {"Recipe_Name", atomic("STRING")},
                         {"Motor_Hours", atomic("UDINT")}};
  plc_state->tags["Cell"] = Json{{"data_type_name", "CELL_T"}, {"tag_type", "struct"}};
  plc_state->data_types["CELL_T"] =
      Json{{"name", "CELL_T"},
           {"attributes", Json::array({"Running", "Idle"})},
           {"internal_tags", Json{{"Running", Json{{"data_type_name", "BOOL"}, {"tag_type", "atomic"}, {"offset", 0}, {"bit", 0}}},
                                  {"Idle", Json{{"data_type_name", "BOOL"}, {"tag_type", "atomic"}, {"offset", 0}, {"bit", 1}}}}}};
  plc_state->values = {{"Line_Speed", plc::Value(12.5)},
                       {"Part_Count", plc::Value(100)},
                       {"Cycle_Age", plc::Value(3)},
                       {"Motor_Overload_Fault", plc::Value(false)},
                       {"Conveyor_Jam_Fault", plc::Value(false)},
                       {"Recipe_Name", plc::Value(std::string("Bracket A"))},
                       {"Motor_Hours", plc::Value(7u)},
                       {"Cell.Running", plc::Value(true)},
                       {"Cell.Idle", plc::Value(false)}};
  return plc_state;
}

// Runs the event loop until `done` holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// The names of the window's monitored-tags text, as a run reads them.
inline std::vector<std::string> monitored_tags(const MachineWindow* window) {
  return session::MachineSession::monitored_tag_names(
      child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString());
}

// The rows of the window's list of that object name.
inline std::vector<std::string> list_rows(const QWidget* window, const char* name) {
  std::vector<std::string> rows;
  const auto* list = child<QListWidget>(window, name);
  for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
  return rows;
}

class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kelmora_window_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct MachineWindowTest : ::testing::Test {
  TempFolder folder;
  std::shared_ptr<FakePlc> plc_state = press_cell();
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  QPointer<QWidget> root = new QWidget;
  MachineWindow* window = nullptr;

  void SetUp() override { window = make_window(); }
  void TearDown() override {
    if (window && window->monitor) window->monitor->stop(1.0);
    delete root.data();
  }
  MachineWindow* make_window() {
    return new MachineWindow(root, MachineWindowOptions{fake_factory(plc_state), dialogs, folder.path()});
  }

  std::string status() const { return text_of(window, "status_label"); }
  void click(QPushButton* button) const { QTest::mouseClick(button, Qt::LeftButton); }
  QPushButton* button_named(const char* name) const { return window->findChild<QPushButton*>(name); }
  QListWidget* list_named(const char* name) const { return window->findChild<QListWidget*>(name); }
  // The text of the window's label of that object name.
  std::string label_named(const char* name) const { return window->findChild<QLabel*>(name)->text().toStdString(); }

  // Connects through the button and waits until the drain has shown the result.
  void connect_window() {
    set_text_of(window, "ip_entry", "127.0.0.1");
    click(child<QPushButton>(window, "connect_button"));
    ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); })) << status();
    ASSERT_TRUE(window->snapshot) << status();
  }
  void type_tags(const std::string& text) const { child<QPlainTextEdit>(window, "tags_text")->setPlainText(QString::fromStdString(text)); }
  // Starts monitoring through the button and waits for the first good read of `tag`.
  void start_and_wait(const std::string& tag) {
    click(child<QPushButton>(window, "start_button"));
    ASSERT_TRUE(window->monitor) << status();
    ASSERT_TRUE(eventually([&] {
      auto found = window->latest_tag_quality.find(tag);
      return found != window->latest_tag_quality.end() && found->second == plc::Quality::GOOD;
    })) << status();
  }
  void stop_and_wait() {
    click(child<QPushButton>(window, "stop_button"));
    ASSERT_TRUE(eventually([&] { return !window->monitor; })) << status();
  }
  int live_row(const std::string& tag) const {
    const auto found = window->live_items.find(tag);
    return found == window->live_items.end() ? -1 : found->second;
  }
  std::string cell(const std::string& tag, int column) const { return window->live_values().cell(live_row(tag), column); }
  bool has_change_line(const std::string& fragment) const {
    for (const auto& line : window->change_events().lines())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }
};

}  // namespace kelmora::ui::testing
