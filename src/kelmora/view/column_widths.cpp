// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/column_widths.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace kelmora::ui {

namespace {

// Shares `room` among the stretching columns by weight, none under its minimum: a column whose share
// would fall short gets its minimum and drops out, and the rest is shared again.
void share(const std::vector<ColumnWidth>& columns, int room, std::vector<int>& widths) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].stretch > 0) open.push_back(i);
  while (!open.empty()) {
    std::int64_t weight = 0;
    for (std::size_t i : open) weight += columns[i].stretch;
    bool settled = true;
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (static_cast<std::int64_t>(room) * columns[*it].stretch / weight < columns[*it].minimum) {
        widths[*it] = columns[*it].minimum;
        room -= columns[*it].minimum;
        open.erase(it);
        settled = false;
        break;
      }
    }
    if (!settled) continue;
    int given = 0;
    for (std::size_t i : open) {
      widths[i] = static_cast<int>(static_cast<std::int64_t>(room) * columns[i].stretch / weight);
      given += widths[i];
    }
    // What rounding left over goes to the first, so the columns fill the width exactly.
    widths[open.front()] += room - given;
    return;
  }
}

}  // namespace

std::vector<int> fit_column_widths(const std::vector<ColumnWidth>& columns, int available) {
  std::vector<int> widths;
  widths.reserve(columns.size());
  int fixed = 0;
  int fixed_slack = 0;
  int stretch_minimum = 0;
  bool stretching = false;
  for (const ColumnWidth& c : columns) {
    widths.push_back(c.preferred);
    if (c.stretch > 0) {
      stretching = true;
      stretch_minimum += c.minimum;
    } else {
      fixed += c.preferred;
      fixed_slack += std::max(0, c.preferred - c.minimum);
    }
  }
  if (!stretching) return widths;

  const int shortfall = fixed + stretch_minimum - available;
  if (shortfall > 0 && fixed_slack > 0) {
    const int given_up = std::min(shortfall, fixed_slack);
    int taken = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnWidth& c = columns[i];
      if (c.stretch > 0 || c.preferred <= c.minimum) continue;
      // Rounded up, so together they give at least what is needed.
      const std::int64_t slack = c.preferred - c.minimum;
      const int cut = static_cast<int>(std::min<std::int64_t>(slack, (slack * given_up + fixed_slack - 1) / fixed_slack));
      widths[i] = c.preferred - cut;
      taken += cut;
    }
    fixed -= taken;
  }
  share(columns, std::max(available - fixed, 0), widths);
  return widths;
}

}  // namespace kelmora::ui
