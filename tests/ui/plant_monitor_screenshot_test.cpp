#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTreeView>
#include <atomic>
#include <cstdlib>

#include "image/controller_image.hpp"
#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "tools/plcsim/simulator.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

// The demo machines' behaviours run on long loops; this clock starts the press just before its fault.
// The simulator takes its epoch from the first reading, so the jump comes after it.
class OffsetClock final : public plcsim::Clock {
 public:
  explicit OffsetClock(double offset_seconds) : offset_(offset_seconds) {}
  double now_seconds() const override {
    if (!started_.exchange(true)) return 0.0;
    return offset_ + steady_.now_seconds();
  }

 private:
  double offset_;
  plcsim::SteadyClock steady_;
  mutable std::atomic<bool> started_{false};
};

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

// The plant monitor on the three demo machines, each served by its own simulator, connected and
// monitoring, and each window of the program on them; rendered to PNGs so their look can be checked
// by eye (these are the pictures in the README). The test fails only when the machines cannot be
// brought up or a window cannot be drawn.
TEST(PlantMonitorScreenshot, DemoPlantLive) {
  TempFolder folder;
  auto dialogs = std::make_shared<RecordingDialogs>();
  QPointer<QWidget> root = new QWidget;
  auto* app = new KelmoraOvrinApp(root, {{}, dialogs, folder.path()});
  const std::filesystem::path demo = std::filesystem::path(KELMORA_SOURCE_DIR) / "examples" / "demo-plant";
  const profiles::ProfileStore demo_profiles(demo / "profiles");
  std::vector<std::unique_ptr<plcsim::Simulator>> sims;
  for (const auto& [name, image] : {std::pair{"Line3 Filler", "line3_filler.json"},
                                    std::pair{"Line3 Palletiser", "line3_palletiser.json"},
                                    std::pair{"Line3 Press", "line3_press.json"}}) {
    plcsim::SimulatorOptions options;
    if (std::string(name) == "Line3 Press") options.clock = std::make_shared<OffsetClock>(86.0);
    sims.push_back(std::make_unique<plcsim::Simulator>(
        std::make_shared<const image::ControllerImage>(image::ControllerImage::load_file(demo / image)), options));
    sims.back()->start();
    auto profile = demo_profiles.load(name);
    profile.plc_path = sims.back()->path();
    app->profile_store->save(profile);
  }
  detail::KelmoraOvrinAppHooks::refresh_profiles(*app);
  app->open_all_profiles();
  ASSERT_EQ(app->machine_windows.size(), 3U);
  for (const auto& [name, open] : app->machine_windows) open.app->connect();
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, open] : app->machine_windows)
      if (!open.app->snapshot) return false;
    return true;
  }, std::chrono::seconds(20)));
  app->start_all();
  EXPECT_TRUE(dialogs->calls().empty()) << dialogs->last()->text;
  ASSERT_TRUE(eventually([&] {
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    for (const auto& [name, open] : app->machine_windows)
      if (detail::KelmoraOvrinAppHooks::dashboard_quality(*open.app) != "GOOD") return false;
    return true;
  }, std::chrono::seconds(20)));
  // The press faults a few seconds in: a card in each colour the plant usually shows.
  ASSERT_TRUE(eventually([&] {
    detail::KelmoraOvrinAppHooks::refresh_dashboard(*app);
    return detail::KelmoraOvrinAppHooks::dashboard_cards(*app).count("Line3 Press") &&
           detail::KelmoraOvrinAppHooks::dashboard_cards(*app).at("Line3 Press").state->text() == "MACHINE STATE: FAULTED";
  }, std::chrono::seconds(20)));
  detail::KelmoraOvrinAppHooks::select_machine(*app, "Line3 Filler");
  QTest::qWait(600);

  // The machine windows would cover the plant monitor on a desktop; here only the main window counts.
  for (const auto& [name, open] : app->machine_windows) open.window->hide();
  root->show();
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

  // The press, faulted: its machine window, diagnostics, tag browser and state discovery.
  const auto* press = app->machine("Line3 Press");
  ASSERT_TRUE(press);
  MachineWindow& machine = *press->app;
  press->window->show();
  press->window->resize(1240, 800);
  ASSERT_TRUE(eventually([&] { return machine.diagnostic_timeline().size() > 0; }, std::chrono::seconds(20)));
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

  // The filler, running: a trend of its output, the time since its last cycle and its running bit
  // over a few seconds of polling.
  const auto* filler = app->machine("Line3 Filler");
  ASSERT_TRUE(filler);
  MachineWindow& line = *filler->app;
  QItemSelectionModel* selection = line.live_tree->selectionModel();
  for (const char* tag : {"Bottles_Per_Minute", "Seconds_Since_Last_Cycle", "Machine_Running"}) {
    const auto row = line.live_items.find(tag);
    ASSERT_NE(row, line.live_items.end()) << tag;
    selection->select(line.live_tree->model()->index(row->second, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  line.trend_selected_tags();
  ASSERT_FALSE(line.trend_windows.empty());
  QPointer<TrendWindow> trend = line.trend_windows.back();
  ASSERT_TRUE(trend);
  trend->set_history_choice("1 min");
  trend->show();
  QTest::qWait(12000);
  trend->flush_redraw();
  save_shot(trend, "trend_window.png");
  trend->close();

  app->stop_all();
  for (const auto& [name, open] : app->machine_windows)
    if (open.app->monitor) open.app->monitor->stop(1.0);
  delete root.data();
  for (auto& sim : sims) sim->stop();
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
