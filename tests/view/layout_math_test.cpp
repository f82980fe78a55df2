// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <ctime>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/view/axis_ticks.hpp"
#include "kelmora/view/column_widths.hpp"
#include "kelmora/view/local_time.hpp"

namespace kelmora::ui {
namespace {

int sum(const std::vector<int>& widths) { return std::accumulate(widths.begin(), widths.end(), 0); }

TEST(ColumnWidths, FixedColumnsFirstThenTheStretchingOnesShareTheRest) {
  // A name column (stretch) between fixed ones, as in the Live Values table.
  const std::vector<ColumnWidth> live = {{380, 180, 1}, {85, 50, 0}, {160, 80, 0}, {75, 60, 0}, {210, 170, 0}, {80, 60, 0}};
  struct Case {
    const char* what;
    std::vector<ColumnWidth> columns;
    int available;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"wide: the name takes all that is left", live, 1200, {590, 85, 160, 75, 210, 80}},
      {"exactly the preferred widths", live, 990, {380, 85, 160, 75, 210, 80}},
      {"the name down to what is left", live, 800, {190, 85, 160, 75, 210, 80}},
      // 610 fixed + 180 name = 790 needed, 700 there: the fixed columns give the 90 from their 190 of
      // slack, each in proportion to its own (35, 80, 15, 40, 20), rounded up; the name gets the rest.
      {"fixed columns give way by their slack", live, 700, {182, 68, 122, 67, 191, 70}},
      {"below every minimum: all at their minimums", live, 400, {180, 50, 80, 60, 170, 60}},
      {"two stretching columns share by weight", {{100, 50, 0}, {420, 100, 7}, {360, 100, 6}}, 1400, {100, 700, 600}},
      {"a share below its minimum is raised to it", {{100, 50, 0}, {420, 100, 7}, {360, 250, 6}}, 500, {100, 150, 250}},
      {"no stretching column: preferred widths", {{100, 50, 0}, {200, 60, 0}}, 120, {100, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto widths = fit_column_widths(c.columns, c.available);
    EXPECT_EQ(widths, c.expected);
    if (c.expected.size() > 2 && sum(c.expected) >= c.available) {
      for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_GE(widths[i], c.columns[i].minimum) << i;
    }
  }
  // Wherever the minimums fit, the columns fill the width exactly.
  for (int available = 790; available <= 1500; available += 37) EXPECT_EQ(sum(fit_column_widths(live, available)), available);
}

bool is_round(double interval) {
  const double exponent = std::floor(std::log10(interval));
  const double mantissa = interval / std::pow(10.0, exponent);
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (std::abs(mantissa - m) < 1e-9) return true;
  return false;
}

TEST(AxisTicks, RoundValuesInsideTheRange) {
  struct Case {
    double low, high;
    double interval;
    double first;
    int decimals;
  };
  const Case cases[] = {
      {4.0, 6.0, 0.5, 4.0, 1},              // a constant 5.0
      {95.0, 105.0, 2.0, 96.0, 0},          // a constant 100
      {0.0, 1.0, 0.2, 0.0, 1},              // the empty axes
      {-0.1, 1.1, 0.2, 0.0, 1},             // a BOOL
      {36855.4, 202704.7, 20000.0, 40000.0, 0},
      {-3.7, -1.2, 0.5, -3.5, 1},
      {1999.2, 2000.9, 0.2, 1999.2, 1},
      {0.00012, 0.00019, 0.00001, 0.00012, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
    const AxisTicks ticks = round_ticks(c.low, c.high);
    EXPECT_DOUBLE_EQ(ticks.interval, c.interval);
    EXPECT_NEAR(ticks.first, c.first, c.interval * 1e-6);
    EXPECT_EQ(ticks.decimals, c.decimals);
    EXPECT_TRUE(is_round(ticks.interval));
    EXPECT_GE(ticks.first, c.low - 1e-9);
    EXPECT_LT(ticks.first - ticks.interval, c.low);
    const double last = ticks.first + (ticks.count - 1) * ticks.interval;
    EXPECT_LE(last, c.high + 1e-9);
    EXPECT_GT(last + ticks.interval, c.high);
    EXPECT_GE(ticks.count, 4);
    EXPECT_LE(ticks.count, 10);
  }
  EXPECT_EQ(round_ticks(3.0, 3.0).count, 1);
  EXPECT_EQ(round_ticks(NAN, 1.0).count, 1);
}

// Whole-number tags get whole-number ticks: no "184329.5" on a counter, no "0.2" on a BOOL.
TEST(AxisTicks, IntegerValuesGetIntegerTicks) {
  struct Case {
    double low, high, interval, first;
  };
  const Case cases[] = {
      {184328.0, 184331.0, 1.0, 184328.0},  // a counter that moved by three
      {-0.1, 1.1, 1.0, 0.0},                // a BOOL
      {4.0, 6.0, 1.0, 4.0},                 // a constant 5
      {36855.4, 202704.7, 20000.0, 40000.0},  // wide ranges are unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
    const AxisTicks ticks = round_ticks(c.low, c.high, 6, true);
    EXPECT_DOUBLE_EQ(ticks.interval, c.interval);
    EXPECT_DOUBLE_EQ(ticks.first, c.first);
    EXPECT_EQ(ticks.decimals, 0);
    EXPECT_GE(ticks.count, 2);
  }
}

// Time ticks fall on round local clock times, whatever the range's own ends are.
TEST(AxisTicks, TimeTicksFallOnRoundClockTimes) {
  auto local = [](int hour, int minute, int second, int millisecond) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
  };
  struct Case {
    const char* what;
    std::chrono::seconds span;
    int max_ticks;
    std::chrono::seconds step;
  };
  const Case cases[] = {
      {"1 min", std::chrono::minutes(1), 8, std::chrono::seconds(10)},
      {"5 min", std::chrono::minutes(5), 8, std::chrono::seconds(60)},
      {"5 min, wide", std::chrono::minutes(5), 12, std::chrono::seconds(30)},
      {"15 min", std::chrono::minutes(15), 8, std::chrono::minutes(2)},
      {"1 hr", std::chrono::minutes(60), 8, std::chrono::minutes(10)},
      {"3 days", std::chrono::hours(72), 8, std::chrono::hours(12)},
  };
  const auto high = local(3, 4, 5, 678);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TimeTicks ticks = round_time_ticks(high - c.span, high, c.max_ticks);
    EXPECT_EQ(ticks.step, c.step);
    ASSERT_GE(ticks.ticks.size(), 2U);
    EXPECT_LE(ticks.ticks.size(), static_cast<std::size_t>(c.max_ticks));
    EXPECT_GE(ticks.ticks.front(), high - c.span);
    EXPECT_LT(ticks.ticks.front() - ticks.step, high - c.span);
    EXPECT_LE(ticks.ticks.back(), high);
    for (const auto tick : ticks.ticks) {
      const std::tm tm = to_local_time(tick).tm;
      const long seconds_of_day = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
      EXPECT_EQ(seconds_of_day % c.step.count(), 0) << tm.tm_hour << ":" << tm.tm_min << ":" << tm.tm_sec;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(tick.time_since_epoch()).count() % 1000, 0);
    }
  }
  EXPECT_TRUE(round_time_ticks(high, high, 8).ticks.empty());
}

}  // namespace
}  // namespace kelmora::ui
