// SPDX-License-Identifier: Apache-2.0
#include "command_output.hpp"
#include "kelmora/ui/trend_window.hpp"

#include <QApplication>
#include <QChart>
#include <QCategoryAxis>
#include <QLineSeries>
#include <QScrollBar>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QLegend>
#include <QLegendMarker>
#include <QValueAxis>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <array>
#include <cmath>
#include <set>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelmora/ui/column_fit.hpp"
#include "kelmora/view/trend_export.hpp"
#include "ui/layout_check.hpp"

namespace kelmora::ui {
namespace {

using namespace std::chrono_literals;
using testing::layout_problems_at;

// 2026-01-02 03:04:05.678 local time, so expected texts do not depend on the machine's zone.
TrendTime local_time(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return TrendClock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

struct ManualClock {
  std::shared_ptr<TrendTime> now = std::make_shared<TrendTime>(local_time(2026, 1, 2, 3, 4, 5, 678));
  TrendWindow::Clock function() const {
    auto shared = now;
    return [shared] { return *shared; };
  }
  void advance(std::chrono::milliseconds step) const { *now += step; }
};

class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kelmora_trend_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream out;
  out << file.rdbuf();
  return out.str();
}

std::string cell(const TrendWindow& window, int row, int column) {
  auto* table = window.findChild<QTableWidget*>();
  return table->item(row, column)->text().toStdString();
}

struct TrendWindowTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TrendWindow> make(const std::vector<std::string>& tags, std::size_t max_points = 7200) {
    auto window = std::make_unique<TrendWindow>(nullptr, tags, max_points, dialogs, clock.function());
    window->setAttribute(Qt::WA_DeleteOnClose, false);  // the test owns it
    return window;
  }
};

TEST_F(TrendWindowTest, TitleHeadingAndInitialRows) {
  auto one = make({"Line_Speed"});
  EXPECT_EQ(one->windowTitle().toStdString(), "Kelmora Ovrin \u2014 Trend \u2014 Line_Speed");
  auto three = make({"A", "B", "C", "B"});
  EXPECT_EQ(three->windowTitle().toStdString(), "Kelmora Ovrin \u2014 Trend \u2014 3 tags");
  EXPECT_EQ(three->tag_names().size(), 3u);
  EXPECT_EQ(three->status_text(), "Waiting for GOOD numeric values...");
  EXPECT_EQ(three->history_choice(), "5 min");
  bool heading_found = false;
  for (auto* label : three->findChildren<QLabel*>()) heading_found |= label->text() == "Trending 3 tag(s)";
  EXPECT_TRUE(heading_found);
  EXPECT_EQ(cell(*three, 1, 0), "B");
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(cell(*three, 1, c), "\u2014");
  EXPECT_EQ(cell(*three, 1, 5), "0");
  EXPECT_EQ(make({"A"}, 5)->max_points(), 60u);
}

TEST_F(TrendWindowTest, SamplesFeedStatisticsAndStatus) {
  auto window = make({"Speed", "Running"});
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  clock.advance(100ms);
  window->add_sample("Speed", 2.0, plc::Quality::GOOD);
  window->add_sample("Speed", 99.0, plc::Quality::BAD);
  window->add_sample("Unknown", 5.0, plc::Quality::GOOD);
  window->add_sample("Running", true, plc::Quality::GOOD);
  EXPECT_EQ(window->status_text(), "Live \u2014 5 min history");
  EXPECT_EQ(cell(*window, 0, 1), "2");
  EXPECT_EQ(cell(*window, 0, 2), "1");
  EXPECT_EQ(cell(*window, 0, 3), "2");
  EXPECT_EQ(cell(*window, 0, 4), "1.5");
  EXPECT_EQ(cell(*window, 0, 5), "2");
  EXPECT_EQ(cell(*window, 1, 1), "1");
  EXPECT_EQ(window->data().samples(1).value(0), 1.0);

  window->add_sample("Speed", "fast", plc::Quality::GOOD);
  EXPECT_EQ(window->status_text(), "Cannot trend non-numeric value for Speed: text");
  EXPECT_EQ(window->data().samples(0).size(), 2u);

  window->add_sample("Speed", 1.0 / 3.0, plc::Quality::GOOD);
  EXPECT_EQ(cell(*window, 0, 1), "0.333333");
}

TEST_F(TrendWindowTest, ChartFollowsTheHistoryChoice) {
  auto window = make({"Speed"});
  window->add_sample("Speed", 5.0, plc::Quality::GOOD);
  window->flush_redraw();
  auto* axis = qobject_cast<QCategoryAxis*>(window->chart()->axes(Qt::Horizontal).front());
  ASSERT_NE(axis, nullptr);
  EXPECT_EQ(window->axes().y_min, 4.0);
  EXPECT_EQ(window->axes().y_max, 6.0);
  EXPECT_NEAR(axis->max(),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now->time_since_epoch()).count()),
              1.0);
  EXPECT_EQ(axis->titleText().toStdString(), "Time \u2014 last 5 min");

  clock.advance(2min);
  window->set_history_choice("1 min");
  window->flush_redraw();
  EXPECT_EQ(window->status_text(), "No samples in 1 min window");
  EXPECT_EQ(cell(*window, 0, 5), "0");
  EXPECT_EQ(window->axes().y_min, 0.0);
  EXPECT_EQ(window->axes().y_max, 1.0);
  EXPECT_EQ(axis->titleText().toStdString(), "Time");

  window->set_history_choice("All");
  window->flush_redraw();
  EXPECT_EQ(window->status_text(), "Live \u2014 All history");
  EXPECT_EQ(window->axes().x_max - window->axes().x_min, std::chrono::seconds(1));
  EXPECT_EQ(axis->titleText().toStdString(), "Time \u2014 all retained samples");
}

