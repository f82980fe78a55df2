// SPDX-License-Identifier: Apache-2.0
// The tag browser's filter on a large controller: 100,000 DINT tags (3.3 M rows with their bits).
// Builds the filter index once, then applies the filters a user types, with the bits hidden and
// shown, and reports the time of each and the memory the index and the shown rows take, and what the
// rows of the whole forest with every bit shown hold.
// Run: build/bench/bench_ui_tag_filter [tag count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include "dint_forest.hpp"
#include "kelmora/view/tag_filter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using kelmora::bench::resident_mb;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const auto roots = kelmora::bench::all_dint_forest(count);
  malloc_trim(0);
  const double before = resident_mb();
  auto start = Clock::now();
  const kelmora::ui::TagFilterIndex index(roots);
  const double index_ms = ms_since(start);
  malloc_trim(0);
  const double index_mb = resident_mb() - before;
  std::printf("%d DINT tags: index %.1f ms, %.0f MiB\n", count, index_ms, index_mb);
  std::printf("| query | bits | rows | median (ms) | first apply's memory (MiB) |\n|---|---|---:|---:|---:|\n");
  for (const char* query : {"", "station_5", "word.3", "zzz"}) {
    for (const bool bits : {false, true}) {
      std::vector<double> times;
      std::size_t rows = 0;
      double rows_mb = 0.0;
      for (int r = 0; r < 5; ++r) {
        const double at = resident_mb();
        start = Clock::now();
        const kelmora::ui::VisibleTree tree = index.apply({query, "All", bits});
        times.push_back(ms_since(start));
        // Showing the rows a view asks for first must not make every bit of every DINT.
        for (std::int32_t row = 0; row < static_cast<std::int32_t>(std::min<std::size_t>(tree.size(), 50)); ++row)
          (void)tree.node(row).name;
        rows = tree.size();
        if (r == 0) rows_mb = resident_mb() - at;
      }
      std::sort(times.begin(), times.end());
      std::printf("| \"%s\" | %s | %zu | %.1f | %.0f |\n", query, bits ? "shown" : "hidden", rows, times[times.size() / 2],
                  rows_mb);
      malloc_trim(0);
    }
  }
  // What the browser holds for the whole forest with every bit shown (a view asks for no more until
  // rows are opened): the tree's arrays as allocated, per DINT and per row shown.
  const kelmora::ui::VisibleTree all = index.apply({"", "All", true});
  const std::size_t stored = all.rows.capacity() * sizeof(kelmora::ui::VisibleTree::Row) +
                             (all.child_rows.capacity() + all.roots.capacity()) * sizeof(std::int32_t);
  std::printf("bits shown, no query: %zu rows (%zu of them bits), %zu stored rows, %.1f MiB stored: %.1f bytes a DINT, "
              "%.2f bytes a row shown\n",
              all.size(), all.bit_rows, all.rows.size(), static_cast<double>(stored) / (1024.0 * 1024.0),
              static_cast<double>(stored) / count, static_cast<double>(stored) / static_cast<double>(all.size()));
  return 0;
}
