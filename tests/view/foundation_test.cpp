// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/view/app_paths.hpp"
#include "kelmora/view/event_queue.hpp"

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

}  // namespace
}  // namespace kelmora::ui
