// SPDX-License-Identifier: Apache-2.0
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolTip>
#include <QTextBlock>
#include <QTreeView>
#include <QWheelEvent>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "kelmora/models/errors.hpp"
#include "kelmora/ui/version.hpp"
#include "ui/font_checks.hpp"

#include "kelmora/profiles/profile_store.hpp"
#include "kelmora/ui/column_fit.hpp"
#include "kelmora/ui/machine_state_discovery_window.hpp"
#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "ui/layout_check.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

using Kind = RecordingDialogs::Kind;

struct ButtonStates {
  bool connect, browse, diagnostics, start, stop;
  friend bool operator==(const ButtonStates&, const ButtonStates&) = default;
};
std::ostream& operator<<(std::ostream& out, const ButtonStates& s) {
  return out << "connect=" << s.connect << " browse=" << s.browse << " diagnostics=" << s.diagnostics
             << " start=" << s.start << " stop=" << s.stop;
}
ButtonStates buttons(const MachineWindow& w) {
  return {child<QPushButton>(&w, "connect_button")->isEnabled(), child<QPushButton>(&w, "browse_button")->isEnabled(), child<QPushButton>(&w, "diagnostics_button")->isEnabled(),
          child<QPushButton>(&w, "start_button")->isEnabled(), child<QPushButton>(&w, "stop_button")->isEnabled()};
}

TEST_F(MachineWindowTest, StartsWithTheInitialTextsAndNamedWidgets) {
  EXPECT_EQ(root->windowTitle().toStdString(), "Kelmora Ovrin 1.3.0 — Machine Monitor");
  EXPECT_EQ(root->minimumSize(), QSize(980, 640));
  EXPECT_EQ(status(), "Disconnected");
  EXPECT_EQ(text_of(window, "controller_label"), "Controller: not identified");
  EXPECT_EQ(text_of(window, "tag_count_label"), "Tags loaded: 0");
  EXPECT_EQ(text_of(window, "state_source_label"), "State source: unavailable");
  EXPECT_EQ(text_of(window, "profile_label"), "No profile loaded");
  EXPECT_EQ(text_of(window, "interval_entry"), "0.5");
  EXPECT_EQ(text_of(window, "ip_entry"), "192.168.1.10");
  EXPECT_EQ(buttons(*window), (ButtonStates{true, false, false, true, false}));
  for (const char* name : {"connect_button", "browse_button", "diagnostics_button", "start_button", "stop_button",
                           "profile_combo", "favorites_list", "dashboard_tags_list", "tags_text", "live_tree",
                           "event_list", "diagnostic_event_list"})
    EXPECT_NE(window->findChild<QWidget*>(name), nullptr) << name;
  const auto* model = child<QTreeView>(window, "live_tree")->model();
  std::vector<std::string> headings;
  for (int i = 0; i < model->columnCount(); ++i) headings.push_back(model->headerData(i, Qt::Horizontal).toString().toStdString());
  EXPECT_EQ(headings, (std::vector<std::string>{"Tag", "Type", "Current Value", "Quality", "Last Change", "Changes"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "profiles"));
}

TEST_F(MachineWindowTest, ConnectShowsTheControllerAndCountsWithGroupedDigits) {
  {
    std::lock_guard lock(plc_state->mutex);
    for (int i = 0; i < 12'345 - 8; ++i) plc_state->tags["Spare_" + std::to_string(i)] = atomic("DINT");
  }
  set_text_of(window, "ip_entry", "  127.0.0.1  ");
  click(child<QPushButton>(window, "connect_button"));
  EXPECT_EQ(status(), "Connecting and loading read-only controller definitions...");
  EXPECT_EQ(buttons(*window), (ButtonStates{false, false, false, true, false}));
  EXPECT_FALSE(window->connect_progress()->isHidden());
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }));
  EXPECT_EQ(status(), "Connected read-only to 127.0.0.1. Definitions loaded.");
  EXPECT_EQ(text_of(window, "controller_label"), "Controller: Press_3 | 1756-L83E/B | Revision 33.11 | Serial 12648430");
  EXPECT_EQ(text_of(window, "tag_count_label"), "Tags loaded: 12,345");
  EXPECT_EQ(buttons(*window), (ButtonStates{true, true, true, true, false}));
  EXPECT_TRUE(window->connect_progress()->isHidden());
  EXPECT_TRUE(window->diagnostic_tracker.has_value());
  EXPECT_EQ(window->machine_state_discovery.running_tag, std::optional<std::string>("Cell.Running"));
}

