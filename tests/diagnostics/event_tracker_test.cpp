// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/diagnostics/diagnostic_event.hpp"
#include "nodes.hpp"

namespace kelmora::diagnostics {
namespace {

using plc::TagUpdate;
using plc::Value;

class EventTrackerTest : public ::testing::Test {
 protected:
  // Nodes outlive the candidates that point at them.
  models::TagNode run_fault = test::root_tag("Run_Fault");
  models::TagNode machine_ok = test::root_tag("Machine_OK");
  models::TagNode ambiguous = test::root_tag("No_Fault_Present");
  models::TagNode level = test::root_tag("Level_Alarm", "REAL");
  models::TagNode code = test::root_tag("Fault_Code", "STRING");

  static DiagnosticCandidate candidate(const models::TagNode& node, DiagnosticPolarity polarity) {
    DiagnosticCandidate c;
    c.node = std::shared_ptr<const models::TagNode>(std::shared_ptr<const models::TagNode>(), &node);
    c.category = DiagnosticCategory::FAULT;
    c.confidence = DiagnosticConfidence::HIGH;
    c.score = 100;
    c.polarity = polarity;
    c.reasons = {"First reason", "Second reason"};
    c.auto_monitor_eligibility = AutoMonitorEligibility::ELIGIBLE;
    c.eligibility_reasons = {"Eligible reason"};
    c.incident_eligible = true;
    c.machine_fault_driving = false;
    return c;
  }

  std::vector<DiagnosticCandidate> candidates() const {
    return {candidate(run_fault, DiagnosticPolarity::ACTIVE_HIGH),
            candidate(machine_ok, DiagnosticPolarity::ACTIVE_LOW),
            candidate(ambiguous, DiagnosticPolarity::UNKNOWN),
            candidate(level, DiagnosticPolarity::ACTIVE_HIGH),
            candidate(code, DiagnosticPolarity::ACTIVE_HIGH)};
  }

  // A later read of the run unless `change_count` is 0 and the previous value is the empty text.
  static TagUpdate update(const std::string& tag, Value previous, Value value, bool changed = true,
                          plc::Quality quality = plc::Quality::GOOD, std::int64_t change_count = 3) {
    TagUpdate u;
    u.change_count = change_count;
    u.timestamp = "2026-03-01T10:00:00.500";
    u.tag = tag;
    u.previous_value = std::move(previous);
    u.value = std::move(value);
    u.changed = changed;
    u.quality = quality;
    return u;
  }
};

TEST_F(EventTrackerTest, IgnoresWhatIsNotARealChangeOfADiagnostic) {
  const DiagnosticEventTracker tracker(candidates());
  EXPECT_FALSE(tracker.process(update("Motor_Speed", false, true)));  // not a diagnostic
  EXPECT_FALSE(tracker.process(update("run_fault", false, true)));    // paths are case-sensitive
  EXPECT_FALSE(
      tracker.process(update("Run_Fault", false, true, true, plc::Quality::BAD)));    // failed read, even if changed
  EXPECT_FALSE(tracker.process(update("Run_Fault", true, true, false)));  // unchanged
  EXPECT_FALSE(tracker.process(update("Run_Fault", "", true, true, plc::Quality::GOOD, 0)));    // first read of the run
  EXPECT_FALSE(tracker.process(update("Fault_Code", "", "E42", true, plc::Quality::GOOD, 0)));  // a text's first read too
  EXPECT_TRUE(tracker.process(update("Run_Fault", true, false)));
}

TEST_F(EventTrackerTest, ReportsATextLeavingTheEmptyTextLaterInTheRun) {
  const DiagnosticEventTracker tracker(candidates());
  const auto event = tracker.process(update("Fault_Code", "", "E42", true, plc::Quality::GOOD, 2));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->previous_value, Value(""));
  EXPECT_EQ(event->active, true);
}

TEST_F(EventTrackerTest, JudgesActivityByPolarity) {
  struct Case {
    const char* tag;
    Value previous;
    Value value;
    std::optional<bool> active;
  };
  const DiagnosticEventTracker tracker(candidates());
  const std::vector<Case> cases = {
      {"Run_Fault", false, true, true},
      {"Run_Fault", true, false, false},
      {"Machine_OK", true, false, true},
      {"Machine_OK", false, true, false},
      {"No_Fault_Present", false, true, std::nullopt},
      {"Level_Alarm", 0.0, 0.5, true},
      {"Level_Alarm", 0.5, 0.0, false},
      {"Level_Alarm", 0.0, std::nan(""), true},
      {"Fault_Code", "E1", "0", true},  // a non-empty text is true, whatever it reads
      {"Fault_Code", "E1", Value(), false},
  };
  for (const Case& c : cases) {
    const auto event = tracker.process(update(c.tag, c.previous, c.value));
    ASSERT_TRUE(event) << c.tag;
    EXPECT_EQ(event->active, c.active) << c.tag << " " << plc::value_text(c.value);
  }
}

TEST_F(EventTrackerTest, CopiesTheClassificationIntoTheEvent) {
  std::vector<DiagnosticCandidate> list = candidates();
  DiagnosticCandidate replacement = candidate(run_fault, DiagnosticPolarity::ACTIVE_LOW);
  replacement.score = 95;
  replacement.machine_fault_driving = true;
  list.push_back(replacement);  // same path: the later one wins
  const DiagnosticEventTracker tracker(list, std::string("  Press 4 "));
  EXPECT_EQ(tracker.diagnostic_count(), 5U);
  EXPECT_TRUE(tracker.is_diagnostic("Run_Fault"));
  EXPECT_FALSE(tracker.is_diagnostic("RUN_FAULT"));

  const auto event = tracker.process(update("Run_Fault", 1, 2));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->score, 95);
  EXPECT_EQ(event->active, false);  // active-low: a true value is healthy
  EXPECT_EQ(event->machine_id, "Press 4");
  EXPECT_EQ(event->classification_reason, "First reason; Second reason; Eligible reason");

