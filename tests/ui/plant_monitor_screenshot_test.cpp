#include <QLabel>
#include <QPixmap>
#include <atomic>

#include "image/controller_image.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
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

// The plant monitor on the three demo machines, each served by its own simulator, connected and
// monitoring; rendered to PNGs under the build folder so its look can be checked by eye. The test
// fails only when the machines cannot be brought up or the window cannot be drawn.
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
  app->_refresh_profiles();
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
    app->_refresh_dashboard();
    for (const auto& [name, open] : app->machine_windows)
      if (KelmoraOvrinApp::_dashboard_quality(*open.app) != "GOOD") return false;
    return true;
  }, std::chrono::seconds(20)));
  // The press faults a few seconds in: a card in each colour the plant usually shows.
  ASSERT_TRUE(eventually([&] {
    app->_refresh_dashboard();
    return app->_dashboard_cards.count("Line3 Press") &&
           app->_dashboard_cards.at("Line3 Press").state->text() == "MACHINE STATE: FAULTED";
  }, std::chrono::seconds(20)));
  app->_select_machine("Line3 Filler");
  QTest::qWait(600);

  // The machine windows would cover the plant monitor on a desktop; here only the main window counts.
  for (const auto& [name, open] : app->machine_windows) open.window->hide();
  root->show();
  root->resize(1280, 650);
  QApplication::processEvents();
  app->_refresh_dashboard();
  QApplication::processEvents();
  const auto shots = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  const QPixmap image = root->grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QString::fromStdString((shots / "plant_dashboard.png").string())));
  root->resize(root->minimumSize());
  QApplication::processEvents();
  app->_refresh_dashboard();
  QApplication::processEvents();
  EXPECT_TRUE(root->grab().save(QString::fromStdString((shots / "plant_dashboard_min.png").string())));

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
