// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/trend_data.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelmora::ui {
namespace {

using namespace std::chrono_literals;

TrendTime at(double seconds) {
  return TrendTime{} + std::chrono::duration_cast<TrendClock::duration>(std::chrono::duration<double>(seconds)) +
         std::chrono::hours(24 * 365 * 50);
}

const HistoryWindow& history(std::string_view label) { return *find_history_window(label); }

TEST(TrendData, TagsAreDeduplicatedAndCapacityHasAFloor) {
  TrendData data({"A", "B", "A", "C", "B"}, 10);
  EXPECT_EQ(data.tag_names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(data.max_points(), 60u);
  EXPECT_EQ(TrendData({"A"}, 7200).max_points(), 7200u);
  EXPECT_TRUE(data.contains_tag("C"));
  EXPECT_FALSE(data.contains_tag("a"));
}

TEST(TrendData, SampleAcceptanceRules) {
  TrendData data({"Speed"}, 60);
  struct Case {
    const char* what;
    std::string tag;
    plc::Value value;
    plc::Quality quality;
    SampleOutcome outcome;
    double number;
    std::string type_name;
  };
  const Case cases[] = {
      {"real", "Speed", 12.5, plc::Quality::GOOD, SampleOutcome::ACCEPTED, 12.5, ""},
      {"true is 1", "Speed", true, plc::Quality::GOOD, SampleOutcome::ACCEPTED, 1.0, ""},
      {"false is 0", "Speed", false, plc::Quality::GOOD, SampleOutcome::ACCEPTED, 0.0, ""},
      {"integer", "Speed", -42, plc::Quality::GOOD, SampleOutcome::ACCEPTED, -42.0, ""},
      {"unsigned", "Speed", 4000000000u, plc::Quality::GOOD, SampleOutcome::ACCEPTED, 4e9, ""},
      {"bad quality", "Speed", 3.0, plc::Quality::BAD, SampleOutcome::IGNORED, 0, ""},
      {"other tag", "Other", 3.0, plc::Quality::GOOD, SampleOutcome::IGNORED, 0, ""},
      {"nan", "Speed", std::nan(""), plc::Quality::GOOD, SampleOutcome::IGNORED, 0, ""},
      {"infinity", "Speed", std::numeric_limits<double>::infinity(), plc::Quality::GOOD, SampleOutcome::IGNORED, 0, ""},
      {"text", "Speed", "RUN", plc::Quality::GOOD, SampleOutcome::NOT_NUMERIC, 0, "text"},
      {"list", "Speed", plc::Value::List{1, 2}, plc::Quality::GOOD, SampleOutcome::NOT_NUMERIC, 0, "list"},
      {"absent", "Speed", plc::Value{}, plc::Quality::GOOD, SampleOutcome::NOT_NUMERIC, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SampleDecision decision = data.judge(c.tag, c.value, c.quality);
    EXPECT_EQ(decision.outcome, c.outcome);
    if (c.outcome == SampleOutcome::ACCEPTED) {
      EXPECT_EQ(decision.number, c.number);
    }
    EXPECT_EQ(decision.type_name, c.type_name);
  }
}

TEST(TrendData, FullBufferDropsTheOldestSample) {
  TrendData data({"A"}, 7200);
  for (int i = 0; i < 7200; ++i) data.append(0, at(i), i);
  ASSERT_EQ(data.samples(0).size(), 7200u);
  data.append(0, at(7200), 7200);
  const SampleBuffer& buffer = data.samples(0);
  EXPECT_EQ(buffer.size(), 7200u);
  EXPECT_EQ(buffer.value(0), 1.0);
  EXPECT_EQ(buffer.time(0), at(1));
  EXPECT_EQ(buffer.value(7199), 7200.0);
  for (int i = 7201; i < 7200 * 2 + 5; ++i) data.append(0, at(i), i);
  EXPECT_EQ(buffer.value(0), 7205.0);
  EXPECT_EQ(buffer.value(7199), 14404.0);
}

TEST(TrendData, StatisticsCoverOnlyVisibleSamples) {
  TrendData data({"A", "B"}, 100);
  const TrendTime now = at(1000);
  data.append(0, now - 120s, 100.0);  // outside "1 min", inside "5 min"
  data.append(0, now - 30s, 1.0);
  data.append(0, now - 10s, 2.0);
  data.append(0, now - 60s, 3.0);  // exactly at the edge counts as visible
  const auto one_minute = data.statistics(0, history("1 min"), now);
  ASSERT_TRUE(one_minute);
  EXPECT_EQ(one_minute->points, 3u);
  EXPECT_EQ(one_minute->current, 3.0);
  EXPECT_EQ(one_minute->minimum, 1.0);
  EXPECT_EQ(one_minute->maximum, 3.0);
  EXPECT_EQ(one_minute->average, 2.0);
  EXPECT_EQ(data.statistics(0, history("All"), now)->points, 4u);
  EXPECT_EQ(data.statistics(0, history("5 min"), now)->maximum, 100.0);
  EXPECT_FALSE(data.statistics(1, history("All"), now));
}

TEST(TrendData, AxisRanges) {
  const TrendTime now = at(500);
  struct Case {
    const char* what;
    std::vector<double> values;
    double y_min, y_max;
  };
  const Case cases[] = {
      {"constant 5", {5.0, 5.0}, 4.0, 6.0},
      {"constant 100", {100.0}, 95.0, 105.0},
      {"constant -100", {-100.0}, -105.0, -95.0},
      {"constant 0", {0.0}, -1.0, 1.0},
      {"spread", {10.0, 20.0}, 9.0, 21.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrendData data({"A"}, 60);
    for (double v : c.values) data.append(0, now - 1s, v);
    const auto ranges = data.axis_ranges(history("5 min"), now);
    ASSERT_TRUE(ranges);
    EXPECT_DOUBLE_EQ(ranges->y_min, c.y_min);
    EXPECT_DOUBLE_EQ(ranges->y_max, c.y_max);
    EXPECT_EQ(ranges->x_min, now - 5min);
    EXPECT_EQ(ranges->x_max, now);
    EXPECT_EQ(ranges->x_label, "Time \u2014 last 5 min");
  }

  // The lowest and highest come from every tag together.
  TrendData two({"A", "B"}, 60);
  two.append(0, now - 2s, 0.0);
  two.append(1, now - 1s, 50.0);
  EXPECT_DOUBLE_EQ(two.axis_ranges(history("1 min"), now)->y_min, -5.0);
  EXPECT_DOUBLE_EQ(two.axis_ranges(history("1 min"), now)->y_max, 55.0);
}

TEST(TrendData, AllHistoryRunsFromEarliestToLatestSample) {
  TrendData data({"A", "B"}, 60);
  data.append(0, at(10), 1.0);
  auto single = data.axis_ranges(history("All"), at(99));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->x_min, at(10));
  EXPECT_EQ(single->x_max, at(10) + 1s);
  EXPECT_EQ(single->x_label, "Time \u2014 all retained samples");
  data.append(1, at(4), 2.0);
  data.append(0, at(30), 3.0);
  auto spread = data.axis_ranges(history("All"), at(99));
  EXPECT_EQ(spread->x_min, at(4));
  EXPECT_EQ(spread->x_max, at(30));
}

TEST(TrendData, EmptyAxesWhenNothingIsVisible) {
  TrendData data({"A"}, 60);
  const TrendTime now = at(1000);
  data.append(0, now - 2min, 1.0);
  EXPECT_FALSE(data.axis_ranges(history("1 min"), now));
  const AxisRanges bounded = TrendData::empty_axes(history("15 min"), now);
  EXPECT_EQ(bounded.x_min, now - 15min);
  EXPECT_EQ(bounded.x_max, now);
  EXPECT_EQ(bounded.y_min, 0.0);
  EXPECT_EQ(bounded.y_max, 1.0);
  EXPECT_EQ(bounded.x_label, "Time");
  EXPECT_EQ(TrendData::empty_axes(history("All"), now).x_min, now - 1min);
}

TEST(TrendData, ExportRowsMatchOtherTagsWithinTheMedianGapTolerance) {
  TrendData data({"Anchor", "Other"}, 60);
  for (double t : {0.0, 0.5, 1.0}) data.append(0, at(t), t * 10);
  data.append(1, at(0.02), 100.0);
  data.append(1, at(0.52), 200.0);
  data.append(1, at(1.3), 300.0);
  EXPECT_DOUBLE_EQ(data.export_tolerance(), 0.175);
  const auto rows = data.export_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].time, at(0.0));
  EXPECT_EQ(rows[0].values, (std::vector<std::optional<double>>{0.0, 100.0}));
  EXPECT_EQ(rows[1].values, (std::vector<std::optional<double>>{5.0, 200.0}));
  EXPECT_EQ(rows[2].values, (std::vector<std::optional<double>>{10.0, std::nullopt}));
}

TEST(TrendData, ExportPicksTheNearestSampleAndUsesEachOnce) {
  TrendData data({"Anchor", "Other"}, 60);
  for (double t : {0.0, 1.0, 2.0}) data.append(0, at(t), t);
  // Two candidates for the first row: the nearer (0.05) wins; 0.1 is then behind no cursor but is
  // farther than the tolerance from the second anchor, so it is never exported.
  data.append(1, at(-0.2), -1.0);
  data.append(1, at(0.05), 1.0);
  data.append(1, at(0.1), 2.0);
  // Equal distances either side of the anchor: the earlier wins.
  data.append(1, at(1.9), 3.0);
  data.append(1, at(2.1), 4.0);
  EXPECT_DOUBLE_EQ(data.export_tolerance(), 0.25);
  const auto rows = data.export_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].values[1], 1.0);
  EXPECT_EQ(rows[1].values[1], std::nullopt);
  EXPECT_EQ(rows[2].values[1], 3.0);
}

