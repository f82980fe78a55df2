// SPDX-License-Identifier: Apache-2.0
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeView>
#include <functional>
#include <set>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/ui/column_fit.hpp"
#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/ui/machine_state_discovery_window.hpp"
#include "kelmora/ui/version.hpp"
#include "ui/layout_check.hpp"
#include "ui/font_checks.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

using diagnostics::AutoMonitorEligibility;
using diagnostics::DiagnosticCandidate;
using diagnostics::DiagnosticConfidence;
using diagnostics::DiagnosticPolarity;
using diagnostics::DiagnosticScope;
using Candidates = std::vector<DiagnosticCandidate>;

Json bit(int number) {
  return Json{{"data_type_name", "BOOL"}, {"tag_type", "atomic"}, {"offset", 0}, {"bit", number}};
}

// The press cell with diagnostics of every kind the filters tell apart: device, process,
// communication and machine scope, active-low, manual-only non-BOOL words, medium confidence, and
// structure members with a parent type.
void add_cell_diagnostics(FakePlc& plc_state) {
  for (const char* name : {"Estop_OK", "Safety_Interlock_OK", "Door_Permissive",
                           "Hydraulic_Pressure_Low_Alarm", "Drive_Comm_Fault", "First_Out_Fault",
                           "Clamp_Timeout", "Spindle_Trip", "Motor_Not_Faulted", "Machine_Faulted"})
    plc_state.tags[name] = atomic("BOOL");
  plc_state.tags["Fault_Code"] = atomic("DINT");
  plc_state.tags["Alarm_Word"] = atomic("DINT");
  plc_state.tags["Station"] = Json{{"data_type_name", "STATION_T"}, {"tag_type", "struct"}};
  plc_state.data_types["STATION_T"] =
      Json{{"name", "STATION_T"},
           {"attributes", Json::array({"Faulted", "Jam_Alarm"})},
           {"internal_tags", Json{{"Faulted", bit(0)}, {"Jam_Alarm", bit(1)}}}};
}

std::vector<std::string> paths(const Candidates& candidates,
                               const std::function<bool(const DiagnosticCandidate&)>& keep = {}) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (!keep || keep(c)) out.push_back(c.full_path());
  return out;
}

struct DiagnosticsWindowTest : MachineWindowTest {
  void SetUp() override {
    add_cell_diagnostics(*plc_state);
    MachineWindowTest::SetUp();
  }

  // Opens a window through the machine window's button, as a user does.
  DiagnosticsWindow* open_diagnostics() {
    const auto before = root->findChildren<DiagnosticsWindow*>();
    click(child<QPushButton>(window, "diagnostics_button"));
    for (auto* found : root->findChildren<DiagnosticsWindow*>())
      if (!before.contains(found)) return found;
    return nullptr;
  }
  const Candidates& candidates() const { return window->snapshot->diagnostics(); }

  static std::vector<std::string> table_tags(const DiagnosticsWindow& diag) {
    std::vector<std::string> out;
    for (int row = 0; row < diag.table_rows().rowCount(); ++row)
      out.push_back(diag.table_rows().cell(row, DiagnosticRowsModel::TAG));
    return out;
  }
  static int row_of(const DiagnosticsWindow& diag, const std::string& tag) {
    for (int row = 0; row < diag.table_rows().rowCount(); ++row)
      if (diag.table_rows().cell(row, DiagnosticRowsModel::TAG) == tag) return row;
    return -1;
  }
  // A Ctrl-click on the row's tag cell.
  static void ctrl_click_row(DiagnosticsWindow& diag, int row) {
    QTreeView* tree = diag.tree();
    const QModelIndex index = tree->model()->index(row, DiagnosticRowsModel::SCORE);
    tree->scrollTo(index);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      tree->visualRect(index).center());
  }
};