TEST_F(TrendWindowTest, PauseLosesSamplesAndClearKeepsPause) {
  auto window = make({"Speed"});
  auto* pause = [&] {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->text() == "Pause") return b;
    return static_cast<QPushButton*>(nullptr);
  }();
  ASSERT_NE(pause, nullptr);
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  QTest::mouseClick(pause, Qt::LeftButton);
  EXPECT_TRUE(window->paused());
  EXPECT_EQ(pause->text(), "Resume");
  EXPECT_EQ(window->status_text(), "Paused");
  window->add_sample("Speed", 2.0, plc::Quality::GOOD);
  EXPECT_EQ(window->data().samples(0).size(), 1u);

  window->clear();
  EXPECT_TRUE(window->paused());
  EXPECT_EQ(window->data().samples(0).size(), 0u);
  EXPECT_EQ(window->status_text(), "Waiting for GOOD numeric values...");
  EXPECT_EQ(cell(*window, 0, 1), "\u2014");

  window->toggle_pause();
  EXPECT_EQ(pause->text(), "Pause");
  EXPECT_EQ(window->status_text(), "Live");
  window->add_sample("Speed", 3.0, plc::Quality::GOOD);
  EXPECT_EQ(window->data().samples(0).size(), 1u);
}

TEST_F(TrendWindowTest, CloseMarksClosedStopsSamplesAndDestroys) {
  QPointer<TrendWindow> window = new TrendWindow(nullptr, {"Speed"}, 7200, dialogs, clock.function());
  window->show();
  window->close();
  EXPECT_TRUE(window->closed());
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  EXPECT_EQ(window->data().samples(0).size(), 0u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
}

TEST_F(TrendWindowTest, ExportWithoutAnchorSamplesSaysSo) {
  auto window = make({"Anchor", "Other"});
  window->add_sample("Other", 1.0, plc::Quality::GOOD);
  window->export_csv();
  window->export_excel();
  ASSERT_EQ(dialogs->calls().size(), 2u);
  EXPECT_EQ(dialogs->calls()[0].title, "Export CSV");
  EXPECT_EQ(dialogs->calls()[0].text, "There is no retained trend data to export yet.");
  EXPECT_EQ(dialogs->calls()[1].title, "Export Excel");
  EXPECT_EQ(dialogs->calls()[1].kind, RecordingDialogs::Kind::INFORMATION);
}

// Two tags, the second with a comma in its path so its header is quoted; the anchor polls every 0.5 s.
void feed_tolerance_example(TrendWindow& window, const ManualClock& clock) {
  window.add_sample("Speed", 12.5, plc::Quality::GOOD);
  clock.advance(20ms);
  window.add_sample("Matrix[1,2]", 1.0 / 3.0, plc::Quality::GOOD);
  clock.advance(480ms);
  window.add_sample("Speed", 3.0, plc::Quality::GOOD);
  clock.advance(20ms);
  window.add_sample("Matrix[1,2]", 1e16, plc::Quality::GOOD);
  clock.advance(480ms);
  window.add_sample("Speed", 2.0 / 3.0, plc::Quality::GOOD);
  clock.advance(300ms);
  window.add_sample("Matrix[1,2]", 7.0, plc::Quality::GOOD);
}

TEST_F(TrendWindowTest, CsvExportWritesTheExactBytes) {
  TempFolder folder;
  auto window = make({"Speed", "Matrix[1,2]"});
  feed_tolerance_example(*window, clock);

  window->export_csv();  // cancelled: nothing written, no box
  ASSERT_EQ(dialogs->calls().size(), 1u);
  const auto save = dialogs->calls()[0];
  EXPECT_EQ(save.kind, RecordingDialogs::Kind::SAVE_FILE);
  EXPECT_EQ(save.title, "Export Trend CSV");
  EXPECT_EQ(save.text, ".csv");
  EXPECT_EQ(save.proposed, "Kelmora_Ovrin_Trend_20260102_030406.csv");
  ASSERT_EQ(save.file_types.size(), 2u);
  EXPECT_EQ(save.file_types[0].name, "CSV files");
  EXPECT_EQ(save.file_types[1].pattern, "*.*");

  const auto path = folder / "trend.csv";
  dialogs->answer_save(path.string());
  window->export_csv();
  EXPECT_EQ(read_file(path),
            "\xEF\xBB\xBFTimestamp,Speed,\"Matrix[1,2]\"\r\n"
            "2026-01-02T03:04:05.678,12.5,0.333\r\n"
            "2026-01-02T03:04:06.178,3.0,1e+16\r\n"
            "2026-01-02T03:04:06.678,0.667,\r\n");
  EXPECT_EQ(window->status_text(), "Exported CSV: trend.csv");
  EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::INFORMATION);
  EXPECT_EQ(dialogs->last()->text, "Trend data exported successfully:\n\n" + path.string());
  EXPECT_FALSE(std::filesystem::exists(folder / "trend.csv.partial"));
}

