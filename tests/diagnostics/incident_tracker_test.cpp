// SPDX-License-Identifier: Apache-2.0
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/diagnostics/incident_tracker.hpp"
#include "kelmora/models/errors.hpp"

namespace kelmora::diagnostics {
namespace {

DiagnosticEvent event(const std::string& tag, std::optional<bool> active, const std::string& at,
                      bool machine_fault = false, bool eligible = true) {
  DiagnosticEvent e;
  e.tag = tag;
  e.active = active;
  e.timestamp = at;
  e.incident_eligible = eligible;
  e.machine_fault_driving = machine_fault;
  e.previous_value = !active.value_or(false);
  e.current_value = active.value_or(false);
  return e;
}

TEST(IncidentTracker, RefusesANonPositiveCorrelationWindow) {
  for (double seconds : {0.0, -1.0}) {
    try {
      IncidentTracker tracker(seconds);
      ADD_FAILURE() << seconds << " was accepted";
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(), "correlation_seconds must be greater than 0.");
    }
  }
  EXPECT_DOUBLE_EQ(IncidentTracker().correlation_seconds(), 3.0);
}

TEST(IncidentTracker, OpensRecoversAndClosesAnIncident) {
  IncidentTracker tracker;
  EXPECT_FALSE(tracker.process(event("A", false, "2026-03-01T09:59:00.000")));  // a clear alone opens nothing
  EXPECT_TRUE(tracker.incidents().empty());

  auto first = tracker.process(event("A", true, "2026-03-01T10:00:00.500"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->incident_id, 1);
  EXPECT_EQ(first->state, IncidentState::OPEN);
  EXPECT_EQ(first->event_count(), 1U);
  EXPECT_EQ(first->started_at, "2026-03-01T10:00:00.500");
  ASSERT_NE(first->first_event(), nullptr);
  EXPECT_EQ(first->first_event()->tag, "A");
  EXPECT_FALSE(first->duration_seconds());

  // Not judged or not eligible: never attached, even while open.
  EXPECT_FALSE(tracker.process(event("U", std::nullopt, "2026-03-01T10:00:00.700")));
  EXPECT_FALSE(tracker.process(event("M", true, "2026-03-01T10:00:00.800", true, false)));
  EXPECT_EQ(first->event_count(), 1U);

  auto same = tracker.process(event("B", true, "2026-03-01T10:00:01.000"));
  EXPECT_EQ(same, first);
  EXPECT_EQ(same->active_tags, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(tracker.process(event("A", false, "2026-03-01T10:00:01.500"))->state, IncidentState::RECOVERING);
  EXPECT_TRUE(first->is_open());
  auto closed = tracker.process(event("B", false, "2026-03-01T10:00:02.000"));
  ASSERT_EQ(closed, first);
  EXPECT_EQ(closed->state, IncidentState::CLOSED);
  EXPECT_EQ(closed->recovered_at, "2026-03-01T10:00:02.000");
  EXPECT_EQ(closed->last_event_at, "2026-03-01T10:00:02.000");
  EXPECT_EQ(closed->event_count(), 4U);
  EXPECT_DOUBLE_EQ(closed->duration_seconds().value(), 1.5);
  EXPECT_FALSE(tracker.current_incident());

  auto second = tracker.process(event("C", true, "2026-03-01T10:05:00.000"));
  EXPECT_EQ(second->incident_id, 2);
  EXPECT_EQ(tracker.incidents().size(), 2U);

  tracker.clear();
  EXPECT_TRUE(tracker.incidents().empty());
  EXPECT_FALSE(tracker.current_incident());
  EXPECT_EQ(tracker.process(event("C", true, "2026-03-01T10:06:00.000"))->incident_id, 1);
}

TEST(IncidentTracker, MachineFaultLastsWhileItsTagIsActive) {
  IncidentTracker tracker;
  auto incident = tracker.process(event("D", true, "2026-03-01T10:00:00.000"));
  EXPECT_FALSE(tracker.current_machine_fault_incident());
  tracker.process(event("M", true, "2026-03-01T10:00:01.000", true));
  EXPECT_EQ(tracker.current_machine_fault_incident(), incident);
  EXPECT_EQ(tracker.current_machine_fault_incident()->first_event()->tag, "D");

  // A clearing event for a tag that never went active here still counts as recovery activity.
  tracker.process(event("X", false, "2026-03-01T10:00:01.500"));
  EXPECT_EQ(incident->state, IncidentState::RECOVERING);
  tracker.process(event("D", true, "2026-03-01T10:00:01.700"));
  EXPECT_EQ(incident->state, IncidentState::OPEN);

  tracker.process(event("M", false, "2026-03-01T10:00:02.000", true));
  EXPECT_FALSE(tracker.current_machine_fault_incident());
  EXPECT_EQ(tracker.current_incident(), incident);
  EXPECT_EQ(incident->state, IncidentState::RECOVERING);
}

TEST(IncidentTracker, SerialisesWithSortedTagsAndNumberedEvents) {
  IncidentTracker tracker;
  tracker.process(event("b", true, "2026-03-01T10:00:00.000", true));
  auto incident = tracker.process(event("a", true, "2026-03-01T10:00:00.100"));
  tracker.process(event("Z", true, "2026-03-01T10:00:00.200"));
  const nlohmann::ordered_json dict = incident->to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"incident_id", "machine_id", "started_at", "last_event_at",
                                            "recovered_at", "state", "active_tags", "machine_fault_tags",
                                            "event_count", "events"}));
  EXPECT_EQ(dict["active_tags"], nlohmann::ordered_json({"Z", "a", "b"}));
  EXPECT_EQ(dict["machine_fault_tags"], nlohmann::ordered_json({"b"}));
  EXPECT_EQ(dict["state"], "open");
  EXPECT_EQ(dict["event_count"], 3);
  EXPECT_EQ(dict["events"][1]["incident_id"], 1);
  EXPECT_FALSE(incident->events[1].incident_id.has_value());  // the stored events keep theirs absent
}

