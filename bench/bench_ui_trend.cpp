// SPDX-License-Identifier: Apache-2.0
// Costs of the trend window and the tag browser as a user meets them, drawn offscreen:
// - one accepted trend sample with 8 tags holding 7,200 points each (target: under 2 ms), with the
//   chart redrawn after every sample or once per 8 samples (one machine-window drain of 8 tags);
// - one key release in the tag browser over a 200,000-node tree (target: under 100 ms).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeView>
#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>

#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/tag_tree_model.hpp"
#include "kelmora/ui/trend_window.hpp"

namespace {

using namespace kelmora;
using namespace std::chrono_literals;

std::vector<std::string> eight_tags() {
  std::vector<std::string> tags;
  for (int i = 0; i < 8; ++i) tags.push_back("Line1_Station" + std::to_string(i) + ".Motor_Current");
  return tags;
}

// Fills every buffer to its bound: 7,200 cycles of 0.1 s, all tags per cycle; with a `bad_period`,
// every tag reads BAD in the last cycle of each period.
void fill(ui::TrendWindow& window, ui::TrendTime& now, const std::vector<std::string>& tags, int bad_period = 0) {
  for (int cycle = 0; cycle < 7200; ++cycle) {
    now += 100ms;
    const plc::Quality quality = bad_period > 0 && cycle % bad_period == bad_period - 1 ? plc::Quality::BAD : plc::Quality::GOOD;
    for (std::size_t t = 0; t < tags.size(); ++t)
      window.add_sample(tags[t], 50.0 + std::sin(cycle / 30.0 + static_cast<double>(t)), quality);
  }
  window.flush_redraw();
  QApplication::processEvents();
}

void BM_TrendAcceptedSample(benchmark::State& state) {
  const auto samples_per_redraw = static_cast<int>(state.range(0));
  const std::string history = state.range(1) == 0 ? "All" : "5 min";
  auto now = std::make_shared<ui::TrendTime>(ui::TrendClock::now());
  const auto tags = eight_tags();
  ui::TrendWindow window(nullptr, tags, 7200, std::make_shared<ui::RecordingDialogs>(), [now] { return *now; });
  window.set_history_choice(history);
  window.show();
  fill(window, *now, tags);

  int step = 0;
  for (auto _ : state) {
    const std::size_t tag = static_cast<std::size_t>(step) % tags.size();
    if (tag == 0) *now += 100ms;
    window.add_sample(tags[tag], 50.0 + std::sin(step / 30.0), plc::Quality::GOOD);
    if (++step % samples_per_redraw == 0) {
      window.flush_redraw();
      QApplication::processEvents();  // lets the chart view repaint
    }
  }
  state.counters["points_per_tag"] = static_cast<double>(window.data().samples(0).size());
}
// The parts of one sample: the statistics and status alone (no redraw), and one redraw alone.
void BM_TrendPart(benchmark::State& state) {
  auto now = std::make_shared<ui::TrendTime>(ui::TrendClock::now());
  const auto tags = eight_tags();
  ui::TrendWindow window(nullptr, tags, 7200, std::make_shared<ui::RecordingDialogs>(), [now] { return *now; });
  window.set_history_choice("All");
  window.show();
  fill(window, *now, tags);
  int step = 0;
  for (auto _ : state) {
    *now += 100ms;
    if (state.range(0) == 0) {
      window.add_sample(tags[static_cast<std::size_t>(step++) % tags.size()], 1.0, plc::Quality::GOOD);
    } else if (state.range(0) == 1) {
      window.add_sample(tags[0], 1.0, plc::Quality::GOOD);
      window.flush_redraw();
    } else {
      window.add_sample(tags[0], 1.0, plc::Quality::GOOD);
      window.flush_redraw();
      window.repaint();
    }
  }
  state.SetLabel(state.range(0) == 0 ? "statistics only" : state.range(0) == 1 ? "+ series and axes" : "+ paint");
}
BENCHMARK(BM_TrendPart)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A flapping connection: every tag reads BAD for one cycle in every `period`, so each of the eight
// lines is drawn in 7,200 / period pieces; one redraw after one new sample per tag.
void BM_TrendRedrawWithOutages(benchmark::State& state) {
  const int period = static_cast<int>(state.range(0));
  auto now = std::make_shared<ui::TrendTime>(ui::TrendClock::now());
  const auto tags = eight_tags();
  ui::TrendWindow window(nullptr, tags, 7200, std::make_shared<ui::RecordingDialogs>(), [now] { return *now; });
  window.set_history_choice("All");
  window.show();
  fill(window, *now, tags, period);
  int step = 0;
  for (auto _ : state) {
    *now += 100ms;
    for (const auto& tag : tags) window.add_sample(tag, 50.0 + std::sin(++step / 30.0), plc::Quality::GOOD);
    window.flush_redraw();
    QApplication::processEvents();
  }
  state.counters["pieces_per_tag"] = static_cast<double>(window.drawn_lines(0).size());
}
BENCHMARK(BM_TrendRedrawWithOutages)->Arg(7200)->Arg(600)->Arg(60)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TrendAcceptedSample)
    ->ArgNames({"samples_per_redraw", "bounded"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond);

// 1,000 structures of 12 members (8 BOOL/REAL/INT, 4 DINT with 32 bits) and 1,800 DINT tags with
// their bits: about 200,000 nodes, most of them bits, as in a real controller.
std::shared_ptr<const std::vector<models::TagNode>> large_forest() {
  auto make = [](std::string name, std::string path, std::string type) {
    models::TagNode node;
    node.name = std::move(name);
    node.full_path = std::move(path);
    node.data_type = type;
    node.external_access = "Read/Write";
    return node;
  };
  auto add_bits = [&](models::TagNode& dint) {
    for (int b = 0; b < 32; ++b) {
      const std::string suffix = std::string(".").append(std::to_string(b));
      models::TagNode bit = make(suffix, dint.full_path + suffix, "BOOL");
      bit.bit = b;
      bit.meta.shape = models::NodeMetadata::Shape::DINT_BIT;
      bit.meta.parent_type = "DINT";
      dint.add_child(std::move(bit));
    }
  };
  const char* simple[8][2] = {{"Motor_Run", "BOOL"},    {"Conveyor_Speed", "REAL"}, {"Jam_Detected", "BOOL"},
                              {"Temperature", "REAL"}, {"Cycle_Count", "INT"},     {"Door_Closed", "BOOL"},
                              {"Pressure", "REAL"},    {"Ready", "BOOL"}};
  const char* words[4] = {"Fault_Word", "Alarm_Word", "Status_Word", "Interlock_Word"};
  std::vector<models::TagNode> roots;
  for (int s = 0; s < 1000; ++s) {
    const std::string name = "Line" + std::to_string(s / 100) + "_Station" + std::to_string(s % 100);
    models::TagNode station = make(name, name, "StationType");
    station.kind = models::NodeKind::UDT;
    for (const auto& m : simple) station.add_child(make(m[0], name + "." + m[0], m[1]));
    for (const char* w : words) {
      models::TagNode dint = make(w, name + "." + w, "DINT");
      add_bits(dint);
      station.add_child(std::move(dint));
    }
    roots.push_back(std::move(station));
  }
  for (int d = 0; d < 1800; ++d) {
    const std::string name = "Counter_" + std::to_string(d);
    models::TagNode dint = make(name, name, "DINT");
    add_bits(dint);
    roots.push_back(std::move(dint));
  }
  return std::make_shared<const std::vector<models::TagNode>>(std::move(roots));
}

struct BrowserCase {
  const char* query;
  const char* type;
  bool bits;
};
const BrowserCase BROWSER_CASES[] = {
    {"", "All", false}, {"c", "All", false}, {"co", "All", false}, {"conv", "All", false},
    {"station5", "All", false}, {"", "DINT", false}, {"", "All", true}, {"fault_word.3", "All", true},
    {".", "All", true},  // worst case: every node matches and every row is opened
};

void BM_BrowserKeystroke(benchmark::State& state) {
  static const auto forest = large_forest();
  const BrowserCase& c = BROWSER_CASES[state.range(0)];
  ui::TagBrowser browser(nullptr, forest, "", {}, {}, std::make_shared<ui::RecordingDialogs>());
  browser.show();
  browser.type_list()->setCurrentText(c.type);
  browser.dint_bits_option()->setChecked(c.bits);
  browser.search_field()->setText(c.query);
  QApplication::processEvents();
  for (auto _ : state) {
    browser.refresh();  // what a key release in the search field runs
    QApplication::processEvents();  // the view lays out and paints the new rows
  }
  std::size_t nodes = 0;
  models::walk_forest(*forest, [&](const models::TagNode&) { ++nodes; });
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["rows"] = static_cast<double>(browser.model()->tree().size());
  state.SetLabel(std::string("query='") + c.query + "' type=" + c.type + (c.bits ? " bits" : ""));
}
BENCHMARK(BM_BrowserKeystroke)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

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
