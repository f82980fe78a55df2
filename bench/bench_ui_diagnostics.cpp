// SPDX-License-Identifier: Apache-2.0
// Cost of refilling the diagnostics window's table over 20,000 discovered diagnostics, as on every
// keystroke in its search field or change of a drop-down: filtering the report, resetting the table
// model and (second argument 1) the repaint that follows, offscreen. Also opening the window, and one
// tick of its copy of a long machine timeline.

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QComboBox>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/tag_tree_json.hpp"
#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"

namespace {

using Json = nlohmann::ordered_json;
constexpr int DIAGNOSTICS = 20000;

// Four kinds of diagnostic per station, so the filters and the search keep different shares.
std::shared_ptr<const kelmora::connection::ControllerSnapshot> snapshot_of_stations() {
  static const char* const SUFFIXES[] = {"_Motor_Overload_Fault", "_Clamp_Timeout", "_Comm_Fault",
                                         "_Fault_Code"};
  Json tags = Json::object();
  const Json data_types = Json::object();
  for (int i = 0; i < DIAGNOSTICS; ++i) {
    const char* suffix = SUFFIXES[i % 4];
    tags["Station_" + std::to_string(i / 4) + suffix] =
        Json{{"data_type_name", i % 4 == 3 ? "DINT" : "BOOL"}, {"tag_type", "atomic"}};
  }
  auto forest = std::make_shared<const std::vector<kelmora::models::TagNode>>(
      kelmora::plc::JsonTagTreeBuilder(tags, data_types).build());
  auto candidates = kelmora::diagnostics::FaultDiscoveryEngine().discover(forest);
  return std::make_shared<const kelmora::connection::ControllerSnapshot>(
      "127.0.0.1", Json::object(), std::vector<kelmora::models::ControllerTag>{}, forest,
      std::move(candidates));
}

struct Fixture {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelmora_bench_diagnostics";
  QWidget* root = new QWidget;
  kelmora::ui::MachineWindow* machine = nullptr;
  kelmora::ui::DiagnosticsWindow* window = nullptr;

  Fixture() {
    kelmora::ui::MachineWindowOptions options;
    options.driver_factory = [](const std::string&, const kelmora::plc::ConnectOptions&)
        -> std::unique_ptr<kelmora::plc::ClientConnection> { throw kelmora::plc::ClientError("offline"); };
    options.dialogs = std::make_shared<kelmora::ui::RecordingDialogs>();
    options.application_folder = folder;
    machine = new kelmora::ui::MachineWindow(root, options);
    machine->events->push({kelmora::ui::MachineEvent::Snapshot{snapshot_of_stations()}, 0});
    kelmora::ui::detail::MachineWindowHooks::process_events(*machine);
    window = new kelmora::ui::DiagnosticsWindow(*machine);
    window->show();
    QApplication::processEvents();
  }
  ~Fixture() {
    delete root;
    std::filesystem::remove_all(folder);
  }
};

// First argument: 0 no query (every row), 1 "fault" (most rows), 2 "station_123_" (a handful),
// 3 the Auto Monitor drop-down at MANUAL_ONLY with no query.
void BM_Refilter(benchmark::State& state) {
  Fixture fixture;
  const auto which = state.range(0);
  const bool repaint = state.range(1) != 0;
  const char* queries[] = {"", "fault", "station_123_", ""};
  auto* window = fixture.window;
  if (which == 3) window->auto_monitor_var.set("MANUAL_ONLY");
  window->search_var.set(queries[which]);
  QApplication::processEvents();
  for (auto _ : state) {
    window->populate_tree();
    if (repaint) {
      window->repaint();
    }
  }
  state.counters["diagnostics"] = static_cast<double>(window->report().rows().size());
  state.counters["rows_shown"] = window->table_rows().rowCount();
}
BENCHMARK(BM_Refilter)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"filter", "repaint"})
    ->Unit(benchmark::kMillisecond);

// Opening the window: the report over all diagnostics, the widgets and the first fill.
void BM_Open(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    auto* window = new kelmora::ui::DiagnosticsWindow(*fixture.machine);
    benchmark::DoNotOptimize(window);
    state.PauseTiming();
    delete window;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(10);

// One timeline copy tick against a long machine timeline: the comparison alone when nothing changed
// (second argument 0), or the comparison and the replacement after one new line at the top (1).
void BM_TimelineCopy(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  const bool changed = state.range(1) != 0;
  kelmora::ui::EventListModel source;
  for (int i = 0; i < lines; ++i)
    source.insert_top(
        QString(
            "INCIDENT #%1 | OPEN       | FIRST OBSERVED | 2026-12-20T03:00:00.%2 | ACTIVE  | FAULT        "
            "| Line.Station_%3.Motor_Overload_Fault | False → True")
            .arg(i / 10 + 1)
            .arg(i % 1000, 3, 10, QChar('0'))
            .arg(i));
  kelmora::ui::TimelineCopyModel copy;
  copy.copy_from(source);
  int added = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      source.insert_top(QString("INCIDENT #0 | CLOSED     | RECOVERY       | added %1").arg(++added));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(copy.copy_from(source));
  }
  state.counters["lines"] = static_cast<double>(copy.lines().size());
}
BENCHMARK(BM_TimelineCopy)
    ->ArgsProduct({{1000, 50000}, {0, 1}})
    ->ArgNames({"lines", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);  // so a changing timeline grows by at most 100 lines

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
