// SPDX-License-Identifier: Apache-2.0
// Cost of one plant dashboard refresh, offscreen: 20 open machines, each connected and monitoring 500
// tags, with five dashboard tags each. A steady refresh (same machines, same columns) reads every
// profile, passes over every Live Values table, resolves every machine's state and sets the cards'
// texts; a rebuild also creates the card widgets. The machines' controllers answer in-process, so
// nothing but the dashboard is measured.

#include <QApplication>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelmora/plc/json_connection.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace kelmora;

constexpr int MACHINES = 20;
constexpr int TAGS = 500;

std::string tag_name(int i) { return "Station_" + std::to_string(i / 10) + "_Value_" + std::to_string(i % 10); }

// A controller with TAGS REALs and a few whole-machine state and fault bits; every read answers at once.
class InstantClient : public plc::JsonConnection {
 public:
  std::optional<Json> json_info() override { return Json{{"name", "Bench_PLC"}, {"product_name", "1756-L83E/B"}}; }
  std::optional<Json> json_tags() override {
    Json tags = Json::object();
    for (int i = 0; i < TAGS; ++i) tags[tag_name(i)] = Json{{"data_type_name", "REAL"}, {"tag_type", "atomic"}};
    for (const char* name : {"Machine_Running", "Machine_Ready", "Machine_Faulted"})
      tags[name] = Json{{"data_type_name", "BOOL"}, {"tag_type", "atomic"}};
    return tags;
  }
  std::optional<Json> json_data_types() override { return Json::object(); }
  void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
    results.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name == "Machine_Running") results[i].value = plc::Value(true);
      else if (name.rfind("Machine_", 0) == 0) results[i].value = plc::Value(false);
      else results[i].value = plc::Value(12.5 + static_cast<double>(name.size()));
    }
  }
  void close() override {}
};

bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Plant {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelmora_bench_plant";
  QWidget* root = new QWidget;
  ui::KelmoraOvrinApp* app = nullptr;

  Plant() {
    std::filesystem::remove_all(folder);
    ui::PlantMonitorOptions options;
    options.driver_factory = [](const std::string&, const plc::ConnectOptions&) -> std::unique_ptr<plc::ClientConnection> {
      return std::make_unique<InstantClient>();
    };
    options.dialogs = std::make_shared<ui::RecordingDialogs>();
    options.application_folder = folder;
    app = new ui::KelmoraOvrinApp(root, options);
    std::vector<std::string> tags;
    for (int i = 0; i < TAGS; ++i) tags.push_back(tag_name(i));
    for (int m = 0; m < MACHINES; ++m) {
      profiles::MachineProfile profile{.name = "Machine " + std::to_string(m), .plc_path = "127.0.0.1", .poll_seconds = 60.0, .tags = tags};
      profile.dashboard_tags = {tag_name(0), tag_name(100), tag_name(250), tag_name(400), tag_name(TAGS - 1)};
      app->profile_store->save(profile);
    }
    app->open_all_profiles();
    for (const auto& [name, open] : app->machine_windows) open.app->connect();
    if (!wait_for([&] {
          for (const auto& [name, open] : app->machine_windows)
            if (!open.app->snapshot) return false;
          return true;
        }))
      throw std::runtime_error("the machines did not connect");
    app->start_all();
    // One poll every 60 s: the first cycle fills every table, then the runs stay quiet.
    if (!wait_for([&] {
          for (const auto& [name, open] : app->machine_windows)
            if (open.app->latest_tag_quality.size() < static_cast<std::size_t>(TAGS)) return false;
          return true;
        }))
      throw std::runtime_error("the machines did not report their tags");
    for (const auto& [name, open] : app->machine_windows) open.window->hide();
    root->resize(1280, 650);
    root->show();
    QApplication::processEvents();
    ui::detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    QApplication::processEvents();
  }
  ~Plant() {
    for (const auto& [name, open] : app->machine_windows)
      if (open.app->monitor) open.app->monitor->stop(1.0);
    delete root;
    std::filesystem::remove_all(folder);
  }
};

Plant& plant() {
  static Plant* shared = new Plant;
  return *shared;
}

void BM_SteadyRefresh(benchmark::State& state) {
  Plant& p = plant();
  for (auto _ : state) ui::detail::KelmoraOvrinAppHooks::refresh_dashboard(*p.app);
  if (ui::detail::KelmoraOvrinAppHooks::dashboard_cards(*p.app).size() != static_cast<std::size_t>(MACHINES))
    state.SkipWithError("cards missing");
  state.counters["machines"] = MACHINES;
  state.counters["tags_per_machine"] = TAGS;
}
BENCHMARK(BM_SteadyRefresh)->Unit(benchmark::kMillisecond)->Iterations(200);

// The refresh after the column count changed: every card is built again.
void BM_RebuildRefresh(benchmark::State& state) {
  Plant& p = plant();
  for (auto _ : state) {
    ui::detail::KelmoraOvrinAppHooks::dashboard_structure_signature(*p.app).reset();
    ui::detail::KelmoraOvrinAppHooks::refresh_dashboard(*p.app);
  }
  state.counters["machines"] = MACHINES;
}
BENCHMARK(BM_RebuildRefresh)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &plant();
  return 0;
}
