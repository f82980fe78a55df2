// SPDX-License-Identifier: Apache-2.0
#include <QApplication>
#include <QPixmap>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/tag_tree_model.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "ui/tag_fixture.hpp"

#include <QLineEdit>
#include <QTreeView>

namespace kelmora::ui {
namespace {

using namespace std::chrono_literals;

// Renders each window to a PNG under the build folder so its look can be checked by eye; the test
// itself only fails when a window cannot be drawn.
std::filesystem::path screenshot_folder() {
  const auto folder = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(Screenshots, TrendWindow) {
  auto now = std::make_shared<TrendTime>(TrendClock::now() - 90s);
  TrendWindow window(nullptr, {"Line_Speed", "Motor_Current", "Program:Main.Tank_Level"}, 7200,
                     std::make_shared<RecordingDialogs>(), [now] { return *now; });
  for (int i = 0; i < 900; ++i) {
    *now += 100ms;
    // Eight seconds without communication: the lines break there.
    const plc::Quality quality = i >= 500 && i < 580 ? plc::Quality::BAD : plc::Quality::GOOD;
    window.add_sample("Line_Speed", 120.0 + 15.0 * std::sin(i / 40.0), quality);
    window.add_sample("Motor_Current", 40.0 + 5.0 * std::cos(i / 25.0), quality);
    window.add_sample("Program:Main.Tank_Level", 60.0 + i * 0.02, quality);
  }
  window.set_history_choice("1 min");
  window.show();
  window.flush_redraw();
  QApplication::processEvents();
  const QPixmap image = window.grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString((screenshot_folder() / "trend_window.png").string())));
  window.resize(window.minimumSize());
  QApplication::processEvents();
  EXPECT_TRUE(window.grab().save(QString::fromStdString((screenshot_folder() / "trend_window_min.png").string())));
}

TEST(Screenshots, TagBrowser) {
  TagBrowser browser(nullptr, testing::sample_forest(), "192.168.1.10", {}, {}, std::make_shared<RecordingDialogs>());
  browser.show();
  browser.view()->expandAll();
  std::unordered_map<std::string, std::string> values{{"Conveyor_Speed", "12.5"}, {"Message", "ERROR: Tag does not exist."}};
  browser.model()->set_live_values(values);
  QApplication::processEvents();
  EXPECT_TRUE(browser.grab().save(QString::fromStdString((screenshot_folder() / "tag_browser.png").string())));
  browser.search_field()->setText("conv");
  browser.refresh();
  browser.resize(browser.minimumSize());
  QApplication::processEvents();
  EXPECT_TRUE(browser.grab().save(QString::fromStdString((screenshot_folder() / "tag_browser_min.png").string())));
}

}  // namespace
}  // namespace kelmora::ui
