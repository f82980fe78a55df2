// SPDX-License-Identifier: Apache-2.0
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeView>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

using Column = LiveValuesModel::Column;

struct MonitoringTest : MachineWindowTest {
  std::string timeline(int index) const { return window->diagnostic_timeline().line(index); }
  int count_lines(const std::string& fragment) const {
    int n = 0;
    for (const auto& line : window->change_events().lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  void select_rows(const std::vector<std::string>& tags) const {
    auto* selection = child<QTreeView>(window, "live_tree")->selectionModel();
    selection->clearSelection();
    for (const auto& tag : tags)
      selection->select(child<QTreeView>(window, "live_tree")->model()->index(live_row(tag), 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  void place_cursor_on_line(int line) const {
    QTextCursor cursor(child<QPlainTextEdit>(window, "tags_text")->document()->findBlockByNumber(line));
    child<QPlainTextEdit>(window, "tags_text")->setTextCursor(cursor);
  }
  void select_lines(int first, int last) const {
    auto* document = child<QPlainTextEdit>(window, "tags_text")->document();
    QTextCursor cursor(document->findBlockByNumber(first));
    const QTextBlock end = document->findBlockByNumber(last);
    cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
    child<QPlainTextEdit>(window, "tags_text")->setTextCursor(cursor);
  }
  std::vector<std::string> favorites() const { return list_rows(window, "favorites_list"); }
};

TEST_F(MonitoringTest, StartAndStopReportTheRunAndResetTheButtons) {
  type_tags("Line_Speed\nPart_Count\n");
  click(child<QPushButton>(window, "start_button"));
  EXPECT_EQ(status(), "Monitoring 2 selected tag(s) + 0 automatic diagnostic tag(s).");
  EXPECT_FALSE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "connect_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "stop_button")->isEnabled());
  ASSERT_TRUE(eventually([&] { return window->latest_tag_quality.count("Part_Count") == 1; }));
  EXPECT_TRUE(window->is_monitoring());
  // Without a snapshot the type cells stay empty; a first read shows its value but no change line.
  EXPECT_EQ(cell("Line_Speed", Column::TYPE), "");
  EXPECT_EQ(cell("Line_Speed", Column::VALUE), "12.5");
  EXPECT_EQ(cell("Line_Speed", Column::QUALITY), "GOOD");
  EXPECT_EQ(cell("Line_Speed", Column::CHANGE_COUNT), "0");
  EXPECT_TRUE(std::regex_match(cell("Line_Speed", Column::LAST_CHANGE),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
      << cell("Line_Speed", Column::LAST_CHANGE);
  EXPECT_EQ(window->change_events().size(), 0);

  stop_and_wait();
  EXPECT_EQ(status(), "Monitoring stopped.");
  EXPECT_FALSE(window->is_monitoring());
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "connect_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "stop_button")->isEnabled());
  EXPECT_EQ(window->connection_health.state, plc::ConnectionState::STOPPED);
  EXPECT_EQ(cell("Line_Speed", Column::VALUE), "12.5") << "rows keep their last values";
  EXPECT_EQ(window->latest_tag_values.at("Line_Speed"), plc::Value(12.5));
}

TEST_F(MonitoringTest, PollsEachTagOnceAndCountsSelectedAndAutomaticTagsApart) {
  connect_window();
  const auto automatic = diagnostics::automatic_monitor_tags(window->snapshot->diagnostics());
  ASSERT_FALSE(automatic.empty()) << "the press cell's fault bits are monitored automatically";
  type_tags("Line_Speed\n" + automatic[0] + "\nLine_Speed");
  click(child<QPushButton>(window, "start_button"));
  ASSERT_TRUE(window->monitor);
  EXPECT_EQ(status(), "Monitoring 2 selected tag(s) + " + std::to_string(automatic.size()) +
                          " automatic diagnostic tag(s).");
  const auto& polled = window->monitor->tags();
  EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()).size(), polled.size());
  EXPECT_EQ(polled[0], "Line_Speed");
  EXPECT_EQ(polled[1], automatic[0]);
  EXPECT_NE(std::find(polled.begin(), polled.end(), "Cell.Running"), polled.end()) << "discovered state tag";
  EXPECT_EQ(window->live_values().size(), 2) << "only the typed tags get rows";
  EXPECT_EQ(cell("Line_Speed", Column::TYPE), "REAL");
  EXPECT_EQ(cell("Line_Speed", Column::VALUE), "—");
  stop_and_wait();
}

TEST_F(MonitoringTest, ChangesAndBadReadsReachTheRowAndTheChangeList) {
  type_tags("Line_Speed\nPart_Count");
  start_and_wait("Part_Count");
  plc_state->set("Part_Count", plc::Value(101));
  ASSERT_TRUE(eventually([&] { return cell("Part_Count", Column::CHANGE_COUNT) == "1"; }));
  EXPECT_EQ(cell("Part_Count", Column::VALUE), "101");
  const std::string changed_at = cell("Part_Count", Column::LAST_CHANGE);
  ASSERT_EQ(count_lines("| Part_Count: 100 → 101"), 1);
  EXPECT_EQ(window->change_events().line(0), changed_at + " | Part_Count: 100 → 101");

  plc_state->set("Part_Count", FakePlc::Error{"Object does not exist"});
  ASSERT_TRUE(eventually([&] { return count_lines("| READ ERROR | Part_Count: Object does not exist") >= 2; }))
      << "a READ ERROR line on every failed poll";
  EXPECT_EQ(cell("Part_Count", Column::VALUE), "—");
  EXPECT_EQ(cell("Part_Count", Column::QUALITY), "BAD");
  EXPECT_EQ(cell("Part_Count", Column::CHANGE_COUNT), "1");
  EXPECT_EQ(cell("Part_Count", Column::LAST_CHANGE), changed_at);
  EXPECT_TRUE(window->latest_tag_values.at("Part_Count").is_absent());
  EXPECT_EQ(window->latest_tag_quality.at("Part_Count"), plc::Quality::BAD);
  EXPECT_EQ(cell("Line_Speed", Column::QUALITY), "GOOD");
  stop_and_wait();
}

TEST_F(MonitoringTest, CycleAgeTagsUpdateTheirRowWithoutChangeLines) {
  type_tags("Line_Speed");
  set_text_of(window, "cycle_age_tag_1_entry", "Cycle_Age");
  start_and_wait("Cycle_Age");
  ASSERT_EQ(window->state_rules.size(), 1U);
  plc_state->set("Cycle_Age", plc::Value(4));
  plc_state->set("Line_Speed", plc::Value(13.0));
  ASSERT_TRUE(eventually([&] { return cell("Cycle_Age", Column::VALUE) == "4" && count_lines("Line_Speed: 12.5 → 13.0") == 1; }));
  EXPECT_EQ(cell("Cycle_Age", Column::CHANGE_COUNT), "1");
  EXPECT_EQ(count_lines("Cycle_Age:"), 0);
  plc_state->set("Cycle_Age", FakePlc::Error{"Timeout"});
  ASSERT_TRUE(eventually([&] { return count_lines("| READ ERROR | Cycle_Age: Timeout") >= 1; }));
  stop_and_wait();
}

TEST_F(MonitoringTest, IncidentsOpenRelateAndCloseAndANewSnapshotRestartsThem) {
  connect_window();
  type_tags("Line_Speed");
  start_and_wait("Motor_Overload_Fault");
  plc_state->set("Motor_Overload_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 1; }));
  const std::regex first(
      R"(INCIDENT #1 \| OPEN       \| FIRST OBSERVED \| \S+ \| ACTIVE  \| \S[A-Z ]{11,} \| Motor_Overload_Fault \| False → True)");
  EXPECT_TRUE(std::regex_match(timeline(0), first)) << timeline(0);
  EXPECT_EQ(count_lines("Motor_Overload_Fault: False → True"), 1) << "automatic tags still write change lines";

  plc_state->set("Conveyor_Jam_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 2; }));
  EXPECT_NE(timeline(0).find("INCIDENT #1 | OPEN       | RELATED        | "), std::string::npos) << timeline(0);

  plc_state->set("Motor_Overload_Fault", plc::Value(false));
  plc_state->set("Conveyor_Jam_Fault", plc::Value(false));
  ASSERT_TRUE(eventually([&] { return timeline(0).find("CLOSED") != std::string::npos; })) << timeline(0);
  EXPECT_TRUE(std::regex_search(timeline(0), std::regex(R"(^INCIDENT #1 \| CLOSED     \| RECOVERY       \| .* \| CLEARED \| .* True → False \| DURATION \d+\.\d{3}s$)")))
      << timeline(0);
  stop_and_wait();

  const int change_lines = window->change_events().size();
  connect_window();
  EXPECT_EQ(window->diagnostic_timeline().size(), 0);
  EXPECT_EQ(window->change_events().size(), change_lines);
  EXPECT_EQ(cell("Line_Speed", Column::VALUE), "12.5") << "a new snapshot leaves the table alone";
  // The latest maps keep the last run's values, so wait for this run's first cycle to be shown.
  auto reads = [&] {
    std::lock_guard lock(plc_state->mutex);
    return plc_state->reads;
  };
  const int reads_before = reads();
  click(child<QPushButton>(window, "start_button"));
  ASSERT_TRUE(window->monitor);
  ASSERT_TRUE(eventually([&] { return reads() >= reads_before + 2; }));
  QTest::qWait(3 * MachineWindow::DRAIN_MILLISECONDS);
  plc_state->set("Conveyor_Jam_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 1; }));
  EXPECT_EQ(timeline(0).rfind("INCIDENT #1 | OPEN", 0), 0U) << timeline(0);
  stop_and_wait();
}

TEST_F(MonitoringTest, StartIsRefusedForNoTagsBadIntervalsAndBadRules) {
  struct Case {
    std::string tags, interval, threshold, title, message;
  };
  const std::vector<Case> cases = {
      {"", "0.5", "60", "Monitoring", "Select at least one tag."},
      {" \n\t\n", "0.5", "60", "Monitoring", "Select at least one tag."},
      {"Line_Speed", "0.05", "60", "Monitoring", "Poll interval must be a number of 0.1 seconds or greater."},
      {"Line_Speed", "fast", "60", "Monitoring", "Poll interval must be a number of 0.1 seconds or greater."},
      {"Line_Speed", "nan", "60", "Monitoring", "Poll interval must be a number of 0.1 seconds or greater."},
      {"Line_Speed", "inf", "60", "Monitoring", "Poll interval must be a number of 0.1 seconds or greater."},
      {"Line_Speed", "0.5", "later", "Machine State Rules", "Cycle Age threshold must be a number."},
  };
  set_text_of(window, "cycle_age_tag_1_entry", "Cycle_Age");
  for (const auto& c : cases) {
    type_tags(c.tags);
    set_text_of(window, "interval_entry", c.interval);
    set_text_of(window, "cycle_age_threshold_entry", c.threshold);
    click(child<QPushButton>(window, "start_button"));
    ASSERT_TRUE(dialogs->last());
    EXPECT_EQ(dialogs->last()->title, c.title) << c.interval;
    EXPECT_EQ(dialogs->last()->text, c.message) << c.interval;
    EXPECT_FALSE(window->monitor);
    EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
    EXPECT_EQ(window->live_values().size(), 0);
    EXPECT_TRUE(window->state_rules.empty());
  }
  // A monitor that cannot be created is reported by the button; no run exists.
  set_text_of(window, "cycle_age_threshold_entry", "60");
  set_text_of(window, "interval_entry", "0.5");
  set_text_of(window, "ip_entry", "  ");
  click(child<QPushButton>(window, "start_button"));
  EXPECT_EQ(dialogs->last()->title, "Monitoring");
  EXPECT_EQ(dialogs->last()->text, "PLC path cannot be empty.");
  EXPECT_FALSE(window->monitor);
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "stop_button")->isEnabled());
}

TEST_F(MonitoringTest, ALateStopOfAnEndedRunLeavesTheNewerRunAttached) {
  type_tags("Line_Speed");
  start_and_wait("Line_Speed");
  const auto first_run = window->current_run();
  // As the plant monitor may do: stop and start again within one drain period.
  window->stop_monitoring();
  ASSERT_FALSE(window->monitor->is_running());
  window->start_monitoring();
  ASSERT_NE(window->current_run(), first_run);
  QTest::qWait(3 * MachineWindow::DRAIN_MILLISECONDS);
  ASSERT_TRUE(window->monitor) << "the first run's \"Monitoring stopped.\" must not detach the second";
  EXPECT_TRUE(child<QPushButton>(window, "stop_button")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_NE(status(), "Monitoring stopped.");
  EXPECT_TRUE(eventually([&] { return window->is_monitoring(); }));
  stop_and_wait();
  EXPECT_EQ(status(), "Monitoring stopped.");
}

TEST_F(MonitoringTest, ARunThatEndsOnItsPollLogSaysSoInABoxButAStopDoesNot) {
  type_tags("Line_Speed");
  start_and_wait("Line_Speed");
  stop_and_wait();
  for (const auto& call : dialogs->calls()) EXPECT_NE(call.title, "Monitoring Stopped") << call.text;

  // A file where the log folder should be: the run cannot log and ends by itself.
  std::ofstream(folder.path() / "in-the-way") << "x";
  window->log_directory = folder.path() / "in-the-way" / "logs";
  click(child<QPushButton>(window, "start_button"));
  ASSERT_TRUE(eventually([&] { return !window->monitor; })) << status();
  EXPECT_TRUE(has_change_line("MONITOR ERROR | Cannot create the log folder "));
  EXPECT_EQ(status(), "Monitoring stopped.");
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
  const auto box = dialogs->last();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->kind, RecordingDialogs::Kind::ERROR_MESSAGE);
  EXPECT_EQ(box->title, "Monitoring Stopped");
  EXPECT_THAT(box->text, ::testing::StartsWith("Monitoring has stopped: Cannot create the log folder "));
}

TEST_F(MonitoringTest, DrainHandlesEachKindOfItsRun) {
  type_tags("Line_Speed");
  start_and_wait("Line_Speed");
  const auto run = window->current_run();
  window->events->push({MachineEvent::Status{"Monitoring stopped. Really"}, run});
  window->events->push({MachineEvent::MonitorError{"Connection lost: timeout"}, run});
  window->events->push({MachineEvent::Status{"READ-ONLY reconnecting"}, run});
  QTest::qWait(3 * MachineWindow::DRAIN_MILLISECONDS);
  EXPECT_TRUE(window->monitor) << "only the exact stop text resets";
  EXPECT_TRUE(child<QPushButton>(window, "stop_button")->isEnabled());
  EXPECT_TRUE(has_change_line("MONITOR ERROR | Connection lost: timeout"));
  window->events->push({MachineEvent::Status{"Monitoring stopped."}, run + 7});
  window->events->push({MachineEvent::Health{plc::ConnectionHealth{}}, run + 7});
  QTest::qWait(3 * MachineWindow::DRAIN_MILLISECONDS);
  EXPECT_TRUE(window->monitor) << "events of another run change nothing";
  stop_and_wait();
}

TEST_F(MonitoringTest, MonitoredTagTextOperations) {
  type_tags("A\n B \n\nA\nC");
  EXPECT_EQ(monitored_tags(window), (std::vector<std::string>{"A", "B", "C"}));
  window->add_tags({"B", "D", "D", " E"});
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "A\n B \n\nA\nC\nD\nD\n E");
  place_cursor_on_line(1);
  EXPECT_EQ(Hooks::selected_monitor_tags(*window), std::vector<std::string>{"B"});
  select_lines(0, 4);
  EXPECT_EQ(Hooks::selected_monitor_tags(*window), (std::vector<std::string>{"A", "B", "C"}));
  place_cursor_on_line(2);
  EXPECT_TRUE(Hooks::selected_monitor_tags(*window).empty());

  place_cursor_on_line(1);
  click(button_named("remove_line_button"));
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "A\n\nA\nC\nD\nD\n E");
  place_cursor_on_line(6);
  click(button_named("remove_line_button"));
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "A\n\nA\nC\nD\nD");
  click(button_named("monitor_clear_button"));
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "");
  window->add_tags({"X"});
  EXPECT_EQ(child<QPlainTextEdit>(window, "tags_text")->toPlainText().toStdString(), "X");
}

TEST_F(MonitoringTest, FavoritesAndDashboardListActions) {
  type_tags("Line_Speed\nPart_Count\n\nCycle_Age");
  place_cursor_on_line(2);
  click(button_named("favorites_add_from_monitor"));
  EXPECT_EQ(dialogs->last()->title, "Favorites");
  EXPECT_EQ(dialogs->last()->text, "Select a monitored tag or place the cursor on a tag first.");
  place_cursor_on_line(1);
  click(button_named("monitor_favorite_button"));
  select_lines(0, 3);
  click(button_named("favorites_add_from_monitor"));
  EXPECT_EQ(favorites(), (std::vector<std::string>{"Part_Count", "Line_Speed", "Cycle_Age"}));
  EXPECT_EQ(label_named("favorites_count"), "Favorites: 3");

  click(button_named("favorites_add_to_monitor"));
  EXPECT_EQ(dialogs->last()->text, "Select a favorite first.");
  click(button_named("dashboard_add_favorite"));
  EXPECT_EQ(dialogs->last()->title, "Dashboard Tags");
  EXPECT_EQ(dialogs->last()->text, "Select a favorite first.");

  window->add_favorites({"Recipe_Name"});
  list_named("favorites_list")->item(3)->setSelected(true);
  list_named("favorites_list")->item(0)->setSelected(true);
  click(button_named("favorites_add_to_monitor"));
  EXPECT_EQ(monitored_tags(window), (std::vector<std::string>{"Line_Speed", "Part_Count", "Cycle_Age", "Recipe_Name"}));
  click(button_named("dashboard_add_favorite"));
  EXPECT_EQ(list_rows(window, "dashboard_tags_list"), (std::vector<std::string>{"Part_Count", "Recipe_Name"}));
  place_cursor_on_line(0);
  click(button_named("dashboard_add_from_monitor"));
  EXPECT_EQ(list_rows(window, "dashboard_tags_list"), (std::vector<std::string>{"Part_Count", "Recipe_Name", "Line_Speed"}));
  EXPECT_EQ(label_named("dashboard_tags_count"), "Dashboard Tags: 3");

  click(button_named("favorites_remove"));
  EXPECT_EQ(favorites(), (std::vector<std::string>{"Line_Speed", "Cycle_Age"}));
  EXPECT_EQ(label_named("favorites_count"), "Favorites: 2");
  list_named("dashboard_tags_list")->clearSelection();
  click(button_named("dashboard_remove"));
  EXPECT_EQ(list_rows(window, "dashboard_tags_list").size(), 3U) << "nothing selected, nothing removed";
  list_named("dashboard_tags_list")->item(1)->setSelected(true);
  click(button_named("dashboard_remove"));
  EXPECT_EQ(list_rows(window, "dashboard_tags_list"), (std::vector<std::string>{"Part_Count", "Line_Speed"}));

  // A double click adds the favourite under the pointer; below the last row, the last one.
  type_tags("");
  root->show();
  QApplication::processEvents();
  const QRect second = list_named("favorites_list")->visualItemRect(list_named("favorites_list")->item(1));
  QTest::mouseDClick(list_named("favorites_list")->viewport(), Qt::LeftButton, {}, second.center());
  EXPECT_EQ(monitored_tags(window), std::vector<std::string>{"Cycle_Age"});
  QWidget* rows = list_named("favorites_list")->viewport();
  QTest::mouseDClick(rows, Qt::LeftButton, {}, QPoint(second.center().x(), rows->height() - 2));
  QTest::mouseDClick(rows, Qt::LeftButton, {}, second.center() - QPoint(0, second.height()));
  EXPECT_EQ(monitored_tags(window), (std::vector<std::string>{"Cycle_Age", "Line_Speed"}));
}

TEST_F(MonitoringTest, TrendOpensForNumericRowsAndReportsSkippedOnes) {
  connect_window();
  type_tags("Line_Speed\nRecipe_Name\nMotor_Hours\nPart_Count");
  start_and_wait("Line_Speed");

  child<QTreeView>(window, "live_tree")->selectionModel()->clearSelection();
  click(button_named("trend_button"));
  EXPECT_EQ(dialogs->last()->title, "Trend");
  EXPECT_EQ(dialogs->last()->text, "Select one or more tags in Live Values first.");
  select_rows({"Recipe_Name", "Motor_Hours"});
  click(button_named("trend_button"));
  EXPECT_EQ(dialogs->last()->text, "None of the selected tags are numeric and trendable.");
  EXPECT_TRUE(window->trend_windows.empty());

  select_rows({"Recipe_Name", "Line_Speed", "Motor_Hours", "Part_Count"});
  click(button_named("trend_button"));
  EXPECT_EQ(dialogs->last()->text,
            "These selected tags were skipped because they are not numeric trend types:\n\n"
            "Recipe_Name (STRING)\nMotor_Hours (UDINT)");
  ASSERT_EQ(window->trend_windows.size(), 1U);
  QPointer<TrendWindow> trend = window->trend_windows[0];
  EXPECT_EQ(trend->tag_names(), (std::vector<std::string>{"Line_Speed", "Part_Count"}));
  EXPECT_EQ(trend->max_points(), 7200U);
  ASSERT_TRUE(eventually([&] { return trend->data().samples(0).size() >= 2; })) << "updates reach the trend";

  trend->close();
  ASSERT_TRUE(eventually([&] { return window->trend_windows.empty(); })) << "a closed trend is dropped at the next update";
  stop_and_wait();
}

TEST_F(MonitoringTest, ClosingTheWindowStopsTheRunAndClosesItsChildren) {
  type_tags("Line_Speed");
  start_and_wait("Line_Speed");
  select_rows({"Line_Speed"});
  click(button_named("trend_button"));
  ASSERT_EQ(window->trend_windows.size(), 1U);
  QPointer<TrendWindow> trend = window->trend_windows[0];
  QPointer<MachineWindow> alive = window;
  root->show();
  root->close();
  window = nullptr;
  ASSERT_TRUE(eventually([&] { return !root && !alive && !trend; }));
}

}  // namespace
}  // namespace kelmora::ui::testing
