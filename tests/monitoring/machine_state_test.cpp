// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/profiles/profile_store.hpp"

using kelmora::monitoring::MachineState;
using kelmora::monitoring::MachineStateEngine;
using kelmora::monitoring::MachineStateInputs;
using kelmora::monitoring::QualityMap;
using kelmora::monitoring::StateRules;
using kelmora::monitoring::ValueMap;
using kelmora::plc::Value;

namespace {

// One tag's latest sample: its value (if recorded) and its quality (if recorded).
struct Sample {
  std::string tag;
  std::optional<Value> value;
  std::optional<kelmora::plc::Quality> quality = kelmora::plc::Quality::GOOD;
};
Sample good(std::string tag, Value value) { return {std::move(tag), std::move(value), kelmora::plc::Quality::GOOD}; }
Sample bad(std::string tag) { return {std::move(tag), std::nullopt, kelmora::plc::Quality::BAD}; }

struct Live {
  ValueMap values;
  QualityMap quality;
  explicit Live(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
      if (s.value) values[s.tag] = *s.value;
      if (s.quality) quality[s.tag] = *s.quality;
    }
  }
};

// Read as a profile's list is read when the profile is loaded.
StateRules rules_from(const char* json) { return kelmora::profiles::parse_state_rules(json); }

constexpr const char* ANY_AB = R"([{"type": "cycle_age", "tags": ["A", "B"], "threshold": 60, "combine": "any"}])";
constexpr const char* ALL_AB = R"([{"type": "cycle_age", "tags": ["A", "B"], "threshold": 60.0, "combine": "ALL"}])";

struct EngineCase {
  const char* label;
  bool connected;
  bool fault;
  std::optional<std::string> running;
  std::optional<std::string> ready;
  std::optional<std::string> stopped;
  bool conservative;
  const char* rules;  // JSON array, or null for an absent list
  std::vector<Sample> samples;
  MachineState expected;
};

}  // namespace

