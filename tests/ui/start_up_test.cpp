// SPDX-License-Identifier: Apache-2.0
#include <QLabel>
#include <string>
#include <vector>

#include "kelmora/models/errors.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/start_up_options.hpp"
#include "ui/demo_plant_fixture.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

using AppHooks = detail::KelmoraOvrinAppHooks;

TEST(StartUpOptions, EachOptionBringsTheStepsBeforeIt) {
  struct Case {
    std::vector<std::string> arguments;
    StartUpActions actions;
    bool help;
  };
  const Case cases[] = {
      {{}, {false, false, false}, false},
      {{"--open-all"}, {true, false, false}, false},
      {{"--connect"}, {true, true, false}, false},
      {{"--start"}, {true, true, true}, false},
      {{"--open-all", "--connect", "--start"}, {true, true, true}, false},
      {{"--start", "--start"}, {true, true, true}, false},
      {{"-h"}, {false, false, false}, true},
      {{"--open-all", "--help"}, {true, false, false}, true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_start_up_arguments(c.arguments);
    EXPECT_EQ(parsed.actions, c.actions) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.help, c.help) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(asks_for_help(c.arguments), c.help) << ::testing::PrintToString(c.arguments);
  }
  EXPECT_FALSE(StartUpActions{}.any());
  for (const auto& wrong : {std::vector<std::string>{"--open"}, {"--start", "start"}, {"-start"}}) {
    try {
      parse_start_up_arguments(wrong);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(wrong);
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown option '" + wrong.back() + "' (try --help).");
    }
  }
}

// The plant monitor on the demo plant, each machine on a simulator of the test's own.
struct StartUpTest : ::testing::Test {
  TempFolder folder;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  QPointer<QWidget> root = new QWidget;
  KelmoraOvrinApp* app = new KelmoraOvrinApp(root, {{}, dialogs, folder.path()});

  void TearDown() override {
    for (const auto& [name, open] : app->machine_windows)
      if (open.app && open.app->monitor) open.app->monitor->stop(1.0);
    delete root.data();
  }
  std::string badge(const std::string& name) {
    auto& cards = AppHooks::dashboard_cards(*app);
    return cards.count(name) ? cards.at(name).badge->text().toStdString() : "";
  }
  bool all_monitoring() {
    AppHooks::refresh_dashboard(*app);
    if (app->machine_windows.size() != 3) return false;
    for (const auto& [name, open] : app->machine_windows)
      if (badge(name) != "● MONITORING" || AppHooks::dashboard_cards(*app).at(name).quality->text() != "Quality: GOOD")
        return false;
    return true;
  }
};

TEST_F(StartUpTest, TheThreeOptionsBringTheDemoPlantToLife) {
  DemoPlant plant(*app->profile_store);
  root->show();
  app->start_up(parse_start_up_arguments({"--open-all", "--connect", "--start"}).actions);
  ASSERT_EQ(app->machine_windows.size(), 3U);
  ASSERT_TRUE(eventually([&] { return all_monitoring(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(dialogs->calls().empty()) << dialogs->last()->title << ": " << dialogs->last()->text;
  EXPECT_EQ(app->monitoring_var.get(), "Monitoring: 3");
  // Out of the plant monitor's way once they run.
  for (const auto& [name, open] : app->machine_windows) EXPECT_TRUE(open.window->isMinimized()) << name;
  EXPECT_FALSE(root->isMinimized());
}

TEST_F(StartUpTest, OptionsStopWhereAskedAndAPlainStartDoesNothing) {
  DemoPlant plant(*app->profile_store);
  app->start_up(StartUpActions{});
  EXPECT_TRUE(app->machine_windows.empty());

  app->start_up(parse_start_up_arguments({"--connect"}).actions);
  ASSERT_EQ(app->machine_windows.size(), 3U);
  ASSERT_TRUE(eventually([&] {
    AppHooks::refresh_dashboard(*app);
    for (const auto& [name, open] : app->machine_windows)
      if (badge(name) != "● CONNECTED" || !open.window->isMinimized()) return false;
    return true;
  }, std::chrono::seconds(20)));
  QTest::qWait(300);
  for (const auto& [name, open] : app->machine_windows) EXPECT_FALSE(open.app->is_monitoring()) << name;
  EXPECT_TRUE(dialogs->calls().empty());
}

TEST_F(StartUpTest, AMachineThatCannotConnectShowsItsBoxAndStaysInSight) {
  DemoPlant plant(*app->profile_store, "Line3 Press");
  // A machine without tags is connected but not started, and asks nothing.
  auto filler = app->profile_store->load("Line3 Filler");
  filler.tags.clear();
  app->profile_store->save(filler);
  app->start_up(parse_start_up_arguments({"--start"}).actions);
  ASSERT_TRUE(eventually([&] {
    AppHooks::refresh_dashboard(*app);
    return badge("Line3 Palletiser") == "● MONITORING" && badge("Line3 Filler") == "● CONNECTED" &&
           !dialogs->calls().empty();
  }, std::chrono::seconds(20)));
  ASSERT_EQ(dialogs->calls().size(), 1U);
  EXPECT_EQ(dialogs->calls()[0].title, "Connection Error");
  const auto* press = app->machine("Line3 Press");
  ASSERT_TRUE(press);
  EXPECT_EQ(dialogs->calls()[0].parent, press->window.data());
  EXPECT_FALSE(press->window->isMinimized());
  EXPECT_EQ(badge("Line3 Press"), "● OPEN");
  EXPECT_TRUE(app->machine("Line3 Filler")->window->isMinimized());

  // The user's own connect later does not start monitoring by itself.
  press->app->connect();
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(press->app, "connect_button")->isEnabled(); }, std::chrono::seconds(20)));
  QTest::qWait(300);
  EXPECT_FALSE(press->app->is_monitoring());
}

}  // namespace
}  // namespace kelmora::ui::testing
