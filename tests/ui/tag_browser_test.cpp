// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/tag_browser.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "kelmora/plc/client.hpp"
#include "kelmora/ui/tag_tree_model.hpp"
#include "ui/layout_check.hpp"
#include "ui/tag_fixture.hpp"

namespace kelmora::ui {
namespace {

using testing::sample_forest;

struct Picked {
  std::vector<std::vector<std::string>> calls;
};

struct TagBrowserTest : ::testing::Test {
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  Picked picked;
  std::mutex read_mutex;
  std::vector<std::vector<std::string>> read_requests;
  TagBrowser::ReadFunction read = [this](std::vector<std::string> names) {
    {
      std::lock_guard lock(read_mutex);
      read_requests.push_back(names);
    }
    TagBrowser::ReadTriples triples;
    for (const auto& name : names) {
      if (name == "Message") triples.emplace_back(name, plc::Value{}, "Tag does not exist.");
      else triples.emplace_back(name, plc::Value(12.5), "");
    }
    triples.emplace_back("Motor_Count", plc::Value(7), "");  // a later triple for a name wins
    return triples;
  };
  std::unique_ptr<TagBrowser> browser;

  void SetUp() override { open(read); }
  void open(TagBrowser::ReadFunction function) {
    browser = std::make_unique<TagBrowser>(
        nullptr, sample_forest(), "192.168.1.10", std::move(function),
        [this](const std::vector<std::string>& names) { picked.calls.push_back(names); }, dialogs);
    browser->setAttribute(Qt::WA_DeleteOnClose, false);
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
  }