TEST(IncidentTracker, DurationFromTimestamps) {
  struct Case {
    const char* start;
    const char* end;
    double seconds;
  };
  for (const Case& c : std::vector<Case>{{"2026-03-01T10:00:00.500", "2026-03-01T10:00:02.000", 1.5},
                                         {"2026-03-01T10:00:00.500Z", "2026-03-01T10:00:02.000Z", 1.5},
                                         {"2026-03-01T10:00:05", "2026-03-01T10:00:02", 0.0},
                                         {"2026-03-01T23:59:59.750", "2026-03-02T00:00:00.250", 0.5},
                                         {"2026-03-01T10:00:00+01:00", "2026-03-01T09:00:01Z", 1.0}}) {
    DiagnosticIncident incident;
    incident.started_at = c.start;
    incident.recovered_at = c.end;
    EXPECT_DOUBLE_EQ(incident.duration_seconds().value(), c.seconds) << c.start << " " << c.end;
  }
  DiagnosticIncident mixed;
  mixed.started_at = "2026-03-01T10:00:00";
  mixed.recovered_at = "2026-03-01T10:00:01Z";
  EXPECT_THROW(mixed.duration_seconds(), InvalidArgument);
}

TEST(IncidentTracker, ParsesIsoTimestamps) {
  struct Case {
    const char* text;
    std::int64_t microseconds;
    std::optional<std::int32_t> offset;
  };
  constexpr std::int64_t day_2026_03_01 = 20513LL * 86'400'000'000LL;
  const std::vector<Case> good = {
      {"2026-03-01T10:00:00.500", day_2026_03_01 + 36'000'500'000LL, std::nullopt},
      {"  2026-03-01 10:00  ", day_2026_03_01 + 36'000'000'000LL, std::nullopt},
      {"2026-03-01T10:00:00.1234567", day_2026_03_01 + 36'000'123'456LL, std::nullopt},
      {"2026-03-01T10:00:00Z", day_2026_03_01 + 36'000'000'000LL, 0},
      {"2026-03-01T10:00:00-05:30", day_2026_03_01 + 36'000'000'000LL, -19'800},
      {"2026-03-01T10:00:00+0200", day_2026_03_01 + 36'000'000'000LL, 7'200},
      {"1970-01-01T00:00:00", 0, std::nullopt},
  };
  for (const Case& c : good) {
    const Timestamp t = IncidentTracker::parse_timestamp(c.text);
    EXPECT_EQ(t.microseconds, c.microseconds) << c.text;
    EXPECT_EQ(t.utc_offset_seconds, c.offset) << c.text;
  }
  for (const char* bad :
       {"", "yesterday", "2026-03-01", "2026-02-30T10:00:00", "2026-03-01T24:00:00", "2026-03-01T10:00:00.",
        "2026-03-01T10:00:00 junk", "2026-3-1T10:00:00", "2026-03-01T10:00:00+25:00", "2026-03-01T10:60"})
    EXPECT_THROW(IncidentTracker::parse_timestamp(bad), InvalidArgument) << bad;
}

}  // namespace
}  // namespace kelmora::diagnostics