  const nlohmann::ordered_json dict = event->to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"event_id", "machine_id", "incident_id", "timestamp", "tag", "category",
                                      "confidence", "score", "previous_value", "current_value", "active",
                                      "quality", "polarity", "auto_monitor_eligibility", "incident_eligible",
                                      "machine_fault_driving", "classification_reason"}));
  EXPECT_TRUE(dict["event_id"].is_null());
  EXPECT_TRUE(dict["incident_id"].is_null());
  EXPECT_EQ(dict["previous_value"], 1);
  EXPECT_EQ(dict["current_value"], 2);
  EXPECT_EQ(dict["category"], "fault");
  EXPECT_EQ(dict["polarity"], "active_low");
  EXPECT_EQ(dict["auto_monitor_eligibility"], "eligible");
  EXPECT_EQ(dict["timestamp"], "2026-03-01T10:00:00.500");
}

TEST(DiagnosticEventTracker, StoresMachineIdentifierTrimmedOrAbsent) {
  EXPECT_FALSE(DiagnosticEventTracker({}).machine_id());
  EXPECT_FALSE(DiagnosticEventTracker({}, std::string()).machine_id());
  EXPECT_EQ(DiagnosticEventTracker({}, std::string("   ")).machine_id(), "");
}

TEST(DiagnosticEventTracker, Truthiness) {
  using T = detail::DiagnosticEventTrackerHooks;
  EXPECT_FALSE(T::value_is_truthy(Value()));
  EXPECT_FALSE(T::value_is_truthy(0));
  EXPECT_FALSE(T::value_is_truthy(-0.0));
  EXPECT_TRUE(T::value_is_truthy(-1));
  EXPECT_TRUE(T::value_is_truthy(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(T::value_is_truthy("False"));
  EXPECT_FALSE(T::value_is_truthy(""));
  EXPECT_FALSE(T::value_is_truthy(Value::List{}));
  EXPECT_TRUE(T::value_is_truthy(Value::List{Value(0)}));
  EXPECT_TRUE(T::value_is_truthy(Value::Map{{"a", Value(0)}}));
}

}  // namespace
}  // namespace kelmora::diagnostics