  TagTreeModel& model() { return *browser->model(); }
  QModelIndex find(const std::string& path, int column = 0) {
    QModelIndex found;
    model().tree().for_each_row([&](VisibleTree::RowId row) {
      if (!found.isValid() && model().tree().full_path(row) == path) found = model().index_of_row(row, column);
    });
    return found;
  }
  std::vector<std::string> root_names() {
    std::vector<std::string> names;
    for (int r = 0; r < model().rowCount(); ++r) names.push_back(model().index(r, 0).data().toString().toStdString());
    return names;
  }
  std::vector<std::string> child_names(const std::string& path) {
    std::vector<std::string> names;
    const QModelIndex parent = find(path);
    for (int r = 0; r < model().rowCount(parent); ++r)
      names.push_back(model().index(r, 0, parent).data().toString().toStdString());
    return names;
  }
  void select(const std::vector<std::string>& paths) {
    auto* selection = browser->view()->selectionModel();
    selection->clearSelection();
    for (const auto& path : paths) selection->select(find(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  QPushButton* button(const char* text) {
    for (auto* b : browser->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  bool wait_for_status(const std::string& status) {
    QElapsedTimer timer;
    timer.start();
    while (browser->status_text() != status && timer.elapsed() < 5000) QTest::qWait(20);
    return browser->status_text() == status;
  }
};

// Rows: 7 roots; Counts 3 elements; Conveyor 4 members; Timer1 3 members.
constexpr int ROWS_WITHOUT_BITS = 7 + 3 + 4 + 3;

// Every button and label whole and every column in view, at the default and the minimum size.
TEST_F(TagBrowserTest, TheMinimumSizeKeepsEveryLabelWholeAndEveryColumnInView) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
  for (const QSize size : {QSize(1080, 720), browser->minimumSize()})
    EXPECT_EQ(testing::layout_problems_at(browser.get(), size, browser->view()), "") << size.width();
}

TEST_F(TagBrowserTest, OpensWithTheWholeTreeClosedAndBitsHidden) {
  EXPECT_EQ(browser->windowTitle().toStdString(), "Kelmora Ovrin \u2014 Browse Controller Tags");
  EXPECT_EQ(browser->type_list()->count(), 12);
  EXPECT_EQ(browser->type_list()->currentText(), "All");
  EXPECT_EQ(model().headerData(0, Qt::Horizontal).toString(), "Tag / UDT Member");
  EXPECT_EQ(model().headerData(4, Qt::Horizontal).toString(), "Live Value");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"Conveyor_Speed", "Motor_Count", "Counts", "Conveyor", "Timer1",
                                                    "Message", "Status_Word"}));
  EXPECT_EQ(browser->status_text(), std::to_string(ROWS_WITHOUT_BITS) + " visible tags and members");
  EXPECT_TRUE(child_names("Motor_Count").empty());
  EXPECT_EQ(child_names("Conveyor"), (std::vector<std::string>{"Running", "Speed", "Faults", "Jam"}));
  EXPECT_FALSE(browser->view()->isExpanded(find("Conveyor")));
  EXPECT_EQ(find("Program:Main.Timer1", 2).data().toString(), "Program");
  EXPECT_EQ(find("Conveyor", 1).data().toString(), "ConveyorType");
  EXPECT_EQ(find("Conveyor", 3).data().toString(), "Read/Write");
}

TEST_F(TagBrowserTest, DintBitOptionShowsThirtyTwoBitsUnderEveryDint) {
  QTest::mouseClick(browser->dint_bits_option(), Qt::LeftButton, {}, QPoint(6, browser->dint_bits_option()->height() / 2));
  ASSERT_TRUE(browser->dint_bits_option()->isChecked());
  // Motor_Count, Counts[0..2], Conveyor.Faults, Timer1.PRE and Timer1.ACC.
  EXPECT_EQ(browser->status_text(), std::to_string(ROWS_WITHOUT_BITS + 7 * 32) + " visible tags and members");
  const auto bits = child_names("Motor_Count");
  ASSERT_EQ(bits.size(), 32u);
  EXPECT_EQ(bits.front(), ".0");
  EXPECT_EQ(bits.back(), ".31");
  EXPECT_EQ(child_names("Counts[2]").size(), 32u);
  EXPECT_EQ(child_names("Conveyor.Faults").size(), 32u);
  browser->dint_bits_option()->setChecked(false);
  EXPECT_TRUE(child_names("Counts[2]").empty());
}

TEST_F(TagBrowserTest, TypeFilterKeepsOnlyBranchesLeadingToTheType) {
  browser->type_list()->setCurrentText("DINT");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"Motor_Count", "Counts", "Conveyor", "Timer1"}));
  EXPECT_EQ(child_names("Counts").size(), 3u);
  EXPECT_EQ(child_names("Conveyor"), (std::vector<std::string>{"Faults"}));
  EXPECT_EQ(child_names("Program:Main.Timer1"), (std::vector<std::string>{"PRE", "ACC"}));
  EXPECT_FALSE(browser->view()->isExpanded(find("Conveyor")));
  EXPECT_EQ(browser->status_text(), "10 visible tags and members");

  struct Case {
    const char* type;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"STRING", {"Message"}},
      {"TIMER", {"Timer1"}},
      {"BOOL", {"Conveyor", "Timer1"}},  // bits stay hidden, so Motor_Count has no BOOL below it
      {"Other", {"Conveyor", "Status_Word"}},
      {"COUNTER", {}},
  };
  for (const Case& c : cases) {
    browser->type_list()->setCurrentText(c.type);
    EXPECT_EQ(root_names(), c.roots) << c.type;
  }
  browser->type_list()->setCurrentText("COUNTER");
  EXPECT_EQ(browser->status_text(), "0 visible tags and members");
}