TEST_F(MachineWindowTest, ConnectProgressFollowsTheUpload) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  plc_state->on_connect = [&](const plc::ConnectOptions& options) {
    ASSERT_TRUE(options.upload_progress);
    options.upload_progress({.tags_listed = 1200, .tags_done = false});
    options.upload_progress({.tags_listed = 1500, .types_read = 3, .types_known = 12, .tags_done = true});
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return release; });
  };
  set_text_of(window, "ip_entry", "127.0.0.1");
  click(child<QPushButton>(window, "connect_button"));
  QProgressBar* bar = window->connect_progress();
  EXPECT_TRUE(eventually([&] { return bar->maximum() == 12; })) << bar->format().toStdString();
  EXPECT_EQ(bar->value(), 3);
  EXPECT_EQ(bar->format().toStdString(), "Data types: 3 / 12");
  EXPECT_EQ(status(), "Connecting and loading read-only controller definitions...") << "the status text stays as it is";
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }));
  EXPECT_TRUE(bar->isHidden());
}

TEST_F(MachineWindowTest, BlankPathIsRefusedWithoutConnecting) {
  set_text_of(window, "ip_entry", "   ");
  click(child<QPushButton>(window, "connect_button"));
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "PLC");
  EXPECT_EQ(dialogs->last()->text, "Enter a PLC IP address or route.");
  EXPECT_EQ(status(), "Disconnected");
  EXPECT_TRUE(child<QPushButton>(window, "connect_button")->isEnabled());
  QTest::qWait(150);
  EXPECT_EQ(plc_state->connect_count(), 0);
}

TEST_F(MachineWindowTest, FailedConnectAfterASuccessKeepsTheSnapshotButDisablesBrowsing) {
  connect_window();
  const auto first = window->snapshot;
  plc_state->fail_connects("Connection refused by 127.0.0.1:44818.");
  click(child<QPushButton>(window, "connect_button"));
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }));
  EXPECT_EQ(status(), "Connection failed.");
  EXPECT_EQ(buttons(*window), (ButtonStates{true, false, false, true, false}));
  EXPECT_EQ(window->snapshot, first);
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->kind, Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs->last()->title, "Connection Error");
  EXPECT_EQ(dialogs->last()->text, "Connection refused by 127.0.0.1:44818.");
}

