// SPDX-License-Identifier: Apache-2.0
// Cost of one 100 ms drain of the machine window when every live tag updated since the last tick:
// the Live Values cells, the change list and the repaint that follows, offscreen.

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>

#include "offline_machine_window.hpp"

namespace {

using kelmora::plc::TagUpdate;
using kelmora::plc::Value;

void BM_DrainTick(benchmark::State& state) {
  const auto tag_count = static_cast<int>(state.range(0));
  const bool repaint = state.range(1) != 0;
  const auto folder = std::filesystem::temp_directory_path() / "kelmora_bench_drain";
  auto* root = new QWidget;
  auto* window = offline_machine_window(root, folder, tag_count);

  std::int64_t cycle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++cycle;
    const std::string stamp = "2026-12-20T03:00:00." + std::to_string(100 + cycle % 900);
    for (int i = 0; i < tag_count; ++i) {
      TagUpdate update;
      update.timestamp = stamp;
      update.tag = bench_tag(i);
      update.value = Value(static_cast<double>(cycle) + i * 0.5);
      update.previous_value = Value(static_cast<double>(cycle - 1) + i * 0.5);
      update.last_change = stamp;
      update.change_count = cycle;
      update.quality = kelmora::plc::Quality::GOOD;
      update.changed = true;
      window->events->push({kelmora::ui::MachineEvent::Update{update}, window->current_run()});
    }
    state.ResumeTiming();
    kelmora::ui::detail::MachineWindowHooks::process_events(*window);
    if (repaint) {
      QApplication::processEvents();  // the repaint the drain caused
    } else {
      state.PauseTiming();
      QApplication::processEvents();
      state.ResumeTiming();
    }
  }
  state.counters["tags"] = tag_count;
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(tag_count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  delete root;
  std::filesystem::remove_all(folder);
}
// Second argument: 1 counts the repaint that follows the drain, 0 the drain alone.
BENCHMARK(BM_DrainTick)
    ->ArgsProduct({{5000, 20000}, {0, 1}})
    ->ArgNames({"tags", "repaint"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
