// SPDX-License-Identifier: Apache-2.0
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTabWidget>
#include <QTreeView>
#include <cstdlib>

#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "kelmora/ui/start_up_options.hpp"
#include "ui/demo_plant_fixture.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

// Where the pictures of the demo plant go: KELMORA_SCREENSHOT_DIR when set (scripts/screenshots
// points it at docs/), otherwise the build folder.
std::filesystem::path demo_shots() {
  const char* chosen = std::getenv("KELMORA_SCREENSHOT_DIR");
  auto folder = chosen && *chosen ? std::filesystem::path(chosen)
                                  : std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots" / "demo-plant";
  std::filesystem::create_directories(folder);
  return folder;
}

void save_shot(QWidget* window, const char* name) {
  QApplication::processEvents();
  const QPixmap image = window->grab();
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_TRUE(image.save(QString::fromStdString((demo_shots() / name).string()))) << name;
}

template <class Window>
Window* newest_child(QWidget* parent) {
  const auto found = parent->findChildren<Window*>();
  return found.isEmpty() ? nullptr : found.back();
}

// The plant monitor started as scripts/demo starts it (--open-all --connect --start) on the three demo
// machines, each served by its own simulator, and each window of the program on them; rendered to
// PNGs so their look can be checked by eye (these are the pictures in the README). The press faults
// and recovers within its first minute. The test fails only when the machines cannot be brought up,
// that fault does not show or a window cannot be drawn.
TEST(PlantMonitorScreenshot, DemoPlantLive) {
  TempFolder folder;
  auto dialogs = std::make_shared<RecordingDialogs>();
  QPointer<QWidget> root = new QWidget;
  auto* app = new KelmoraOvrinApp(root, {{}, dialogs, folder.path()});
  DemoPlant plant(*app->profile_store);
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  root->show();
  app->start_up(parse_start_up_arguments({"--open-all", "--connect", "--start"}).actions);
  ASSERT_EQ(app->machine_windows.size(), 3U);
  ASSERT_TRUE(eventually([&] {
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    for (const auto& [name, open] : app->machine_windows)
      if (!open.app->monitor ||
          detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at(name).quality->text() != "Quality: GOOD")
        return false;
    return true;
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(dialogs->calls().empty()) << dialogs->last()->text;

  // The filler, running: a trend of its output, the time since its last cycle and its running bit,
  // gathering samples while the press comes to its fault.
  const auto* filler = app->machine("Line3 Filler");
  ASSERT_TRUE(filler);
  MachineWindow& line = *filler->app;
  QItemSelectionModel* selection = child<QTreeView>(&line, "live_tree")->selectionModel();
  for (const char* tag : {"Bottles_Per_Minute", "Seconds_Since_Last_Cycle", "Machine_Running"}) {
    const auto row = line.live_items.find(tag);
    ASSERT_NE(row, line.live_items.end()) << tag;
    selection->select(child<QTreeView>(&line, "live_tree")->model()->index(row->second, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  line.trend_selected_tags();
  ASSERT_FALSE(line.trend_windows.empty());
  QPointer<TrendWindow> trend = line.trend_windows.back();
  ASSERT_TRUE(trend);
  trend->set_history_choice("1 min");

  // The press faults within its first minute: a card in each colour the plant usually shows.
  ASSERT_TRUE(eventually([&] {
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    return detail::KelmoraOvrinAppHooks::dashboard_cards(*app).count("Line3 Press") &&
           detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Line3 Press").state->text() == "MACHINE STATE: FAULTED";
  }, std::chrono::seconds(45)));
  detail::KelmoraOvrinAppHooks::select_machine(*app, "Line3 Filler");
  QTest::qWait(600);

  // The machine windows are minimised by now; only the main window counts.
  root->resize(1280, 650);
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  QApplication::processEvents();
  const auto shots = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  const QPixmap image = root->grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString((shots / "plant_dashboard.png").string())));
  root->resize(root->minimumSize());
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  QApplication::processEvents();
  EXPECT_TRUE(root->grab().save(QString::fromStdString((shots / "plant_dashboard_min.png").string())));

  root->resize(1280, 650);
  QApplication::processEvents();
  detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
  save_shot(root, "dashboard.png");

  // The press, recovered: its machine window with the incident and its duration on the timeline,
  // diagnostics, tag browser and state discovery.
  const auto* press = app->machine("Line3 Press");
  ASSERT_TRUE(press);
  MachineWindow& machine = *press->app;
  press->window->showNormal();
  press->window->resize(1240, 800);
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : machine.diagnostic_timeline().lines())
      if (text.rfind("INCIDENT #1 ", 0) == 0 && text.find(" | DURATION ") != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(45)));
  if (auto* tabs = press->window->findChild<QTabWidget*>("event_tabs")) tabs->setCurrentIndex(1);
  save_shot(press->window, "machine_window.png");

  machine.show_diagnostics();
  auto* diagnostics = newest_child<DiagnosticsWindow>(press->window);
  ASSERT_TRUE(diagnostics);
  diagnostics->show();
  QTest::qWait(300);  // one timeline copy
  save_shot(diagnostics, "diagnostics_window.png");
  diagnostics->close();

  machine.browse();
  auto* browser = newest_child<TagBrowser>(press->window);
  ASSERT_TRUE(browser);
  browser->show();
  browser->search_field()->setText("fault");
  browser->refresh();
  save_shot(browser, "tag_browser.png");
  browser->close();

  QWidget* discovery = machine.show_machine_state_discovery();
  ASSERT_TRUE(discovery);
  save_shot(discovery, "machine_state_discovery.png");
  discovery->close();
  press->window->hide();

  ASSERT_TRUE(trend);
  trend->show();
  trend->flush_redraw();
  save_shot(trend, "trend_window.png");
  trend->close();

  app->stop_all();
  for (const auto& [name, open] : app->machine_windows)
    if (open.app->monitor) open.app->monitor->stop(1.0);
  delete root.data();
}

TEST(PlantMonitorScreenshot, EmptyDashboard) {
  TempFolder folder;
  QWidget root;
  new KelmoraOvrinApp(&root, {{}, std::make_shared<RecordingDialogs>(), folder.path()});
  root.show();
  QApplication::processEvents();
  const auto shots = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(root.grab().save(QString::fromStdString((shots / "plant_dashboard_empty.png").string())));
}

}  // namespace
}  // namespace kelmora::ui::testing