TEST_F(MachineWindowTest, SavesLoadsAndDeletesProfilesThroughTheChooser) {
  set_text_of(window, "ip_entry", " 10.0.0.5 ");
  set_text_of(window, "interval_entry", "0.25");
  type_tags("Line_Speed\n  Part_Count \n\nLine_Speed\n");
  window->add_favorites({"Line_Speed", " Part_Count ", "Line_Speed", ""});
  window->add_dashboard_tags({"Part_Count"});
  set_text_of(window, "running_tag_entry", " Cell.Running ");
  set_text_of(window, "cycle_age_tag_1_entry", "Cycle_Age");
  set_text_of(window, "cycle_age_threshold_entry", "45");

  dialogs->answer_text(std::string("Press/3"));
  click(button_named("save_profile_button"));
  EXPECT_EQ(text_of(window, "profile_label"), "Profile saved: Press3");
  EXPECT_EQ(child<QComboBox>(window, "profile_combo")->currentText().toStdString(), "Press3");
  const auto saved = window->profile_store->load("Press3");
  EXPECT_EQ(saved.plc_path, "10.0.0.5");
  EXPECT_EQ(saved.poll_seconds, 0.25);
  EXPECT_EQ(saved.tags, (std::vector<std::string>{"Line_Speed", "Part_Count"}));
  EXPECT_EQ(saved.favorites, (std::vector<std::string>{"Line_Speed", "Part_Count"}));
  EXPECT_EQ(saved.dashboard_tags, (std::vector<std::string>{"Part_Count"}));
  EXPECT_EQ(saved.running_tag, std::optional<std::string>("Cell.Running"));
  EXPECT_EQ(saved.ready_tag, std::nullopt);
  ASSERT_EQ(saved.state_rules.size(), 1U);
  EXPECT_EQ(profiles::state_rules_json(saved.state_rules),
            R"([{"type":"cycle_age","tags":["Cycle_Age"],"threshold":45.0,"combine":"any"}])");
  EXPECT_TRUE(window->state_rules.empty()) << "saving does not replace the window's rules";

  // Failures leave the chooser, the line and the folder as they were.
  struct Failure {
    std::string name, interval, threshold, message;
  };
  for (const auto& f : std::vector<Failure>{{"!!!", "0.25", "45", "Profile name is invalid."},
                                            {"Other", "fast", "45", "Poll seconds must be a number."},
                                            {"Other", "0.25", "soon", "Cycle Age threshold must be a number."}}) {
    set_text_of(window, "interval_entry", f.interval);
    set_text_of(window, "cycle_age_threshold_entry", f.threshold);
    dialogs->answer_text(f.name);
    click(button_named("save_profile_button"));
    ASSERT_TRUE(dialogs->last());
    EXPECT_EQ(dialogs->last()->title, "Profile");
    EXPECT_EQ(dialogs->last()->text, f.message);
    EXPECT_EQ(text_of(window, "profile_label"), "Profile saved: Press3");
    EXPECT_EQ(window->profile_store->list_names(), std::vector<std::string>{"Press3"});
  }
  set_text_of(window, "interval_entry", "0.05");
  set_text_of(window, "cycle_age_threshold_entry", "45");
  dialogs->answer_text(std::string("Another"));
  click(button_named("save_profile_button"));
  EXPECT_EQ(text_of(window, "profile_label"), "Profile saved: Another") << "the 0.1 s minimum applies only to monitoring";

  // Loading puts every field back.
  set_text_of(window, "ip_entry", "");
  type_tags("");
  window->clear_favorites();
  set_text_of(window, "running_tag_entry", "");
  set_text_of(window, "cycle_age_tag_1_entry", "");
  child<QComboBox>(window, "profile_combo")->setCurrentText("Press3");
  click(button_named("load_profile_button"));
  EXPECT_EQ(text_of(window, "profile_label"), "Loaded profile: Press3");
  EXPECT_EQ(text_of(window, "ip_entry"), "10.0.0.5");
  EXPECT_EQ(text_of(window, "interval_entry"), "0.25");
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "Line_Speed\nPart_Count");
  EXPECT_EQ(list_rows(window, "favorites_list"), (std::vector<std::string>{"Line_Speed", "Part_Count"}));
  EXPECT_EQ(label_named("favorites_count"), "Favorites: 2");
  EXPECT_EQ(label_named("dashboard_tags_count"), "Dashboard Tags: 1");
  EXPECT_EQ(text_of(window, "running_tag_entry"), "Cell.Running");
  EXPECT_EQ(text_of(window, "cycle_age_tag_1_entry"), "Cycle_Age");
  EXPECT_EQ(text_of(window, "cycle_age_threshold_entry"), "45.0");
  EXPECT_EQ(window->state_rules.size(), 1U);

  // Delete asks first; "no" keeps the file.
  const std::size_t calls = dialogs->calls().size();
  click(button_named("delete_profile_button"));
  ASSERT_EQ(dialogs->calls().size(), calls + 1);
  EXPECT_EQ(dialogs->last()->title, "Delete Profile");
  EXPECT_EQ(dialogs->last()->text, "Delete profile 'Press3'?");
  EXPECT_EQ(window->profile_store->list_names().size(), 2U);
  dialogs->answer_question(true);
  click(button_named("delete_profile_button"));
  EXPECT_EQ(window->profile_store->list_names(), std::vector<std::string>{"Another"});
  EXPECT_EQ(text_of(window, "profile_label"), "No profile loaded");
  EXPECT_EQ(child<QComboBox>(window, "profile_combo")->currentText().toStdString(), "") << "no other profile is chosen in its place";
  EXPECT_EQ(child<QComboBox>(window, "profile_combo")->count(), 1);
  EXPECT_EQ(text_of(window, "ip_entry"), "10.0.0.5") << "deleting leaves the fields alone";
  // A second Delete has nothing to delete: no question, and the other profile stays.
  dialogs->answer_question(true);
  const std::size_t before = dialogs->calls().size();
  click(button_named("delete_profile_button"));
  EXPECT_EQ(dialogs->calls().size(), before);
  EXPECT_EQ(window->profile_store->list_names(), std::vector<std::string>{"Another"});
}