TEST_F(TagBrowserTest, TypingSearchesOnEveryKeyAndOpensTheMatches) {
  QLineEdit* search = browser->search_field();
  QTest::keyClicks(search, "CoNv");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"Conveyor_Speed", "Conveyor"}));
  // Every member of Conveyor has "conveyor" in its path; bits stay hidden.
  EXPECT_EQ(child_names("Conveyor"), (std::vector<std::string>{"Running", "Speed", "Faults", "Jam"}));
  EXPECT_TRUE(browser->view()->isExpanded(find("Conveyor")));
  EXPECT_EQ(browser->status_text(), "6 visible tags and members");

  // Ancestors of a match appear as context.
  search->clear();
  QTest::keyClicks(search, "  acc ");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"Timer1"}));
  EXPECT_EQ(child_names("Program:Main.Timer1"), (std::vector<std::string>{"ACC"}));
  EXPECT_TRUE(browser->view()->isExpanded(find("Program:Main.Timer1")));

  // The query and the type together.
  search->clear();
  QTest::keyClicks(search, "conv");
  browser->type_list()->setCurrentText("BOOL");
  EXPECT_EQ(child_names("Conveyor"), (std::vector<std::string>{"Running", "Jam"}));

  browser->type_list()->setCurrentText("All");
  search->selectAll();
  QTest::keyClick(search, Qt::Key_Backspace);
  EXPECT_EQ(root_names().size(), 7u);
  EXPECT_FALSE(browser->view()->isExpanded(find("Conveyor")));
  EXPECT_EQ(browser->status_text(), std::to_string(ROWS_WITHOUT_BITS) + " visible tags and members");
}

// The rows the view actually lays out, walking down from the first one as the user scrolls.
int laid_out_rows(const QTreeView& view) {
  int count = 0;
  for (QModelIndex row = view.model()->index(0, 0); row.isValid(); row = view.indexBelow(row)) ++count;
  return count;
}

TEST_F(TagBrowserTest, EveryRowIsOpenUnderAQueryOrAfterExpandAll) {
  QTreeView* view = browser->view();
  browser->dint_bits_option()->setChecked(true);
  const int all_rows = ROWS_WITHOUT_BITS + 7 * 32;
  ASSERT_EQ(static_cast<int>(model().tree().size()), all_rows);
  EXPECT_EQ(laid_out_rows(*view), 7);

  // Deep rows (bits of array elements and of structure members) are reachable, not only the top level.
  QTest::keyClicks(browser->search_field(), "o");
  EXPECT_EQ(laid_out_rows(*view), static_cast<int>(model().tree().size()));
  EXPECT_TRUE(view->isExpanded(find("Counts[2]")));
  EXPECT_FALSE(view->visualRect(find("Conveyor.Faults.31")).isEmpty());
  // A leaf was never opened, so the left arrow goes straight to its parent, as in a closed tree.
  view->setCurrentIndex(find("Conveyor.Faults.31"));
  QTest::keyClick(view, Qt::Key_Left);
  EXPECT_EQ(view->currentIndex(), find("Conveyor.Faults"));

  browser->search_field()->selectAll();
  QTest::keyClick(browser->search_field(), Qt::Key_Backspace);
  EXPECT_EQ(laid_out_rows(*view), 7);

  QTest::mouseClick(button("Expand All"), Qt::LeftButton);
  EXPECT_EQ(laid_out_rows(*view), all_rows);
  QTest::mouseClick(button("Collapse All"), Qt::LeftButton);
  EXPECT_EQ(laid_out_rows(*view), 7);
}

