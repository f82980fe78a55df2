// SPDX-License-Identifier: Apache-2.0
// The machine window offline: a project file instead of a controller.
#include <fstream>

#include <QPushButton>

#include "kelmora/models/errors.hpp"
#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/tag_tree_model.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

const std::string PROJECT = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.L5X";

// The browser's text in `column` on the row of `path`.
std::string browser_cell(const TagTreeModel& model, const std::string& path, int column) {
  std::string cell = "<no row>";
  bool found = false;
  model.tree().for_each_row([&](VisibleTree::RowId row) {
    if (found || model.tree().full_path(row) != path) return;
    found = true;
    cell = model.data(model.index_of_row(row, column)).toString().toStdString();
  });
  return cell;
}

TEST_F(MachineWindowTest, ProjectFileGivesAnOfflineSnapshotUntilAControllerIsConnected) {
  dialogs->answer_open(PROJECT);
  click(button_named("open_project_button"));
  ASSERT_TRUE(eventually([&] { return window->snapshot && child<QPushButton>(window, "open_project_button")->isEnabled(); })) << status();
  // The status says how much the file held that could not be read.
  EXPECT_TRUE(eventually([&] { return status() == "Offline: project " + PROJECT + " (no controller connected); 1 part of the file left out"; }))
      << status();
  EXPECT_EQ(text_of(window, "controller_label"), "Controller: Cell7_Packer | 1769-L33ER | Revision 32.11 | Serial 4332075");
  EXPECT_EQ(text_of(window, "tag_count_label"), "Tags loaded: 15");  // the MESSAGE tag without members included
  EXPECT_FALSE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "browse_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "diagnostics_button")->isEnabled());
  EXPECT_FALSE(window->machine_state_discovery.candidates.empty());
  // What the file holds but could not be read is said, not hidden.
  ASSERT_TRUE(eventually([&] { return dialogs->last() && dialogs->last()->kind == RecordingDialogs::Kind::WARNING; }));
  EXPECT_EQ(dialogs->last()->title, "Project File");
  EXPECT_EQ(dialogs->last()->text.rfind("1 part of the file left out: ", 0), 0u) << dialogs->last()->text;
  EXPECT_NE(dialogs->last()->text.find("\nline 217: <Tag Name=\"Spare_Words\"> is left out: it has the Dimensions \"1e3\""),
            std::string::npos) << dialogs->last()->text;

  window->browse();
  auto* browser = root->findChild<TagBrowser*>();
  ASSERT_NE(browser, nullptr);
  const TagTreeModel& model = *browser->model();
  ASSERT_EQ(model.columnCount(), TagTreeModel::COLUMN_COUNT + 1);
  EXPECT_EQ(model.headerData(TagTreeModel::DESCRIPTION, Qt::Horizontal).toString(), "Description");
  EXPECT_EQ(browser_cell(model, "Machine_Fault", TagTreeModel::DESCRIPTION), "Any fault stops the cell");
  EXPECT_EQ(browser_cell(model, "Infeed_Jam", TagTreeModel::DESCRIPTION),
            "Infeed jammed: photo-eye blocked (alias for Local:1:I.Data.3)");
  EXPECT_EQ(browser_cell(model, "Motor1_Speed", TagTreeModel::DESCRIPTION), "alias for Motor1.Speed");
  EXPECT_EQ(browser_cell(model, "Counts", TagTreeModel::DESCRIPTION), "");

  window->show_diagnostics();
  auto* diagnostics = root->findChild<DiagnosticsWindow*>();
  ASSERT_NE(diagnostics, nullptr);
  const DiagnosticRowsModel& rows = diagnostics->table_rows();
  ASSERT_EQ(rows.columnCount(), DiagnosticRowsModel::COLUMN_COUNT + 1);
  EXPECT_EQ(rows.headerData(DiagnosticRowsModel::DESCRIPTION, Qt::Horizontal).toString(), "Description");
  bool found = false;
  for (int r = 0; r < rows.rowCount(); ++r)
    if (rows.cell(r, DiagnosticRowsModel::TAG) == "Machine_Fault") {
      found = true;
      EXPECT_EQ(rows.cell(r, DiagnosticRowsModel::DESCRIPTION), "Any fault stops the cell");
    }
  EXPECT_TRUE(found);
  // The search finds what a description says.
  diagnostics->search_var.set("STOPS THE CELL");
  diagnostics->populate_tree();
  ASSERT_EQ(rows.rowCount(), 1);
  EXPECT_EQ(rows.cell(0, DiagnosticRowsModel::TAG), "Machine_Fault");

  // Nothing polls a controller for tags that came from a file, also when started from elsewhere.
  type_tags("Machine_Fault");
  try {
    window->start_monitoring();
    ADD_FAILURE() << "started offline";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "Connect to the controller first: the loaded tags come from the project file " + PROJECT + ".");
  }
  EXPECT_FALSE(window->monitor);

  // Connecting to a controller ends the offline state.
  connect_window();
  EXPECT_TRUE(window->project_file().empty());
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
  EXPECT_EQ(status().rfind("Connected read-only to 127.0.0.1", 0), 0u) << status();
}

TEST_F(MachineWindowTest, DamagedProjectFileIsReportedAndKeepsWhatWasLoaded) {
  connect_window();
  const SnapshotPtr before = window->snapshot;
  const std::string damaged = (folder.path() / "damaged.L5X").string();
  std::ofstream(damaged) << "<?xml version=\"1.0\"?>\n<RSLogix5000Content>\n<Controller Name=\"X\">\n<Tags>\n";
  window->open_project_file(damaged);
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "open_project_button")->isEnabled(); })) << status();
  EXPECT_EQ(status(), "Project file could not be opened.");
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Project File Error");
  EXPECT_EQ(dialogs->last()->text.rfind(damaged + ": line 4: not well-formed XML", 0), 0u) << dialogs->last()->text;
  EXPECT_EQ(window->snapshot, before);
  EXPECT_TRUE(child<QPushButton>(window, "browse_button")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
}

TEST_F(MachineWindowTest, PartialExportSaysWhatItIsAndNamesNoController) {
  const std::string partial = (folder.path() / "filling.L5X").string();
  std::ofstream(partial) << "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetName=\"Filling\" TargetType=\"Program\">\n"
                            "<Controller Use=\"Context\" Name=\"Mixer_4\">\n<Programs><Program Use=\"Target\" Name=\"Filling\">"
                            "<Tags><Tag Name=\"Step\" DataType=\"DINT\"/></Tags></Program></Programs>\n</Controller>\n"
                            "</RSLogix5000Content>\n";
  window->open_project_file(partial);
  ASSERT_TRUE(eventually([&] { return window->snapshot && child<QPushButton>(window, "open_project_button")->isEnabled(); })) << status();
  EXPECT_TRUE(eventually([&] { return status() == "Offline: project " + partial + ": Partial export: program Filling (no controller)"; }))
      << status();
  EXPECT_EQ(text_of(window, "controller_label"), "Controller: none (Partial export: program Filling (no controller))");
  EXPECT_EQ(text_of(window, "tag_count_label"), "Tags loaded: 1");
}

}  // namespace
}  // namespace kelmora::ui::testing