// Save Profile As proposes the profile the window holds; a profile file's whole-number interval
// shows without a fraction, a real one with its ".0".
TEST_F(MachineWindowTest, SaveAsProposesTheCurrentProfileAndPollSecondsKeepTheirForm) {
  const auto profiles = folder.path() / "profiles";
  auto write = [&](const std::string& name, const std::string& poll) {
    std::ofstream(profiles / (name + ".json"))
        << R"({"name": ")" + name + R"(", "plc_path": "10.0.0.9", "poll_seconds": )" + poll + R"(, "tags": ["A"]})";
  };
  write("Whole", "1");
  write("Real", "1.0");
  Hooks::refresh_profiles(*window);

  dialogs->answer_text(std::nullopt);
  click(button_named("save_profile_button"));
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->proposed, "") << "nothing loaded yet";

  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{{"Whole", "1"}, {"Real", "1.0"}}) {
    child<QComboBox>(window, "profile_combo")->setCurrentText(q(name));
    click(button_named("load_profile_button"));
    EXPECT_EQ(text_of(window, "interval_entry"), shown) << name;
    dialogs->answer_text(std::nullopt);
    click(button_named("save_profile_button"));
    EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::TEXT_INPUT);
    EXPECT_EQ(dialogs->last()->proposed, name);
  }
  dialogs->answer_text(std::string("Saved Copy"));
  click(button_named("save_profile_button"));
  dialogs->answer_text(std::nullopt);
  click(button_named("save_profile_button"));
  EXPECT_EQ(dialogs->last()->proposed, "Saved Copy") << "after a save, the saved name";
  dialogs->answer_question(true);
  click(button_named("delete_profile_button"));
  dialogs->answer_text(std::nullopt);
  click(button_named("save_profile_button"));
  EXPECT_EQ(dialogs->last()->proposed, "") << "after a delete, no name";
}

TEST_F(MachineWindowTest, LoadWithAnEmptyChooserOrAnUnreadableFileChangesNothing) {
  click(button_named("load_profile_button"));
  EXPECT_TRUE(dialogs->calls().empty());
  EXPECT_EQ(text_of(window, "profile_label"), "No profile loaded");

  std::ofstream(folder.path() / "profiles" / "Broken.json") << "{ not json";
  delete root.data();
  root = new QWidget;
  window = make_window();
  EXPECT_EQ(child<QComboBox>(window, "profile_combo")->currentText().toStdString(), "Broken") << "the first name is chosen";
  set_text_of(window, "ip_entry", "10.1.1.1");
  click(button_named("load_profile_button"));
  EXPECT_EQ(text_of(window, "ip_entry"), "10.1.1.1");
  EXPECT_EQ(text_of(window, "profile_label"), "No profile loaded");
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Profile");
}

