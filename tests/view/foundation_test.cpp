// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/view/event_queue.hpp"

namespace kelmora::ui {
namespace {

TEST(EventQueue, KeepsOrderAcrossThreads) {
  EventQueue<int> queue;
  constexpr int PER_THREAD = 5000;
  std::thread a([&] { for (int i = 0; i < PER_THREAD; ++i) queue.push(i); });
  std::thread b([&] { for (int i = 0; i < PER_THREAD; ++i) queue.push(PER_THREAD + i); });
  std::vector<int> seen;
  while (seen.size() < 2 * PER_THREAD) {
    for (int v : queue.take_all()) seen.push_back(v);
  }
  a.join();
  b.join();
  // Each producer's items arrive in the order pushed.
  int last_a = -1, last_b = PER_THREAD - 1;
  for (int v : seen) {
    if (v < PER_THREAD) { EXPECT_GT(v, last_a); last_a = v; }
    else { EXPECT_GT(v, last_b); last_b = v; }
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop());
  queue.push(7);
  EXPECT_EQ(queue.try_pop(), 7);
}

}  // namespace
}  // namespace kelmora::ui
