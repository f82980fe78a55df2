// SPDX-License-Identifier: Apache-2.0
// The hand-over queue from workers to the user-interface thread, under real concurrency: several
// producers and a draining consumer, as monitors and the UI timer use it. Run under ThreadSanitizer too.

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/view/event_queue.hpp"

namespace kelmora::reliability {
namespace {

TEST(EventQueueUnderLoad, EveryItemArrivesOnceAndInEachProducersOrder) {
  constexpr int PRODUCERS = 4;
  constexpr int ITEMS = 20000;
  ui::EventQueue<std::pair<int, int>> queue;
  std::atomic<int> running{PRODUCERS};
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < ITEMS; ++i) queue.push({p, i});
      --running;
    });
  }
  std::vector<int> next(PRODUCERS, 0);
  int received = 0;
  bool in_order = true;
  const auto take = [&](const std::pair<int, int>& item) {
    in_order = in_order && item.second == next[static_cast<std::size_t>(item.first)];
    ++next[static_cast<std::size_t>(item.first)];
    ++received;
  };
  // Drain the way the UI timer does, alternating single pops and whole batches.
  while (running.load() > 0 || !queue.empty()) {
    if (auto one = queue.try_pop()) take(*one);
    for (const auto& item : queue.take_all()) take(item);
  }
  for (auto& t : producers) t.join();
  for (const auto& item : queue.take_all()) take(item);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, PRODUCERS * ITEMS);
  for (int n : next) EXPECT_EQ(n, ITEMS);
}

}  // namespace
}  // namespace kelmora::reliability
