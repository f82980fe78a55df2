// SPDX-License-Identifier: Apache-2.0
#include <QAbstractItemModelTester>
#include <QListView>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "kelmora/ui/machine_window_models.hpp"

namespace kelmora::ui {
namespace {

const std::string OLDER = "Older lines are no longer shown here; the poll log keeps them.";

struct EventListModelTest : ::testing::Test {
  EventListModel model{nullptr, 3};
  // Fails the test on any insertion or removal the model announces wrongly.
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
  // A view over the model, so its row bookkeeping follows every announcement.
  QListView view;
  void SetUp() override { view.setModel(&model); }
  std::vector<std::string> shown() const {
    std::vector<std::string> rows;
    for (int i = 0; i < model.rowCount(); ++i) rows.push_back(model.data(model.index(i, 0)).toString().toStdString());
    return rows;
  }
};

TEST_F(EventListModelTest, KeepsTheNewestLinesAndEndsWithWhereTheOlderOnesAre) {
  struct Step {
    std::vector<const char*> inserted;  // one batch
    std::vector<std::string> expected;
    std::int64_t dropped;
  };
  const std::vector<Step> steps = {
      {{"1", "2"}, {"2", "1"}, 0},
      {{"3"}, {"3", "2", "1"}, 0},
      {{"4"}, {"4", "3", "2", OLDER}, 1},
      {{"5", "6"}, {"6", "5", "4", OLDER}, 3},
      // A batch bigger than the list replaces everything shown.
      {{"7", "8", "9", "10", "11"}, {"11", "10", "9", OLDER}, 8},
  };
  for (const auto& step : steps) {
    model.begin_batch();
    for (const char* line : step.inserted) model.insert_top(line);
    EXPECT_EQ(model.lines(), step.expected) << "before the batch is shown";
    model.end_batch();
    EXPECT_EQ(shown(), step.expected);
    EXPECT_EQ(model.lines(), step.expected);
    EXPECT_EQ(model.size(), static_cast<int>(step.expected.size()));
    EXPECT_EQ(model.dropped(), step.dropped);
  }
  model.clear();
  EXPECT_TRUE(shown().empty());
  model.insert_top("12");
  EXPECT_EQ(shown(), std::vector<std::string>{"12"}) << "a cleared list has no older lines";
}

TEST_F(EventListModelTest, ABatchIsAnnouncedAsOneInsertion) {
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  model.begin_batch();
  model.insert_top("a");
  model.insert_top("b");
  EXPECT_EQ(inserted.count(), 0);
  model.end_batch();
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 1);
}

}  // namespace
}  // namespace kelmora::ui