TEST_F(DiagnosticsWindowTest, OpensOverTheSnapshotWithSummaryCountsAndEveryRowInOrder) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  EXPECT_TRUE(diag->isWindow());
  EXPECT_EQ(diag->parentWidget(), root.data());
  EXPECT_EQ(diag->windowTitle().toStdString(), "Kelmora Ovrin 1.3.0 — Diagnostics");
  EXPECT_EQ(diag->size(), QSize(1320, 850));
  EXPECT_EQ(diag->minimumSize(), QSize(1050, 650));
  EXPECT_EQ(diag->focusWidget(), diag->search_entry());

  // The counts worked out here from the candidates, not from the report the window shows.
  const auto& all = candidates();
  auto count = [&](const std::function<bool(const DiagnosticCandidate&)>& keep) {
    return std::to_string(std::count_if(all.begin(), all.end(), keep));
  };
  const std::string total = std::to_string(all.size());
  const std::string high = count([](const auto& c) { return c.confidence == DiagnosticConfidence::HIGH; });
  const std::string medium =
      count([](const auto& c) { return c.confidence == DiagnosticConfidence::MEDIUM; });
  const std::string low = count([](const auto& c) { return c.confidence == DiagnosticConfidence::LOW; });
  const std::string incident = count([](const auto& c) { return c.incident_eligible; });
  const std::string driving = count([](const auto& c) { return c.machine_fault_driving; });
  const std::string automatic = count([](const auto& c) { return c.auto_monitor_eligible(); });
  ASSERT_GE(all.size(), 15u);
  ASSERT_NE(medium, "0");
  ASSERT_NE(driving, "0");
  ASSERT_NE(automatic, total);
  EXPECT_EQ(diag->summary_label()->text().toStdString(),
            "Diagnostics discovered: " + total + "     High confidence: " + high + "     Medium: " + medium +
                "     Low: " + low + "     Incident eligible: " + incident +
                "     Machine fault-driving: " + driving);
  EXPECT_EQ(diag->automatic_label()->text().toStdString(),
            automatic + " semantically eligible BOOL diagnostics — automatically monitored");
  EXPECT_EQ(diag->status_label()->text().toStdString(),
            automatic + " semantically eligible BOOL diagnostics automatically monitored");

  EXPECT_EQ(table_tags(*diag), paths(all));
  const int station = row_of(*diag, "Station.Faulted");
  ASSERT_GE(station, 0);
  EXPECT_EQ(diag->table_rows().cell(station, DiagnosticRowsModel::PARENT_TYPE), "STATION_T");
  EXPECT_EQ(diag->table_rows().cell(station, DiagnosticRowsModel::SCORE),
            std::to_string(all[static_cast<std::size_t>(station)].score));
  const int code = row_of(*diag, "Fault_Code");
  ASSERT_GE(code, 0);
  EXPECT_EQ(diag->table_rows().cell(code, DiagnosticRowsModel::TYPE), "DINT");
  EXPECT_EQ(diag->table_rows().cell(code, DiagnosticRowsModel::AUTO), "MANUAL_ONLY");
  EXPECT_EQ(diag->table_rows().cell(code, DiagnosticRowsModel::PARENT_TYPE), "");
}

TEST_F(DiagnosticsWindowTest, TableHasTheTwelveHeadingsWithTheirWidthsAndAlignment) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  struct Column {
    const char* heading;
    int width;
    bool left;
  };
  const std::vector<Column> expected = {
      {"Score", 55, false},        {"Confidence", 90, false}, {"Category", 90, false},
      {"Polarity", 90, false},     {"Scope", 100, false},     {"Type", 65, false},
      {"Auto Monitor", 95, false}, {"Incident", 75, false},   {"Machine Fault", 95, false},
      {"Parent Type", 120, false}, {"PLC Tag", 420, true},    {"Why Ovrin Found It", 360, true}};
  const auto* model = diag->tree()->model();
  ASSERT_EQ(model->columnCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < model->columnCount(); ++i) {
    SCOPED_TRACE(expected[static_cast<std::size_t>(i)].heading);
    EXPECT_EQ(model->headerData(i, Qt::Horizontal).toString().toStdString(),
              expected[static_cast<std::size_t>(i)].heading);
    // At the default size the tag and the reason share what the other columns leave.
    if (i != DiagnosticRowsModel::TAG && i != DiagnosticRowsModel::REASON) {
      EXPECT_EQ(diag->tree()->columnWidth(i), expected[static_cast<std::size_t>(i)].width);
    }
    const auto align = model->data(model->index(0, i), Qt::TextAlignmentRole).value<Qt::Alignment>();
    EXPECT_EQ(bool(align & Qt::AlignLeft), expected[static_cast<std::size_t>(i)].left);
    EXPECT_EQ(bool(align & Qt::AlignHCenter), !expected[static_cast<std::size_t>(i)].left);
  }
  EXPECT_EQ(diag->tree()->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_FALSE(diag->tree()->rootIsDecorated());
}

