#include "kelmora/view/axis_ticks.hpp"

#include <algorithm>
#include <cmath>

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
