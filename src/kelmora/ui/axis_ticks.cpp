#include "kelmora/ui/axis_ticks.hpp"

#include <algorithm>
#include <cmath>

namespace kelmora::ui {

namespace {

// The smallest of 1, 2 or 5 times a power of ten that is at least `step`.
double round_step(double step, int& exponent) {
  exponent = static_cast<int>(std::floor(std::log10(step)));
  const double base = std::pow(10.0, exponent);
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * base >= step * (1.0 - 1e-9)) return m * base;
  }
  ++exponent;
  return 10.0 * base;
}

}  // namespace

AxisTicks round_ticks(double low, double high, int target) {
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
  // The first multiple of the interval at or above the bottom; a hair of tolerance keeps a bottom
  // that is itself a multiple, despite rounding.
  const double slack = ticks.interval * 1e-9;
  ticks.first = std::ceil((low - slack) / ticks.interval) * ticks.interval;
  if (ticks.first == 0.0) ticks.first = 0.0;  // no "-0"
  ticks.count = static_cast<int>(std::floor((high + slack - ticks.first) / ticks.interval)) + 1;
  return ticks;
}

}  // namespace kelmora::ui