TEST_F(MachineWindowTest, StateRulesAreBuiltFromTheCycleAgeEntries) {
  struct Case {
    std::string tag_1, tag_2, threshold, combine;
    std::string expected;  // the rebuilt list as JSON, or the error message
  };
  const std::vector<Case> cases = {
      {"", "  ", "abc", "any", R"([{"type":"running_tag","tags":["Line_On"]}])"},
      {" Cycle_A ", "Cycle_A", "60", "any",
       R"([{"type":"running_tag","tags":["Line_On"]},{"type":"cycle_age","tags":["Cycle_A"],"threshold":60.0,"combine":"any"}])"},
      {"Cycle_A", "Cycle_B", " 0 ", "all",
       R"([{"type":"running_tag","tags":["Line_On"]},{"type":"cycle_age","tags":["Cycle_A","Cycle_B"],"threshold":0.0,"combine":"all"}])"},
      {"Cycle_A", "", "1e1", "", R"([{"type":"running_tag","tags":["Line_On"]},{"type":"cycle_age","tags":["Cycle_A"],"threshold":10.0,"combine":"any"}])"},
      {"Cycle_A", "", "-5", "any", "Cycle Age threshold must be 0 or greater."},
      {"Cycle_A", "", "abc", "any", "Cycle Age threshold must be a number."},
      {"Cycle_A", "", "nan", "any", "Cycle Age threshold must be a number."},
      {"Cycle_A", "", "inf", "any", "Cycle Age threshold must be a number."},
  };
  window->set_state_rules(profiles::parse_state_rules(
      R"([{"type": "running_tag", "tags": ["Line_On"]}, {"type": "cycle_age", "tags": ["Old"], "threshold": 5},
          "not a record"])"));
  for (const auto& c : cases) {
    set_text_of(window, "cycle_age_tag_1_entry", c.tag_1);
    set_text_of(window, "cycle_age_tag_2_entry", c.tag_2);
    set_text_of(window, "cycle_age_threshold_entry", c.threshold);
    set_text_of(window, "cycle_age_combine", c.combine);
    std::string got;
    try {
      got = profiles::state_rules_json(Hooks::state_rules_from_ui(*window));
    } catch (const InvalidArgument& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.tag_1 << "/" << c.tag_2 << "/" << c.threshold;
  }
}

TEST_F(MachineWindowTest, ProfileRulesFillTheEntriesAndSurviveARebuild) {
  struct Case {
    std::string rules;
    std::string tag_1, tag_2, threshold, combine;
  };
  const std::vector<Case> cases = {
      {R"([{"type": "cycle_age", "tags": ["A", "B", "C"], "threshold": 45, "combine": "ALL"}])", "A", "B", "45", "all"},
      {R"([{"type": "cycle_age", "tags": ["", "A"], "combine": "sometimes"}])", "A", "", "60.0", "any"},
      {R"([{"type": "cycle_age", "tags": ["A"], "threshold": 12.5}])", "A", "", "12.5", "any"},
      {R"([{"type": "cycle_age", "tags": ["A"], "threshold": "12.5"}])", "A", "", "60", "any"},
      {R"([{"type": "running_tag", "tags": ["X"]}])", "", "", "60", "any"},
  };
  for (const auto& c : cases) {
    set_text_of(window, "cycle_age_tag_1_entry", "stale");
    set_text_of(window, "cycle_age_combine", "all");
    window->set_state_rules(profiles::parse_state_rules(c.rules));
    Hooks::load_state_rules_into_ui(*window);
    EXPECT_EQ(text_of(window, "cycle_age_tag_1_entry"), c.tag_1) << c.rules;
    EXPECT_EQ(text_of(window, "cycle_age_tag_2_entry"), c.tag_2) << c.rules;
    EXPECT_EQ(text_of(window, "cycle_age_threshold_entry"), c.threshold) << c.rules;
    EXPECT_EQ(text_of(window, "cycle_age_combine"), c.combine) << c.rules;
  }
  window->set_state_rules(profiles::parse_state_rules(
      R"([{"type": "running_tag", "tags": ["Line_On"]},
          {"type": "cycle_age", "tags": ["A", "B", "C"], "threshold": 45, "combine": "ALL"}])"));
  Hooks::load_state_rules_into_ui(*window);
  EXPECT_EQ(profiles::state_rules_json(Hooks::state_rules_from_ui(*window)),
            R"([{"type":"running_tag","tags":["Line_On"]},{"type":"cycle_age","tags":["A","B"],"threshold":45.0,"combine":"all"}])");
}

TEST_F(MachineWindowTest, TagSetsPollDiscoveredStateTagsWithoutARowAndExplicitOnesWithOne) {
  connect_window();
  // The window's configured running and ready tags, as start_monitoring hands them to the session.
  auto explicit_tags = [&] {
    return std::vector<std::string>{text_of(window, "running_tag_entry"), text_of(window, "ready_tag_entry")};
  };
  const session::MachineSession& session = window->session();
  auto sets = session.monitoring_tag_sets({"Line_Speed", "Part_Count"}, {"Motor_Overload_Fault", "Line_Speed"}, {},
                                          explicit_tags());
  EXPECT_EQ(sets.live_values, (std::vector<std::string>{"Line_Speed", "Part_Count"}));
  ASSERT_GE(sets.polling.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(sets.polling.begin(), sets.polling.begin() + 3),
            (std::vector<std::string>{"Line_Speed", "Part_Count", "Motor_Overload_Fault"}));
  EXPECT_NE(std::find(sets.polling.begin(), sets.polling.end(), "Cell.Running"), sets.polling.end());

  set_text_of(window, "ready_tag_entry", " Cell.Idle ");
  window->set_state_rules(profiles::parse_state_rules(R"([{"type": "other", "tags": ["Line_On", ""]}])"));
  sets = session.monitoring_tag_sets({"Line_Speed"}, {}, {"Cycle_Age", "Cycle_Age"}, explicit_tags());
  EXPECT_EQ(session.explicit_state_source_tags(explicit_tags()), (std::vector<std::string>{"Cell.Idle", "Line_On"}));
  EXPECT_EQ(sets.polling, (std::vector<std::string>{"Line_Speed", "Cell.Idle", "Line_On", "Cycle_Age"}));
  EXPECT_EQ(sets.live_values, (std::vector<std::string>{"Line_Speed", "Cell.Idle", "Line_On", "Cycle_Age"}));
}

TEST_F(MachineWindowTest, StateBrowseButtonsNeedASnapshotAndThenOpenTheBrowser) {
  click(button_named("browse_running_tag"));
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Machine State Tags");
  EXPECT_EQ(dialogs->last()->text, "Connect and load controller tags before browsing.");
  click(button_named("browse_cycle_age_tag_2"));
  EXPECT_EQ(dialogs->last()->title, "Machine State Rules");

  connect_window();
  click(button_named("browse_ready_tag"));
  auto browsers = root->findChildren<TagBrowser*>();
  ASSERT_EQ(browsers.size(), 1);
  EXPECT_EQ(browsers[0]->plc_path(), "127.0.0.1");
  Hooks::set_ready_tag(*window, {"Cell.Idle", "Cell.Running"});
  Hooks::set_ready_tag(*window, {});
  EXPECT_EQ(text_of(window, "ready_tag_entry"), "Cell.Idle");
}

TEST_F(MachineWindowTest, DiscoveryWindowListsCandidatesAndFiltersThem) {
  connect_window();
  auto* shown = dynamic_cast<MachineStateDiscoveryWindow*>(window->show_machine_state_discovery());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->parentWidget(), root.data());
  EXPECT_EQ(shown->windowTitle().toStdString(), "Kelmora Ovrin 1.3.0 — Machine State Discovery");
  const auto summary = shown->summary_text().toStdString();
  EXPECT_NE(summary.find("Explicit profile bypass: NO     Runtime source: AUTOMATIC DISCOVERY"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Selected automatic running: Cell.Running"), std::string::npos) << summary;
  const int all = shown->rows().rowCount();
  ASSERT_GE(all, 2);
  EXPECT_EQ(shown->rows().columnCount(), 13);
  EXPECT_EQ(shown->rows().headerData(12, Qt::Horizontal).toString().toStdString(), "Detailed Reason");

  QTest::keyClicks(shown->search_entry(), "idle");
  EXPECT_LT(shown->rows().rowCount(), all);
  ASSERT_GE(shown->rows().rowCount(), 1);
  EXPECT_EQ(shown->rows().rows()[0].full_path, "Cell.Idle");
  QTest::mouseClick(shown->findChild<QPushButton*>("discovery_clear"), Qt::LeftButton);
  EXPECT_EQ(shown->rows().rowCount(), all);

  set_text_of(window, "running_tag_entry", "Line_On");
  auto* bypassed = dynamic_cast<MachineStateDiscoveryWindow*>(window->show_machine_state_discovery(shown));
  ASSERT_NE(bypassed, nullptr);
  EXPECT_EQ(bypassed->parentWidget(), shown);
  EXPECT_NE(bypassed->summary_text().toStdString().find("Explicit profile bypass: YES     Runtime source: EXPLICIT: Line_On"),
            std::string::npos);
}

TEST_F(MachineWindowTest, BrowseOpensTheTagBrowserThatAddsToTheMonitoredTags) {
  connect_window();
  click(child<QPushButton>(window, "browse_button"));
  auto browsers = root->findChildren<TagBrowser*>();
  ASSERT_EQ(browsers.size(), 1);
  type_tags("Line_Speed");
  // The browser hands picked paths to add_tags.
  window->add_tags({"Line_Speed", "Part_Count", "Cycle_Age"});
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "Line_Speed\nPart_Count\nCycle_Age");
  window->add_tags({"Part_Count"});
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "Line_Speed\nPart_Count\nCycle_Age");
}