TEST_F(TrendWindowTest, CsvExportFailureShowsTheErrorAndKeepsTheStatus) {
  TempFolder folder;
  auto window = make({"Speed"});
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  dialogs->answer_save((folder / "missing" / "trend.csv").string());
  window->export_csv();
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs->last()->title, "Export CSV");
  EXPECT_EQ(dialogs->last()->text.rfind("Could not save the CSV file:\n\n", 0), 0u);
  EXPECT_GT(dialogs->last()->text.size(), std::string("Could not save the CSV file:\n\n").size());
  EXPECT_EQ(window->status_text(), "Live \u2014 5 min history");
}

TEST_F(TrendWindowTest, CsvExportReplacesAnExistingFileWhole) {
  TempFolder folder;
  const auto path = folder / "trend.csv";
  { std::ofstream(path) << std::string(10000, 'x'); }
  auto window = make({"Speed"});
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  dialogs->answer_save(path.string());
  window->export_csv();
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBFTimestamp,Speed\r\n2026-01-02T03:04:05.678,1.0\r\n");
}

std::string run_python(const std::string& script, const std::filesystem::path& argument) {
  TempFolder folder;
  const auto script_path = folder / "check.py";
  { std::ofstream(script_path) << script; }
  return kelmora::test::command_output("/usr/bin/python3 '" + script_path.string() + "' '" + argument.string() + "' 2>&1");
}