TEST_F(TagBrowserTest, DoubleClickAddsMonitorableRowsAndTogglesContainers) {
  QTreeView* view = browser->view();
  const auto double_click = [&](const QModelIndex& index) {
    view->scrollTo(index);
    const QPoint point = view->visualRect(index).center();
    ASSERT_TRUE(view->viewport()->rect().contains(point));
    // A user's double click: the view only reports it for the row the first press landed on.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, point);
  };
  select({"Conveyor_Speed", "Message"});
  double_click(find("Motor_Count"));  // a DINT is monitorable although it has bit children
  ASSERT_EQ(picked.calls.size(), 1u);
  EXPECT_EQ(picked.calls[0], (std::vector<std::string>{"Motor_Count"}));
  EXPECT_EQ(browser->status_text(), "Added to monitor: Motor_Count");
  EXPECT_EQ(view->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(view->currentIndex(), find("Motor_Count"));

  double_click(find("Conveyor"));
  EXPECT_TRUE(view->isExpanded(find("Conveyor")));
  double_click(find("Conveyor"));
  EXPECT_FALSE(view->isExpanded(find("Conveyor")));
  EXPECT_EQ(picked.calls.size(), 1u);
}

TEST_F(TagBrowserTest, AddSelectedHandsOverMonitorableRowsOnly) {
  select({"Conveyor", "Counts", "Program:Main.Timer1"});
  QTest::mouseClick(button("Add Selected"), Qt::LeftButton);
  EXPECT_TRUE(picked.calls.empty());
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Browse Tags");
  EXPECT_EQ(dialogs->last()->text,
            "Select one or more monitorable tag values. UDT and container nodes cannot be monitored directly.");

  browser->view()->expandAll();
  select({"Counts[1]", "Conveyor", "Conveyor_Speed", "Conveyor.Jam"});
  browser->add_selected();
  ASSERT_EQ(picked.calls.size(), 1u);
  EXPECT_EQ(picked.calls[0], (std::vector<std::string>{"Counts[1]", "Conveyor_Speed", "Conveyor.Jam"}));
  EXPECT_EQ(browser->status_text(), "Added 3 tag(s) to the monitor list.");
}

TEST_F(TagBrowserTest, ReadSelectedFillsLiveValuesThroughTheWorker) {
  browser->read_selected();
  EXPECT_EQ(dialogs->last()->title, "Read Tags");
  EXPECT_EQ(dialogs->last()->text, "Select one or more monitorable tag values.");

  select({"Conveyor_Speed", "Message", "Motor_Count", "Conveyor"});
  QTest::mouseClick(button("Read Selected Value"), Qt::LeftButton);
  EXPECT_EQ(browser->status_text(), "Reading selected values...");
  ASSERT_TRUE(wait_for_status("Read completed."));
  {
    std::lock_guard lock(read_mutex);
    ASSERT_EQ(read_requests.size(), 1u);
    EXPECT_EQ(read_requests[0], (std::vector<std::string>{"Conveyor_Speed", "Message", "Motor_Count"}));
  }
  EXPECT_EQ(find("Conveyor_Speed", 4).data().toString(), "12.5");
  EXPECT_EQ(find("Message", 4).data().toString(), "ERROR: Tag does not exist.");
  EXPECT_EQ(find("Motor_Count", 4).data().toString(), "7");
  EXPECT_EQ(find("Conveyor", 4).data().toString(), "");

  // Values belong to the rows: the next refresh starts them empty.
  browser->refresh();
  EXPECT_EQ(find("Conveyor_Speed", 4).data().toString(), "");
}

TEST_F(TagBrowserTest, FailedReadKeepsRowsAndShowsTheError) {
  open([](std::vector<std::string>) -> TagBrowser::ReadTriples {
    throw plc::ClientError("Connection to 192.168.1.10 timed out.");
  });
  select({"Conveyor_Speed"});
  browser->read_selected();
  ASSERT_TRUE(wait_for_status("Read failed."));
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->kind, RecordingDialogs::Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs->last()->title, "Read Error");
  EXPECT_EQ(dialogs->last()->text, "Connection to 192.168.1.10 timed out.");
  EXPECT_EQ(root_names().size(), 7u);
}

TEST_F(TagBrowserTest, AResultArrivingAfterCloseIsDroppedSafely) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  open([&](std::vector<std::string> names) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TagBrowser::ReadTriples triples;
    const plc::Value one(1);
    for (auto& name : names) triples.push_back(std::make_tuple(name, one, std::string()));
    finished = true;
    return triples;
  });
  select({"Conveyor_Speed"});
  browser->read_selected();
  browser.reset();
  release = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QTest::qWait(50);
  // The worker pushed into a queue the closed window no longer drains; under the address sanitizer a
  // use of the destroyed window would fail here.
  EXPECT_TRUE(finished);
}

