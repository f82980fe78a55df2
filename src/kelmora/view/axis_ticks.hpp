// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <vector>

namespace kelmora::ui {

// Tick marks on round values for a value axis: every multiple of `interval` (1, 2 or 5 times a
// power of ten) from `first` up to the top of the range, labelled with `decimals` digits after the
// point so each label is exact.
struct AxisTicks {
  double first = 0.0;
  double interval = 1.0;
  int decimals = 0;
  int count = 0;  // ticks within the range
};

// Ticks for the range [low, high], about `target` of them (from about two thirds of that to about
// one and a half times). The range itself is left as it is. `integers`: the values are whole numbers
// (counters, BOOLs), so the interval is never below 1 and the labels have no decimals.
AxisTicks round_ticks(double low, double high, int target = 6, bool integers = false);

// Tick marks on round local clock times for a time axis: every multiple of `step` (1, 2, 5, 10, 15 or
// 30 seconds, 1, 2, 5, 10, 15 or 30 minutes, 1, 2, 3, 6 or 12 hours, or whole days) counted from local
// midnight, the smallest step that gives at most `max_ticks` ticks in [low, high].
struct TimeTicks {
  std::chrono::seconds step{1};
  std::vector<std::chrono::system_clock::time_point> ticks;
};
TimeTicks round_time_ticks(std::chrono::system_clock::time_point low, std::chrono::system_clock::time_point high,
                           int max_ticks);

}  // namespace kelmora::ui