constexpr const char* READ_BACK = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
h = ws["B1"]
out = {
  "sheets": wb.sheetnames,
  "header": [c.value for c in ws[1]],
  "fill": h.fill.fgColor.rgb, "pattern": h.fill.patternType,
  "bold": h.font.bold, "font": h.font.color.rgb,
  "horizontal": h.alignment.horizontal, "vertical": h.alignment.vertical,
  "height": ws.row_dimensions[1].height,
  "time": ws["A2"].value.isoformat(timespec="milliseconds"), "time_format": ws["A2"].number_format,
  "number": ws["B2"].value, "number_format": ws["C2"].number_format,
  "empty": ws["C4"].value,
  "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref,
  # Excel stores a column shown as N characters wide as N plus its cell padding (N.7109375 for the
  # default font); the whole part is the width a user reads.
  "widths": [int(ws.column_dimensions[c].width) for c in "ABC"],
  "grid": ws.sheet_view.showGridLines,
  "rows": ws.max_row,
}
print(json.dumps(out))
)PY";

TEST_F(TrendWindowTest, ExcelExportReadsBackWithItsFormats) {
  TempFolder folder;
  auto window = make({"Speed", "Matrix[1,2]"});
  feed_tolerance_example(*window, clock);
  const auto path = folder / "trend.xlsx";
  dialogs->answer_save(path.string());
  window->export_excel();
  ASSERT_EQ(dialogs->calls().size(), 2u);
  EXPECT_EQ(dialogs->calls()[0].title, "Export Trend Excel Report");
  EXPECT_EQ(dialogs->calls()[0].proposed, "Kelmora_Ovrin_Trend_20260102_030406.xlsx");
  EXPECT_EQ(dialogs->calls()[0].file_types[0].name, "Excel workbooks");
  EXPECT_EQ(dialogs->last()->text, "Excel report exported successfully:\n\n" + path.string());
  EXPECT_EQ(window->status_text(), "Exported Excel: trend.xlsx");

  const std::string output = run_python(READ_BACK, path);
  nlohmann::json got;
  ASSERT_NO_THROW(got = nlohmann::json::parse(output)) << output;
  EXPECT_EQ(got["sheets"], nlohmann::json::array({"Trend Data"}));
  EXPECT_EQ(got["header"], nlohmann::json::array({"Timestamp", "Speed", "Matrix[1,2]"}));
  EXPECT_EQ(got["fill"], "FF1F6D3A");
  EXPECT_EQ(got["pattern"], "solid");
  EXPECT_EQ(got["bold"], true);
  EXPECT_EQ(got["font"], "FFFFFFFF");
  EXPECT_EQ(got["horizontal"], "center");
  EXPECT_EQ(got["vertical"], "center");
  EXPECT_EQ(got["height"], 22);
  EXPECT_EQ(got["time"], "2026-01-02T03:04:05.678");
  EXPECT_EQ(got["time_format"], "yyyy-mm-dd hh:mm:ss.000");
  EXPECT_EQ(got["number"], 12.5);
  EXPECT_EQ(got["number_format"], "0.000");
  EXPECT_TRUE(got["empty"].is_null());
  EXPECT_EQ(got["freeze"], "A2");
  EXPECT_EQ(got["filter"], "A1:C4");
  // A: the 23-character time; B: "0.6666666666666666" (18); C: "0.3333333333333333" (18).
  EXPECT_EQ(got["widths"], nlohmann::json::array({25, 20, 20}));
  EXPECT_NE(got["grid"], false);
  EXPECT_EQ(got["rows"], 4);
}

TEST_F(TrendWindowTest, ExcelExportFailureShowsTheFileError) {
  TempFolder folder;
  auto window = make({"Speed"});
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  dialogs->answer_save((folder / "missing" / "trend.xlsx").string());
  window->export_excel();
  EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs->last()->text.rfind("Could not save the Excel file:\n\n", 0), 0u);
}

}  // namespace
}  // namespace kelmora::ui