// Every column in view at the default and the minimum size, the tag never squeezed below what a
// tag path needs, the status at the right of the summary, and the timeline in a fixed-width font.
TEST_F(DiagnosticsWindowTest, EveryColumnIsInViewAtTheDefaultAndMinimumSizes) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(diag));
  QTreeView* tree = diag->tree();
  for (const QSize size : {QSize(1320, 850), QSize(1050, 650)}) {
    SCOPED_TRACE(size.width());
    diag->resize(size);
    QApplication::processEvents();
    int total = 0;
    for (int i = 0; i < DiagnosticRowsModel::COLUMN_COUNT; ++i) {
      EXPECT_GE(tree->columnWidth(i), diag->column_fit()->minimum_width(i)) << i;
      total += tree->columnWidth(i);
    }
    EXPECT_LE(total, tree->viewport()->width());
    EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
    EXPECT_GE(tree->columnWidth(DiagnosticRowsModel::TAG), tree->fontMetrics().averageCharWidth() * 26);

    EXPECT_EQ(joined(cut_texts(diag)), "");
    const QLabel* status = diag->status_label();
    EXPECT_TRUE(status->alignment() & Qt::AlignRight);
    const QWidget* frame = status->parentWidget();
    const int text_right = status->geometry().right() - status->contentsMargins().right();
    EXPECT_GE(text_right, frame->contentsRect().right() - 12);
  }
  auto* tag_cells = dynamic_cast<ElidingDelegate*>(tree->itemDelegateForColumn(DiagnosticRowsModel::TAG));
  ASSERT_TRUE(tag_cells);
  EXPECT_EQ(tag_cells->elide_mode(), Qt::ElideMiddle);
  EXPECT_TRUE(font_checks::is_monospaced(diag->timeline_list()->font()));
}

TEST(DiagnosticsWindowCounts, EmptyAndLargeDiscoveriesReadWithGroupedDigits) {
  struct Case {
    int faults;
    std::string summary;
    std::string label;
  };
  const std::vector<Case> cases = {
      {0,
       "Diagnostics discovered: 0     High confidence: 0     Medium: 0     Low: 0     Incident eligible: 0   "
       "  "
       "Machine fault-driving: 0",
       "0 semantically eligible BOOL diagnostics — automatically monitored"},
      {1234, "Diagnostics discovered: 1,234",
       "1,234 semantically eligible BOOL diagnostics — automatically monitored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    TempFolder folder;
    auto plc_state = std::make_shared<FakePlc>();
    plc_state->tags["Line_Speed"] = atomic("REAL");
    for (int i = 0; i < c.faults; ++i)
      plc_state->tags["Station_" + std::to_string(i) + "_Overload_Fault"] = atomic("BOOL");
    QPointer<QWidget> root = new QWidget;
    auto* machine = new MachineWindow(
        root,
        MachineWindowOptions{fake_factory(plc_state), std::make_shared<RecordingDialogs>(), folder.path()});
    set_text_of(machine, "ip_entry", "127.0.0.1");
    QTest::mouseClick(child<QPushButton>(machine, "connect_button"), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return machine->snapshot != nullptr; }));
    ASSERT_EQ(machine->snapshot->diagnostics().size(), static_cast<std::size_t>(c.faults));
    machine->show_diagnostics();
    auto* diag = root->findChild<DiagnosticsWindow*>();
    ASSERT_NE(diag, nullptr);
    EXPECT_EQ(diag->summary_label()->text().toStdString().substr(0, c.summary.size()), c.summary);
    EXPECT_EQ(diag->automatic_label()->text().toStdString(), c.label);
    EXPECT_EQ(diag->table_rows().rowCount(), c.faults);
    delete root.data();
  }
}

