// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <vector>

namespace kelmora::ui {

// One column of a table whose columns must all fit the visible width.
struct ColumnWidth {
  int preferred = 0;  // the width it gets where everything fits
  int minimum = 0;    // never narrower than this
  int stretch = 0;    // 0: fixed at its preferred width; >0: shares what the fixed columns leave, by weight
};

// Widths for `columns` in `available` pixels: fixed columns at their preferred widths, the stretching
// ones sharing the rest by weight (never under their minimum). Where that does not fit, the fixed
// columns give up width towards their minimums, evenly by how much each can give, first. Where even the
// minimums do not fit, every column is at its minimum and the total is more than `available`. Without a
// stretching column the preferred widths are returned.
std::vector<int> fit_column_widths(const std::vector<ColumnWidth>& columns, int available);

}  // namespace kelmora::ui