TEST_F(MachineWindowTest, WheelOverTheLeftColumnScrollsThePanel) {
  root->resize(1240, 640);
  root->show();
  QApplication::processEvents();
  QScrollBar* bar = window->left_panel()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the left column must be taller than its panel at the minimum height";
  QWidget* target = window->findChild<QLabel*>("favorites_count");
  ASSERT_NE(target, nullptr);
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(window->left_panel(), &enter);
  auto wheel = [&](int delta) {
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  wheel(-240);
  const int down = bar->value();
  EXPECT_GT(down, 0);
  wheel(-60);  // less than a notch: no unit
  EXPECT_EQ(bar->value(), down);
  wheel(120);
  EXPECT_LT(bar->value(), down);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(window->left_panel(), &leave);
}

// Asks the view for the tooltip of the cell at `index`, as a pause of the mouse there would.
std::string cell_tooltip(QTreeView* view, const QModelIndex& index) {
  const QPoint at = view->visualRect(index).center();
  QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &help);
  // A cell without a tooltip leaves the event unhandled.
  return help.isAccepted() && QToolTip::isVisible() ? QToolTip::text().toStdString() : "";
}

TEST_F(MachineWindowTest, DefaultSizeShowsEveryColumnTenEventRowsAndAFixedWidthTimeline) {
  const std::string long_tag = "Program:Station_Seven_Cell.Hydraulic_Unit[3].Pressure_Transducer_Reading_Filtered";
  type_tags("Line_Speed\nPart_Count\n" + long_tag);
  start_and_wait("Line_Speed");
  plc_state->set("Part_Count", plc::Value(101));
  ASSERT_TRUE(eventually([&] { return has_change_line("Part_Count: 100 → 101"); }));
  root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
  EXPECT_EQ(root->size(), QSize(1240, 800));
  QApplication::processEvents();

  QTreeView* table = child<QTreeView>(window, "live_tree");
  int total = 0;
  for (int i = 0; i < LiveValuesModel::COLUMN_COUNT; ++i) {
    EXPECT_GT(table->columnWidth(i), 40) << i;
    total += table->columnWidth(i);
  }
  EXPECT_LE(total, table->viewport()->width());
  EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
  auto* tag_cells = dynamic_cast<ElidingDelegate*>(table->itemDelegateForColumn(LiveValuesModel::TAG));
  ASSERT_TRUE(tag_cells);
  EXPECT_EQ(tag_cells->elide_mode(), Qt::ElideMiddle);
  EXPECT_EQ(cell_tooltip(table, table->model()->index(live_row(long_tag), LiveValuesModel::TAG)), long_tag);
  EXPECT_EQ(cell_tooltip(table, table->model()->index(live_row("Line_Speed"), LiveValuesModel::TAG)), "")
      << "a tag that fits needs no tooltip";

  ASSERT_TRUE(window->event_split());
  EXPECT_EQ(window->event_split()->orientation(), Qt::Vertical);
  // Ten rows of the diagnostic event list, whose fixed-width font sets the lists' height: its row
  // height, or with no rows yet the height its font's metrics give a row.
  const QListView* diagnostic = child<QListView>(window, "diagnostic_event_list");
  const int row_height = diagnostic->sizeHintForRow(0) > 0 ? diagnostic->sizeHintForRow(0)
                                                           : QFontMetrics(diagnostic->font()).height() + 2;
  ASSERT_GT(row_height, 0);
  EXPECT_GE(child<QListView>(window, "event_list")->viewport()->height(), 10 * row_height);
  EXPECT_LT(child<QListView>(window, "event_list")->viewport()->height(), 12 * row_height);
  EXPECT_TRUE(font_checks::is_monospaced(diagnostic->font()));
  EXPECT_FALSE(font_checks::is_monospaced(child<QListView>(window, "event_list")->font()));
}