namespace kelmora::ui {
namespace {

TEST_F(TrendWindowTest, ValueAxisTicksFallOnRoundValuesOverTheUnchangedRange) {
  auto window = make({"Counter", "Pressure"});
  window->show();
  QApplication::processEvents();
  window->add_sample("Counter", 184000.0, plc::Quality::GOOD);
  window->add_sample("Counter", 202704.7 - 16852.3, plc::Quality::GOOD);
  window->add_sample("Pressure", 36855.4 + 15000.0, plc::Quality::GOOD);
  window->flush_redraw();
  auto* axis = qobject_cast<QValueAxis*>(window->chart()->axes(Qt::Vertical).front());
  ASSERT_NE(axis, nullptr);
  // The range is the data's spread by 10 % on each side, as before.
  const double low = 51855.4, high = 185852.4, margin = (high - low) * 0.1;
  EXPECT_DOUBLE_EQ(axis->min(), low - margin);
  EXPECT_DOUBLE_EQ(axis->max(), high + margin);
  EXPECT_EQ(axis->tickType(), QValueAxis::TicksDynamic);
  EXPECT_DOUBLE_EQ(axis->tickInterval(), 20000.0);
  EXPECT_DOUBLE_EQ(axis->tickAnchor(), 40000.0);  // the range runs from 38455.7 to 199252.1
  EXPECT_EQ(axis->labelFormat().toStdString(), "%.0f");

  // The chart draws one grid line per tick, not one per tick of the previous, much smaller range.
  QApplication::processEvents();
  int lines = 0;
  for (QGraphicsItem* item : window->chart()->scene()->items()) lines += item->type() == QGraphicsLineItem::Type;
  EXPECT_LT(lines, 100);

  window->clear();
  window->add_sample("Pressure", 5.0, plc::Quality::GOOD);
  window->flush_redraw();
  EXPECT_DOUBLE_EQ(axis->min(), 4.0);
  EXPECT_DOUBLE_EQ(axis->max(), 6.0);
  EXPECT_DOUBLE_EQ(axis->tickInterval(), 0.5);
  EXPECT_DOUBLE_EQ(axis->tickAnchor(), 4.0);
  EXPECT_EQ(axis->labelFormat().toStdString(), "%.1f");
}

TEST_F(TrendWindowTest, ALegendClickHidesALineAndTheAxisFitsTheLinesShown) {
  auto window = make({"Running", "Counter", "Pressure"});
  window->add_sample("Running", true, plc::Quality::GOOD);
  window->add_sample("Counter", 184000.0, plc::Quality::GOOD);
  window->add_sample("Pressure", 2000.0, plc::Quality::GOOD);
  window->add_sample("Pressure", 2100.0, plc::Quality::GOOD);
  window->flush_redraw();
  EXPECT_DOUBLE_EQ(window->axes().y_max, 184000.0 + 18399.9);

  const auto markers = window->chart()->legend()->markers();
  ASSERT_EQ(markers.size(), 3);
  emit markers[1]->clicked();  // the counter
  window->flush_redraw();
  QApplication::processEvents();
  EXPECT_FALSE(window->series_shown(1));
  EXPECT_TRUE(markers[1]->isVisible()) << "a hidden line keeps its legend entry, to be clicked back on";
  EXPECT_LT(markers[1]->labelBrush().color().alphaF(), 1.0);
  // The BOOL at 1 and the pressure up to 2100, spread by 10 %.
  EXPECT_DOUBLE_EQ(window->axes().y_min, 1.0 - 209.9);
  EXPECT_DOUBLE_EQ(window->axes().y_max, 2100.0 + 209.9);
  EXPECT_EQ(cell(*window, 1, 1), "184000") << "statistics still cover the hidden line";

  emit markers[0]->clicked();
  emit markers[2]->clicked();
  window->flush_redraw();
  EXPECT_DOUBLE_EQ(window->axes().y_max, 184000.0 + 18399.9) << "with every line hidden, the axis fits them all";

  emit markers[1]->clicked();
  window->flush_redraw();
  EXPECT_TRUE(window->series_shown(1));
  // Only the counter shown now: one value, spread by 5 % of it.
  EXPECT_DOUBLE_EQ(window->axes().y_min, 184000.0 - 9200.0);
  EXPECT_DOUBLE_EQ(window->axes().y_max, 184000.0 + 9200.0);
}

TEST_F(TrendWindowTest, ACurrentValueFromBeforeABadReadIsGreyedWithATooltip) {
  auto window = make({"Speed", "Level"});
  QTableWidget* table = window->statistics_table();
  window->add_sample("Speed", 12.5, plc::Quality::GOOD);
  window->add_sample("Level", 3.0, plc::Quality::GOOD);
  const QBrush normal = table->item(0, 1)->foreground();
  window->add_sample("Speed", plc::Value(), plc::Quality::BAD);
  EXPECT_TRUE(window->current_is_stale(0));
  EXPECT_FALSE(window->current_is_stale(1));
  EXPECT_EQ(cell(*window, 0, 1), "12.5") << "the last GOOD value stays";
  EXPECT_NE(table->item(0, 1)->foreground(), normal);
  EXPECT_EQ(table->item(0, 1)->toolTip().toStdString(), "Last GOOD value \u2014 the tag now reads BAD.");
  EXPECT_TRUE(table->item(1, 1)->toolTip().isEmpty());
  // Still greyed after other tags refresh the table.
  window->add_sample("Level", 4.0, plc::Quality::GOOD);
  EXPECT_FALSE(table->item(0, 1)->toolTip().isEmpty());

  window->add_sample("Speed", 13.0, plc::Quality::GOOD);
  EXPECT_FALSE(window->current_is_stale(0));
  EXPECT_EQ(table->item(0, 1)->foreground(), normal);
  EXPECT_TRUE(table->item(0, 1)->toolTip().isEmpty());
  // A tag that never read GOOD has no value to grey.
  auto fresh = make({"Speed"});
  fresh->add_sample("Speed", plc::Value(), plc::Quality::BAD);
  EXPECT_EQ(cell(*fresh, 0, 1), "\u2014");
  EXPECT_TRUE(fresh->statistics_table()->item(0, 1)->toolTip().isEmpty());
}

// An outage breaks the line: no point is drawn between the last GOOD value and the next, the BAD reads
// are counted beside the points, and the footer says the trend is not live while every tag reads BAD.
TEST_F(TrendWindowTest, AnOutageBreaksTheLineCountsBadReadsAndTheFooterSaysNotLive) {
  auto window = make({"Speed", "Level"});
  window->show();
  QApplication::processEvents();
  auto both = [&](double speed, double level, plc::Quality quality) {
    window->add_sample("Speed", speed, quality);
    window->add_sample("Level", level, quality);
    clock.advance(500ms);
  };
  both(1.0, 10.0, plc::Quality::GOOD);
  both(2.0, 11.0, plc::Quality::GOOD);
  both(0.0, 0.0, plc::Quality::BAD);
  EXPECT_EQ(window->status_text(), "Not live \u2014 communication lost since 03:04:06");
  both(0.0, 0.0, plc::Quality::BAD);
  EXPECT_EQ(window->status_text(), "Not live \u2014 communication lost since 03:04:06") << "from the first BAD read";
  EXPECT_EQ(cell(*window, 0, 5), "2");
  EXPECT_EQ(cell(*window, 0, 6), "2");
  both(5.0, 15.0, plc::Quality::GOOD);
  EXPECT_EQ(window->status_text(), "Live \u2014 5 min history");
  both(6.0, 16.0, plc::Quality::GOOD);
  window->add_sample("Level", 0.0, plc::Quality::BAD);
  EXPECT_EQ(window->status_text(), "Live \u2014 5 min history") << "Speed still reads GOOD";
  window->flush_redraw();

  using Line = std::vector<QPointF>;
  auto ys = [](const Line& line) {
    std::vector<double> out;
    for (const QPointF& p : line) out.push_back(p.y());
    return out;
  };
  const auto speed = window->drawn_lines(0);
  ASSERT_EQ(speed.size(), 2U);
  EXPECT_EQ(ys(speed[0]), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(ys(speed[1]), (std::vector<double>{5.0, 6.0}));
  EXPECT_EQ(cell(*window, 0, 5), "4");
  EXPECT_EQ(cell(*window, 0, 6), "2");
  EXPECT_EQ(cell(*window, 1, 6), "3");
  auto* table = window->statistics_table();
  EXPECT_EQ(table->horizontalHeaderItem(6)->text().toStdString(), "BAD Reads");
  // Hiding a tag hides all its pieces.
  window->toggle_series(0);
  for (QAbstractSeries* series : window->chart()->series())
    if (series->name() == "Speed") {
      EXPECT_FALSE(series->isVisible());
    }

  // Clear forgets the outage too.
  window->clear();
  window->flush_redraw();
  EXPECT_EQ(cell(*window, 0, 6), "0");
  EXPECT_TRUE(window->drawn_lines(0).empty());
  window->add_sample("Speed", 1.0, plc::Quality::GOOD);
  window->flush_redraw();
  EXPECT_EQ(window->drawn_lines(0).size(), 1U);
}

// A DINT counter gets whole-number ticks; the time axis is labelled at round clock times.
TEST_F(TrendWindowTest, IntegerTagsGetIntegerTicksAndTimeTicksFallOnRoundTimes) {
  auto window = make({"Counter"});
  window->show();
  QApplication::processEvents();
  window->add_sample("Counter", plc::Value(std::int64_t{184329}), plc::Quality::GOOD);
  clock.advance(500ms);
  window->add_sample("Counter", plc::Value(std::int64_t{184330}), plc::Quality::GOOD);
  window->flush_redraw();
  auto* values = qobject_cast<QValueAxis*>(window->chart()->axes(Qt::Vertical).front());
  ASSERT_NE(values, nullptr);
  EXPECT_GE(values->tickInterval(), 1.0);
  EXPECT_EQ(values->tickInterval(), std::round(values->tickInterval()));
  EXPECT_EQ(values->tickAnchor(), std::round(values->tickAnchor()));
  EXPECT_EQ(values->labelFormat().toStdString(), "%.0f");
  // A real value on the axis brings decimals back.
  window->add_sample("Counter", plc::Value(184329.5), plc::Quality::GOOD);
  window->flush_redraw();
  EXPECT_LT(values->tickInterval(), 1.0);

  auto* times = qobject_cast<QCategoryAxis*>(window->chart()->axes(Qt::Horizontal).front());
  ASSERT_NE(times, nullptr);
  for (const char* history : {"1 min", "5 min", "15 min", "1 hr"}) {
    SCOPED_TRACE(history);
    window->set_history_choice(history);
    window->flush_redraw();
    const QStringList labels = times->categoriesLabels();
    ASSERT_GE(labels.size(), 2);
    std::vector<long> seconds;
    for (const QString& label : labels) {
      const QStringList parts = label.split(':');
      ASSERT_EQ(parts.size(), 3) << label.toStdString();
      seconds.push_back(parts[0].toLong() * 3600 + parts[1].toLong() * 60 + parts[2].toLong());
      EXPECT_GE(times->endValue(label), times->min());
      EXPECT_LE(times->endValue(label), times->max());
    }
    const long step = seconds[1] - seconds[0];
    EXPECT_TRUE(std::set<long>({1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800}).count(step)) << step;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      EXPECT_EQ(seconds[i] % step, 0) << labels[static_cast<int>(i)].toStdString();
      if (i > 0) {
        EXPECT_EQ(seconds[i] - seconds[i - 1], step);
      }
    }
  }
}

// At the minimum size every statistics column and every label stays whole, without a scroll bar.
TEST_F(TrendWindowTest, TheMinimumSizeKeepsEveryColumnAndLabelWhole) {
  auto window = make({"Program:Station_Seven_Cell.Hydraulic_Unit[3].Pressure_Transducer", "Line_Speed"});
  window->add_sample("Line_Speed", -1234567.0, plc::Quality::GOOD);
  window->add_sample("Line_Speed", 0.000123456, plc::Quality::GOOD);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  for (const QSize size : {QSize(1000, 650), window->minimumSize()}) {
    SCOPED_TRACE(size.width());
    QTableWidget* table = window->statistics_table();
    EXPECT_EQ(layout_problems_at(window.get(), size, table), "");
    for (int c = 0; c < table->columnCount(); ++c)
      EXPECT_GE(table->columnWidth(c), window->statistics_fit()->minimum_width(c)) << c;
    // The widest "%g" text fits its cell.
    for (int c = 1; c <= 4; ++c)
      EXPECT_GE(table->columnWidth(c), table->fontMetrics().horizontalAdvance(table->item(1, c)->text()) + 8) << c;
  }
}

}  // namespace
}  // namespace kelmora::ui