TEST_F(DiagnosticsWindowTest, EachDropDownSelectsRowsByItsOwnField) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  using Keep = std::function<bool(const DiagnosticCandidate&)>;
  struct Case {
    QComboBox* combo;
    const char* value;
    Keep keep;
  };
  const std::vector<Case> cases = {
      {diag->polarity_combo(), "ACTIVE_LOW",
       [](const auto& c) { return c.polarity == DiagnosticPolarity::ACTIVE_LOW; }},
      {diag->polarity_combo(), "ACTIVE_HIGH",
       [](const auto& c) { return c.polarity == DiagnosticPolarity::ACTIVE_HIGH; }},
      {diag->scope_combo(), "PROCESS", [](const auto& c) { return c.scope == DiagnosticScope::PROCESS; }},
      {diag->scope_combo(), "COMMUNICATION",
       [](const auto& c) { return c.scope == DiagnosticScope::COMMUNICATION; }},
      {diag->scope_combo(), "MACHINE", [](const auto& c) { return c.scope == DiagnosticScope::MACHINE; }},
      {diag->auto_monitor_combo(), "MANUAL_ONLY",
       [](const auto& c) { return c.auto_monitor_eligibility == AutoMonitorEligibility::MANUAL_ONLY; }},
      {diag->auto_monitor_combo(), "REJECTED", [](const auto&) { return false; }},
      {diag->incident_combo(), "NO", [](const auto& c) { return !c.incident_eligible; }},
      {diag->fault_drive_combo(), "YES", [](const auto& c) { return c.machine_fault_driving; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const int index = c.combo->findText(c.value);
    ASSERT_GE(index, 0);
    c.combo->setCurrentIndex(index);
    const auto expected = paths(candidates(), c.keep);
    EXPECT_EQ(table_tags(*diag), expected);
    if (std::string(c.value) != "REJECTED") {
      EXPECT_FALSE(expected.empty());
    }
    c.combo->setCurrentIndex(0);
    EXPECT_EQ(table_tags(*diag), paths(candidates()));
  }

  // Selections combine.
  diag->scope_combo()->setCurrentText("DEVICE");
  diag->polarity_combo()->setCurrentText("ACTIVE_LOW");
  EXPECT_EQ(table_tags(*diag), std::vector<std::string>{"Motor_Not_Faulted"});

  // The drop-downs offer exactly their values, starting at ALL, and cannot be typed into.
  const std::vector<std::pair<QComboBox*, std::vector<std::string>>> values = {
      {diag->polarity_combo(), {"ALL", "ACTIVE_HIGH", "ACTIVE_LOW", "UNKNOWN"}},
      {diag->scope_combo(),
       {"ALL", "MACHINE", "PROCESS", "DEVICE", "COMMUNICATION", "CONFIGURATION", "UNKNOWN"}},
      {diag->auto_monitor_combo(), {"ALL", "ELIGIBLE", "MANUAL_ONLY", "REJECTED"}},
      {diag->incident_combo(), {"ALL", "YES", "NO"}},
      {diag->fault_drive_combo(), {"ALL", "YES", "NO"}}};
  auto* fresh = open_diagnostics();
  ASSERT_NE(fresh, nullptr);
  const std::vector<QComboBox*> fresh_combos = {fresh->polarity_combo(), fresh->scope_combo(),
                                                fresh->auto_monitor_combo(), fresh->incident_combo(),
                                                fresh->fault_drive_combo()};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<std::string> items;
    for (int j = 0; j < fresh_combos[i]->count(); ++j)
      items.push_back(fresh_combos[i]->itemText(j).toStdString());
    EXPECT_EQ(items, values[i].second);
    EXPECT_EQ(fresh_combos[i]->currentText(), "ALL");
    EXPECT_FALSE(fresh_combos[i]->isEditable());
  }
}