TEST(TrendData, ExportToleranceEdgeCases) {
  TrendData single({"A"}, 60);
  single.append(0, at(1), 1.0);
  EXPECT_DOUBLE_EQ(single.export_tolerance(), 0.25);

  TrendData same_time({"A"}, 60);
  same_time.append(0, at(1), 1.0);
  same_time.append(0, at(1), 2.0);
  EXPECT_DOUBLE_EQ(same_time.export_tolerance(), 0.25);

  TrendData fast({"A"}, 60);  // 10 ms polling: 0.35 x 0.01 is below the floor
  for (int i = 0; i < 5; ++i) fast.append(0, at(i * 0.01), 1.0);
  EXPECT_DOUBLE_EQ(fast.export_tolerance(), 0.01);

  TrendData uneven({"A"}, 60);  // gaps 0.1, 0.2, 0.4, 0.8: upper median 0.4
  double t = 0;
  uneven.append(0, at(t), 0);
  for (double gap : {0.8, 0.1, 0.4, 0.2}) uneven.append(0, at(t += gap), 0);
  EXPECT_NEAR(uneven.export_tolerance(), 0.14, 1e-9);
}

TEST(TrendData, NoExportRowsWithoutAnchorSamples) {
  TrendData data({"A", "B"}, 60);
  data.append(1, at(1), 1.0);
  EXPECT_TRUE(data.export_rows().empty());
  EXPECT_TRUE(TrendData({}, 60).export_rows().empty());
}

