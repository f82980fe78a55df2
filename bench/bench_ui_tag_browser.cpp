// SPDX-License-Identifier: Apache-2.0
// The tag browser window over an all-DINT controller as the tree builder makes it (each DINT's 32 bits
// a flag, not nodes), drawn offscreen, with "Show individual DINT bits" ticked: the memory the window
// takes when it opens and when the bits are shown, and the median time of five key releases of each
// query with what it leaves resident. A query opens every row it leaves, so "station_1" lays out
// 11,111 DINTs with their bits at 100,000 tags.
// Run: build/bench/bench_ui_tag_browser [tag count]
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include "dint_forest.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/tag_browser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double resident_mb() {
  malloc_trim(0);
  return kelmora::bench::resident_mb();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const auto roots = kelmora::bench::all_dint_forest(count);
  const double forest_mb = resident_mb();
  kelmora::ui::TagBrowser browser(nullptr, roots, "", {}, {}, std::make_shared<kelmora::ui::RecordingDialogs>());
  browser.show();
  QApplication::processEvents();
  const double opened_mb = resident_mb();
  browser.dint_bits_option()->setChecked(true);
  QApplication::processEvents();
  const double bits_mb = resident_mb();
  std::printf("%d DINT tags (%.0f MiB resident with the tree): window opened +%.0f MiB, bits shown +%.0f MiB more (%s)\n",
              count, forest_mb, opened_mb - forest_mb, bits_mb - opened_mb, browser.status_text().c_str());
  std::printf("| query | median key release (ms) | resident over the window with bits shown (MiB) |\n|---|---:|---:|\n");
  for (const char* query : {"station_1", "word.3", "zzz", ""}) {
    browser.search_field()->setText(query);
    std::vector<double> times;
    for (int r = 0; r < 5; ++r) {
      const auto start = Clock::now();
      browser.refresh();  // what a key release in the search field runs
      QApplication::processEvents();  // the view lays out and paints the new rows
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("| \"%s\" (%s) | %.1f | %+.0f |\n", query, browser.status_text().c_str(), times[2], resident_mb() - bits_mb);
  }
  return 0;
}
