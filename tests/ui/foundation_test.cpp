#include <atomic>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kelmora/ui/app_paths.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/event_queue.hpp"
#include "kelmora/ui/style.hpp"

namespace kelmora::ui {
namespace {

TEST(AppPaths, LocalAppDataWinsOverHome) {
  struct Case {
    std::optional<std::string> local_app_data;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/data/local", "/home/op", std::filesystem::path("/data/local") / "Kelmora Ovrin"},
      {std::nullopt, "/home/op", std::filesystem::path("/home/op") / "Kelmora Ovrin"},
      {"", "/home/op", std::filesystem::path("/home/op") / "Kelmora Ovrin"},
  };
  for (const Case& c : cases) EXPECT_EQ(application_folder(c.local_app_data, c.home), c.expected);
}

TEST(AppPaths, FoldersAreCreatedWhenMissingAndKeptWhenPresent) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("kelmora_app_paths_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(root);
  const AppPaths paths = ensure_application_folders(root / "Kelmora Ovrin");
  EXPECT_TRUE(std::filesystem::is_directory(paths.profiles));
  EXPECT_TRUE(std::filesystem::is_directory(paths.logs));
  EXPECT_EQ(paths.profiles, root / "Kelmora Ovrin" / "profiles");
  // A profile already there survives a second start.
  { std::ofstream(paths.profiles / "Line 1.json") << "{}"; }
  ensure_application_folders(root / "Kelmora Ovrin");
  EXPECT_TRUE(std::filesystem::exists(paths.profiles / "Line 1.json"));
  std::filesystem::remove_all(root);
}

TEST(EventQueue, KeepsOrderAcrossThreads) {
  EventQueue<int> queue;
  constexpr int kPerThread = 5000;
  std::thread a([&] { for (int i = 0; i < kPerThread; ++i) queue.push(i); });
  std::thread b([&] { for (int i = 0; i < kPerThread; ++i) queue.push(kPerThread + i); });
  std::vector<int> seen;
  while (seen.size() < 2 * kPerThread) {
    for (int v : queue.take_all()) seen.push_back(v);
  }
  a.join();
  b.join();
  // Each producer's items arrive in the order pushed.
  int last_a = -1, last_b = kPerThread - 1;
  for (int v : seen) {
    if (v < kPerThread) { EXPECT_GT(v, last_a); last_a = v; }
    else { EXPECT_GT(v, last_b); last_b = v; }
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop());
  queue.push(7);
  EXPECT_EQ(queue.try_pop(), 7);
}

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

}  // namespace
}  // namespace kelmora::ui