TEST_F(DiagnosticsWindowTest, SearchRefiltersOnEveryKeystrokeAndClearSearchKeepsTheDropDowns) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  diag->show();
  const int all = diag->table_rows().rowCount();

  std::vector<int> counts;
  for (const char key : std::string("jam")) {
    QTest::keyClick(diag->search_entry(), key);
    counts.push_back(diag->table_rows().rowCount());
  }
  EXPECT_EQ(table_tags(*diag), (std::vector<std::string>{"Conveyor_Jam_Fault", "Station.Jam_Alarm"}));
  // "j" and "ja" already narrow the table, each keystroke at least as far as the one before.
  EXPECT_LT(counts[0], all);
  EXPECT_LE(counts[1], counts[0]);
  EXPECT_EQ(counts[2], 2);

  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  JAM ", {"Conveyor_Jam_Fault", "Station.Jam_Alarm"}},
      {"station_t", {"Station.Faulted", "Station.Jam_Alarm"}},
      {"first out", {"First_Out_Fault"}},
      {"no such diagnostic", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    diag->search_var.set(c.query);
    EXPECT_EQ(table_tags(*diag), c.expected);
  }
  // The eligibility sentence about whole-machine FAULTED state is searched as well.
  diag->search_var.set("fault");
  const auto fault_rows = table_tags(*diag);
  EXPECT_NE(std::find(fault_rows.begin(), fault_rows.end(), "Clamp_Timeout"), fault_rows.end());

  diag->scope_combo()->setCurrentText("PROCESS");
  diag->search_var.set("jam");
  EXPECT_EQ(table_tags(*diag), std::vector<std::string>{"Station.Jam_Alarm"});
  click(diag->clear_search_button());
  EXPECT_EQ(diag->search_entry()->text(), "");
  EXPECT_EQ(table_tags(*diag),
            paths(candidates(), [](const auto& c) { return c.scope == DiagnosticScope::PROCESS; }));
}