// BAD reads break the line (nothing drawn between the last GOOD value and the next), are counted
// within the history window, and say since when communication is lost once every tag reads BAD.
TEST(TrendData, BadReadsBreakTheLinesAndAreCounted) {
  TrendData data({"Speed", "Level"}, 60);
  const auto now = at(100.0);
  EXPECT_FALSE(data.communication_lost_since()) << "nothing read yet";
  data.append(0, at(1.0), 1.0);
  data.append(0, at(2.0), 2.0);
  data.record_bad(0, at(3.0));
  EXPECT_EQ(data.communication_lost_since(), at(3.0)) << "Level, never read, does not count";
  data.append(1, at(3.0), 7.0);
  EXPECT_FALSE(data.communication_lost_since()) << "Level reads GOOD";
  data.record_bad(1, at(3.5));
  data.record_bad(0, at(4.0));
  EXPECT_EQ(data.communication_lost_since(), at(3.5)) << "from the moment the last tag went BAD";
  data.append(0, at(5.0), 5.0);
  EXPECT_FALSE(data.communication_lost_since());
  data.record_bad(0, at(6.0));
  data.append(0, at(7.0), 7.0);
  data.append(0, at(8.0), 8.0);

  const auto lines = data.visible_lines(0, history("All"), now);
  ASSERT_EQ(lines.size(), 3U);
  auto values = [](const std::vector<PlotPoint>& line) {
    std::vector<double> out;
    for (const auto& p : line) out.push_back(p.y);
    return out;
  };
  EXPECT_EQ(values(lines[0]), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(values(lines[1]), (std::vector<double>{5.0}));
  EXPECT_EQ(values(lines[2]), (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(data.bad_points(0, history("All"), now), 3U);
  EXPECT_EQ(data.bad_points(0, history("1 min"), at(64.5)), 1U) << "only BAD reads within the window";
  EXPECT_EQ(data.statistics(0, history("All"), now)->points, 5U) << "BAD reads are no samples";
  EXPECT_EQ(data.export_rows().size(), 5U);

  // A BAD read before the first sample breaks nothing; clearing forgets the BAD reads too.
  TrendData fresh({"A"}, 60);
  fresh.record_bad(0, at(1.0));
  fresh.append(0, at(2.0), 2.0);
  fresh.append(0, at(3.0), 3.0);
  EXPECT_EQ(fresh.visible_lines(0, history("All"), now).size(), 1U);
  fresh.clear();
  EXPECT_EQ(fresh.bad_points(0, history("All"), now), 0U);
  EXPECT_FALSE(fresh.communication_lost_since());
}

// Integer-valued tags: every retained sample came as a boolean or an integer.
TEST(TrendData, IntegerValuedWhileEveryRetainedSampleIsWhole) {
  TrendData data({"Count"}, 60);
  EXPECT_FALSE(data.integer_valued(0));
  data.append(0, at(0.0), 5.0, true);
  EXPECT_TRUE(data.integer_valued(0));
  data.append(0, at(1.0), 5.5, false);
  EXPECT_FALSE(data.integer_valued(0));
  for (int i = 0; i < 59; ++i) data.append(0, at(2.0 + i), 6.0, true);
  EXPECT_FALSE(data.integer_valued(0)) << "the real sample is still retained";
  data.append(0, at(70.0), 6.0, true);
  EXPECT_TRUE(data.integer_valued(0)) << "the real sample has been dropped";
  EXPECT_TRUE(data.judge("Count", plc::Value(std::int64_t{3}), plc::Quality::GOOD).whole_number);
  EXPECT_TRUE(data.judge("Count", plc::Value(true), plc::Quality::GOOD).whole_number);
  EXPECT_FALSE(data.judge("Count", plc::Value(3.0), plc::Quality::GOOD).whole_number);
}

TEST(TrendFormatting, GeneralConversion) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"}, {1.0 / 3.0, "0.333333"}, {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5, "-2.5"}, {100000.0, "100000"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(g_text(value), expected) << value;
}

TEST(TrendFormatting, CsvNumbersRoundToThreeDecimalsInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {12.5, "12.5"},        {3.0, "3.0"},      {1.0 / 3.0, "0.333"}, {2.0 / 3.0, "0.667"},
      {0.0625, "0.062"},     // exact tie, to even
      {0.0005, "0.001"},     // the stored real is just above the tie
      {2.675, "2.675"},      {-0.0001, "-0.0"}, {1e16, "1e+16"},      {123456789.123456, "123456789.123"},
      {1.5e20, "1.5e+20"},   {0.0, "0.0"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(csv_number(value), expected) << value;
}

}  // namespace
}  // namespace kelmora::ui

namespace kelmora::ui {
namespace {

TEST(TrendPlot, DecimationKeepsEachColumnsExtremesAndEnds) {
  std::vector<PlotPoint> points;
  for (int i = 0; i < 1000; ++i) points.push_back({static_cast<double>(i), std::sin(i * 0.37) * 10.0});
  points[503].y = 99.0;   // a spike must survive
  points[777].y = -99.0;
  const auto drawn = decimate_for_plot(points, 0.0, 1000.0, 10);
  EXPECT_LE(drawn.size(), 22u);
  EXPECT_EQ(drawn.front(), points.front());
  EXPECT_EQ(drawn.back(), points.back());
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), points[503]), drawn.end());
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), points[777]), drawn.end());
  // Per column of 100 points, the kept extremes equal the true ones.
  for (int column = 0; column < 10; ++column) {
    double low = 1e9, high = -1e9, kept_low = 1e9, kept_high = -1e9;
    for (int i = column * 100; i < column * 100 + 100; ++i) low = std::min(low, points[i].y), high = std::max(high, points[i].y);
    for (const auto& p : drawn)
      if (p.x >= column * 100 && p.x < column * 100 + 100) kept_low = std::min(kept_low, p.y), kept_high = std::max(kept_high, p.y);
    EXPECT_EQ(kept_low, low) << column;
    EXPECT_EQ(kept_high, high) << column;
  }
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end(), [](auto& a, auto& b) { return a.x < b.x; }));
  // Few points: unchanged.
  const std::vector<PlotPoint> few(points.begin(), points.begin() + 20);
  EXPECT_EQ(decimate_for_plot(few, 0.0, 1000.0, 10), few);
}

}  // namespace
}  // namespace kelmora::ui