TEST(MachineStateEngine, Determine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EngineCase> cases = {
      {"offline beats an active fault", false, true, "Run", {}, {}, false, nullptr, {good("Run", true)},
       MachineState::OFFLINE},
      {"fault beats a true running signal", true, true, "Run", {}, {}, false, nullptr, {good("Run", true)},
       MachineState::FAULTED},
      {"any: one tag within", true, false, {}, {}, {}, false, ANY_AB, {good("A", 75), good("B", 12)},
       MachineState::RUNNING},
      {"any: both beyond", true, false, {}, {}, {}, false, ANY_AB, {good("A", 75), good("B", 61)},
       MachineState::STOPPED},
      {"rule without GOOD data falls through to tags", true, false, "Run", "Rdy", {}, false, ANY_AB,
       {bad("A"), bad("B"), good("Run", false), good("Rdy", true)}, MachineState::IDLE},
      {"value equal to threshold counts as running", true, false, {}, {}, {}, false, ANY_AB, {good("A", 60.0)},
       MachineState::RUNNING},
      {"ALL in capitals: one beyond stops", true, false, {}, {}, {}, false, ALL_AB, {good("A", 10), good("B", 61)},
       MachineState::STOPPED},
      {"ALL: tag without GOOD data is left out", true, false, {}, {}, {}, false, ALL_AB, {good("A", 10), bad("B")},
       MachineState::RUNNING},
      {"other combine word acts as any", true, false, {}, {}, {}, false,
       R"([{"type": "cycle_age", "tags": ["A", "B"], "threshold": 60, "combine": "both"}])",
       {good("A", 10), good("B", 99)}, MachineState::RUNNING},
      {"boolean on a cycle-age tag is skipped", true, false, "Run", {}, {}, false, ANY_AB,
       {good("A", true), good("Run", false)}, MachineState::UNKNOWN},
      {"threshold as a string gives no answer", true, false, "Run", {}, {}, false,
       R"([{"type": "cycle_age", "tags": ["A"], "threshold": "60"}])", {good("A", 1), good("Run", true)},
       MachineState::RUNNING},
      {"first false, second true", true, false, {}, {}, {}, false,
       R"([{"type": "cycle_age", "tags": ["A"], "threshold": 5},
           {"type": "cycle_age", "tags": ["A"], "threshold": 500}])",
       {good("A", 100)}, MachineState::RUNNING},
      {"type differing in case is ignored", true, false, {}, {}, {}, false,
       R"([{"type": "Cycle_Age", "tags": ["A"], "threshold": 60}])", {good("A", 1)}, MachineState::UNKNOWN},
      {"answering rule hides a true ready tag", true, false, {}, "Rdy", {}, false, ANY_AB,
       {good("A", 100), good("Rdy", true)}, MachineState::STOPPED},
      {"non-records and ill-typed records are skipped", true, false, {}, {}, {}, false,
       R"([1, "x", null, {"type": "cycle_age", "tags": "A", "threshold": 60},
           {"type": "cycle_age", "tags": [], "threshold": 60},
           {"type": "cycle_age", "tags": [5, "", "A"], "threshold": 60}])",
       {good("A", 3)}, MachineState::RUNNING},
      {"text value on a cycle-age tag is skipped", true, false, {}, {}, {}, false, ANY_AB, {good("A", "12")},
       MachineState::UNKNOWN},
      {"running 0 and ready true", true, false, "Run", "Rdy", {}, false, nullptr,
       {good("Run", 0), good("Rdy", true)}, MachineState::IDLE},
      {"running 0 and ready false", true, false, "Run", "Rdy", {}, false, nullptr,
       {good("Run", 0), good("Rdy", false)}, MachineState::STOPPED},
      {"running 0 and ready without answer", true, false, "Run", "Rdy", {}, false, nullptr, {good("Run", 0)},
       MachineState::UNKNOWN},
      {"only a ready tag", true, false, {}, "Rdy", {}, false, nullptr, {good("Rdy", true)}, MachineState::UNKNOWN},
      {"running NaN counts as true", true, false, "Run", {}, {}, false, nullptr, {good("Run", nan)},
       MachineState::RUNNING},
      {"non-empty text counts as true", true, false, "Run", {}, {}, false, nullptr, {good("Run", "yes")},
       MachineState::RUNNING},
      {"empty text counts as false", true, false, "Run", "Rdy", {}, false, nullptr,
       {good("Run", ""), good("Rdy", Value::List{})}, MachineState::STOPPED},
      {"stopped tag ignored outside conservative mode", true, false, "Run", "Rdy", "Stp", false, nullptr,
       {good("Run", false), good("Rdy", false), good("Stp", true)}, MachineState::STOPPED},
      {"value without quality is unusable", true, false, "Run", {}, {}, false, nullptr,
       {{"Run", Value(true), std::nullopt}}, MachineState::UNKNOWN},
      {"GOOD quality without value gives no answer", true, false, "Run", {}, {}, false, nullptr,
       {{"Run", std::nullopt, kelmora::plc::Quality::GOOD}}, MachineState::UNKNOWN},
      {"empty running tag path gives no answer", true, false, "", {}, {}, false, nullptr, {good("", true)},
       MachineState::UNKNOWN},
      {"conservative: running and ready true", true, false, "Run", "Rdy", "Stp", true, nullptr,
       {good("Run", true), good("Rdy", true), good("Stp", false)}, MachineState::UNKNOWN},
      {"conservative: only stopped true", true, false, "Run", "Rdy", "Stp", true, nullptr,
       {good("Run", false), good("Rdy", false), good("Stp", true)}, MachineState::STOPPED},
      {"conservative: only ready true", true, false, "Run", "Rdy", "Stp", true, nullptr,
       {good("Run", false), good("Rdy", true), bad("Stp")}, MachineState::IDLE},
      {"conservative: all three false", true, false, "Run", "Rdy", "Stp", true, nullptr,
       {good("Run", false), good("Rdy", false), good("Stp", false)}, MachineState::UNKNOWN},
      {"conservative: rules still decide first", true, false, "Run", {}, {}, true, ANY_AB,
       {good("A", 100), good("Run", true)}, MachineState::STOPPED},
  };
  const MachineStateEngine engine;
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Live live(c.samples);
    std::optional<StateRules> rules;
    if (c.rules != nullptr) rules = rules_from(c.rules);
    const MachineStateInputs inputs{.connected = c.connected,
                                    .monitoring = true,
                                    .fault_active = c.fault,
                                    .running_tag = c.running,
                                    .ready_tag = c.ready,
                                    .stopped_tag = c.stopped,
                                    .conservative_evidence = c.conservative,
                                    .state_rules = rules ? &*rules : nullptr,
                                    .values = &live.values,
                                    .quality = &live.quality};
    EXPECT_EQ(engine.determine(inputs), c.expected);
  }
}

TEST(MachineStateEngine, AbsentMapsAndRulesCountAsEmpty) {
  const MachineStateEngine engine;
  EXPECT_EQ(engine.determine({.connected = true, .monitoring = false, .fault_active = false, .running_tag = "Run"}),
            MachineState::UNKNOWN);
  EXPECT_EQ(kelmora::monitoring::detail::MachineStateEngineHooks::rules_indicate_running(nullptr, nullptr, nullptr), std::nullopt);
  const StateRules rules = rules_from(ANY_AB);
  EXPECT_EQ(kelmora::monitoring::detail::MachineStateEngineHooks::rules_indicate_running(&rules, nullptr, nullptr), std::nullopt);
}

TEST(MachineStateEngine, StateTextsRoundTrip) {
  for (MachineState s : {MachineState::OFFLINE, MachineState::FAULTED, MachineState::RUNNING, MachineState::IDLE,
                         MachineState::STOPPED, MachineState::UNKNOWN})
    EXPECT_EQ(kelmora::monitoring::parse_machine_state(kelmora::monitoring::text(s)), s);
  EXPECT_EQ(kelmora::monitoring::text(MachineState::IDLE), "idle");
  EXPECT_EQ(kelmora::monitoring::parse_machine_state("IDLE"), std::nullopt);
}