TEST_F(DiagnosticsWindowTest, AddSelectedAppendsNewTagsInTableOrder) {
  connect_window();
  type_tags("Line_Speed\nMotor_Overload_Fault");
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  diag->show();
  dialogs->clear_calls();

  click(diag->add_button());
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::INFORMATION);
  EXPECT_EQ(dialogs->last()->title, "Diagnostics");
  EXPECT_EQ(dialogs->last()->text, "Select one or more diagnostics first.");
  EXPECT_EQ(dialogs->last()->parent, diag);
  EXPECT_EQ(monitored_tags(window), (std::vector<std::string>{"Line_Speed", "Motor_Overload_Fault"}));

  // Already monitored: nothing changes, and no box.
  dialogs->clear_calls();
  ctrl_click_row(*diag, row_of(*diag, "Motor_Overload_Fault"));
  click(diag->add_button());
  EXPECT_TRUE(dialogs->calls().empty());
  EXPECT_EQ(monitored_tags(window), (std::vector<std::string>{"Line_Speed", "Motor_Overload_Fault"}));
  // The status line says so, naming the machine (its PLC path until a profile is loaded).
  EXPECT_EQ(diag->status_var.get(), "The selected tag is already monitored on 127.0.0.1.");

  // Three new ones clicked out of order join in the order the table lists them.
  diag->tree()->clearSelection();
  const std::vector<std::string> chosen = {"Spindle_Trip", "Fault_Code", "Station.Faulted"};
  std::vector<int> rows;
  for (const auto& tag : chosen) rows.push_back(row_of(*diag, tag));
  for (int row : rows) ASSERT_GE(row, 0);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) ctrl_click_row(*diag, *it);
  ctrl_click_row(*diag, row_of(*diag, "Motor_Overload_Fault"));
  EXPECT_EQ(diag->tree()->selectionModel()->selectedRows().size(), 4);
  click(diag->add_button());
  std::vector<std::pair<int, std::string>> ordered;
  for (std::size_t i = 0; i < chosen.size(); ++i) ordered.emplace_back(rows[i], chosen[i]);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> expected = {"Line_Speed", "Motor_Overload_Fault"};
  for (const auto& [row, tag] : ordered) expected.push_back(tag);
  EXPECT_EQ(monitored_tags(window), expected);
  EXPECT_TRUE(diag->isVisible());
  EXPECT_EQ(diag->status_var.get(), "Added 3 tags to the monitored tags of 127.0.0.1.");
  diag->refresh_live_diagnostics();
  EXPECT_EQ(diag->status_var.get(), "Added 3 tags to the monitored tags of 127.0.0.1.") << "the refresh keeps it";
  click(diag->add_button());
  EXPECT_EQ(monitored_tags(window), expected);
  EXPECT_EQ(diag->status_var.get(), "All 4 selected tags are already monitored on 127.0.0.1.");

  // With a profile loaded, the profile names the machine.
  profiles::MachineProfile profile{.name = "Press 3", .plc_path = "127.0.0.1", .poll_seconds = 0.5, .tags = {"A"}};
  window->profile_store->save(profile);
  Hooks::refresh_profiles(*window);
  child<QComboBox>(window, "profile_combo")->setCurrentText("Press 3");
  window->load_profile();
  diag->tree()->clearSelection();
  ctrl_click_row(*diag, row_of(*diag, "Spindle_Trip"));
  click(diag->add_button());
  EXPECT_EQ(diag->status_var.get(), "Added 1 tag to the monitored tags of Press 3.");
}

TEST_F(DiagnosticsWindowTest, TimelineCopyFollowsTheMachineWindowAndLeavesAnUnchangedListAlone) {
  connect_window();
  type_tags("Line_Speed");
  start_and_wait("Motor_Overload_Fault");
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  diag->show();
  const auto rows_at_opening = table_tags(*diag);
  const auto summary_at_opening = diag->summary_label()->text();
  auto copy = [&] {
    std::vector<std::string> out;
    for (const auto& line : diag->timeline_copy().lines()) out.push_back(line.toStdString());
    return out;
  };
  auto follows = [&] { return eventually([&] { return copy() == window->diagnostic_timeline().lines(); }); };

  plc_state->set("Motor_Overload_Fault", plc::Value(true));
  plc_state->set("Conveyor_Jam_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 2; }));
  ASSERT_TRUE(follows());
  EXPECT_EQ(diag->timeline_list()->model()->rowCount(), window->diagnostic_timeline().size());

  // Nothing changes for several refreshes: no reset, no insertion, the selection stays.
  const auto* model = diag->timeline_list()->model();
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removals(model, &QAbstractItemModel::rowsRemoved);
  diag->timeline_list()->setCurrentIndex(model->index(1, 0));
  const auto before = copy();
  QTest::qWait(DiagnosticsWindow::REFRESH_MILLISECONDS * 4);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserts.count(), 0);
  EXPECT_EQ(removals.count(), 0);
  EXPECT_EQ(copy(), before);
  EXPECT_EQ(diag->timeline_list()->currentIndex().row(), 1);
  EXPECT_TRUE(diag->timeline_list()->selectionModel()->isRowSelected(1, {}));

  // The fault clears: the newest line reaches the copy at the top.
  plc_state->set("Motor_Overload_Fault", plc::Value(false));
  ASSERT_TRUE(
      eventually([&] { return window->diagnostic_timeline().size() > static_cast<int>(before.size()); }));
  ASSERT_TRUE(follows());
  EXPECT_GT(copy().size(), before.size());
  EXPECT_GE(resets.count(), 1);

  // A new upload empties the machine window's timeline; the copy follows, the table does not.
  stop_and_wait();
  plc_state->tags["Extra_Overtemp_Fault"] = atomic("BOOL");
  plc_state->tags.erase("Drive_Comm_Fault");
  connect_window();
  ASSERT_EQ(window->diagnostic_timeline().size(), 0);
  ASSERT_TRUE(eventually([&] { return copy().empty(); }));
  EXPECT_EQ(table_tags(*diag), rows_at_opening);
  EXPECT_EQ(diag->summary_label()->text(), summary_at_opening);
  auto* later = open_diagnostics();
  ASSERT_NE(later, nullptr);
  EXPECT_NE(table_tags(*later), rows_at_opening);
}

