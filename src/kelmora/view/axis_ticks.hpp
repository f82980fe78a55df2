#pragma once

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
// one and a half times). The range itself is left as it is.
AxisTicks round_ticks(double low, double high, int target = 6);

}  // namespace kelmora::ui
