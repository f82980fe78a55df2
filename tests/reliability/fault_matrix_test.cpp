// SPDX-License-Identifier: Apache-2.0
// Every fault the simulator can put on, against a running monitor polling through the real client:
// BAD updates and one error per failure, health and back-off as the monitor promises, recovery on
// its own once the fault ends, a poll log that parses and matches the updates, nothing leaked.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/value.hpp"
#include "reliability/monitor_harness.hpp"
#include "reliability/process_stats.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::reliability {
namespace {

using namespace std::chrono_literals;
using plc::ConnectionState;

const std::vector<std::string> TAGS = {"Machine_Faulted", "Counts[2]", "Motor1.Speed", "Recipe"};
constexpr auto CLIENT_TIMEOUT = 250ms;

struct FaultCase {
  const char* name;
  std::function<void(plcsim::Simulator&)> inject;
  // true: the whole connection fails and is retried; false: some tags fail on a usable connection.
  bool communication_failure = true;
  // A restart ends by itself; the others last until cleared.
  bool transient = false;
};

plcsim::Faults with(std::function<void(plcsim::Faults&)> set) {
  plcsim::Faults f;
  set(f);
  return f;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Waits until descriptors and threads are back to at most `fds` / `threads`; the monitor's thread ends
// on its own shortly after it announced the end of its run. At most, not exactly: a thread that was
// joined just before the first count can still be listed by the system for a moment, so the count
// taken then may be one too high.
bool returns_to(int fds, int threads) {
  for (int i = 0; i < 300; ++i) {
    if (open_descriptors() <= fds && thread_count() <= threads) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, ReportedOnceBackedOffRecoveredLoggedAndNothingLeaked) {
  const FaultCase& c = GetParam();
  const auto logs = std::filesystem::temp_directory_path() / ("kelmora-fault-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::remove_all(logs);
  // A sanitizer's runtime may start a helper thread with the first thread the process makes.
  std::thread([] {}).join();
  const int fds_before = open_descriptors();
  const int threads_before = thread_count();
  {
    plcsim::Simulator sim(image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json"));
    sim.start();
    auto rec = std::make_shared<Recorder>();
    plc::ReadOnlyMonitor monitor(monitor_options(rec, sim.path(), TAGS, logs, CLIENT_TIMEOUT));
    monitor.start();
    ASSERT_TRUE(rec->wait_for([](Recorder& r) {
      return r.updates.size() >= 2 * TAGS.size() && !r.healths.empty() && r.healths.back().state == ConnectionState::CONNECTED;
    }));

    std::size_t u0, h0, e0;
    {
      std::lock_guard lock(rec->mutex);
      u0 = rec->updates.size();
      h0 = rec->healths.size();
      e0 = rec->errors.size();
    }
    c.inject(sim);
    if (c.communication_failure) {
      // Three failures in a row show the back-off growing to its bound.
      const std::size_t failures = c.transient ? 1 : 3;
      ASSERT_TRUE(rec->wait_for([&](Recorder& r) { return r.errors.size() >= e0 + failures; }))
          << "errors so far: " << rec->errors.size() - e0;
    } else {
      ASSERT_TRUE(rec->wait_for([&](Recorder& r) {
        return r.healths.size() > h0 && r.healths.back().state == ConnectionState::DEGRADED;
      }));
      std::this_thread::sleep_for(300ms);  // a few more degraded cycles, announced once
    }
    std::size_t healed_at;
    {
      std::lock_guard lock(rec->mutex);
      healed_at = rec->updates.size();
    }
    sim.clear_faults();
    ASSERT_TRUE(rec->wait_for([&](Recorder& r) {
      if (r.healths.back().state != ConnectionState::CONNECTED) return false;
      std::size_t good = 0;
      for (std::size_t i = healed_at; i < r.updates.size(); ++i) good += r.updates[i].quality == plc::Quality::GOOD;
      return good >= 2 * TAGS.size();
    })) << "no recovery after the fault was cleared";

    monitor.stop(1.0);
    ASSERT_TRUE(rec->wait_for([](Recorder& r) { return r.healths.back().state == ConnectionState::STOPPED; }));

    std::lock_guard lock(rec->mutex);
    const std::vector<plc::TagUpdate> after(rec->updates.begin() + static_cast<std::ptrdiff_t>(u0), rec->updates.end());
    const std::vector<plc::ConnectionHealth> healths(rec->healths.begin() + static_cast<std::ptrdiff_t>(h0), rec->healths.end());
    const std::vector<std::string> errors(rec->errors.begin() + static_cast<std::ptrdiff_t>(e0), rec->errors.end());
    std::size_t bad = 0;
    for (const auto& u : after) bad += u.quality == plc::Quality::BAD;

    if (c.communication_failure) {
      ASSERT_FALSE(errors.empty());
      // One BAD update per tag per failure, never two.
      EXPECT_EQ(bad, errors.size() * TAGS.size());
      // Each failure: its error once, the "Communication lost" health with attempt n and the bounded
      // delay, then the reconnect attempt n; the count only resets once tags read again.
      std::size_t lost = 0;
      std::int64_t attempt = 0;
      std::size_t next_update = u0;
      for (std::size_t i = 0; i < healths.size(); ++i) {
        const auto& h = healths[i];
        // A cycle in which some tag read well resets the count; a connection that opens does not.
        for (; next_update < rec->updates.size() && rec->update_order[next_update] < rec->health_order[h0 + i]; ++next_update)
          if (rec->updates[next_update].quality == plc::Quality::GOOD) attempt = 0;
        if (h.state == ConnectionState::RECONNECTING && starts_with(h.message, "Communication lost: ")) {
          ASSERT_LT(lost, errors.size());
          ++attempt;
          EXPECT_EQ(h.reconnect_attempt, attempt);
          const double delay = std::min(0.05 * std::pow(2.0, static_cast<double>(attempt - 1)), 0.2);
          // An error text that already ends a sentence gets no second full stop.
          const std::string& error = errors[lost];
          const std::string sentence = !error.empty() && error.back() == '.' ? error : error + ".";
          EXPECT_EQ(h.message, "Communication lost: " + sentence + " Retrying in " + one_decimal(delay) + " s.");
          ++lost;
          ASSERT_LT(i + 1, healths.size());
          const auto& next = healths[i + 1];
          if (next.state != ConnectionState::STOPPING) {
            EXPECT_EQ(next.state, ConnectionState::RECONNECTING);
            EXPECT_EQ(next.reconnect_attempt, attempt);
            EXPECT_EQ(next.message, "Reconnecting read-only to " + sim.path() + " (attempt " + std::to_string(attempt) + ")...");
          }
        }
      }
      EXPECT_EQ(lost, errors.size());
      for (const auto& e : errors) EXPECT_FALSE(e.empty());
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
      std::size_t degraded = 0;
      for (const auto& h : healths) {
        if (h.state != ConnectionState::DEGRADED) continue;
        ++degraded;
        EXPECT_EQ(h.message, "READ-ONLY connection degraded \u2014 1 of 4 tag(s) reported read errors.");
      }
      EXPECT_EQ(degraded, 1u);
      for (const auto& u : after) {
        if (u.quality == plc::Quality::BAD) {
          EXPECT_EQ(u.tag, "Motor1.Speed");
        }
      }
      EXPECT_GT(bad, 1u);
    }
    for (const auto& u : after) {
      if (u.quality != plc::Quality::BAD) continue;
      EXPECT_FALSE(u.error.empty());
      EXPECT_FALSE(u.changed);
    }
    EXPECT_EQ(healths.back().message, "Monitoring stopped.");

    // The poll log: every row parses, and the rows are exactly the changed GOOD and the BAD updates.
    ASSERT_EQ(rec->logs.size(), 1u);
    const auto rows = parse_csv(read_file(rec->logs.front()));
    ASSERT_TRUE(rows.has_value()) << "the poll log is not valid CSV";
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ(rows->front(), (std::vector<std::string>{"timestamp", "tag", "previous_value", "current_value", "changed",
                                                        "change_count", "last_change", "quality", "error"}));
    std::vector<const plc::TagUpdate*> logged;
    for (const auto& u : rec->updates)
      if (u.quality == plc::Quality::BAD || u.changed) logged.push_back(&u);
    ASSERT_EQ(rows->size() - 1, logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      const auto& row = (*rows)[i + 1];
      const auto& u = *logged[i];
      ASSERT_EQ(row.size(), 9u);
      EXPECT_EQ(row[0], u.timestamp);
      EXPECT_EQ(row[1], u.tag);
      EXPECT_EQ(row[7], plc::text(u.quality));
      EXPECT_EQ(row[8], u.error);
      EXPECT_EQ(row[5], std::to_string(u.change_count));
      if (u.quality == plc::Quality::GOOD) {
        EXPECT_EQ(row[3], plc::value_text(u.value));
      }
    }
  }
  EXPECT_TRUE(returns_to(fds_before, threads_before))
      << "descriptors " << fds_before << " -> " << open_descriptors() << ", threads " << threads_before << " -> "
      << thread_count();
  std::filesystem::remove_all(logs);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFault, FaultMatrix,
    ::testing::Values(
        FaultCase{"refused_session",
                  [](plcsim::Simulator& s) {
                    s.set_faults(with([](plcsim::Faults& f) { f.refuse_sessions = true; }));
                    s.restart();
                  }},
        FaultCase{"refused_connection",
                  [](plcsim::Simulator& s) {
                    s.set_faults(with([](plcsim::Faults& f) { f.refuse_connections = true; }));
                    s.restart();
                  }},
        FaultCase{"dropped_socket",
                  [](plcsim::Simulator& s) { s.set_faults(with([](plcsim::Faults& f) { f.drop_after_requests = 1; })); }},
        FaultCase{"stalled_reply",
                  [](plcsim::Simulator& s) { s.set_faults(with([](plcsim::Faults& f) { f.stall_seconds = 1.0; })); }},
        FaultCase{"malformed_bytes",
                  [](plcsim::Simulator& s) { s.set_faults(with([](plcsim::Faults& f) { f.malformed_replies = true; })); }},
        FaultCase{"all_tags_failing",
                  [](plcsim::Simulator& s) {
                    s.set_faults(with([](plcsim::Faults& f) {
                      for (const auto* name : {"Machine_Faulted", "Counts", "Motor1", "Recipe"}) f.tag_errors[name] = {};
                    }));
                  }},
        FaultCase{"per_tag_errors",
                  [](plcsim::Simulator& s) {
                    s.set_faults(with([](plcsim::Faults& f) { f.tag_errors["Motor1.Speed"] = {0xFF, 0x2105}; }));
                  },
                  false},
        FaultCase{"restart", [](plcsim::Simulator& s) { s.restart(); }, true, true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelmora::reliability
