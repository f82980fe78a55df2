// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/axis_ticks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kelmora/view/local_time.hpp"

namespace kelmora::ui {

namespace {

// The one of 1, 2, 5 or 10 times a power of ten nearest to `step` (by ratio).
double round_step(double step, int& exponent) {
  exponent = static_cast<int>(std::floor(std::log10(step)));
  const double base = std::pow(10.0, exponent);
  double best = base;
  for (const double m : {2.0, 5.0, 10.0})
    if (std::abs(std::log(m * base / step)) < std::abs(std::log(best / step))) best = m * base;
  if (best >= 10.0 * base) ++exponent;
  return best;
}

}  // namespace

AxisTicks round_ticks(double low, double high, int target, bool integers) {
  AxisTicks ticks;
  if (!std::isfinite(low) || !std::isfinite(high) || high <= low) {
    ticks.first = std::isfinite(low) ? low : 0.0;
    ticks.count = 1;
    return ticks;
  }
  target = std::max(target, 2);
  int exponent = 0;
  ticks.interval = round_step((high - low) / target, exponent);
  ticks.decimals = std::max(0, -exponent);
  if (integers && ticks.interval < 1.0) {
    ticks.interval = 1.0;
    ticks.decimals = 0;
  }
  // The first multiple of the interval at or above the bottom; a hair of tolerance keeps a bottom
  // that is itself a multiple, despite rounding.
  const double slack = ticks.interval * 1e-9;
  ticks.first = std::ceil((low - slack) / ticks.interval) * ticks.interval;
  if (ticks.first == 0.0) ticks.first = 0.0;  // no "-0"
  ticks.count = static_cast<int>(std::floor((high + slack - ticks.first) / ticks.interval)) + 1;
  return ticks;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// How far local clock time is ahead of UTC at `time`.
std::chrono::seconds local_offset(std::chrono::system_clock::time_point time) {
  const LocalTime local = to_local_time(time);
  const std::int64_t local_seconds =
      days_from_civil(local.tm.tm_year + 1900, static_cast<unsigned>(local.tm.tm_mon + 1),
                      static_cast<unsigned>(local.tm.tm_mday)) * 86400 +
      local.tm.tm_hour * 3600 + local.tm.tm_min * 60 + local.tm.tm_sec;
  const auto utc_seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return std::chrono::seconds(local_seconds - utc_seconds);
}

}  // namespace

TimeTicks round_time_ticks(std::chrono::system_clock::time_point low, std::chrono::system_clock::time_point high,
                           int max_ticks) {
  using std::chrono::seconds;
  static constexpr std::int64_t STEPS[] = {1,    2,    5,    10,   15,    30,    60,    120,   300,
                                           600,  900,  1800, 3600, 7200,  10800, 21600, 43200, 86400};
  TimeTicks result;
  if (!(high > low)) return result;
  max_ticks = std::max(max_ticks, 2);
  const double span = std::chrono::duration<double>(high - low).count();
  std::int64_t step = 0;
  for (const std::int64_t candidate : STEPS)
    if (span / static_cast<double>(candidate) < max_ticks) {
      step = candidate;
      break;
    }
  if (step == 0) step = 86400 * static_cast<std::int64_t>(std::ceil(span / 86400.0 / max_ticks));
  result.step = seconds(step);
  // Counted on the local clock, so a 15-minute step falls on :00, :15, :30 and :45 in any zone.
  const seconds offset = local_offset(low);
  const auto step_ms = std::chrono::milliseconds(step * 1000);
  const auto local_low = std::chrono::duration_cast<std::chrono::milliseconds>((low + offset).time_since_epoch());
  auto first = local_low / step_ms * step_ms;
  if (first < local_low) first += step_ms;
  for (auto tick = first; std::chrono::system_clock::time_point(tick) - offset <= high; tick += step_ms)
    result.ticks.push_back(std::chrono::system_clock::time_point(tick) - offset);
  return result;
}

}  // namespace kelmora::ui