// At the minimum size (and at the default one) every button, label and heading is whole and every
// Live Values column in view, measured with the widgets' own font metrics.
TEST_F(MachineWindowTest, TheMinimumSizeKeepsEveryLabelWholeAndEveryColumnInView) {
  connect_window();
  type_tags("Line_Speed\nPart_Count");
  start_and_wait("Line_Speed");
  root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
  for (const QSize size : {QSize(1240, 800), root->minimumSize()})
    EXPECT_EQ(layout_problems_at(root, size, child<QTreeView>(window, "live_tree")), "") << size.width();
  // Where the buttons no longer fit beside the entries, they take a line of their own below them.
  const QWidget* entries = root->findChild<QWidget*>("connection_fields");
  const QWidget* buttons = root->findChild<QWidget*>("connection_buttons");
  ASSERT_TRUE(entries && buttons);
  EXPECT_GE(buttons->y(), entries->y() + entries->height());
  root->resize(1240, 800);
  QApplication::processEvents();
  if (entries->width() + buttons->width() <= entries->parentWidget()->width()) {
    EXPECT_EQ(buttons->y(), entries->y()) << "one line where both fit";
  }

  // The machine-state discovery window at its minimum size.
  QWidget* discovery = window->show_machine_state_discovery();
  ASSERT_TRUE(discovery && QTest::qWaitForWindowExposed(discovery));
  auto* shown = dynamic_cast<MachineStateDiscoveryWindow*>(discovery);
  ASSERT_NE(shown, nullptr);
  for (const QSize size : {QSize(1500, 780), discovery->minimumSize()})
    EXPECT_EQ(layout_problems_at(discovery, size, shown->table()), "") << size.width();
}

}  // namespace
}  // namespace kelmora::ui::testing
