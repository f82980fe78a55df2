// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <thread>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/style.hpp"

namespace kelmora::ui {
namespace {

TEST(RecordingDialogs, AnswersFromQueuesAndRemembersCalls) {
  RecordingDialogs dialogs;
  dialogs.answer_question(true);
  dialogs.answer_save(std::string("/tmp/out.csv"));
  EXPECT_TRUE(dialogs.question(nullptr, "Delete", "Delete it?"));
  EXPECT_FALSE(dialogs.question(nullptr, "Delete", "Again?"));  // empty queue: no
  EXPECT_EQ(dialogs.save_file(nullptr, "Save", ".csv", {{"CSV files", "*.csv"}}, "a.csv"), "/tmp/out.csv");
  EXPECT_EQ(dialogs.save_file(nullptr, "Save", ".csv", {}, "a.csv"), std::nullopt);  // cancel
  EXPECT_EQ(dialogs.text_input(nullptr, "Name", "Profile name:", "x"), std::nullopt);
  dialogs.error(nullptr, "Read Error", "boom");
  ASSERT_EQ(dialogs.calls().size(), 6u);
  EXPECT_EQ(dialogs.calls()[2].file_types.size(), 1u);
  EXPECT_EQ(dialogs.calls()[2].proposed, "a.csv");
  EXPECT_EQ(dialogs.last()->kind, RecordingDialogs::Kind::ERROR_MESSAGE);
  EXPECT_EQ(dialogs.last()->text, "boom");
}

// The real input dialog shows the proposed text selected, so typing replaces it and Return keeps it.
TEST(DefaultDialogs, TextInputStartsWithTheProposedTextSelected) {
  QWidget parent;
  parent.show();
  std::string selected = "(no dialog)";
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    QApplication::processEvents();
    if (auto* edit = dialog->findChild<QLineEdit*>()) selected = edit->selectedText().toStdString();
    dialog->accept();
  });
  EXPECT_EQ(default_dialogs()->text_input(&parent, "Save Profile", "Machine profile name:", "Press 3"), "Press 3");
  EXPECT_EQ(selected, "Press 3");
}

}  // namespace
}  // namespace kelmora::ui