// The model's rows in the order a view lays them out, each with its parent's path, checking on the way
// that every child's parent and row number lead back to where it was reached.
std::vector<std::string> laid_out_paths(const TagTreeModel& model) {
  std::vector<std::string> out;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < model.rowCount(parent); ++r) {
      const QModelIndex child = model.index(r, 0, parent);
      EXPECT_EQ(model.parent(child), parent);
      EXPECT_EQ(child.row(), r);
      EXPECT_EQ(model.hasChildren(child), !(model.flags(child) & Qt::ItemNeverHasChildren));
      const models::TagNode* node = model.node(child);
      out.push_back((parent.isValid() ? model.node(parent)->full_path : std::string("-")) + " > " + node->full_path +
                    " " + model.index(r, TagTreeModel::DATA_TYPE, parent).data().toString().toStdString() + " " +
                    model.index(r, TagTreeModel::LIVE_VALUE, parent).data().toString().toStdString());
      walk(child);
    }
  };
  walk({});
  return out;
}

// A DINT's bits as the tree builder leaves them (a flag: the rows carry them without a row or node of
// their own) show exactly as bits stored as nodes do, under every query and type.
TEST(TagTreeModelBits, BitsWithoutStoredRowsShowAsStoredBitsDo) {
  using testing::leaf;
  using testing::member;
  const auto forest = [](bool stored) {
    const auto dint = [stored](models::TagNode node) {
      if (stored) return testing::with_bits(std::move(node));
      node.dint_bits = true;
      return node;
    };
    std::vector<models::TagNode> roots;
    roots.push_back(dint(leaf("Motor", "Motor", "DINT")));
    models::TagNode cell = leaf("Cell", "Cell", "CellType");
    cell.kind = models::NodeKind::UDT;
    cell.add_child(member(cell, "Speed", "REAL"));
    cell.add_child(dint(member(cell, "Word", "DINT")));
    roots.push_back(std::move(cell));
    roots.push_back(leaf("Speed", "Speed", "REAL"));
    return std::make_shared<const std::vector<models::TagNode>>(std::move(roots));
  };
  const TagFilterIndex stored(forest(true));
  const TagFilterIndex implicit(forest(false));
  TagTreeModel stored_model;
  TagTreeModel implicit_model;
  const std::unordered_map<std::string, std::string> values = {{"Motor.3", "1"}, {"Cell.Word.31", "0"}, {"Motor", "8"}};
  for (const char* query : {"", "motor.3", "MOTOR.1", ".3", "d.2", "r.", "word", "1", "bool", "speed", "zzz"})
    for (const char* type : {"All", "BOOL", "DINT", "REAL"}) {
      SCOPED_TRACE(std::string(query) + " " + type);
      stored_model.set_tree(stored.apply({query, type, true}));
      implicit_model.set_tree(implicit.apply({query, type, true}));
      stored_model.set_live_values(values);
      implicit_model.set_live_values(values);
      const auto expected = laid_out_paths(stored_model);
      EXPECT_EQ(laid_out_paths(implicit_model), expected);
      EXPECT_EQ(implicit_model.tree().size(), expected.size());
      EXPECT_EQ(implicit_model.tree().rows.size() + implicit_model.tree().bit_rows, expected.size());
    }
  // A shown bit is a row the model can name again (as selection and live values do), and no stored one.
  implicit_model.set_tree(implicit.apply({"motor.3", "All", true}));
  ASSERT_EQ(implicit_model.rowCount(), 1);
  const QModelIndex bit = implicit_model.index(0, 0, implicit_model.index(0, 0));
  EXPECT_EQ(implicit_model.node(bit)->full_path, "Motor.3");
  EXPECT_TRUE(implicit_model.node(bit)->is_monitorable());
  EXPECT_EQ(implicit_model.index_of_row(static_cast<VisibleTree::RowId>(bit.internalId())), bit);
  EXPECT_EQ(implicit_model.tree().rows.size(), 1u);
  EXPECT_FALSE(implicit_model.index_of_row(VisibleTree::bit_row(0, 4)).isValid()) << "bit 4 is not shown";
}

}  // namespace
}  // namespace kelmora::ui