TEST_F(DiagnosticsWindowTest, MachineStateDiscoveryOpensOverTheDiagnosticsWindow) {
  connect_window();
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  EXPECT_TRUE(diag->findChildren<MachineStateDiscoveryWindow*>().isEmpty());
  click(diag->state_discovery_button());
  const auto opened = diag->findChildren<MachineStateDiscoveryWindow*>();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.front()->parentWidget(), diag);
  EXPECT_TRUE(opened.front()->isVisible());
  // The discovery of the machine window's snapshot: its whole-machine Running member is a candidate.
  bool running = false;
  for (const auto& row : opened.front()->rows().rows()) running = running || row.full_path == "Cell.Running";
  EXPECT_TRUE(running);
}

TEST_F(DiagnosticsWindowTest, WindowsAreIndependentCloseAloneAndCloseWithTheMachineWindow) {
  window->show_diagnostics();
  EXPECT_TRUE(root->findChildren<DiagnosticsWindow*>().isEmpty());

  connect_window();
  QPointer<DiagnosticsWindow> first = open_diagnostics();
  QPointer<DiagnosticsWindow> second = open_diagnostics();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.data(), second.data());
  first->scope_combo()->setCurrentText("PROCESS");
  EXPECT_EQ(second->table_rows().rowCount(), static_cast<int>(candidates().size()));

  first->close();
  ASSERT_TRUE(eventually([&] { return first.isNull(); }));
  EXPECT_FALSE(second.isNull());
  QTest::qWait(DiagnosticsWindow::REFRESH_MILLISECONDS *
               2);  // the closed window's refresh has nothing left to run

  root->close();
  ASSERT_TRUE(eventually([&] { return second.isNull() && root.isNull(); }));
  window = nullptr;  // went with its root
}

// Renders the window to PNGs under the build folder so its look can be checked by eye; the test
// fails only when the window cannot be drawn.
TEST_F(DiagnosticsWindowTest, Screenshots) {
  const auto shots = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  connect_window();
  type_tags("Line_Speed");
  start_and_wait("Motor_Overload_Fault");
  plc_state->set("Motor_Overload_Fault", plc::Value(true));
  plc_state->set("Conveyor_Jam_Fault", plc::Value(true));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 2; }));
  plc_state->set("Conveyor_Jam_Fault", plc::Value(false));
  ASSERT_TRUE(eventually([&] { return window->diagnostic_timeline().size() == 3; }));
  auto* diag = open_diagnostics();
  ASSERT_NE(diag, nullptr);
  diag->show();
  ASSERT_TRUE(eventually([&] { return diag->timeline_copy().lines().size() >= 3; }));
  diag->tree()->selectionModel()->select(diag->tree()->model()->index(1, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
  for (const auto& [size, name] : {std::pair{QSize(1320, 850), "diagnostics_window.png"},
                                   std::pair{diag->minimumSize(), "diagnostics_window_min.png"}}) {
    diag->resize(size);
    QApplication::processEvents();
    const QPixmap image = diag->grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
  }
  stop_and_wait();
}

}  // namespace
}  // namespace kelmora::ui::testing
