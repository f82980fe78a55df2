// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "kelmora/monitoring/state_resolver.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "tree_fixture.hpp"

using kelmora::monitoring::AutomaticMachineStateResolver;
using kelmora::monitoring::MachineState;
using kelmora::monitoring::MachineStateAssessment;
using kelmora::monitoring::MachineStateDiscovery;
using kelmora::monitoring::MachineStateDiscoveryEngine;
using kelmora::monitoring::QualityMap;
using kelmora::monitoring::StateAvailability;
using kelmora::monitoring::StateConfigurationSource;
using kelmora::monitoring::StateRules;
using kelmora::monitoring::ValueMap;
using kelmora::plc::Value;
using kelmora::testing::forest;

namespace {

using Strings = std::vector<std::string>;

struct Live {
  ValueMap values;
  QualityMap quality;
  Live& good(const std::string& tag, Value value) {
    values[tag] = std::move(value);
    quality[tag] = kelmora::plc::Quality::GOOD;
    return *this;
  }
  Live& bad(const std::string& tag) {
    quality[tag] = kelmora::plc::Quality::BAD;
    return *this;
  }
};

MachineStateDiscovery discover(const Strings& tags) { return MachineStateDiscoveryEngine().discover(forest(tags)); }

struct Expected {
  MachineState state;
  StateConfigurationSource source;
  StateAvailability availability;
  Strings source_tags;
  Strings reasons;
};

void expect(const MachineStateAssessment& a, const Expected& e) {
  EXPECT_EQ(a.state, e.state);
  EXPECT_EQ(a.configuration_source, e.source);
  EXPECT_EQ(a.availability, e.availability);
  EXPECT_EQ(a.source_tags, e.source_tags);
  EXPECT_EQ(a.reasons, e.reasons);
}

StateRules rules(const char* json) { return kelmora::profiles::parse_state_rules(json); }

using S = MachineState;
using Src = StateConfigurationSource;
using Av = StateAvailability;

}  // namespace

TEST(AutomaticMachineStateResolver, ExplicitConfiguration) {
  struct Case {
    const char* label;
    bool connected;
    bool fault;
    std::optional<std::string> running;
    std::optional<std::string> ready;
    const char* rules;
    Live live;
    Expected expected;
  };
  const char* cycle = R"([{"type": "cycle_age", "tags": ["A", "B"], "threshold": 60.0, "combine": "any"}])";
  const std::vector<Case> cases = {
      {"offline", false, true, "Run", {}, nullptr, Live().good("Run", true),
       {S::OFFLINE, Src::EXPLICIT_PROFILE, Av::LIVE_DATA_UNAVAILABLE, {"Run"},
        {"Controller communication is unavailable."}}},
      {"fault", true, true, "Run", {}, nullptr, Live().good("Run", false),
       {S::FAULTED, Src::EXPLICIT_PROFILE, Av::DETERMINED, {"Run"}, {"Active diagnostic incident determines FAULTED."}}},
      {"running tag not yet polled", true, false, "Run", "Rdy", nullptr, Live().good("Rdy", true),
       {S::UNKNOWN, Src::EXPLICIT_PROFILE, Av::LIVE_DATA_UNAVAILABLE, {"Run", "Rdy"},
        {"Required GOOD live data is missing: Run"}}},
      {"ready tag only", true, false, {}, "Rdy", nullptr, Live().good("Rdy", true),
       {S::UNKNOWN, Src::EXPLICIT_PROFILE, Av::NO_SUITABLE_SIGNAL, {"Rdy"},
        {"Available signals are insufficient to determine state."}}},
      {"cycle age A good, B bad", true, false, {}, {}, cycle, Live().good("A", 12).bad("B"),
       {S::RUNNING, Src::EXPLICIT_PROFILE, Av::DETERMINED, {"A", "B"}, {"Explicit profile state configuration used."}}},
      {"running false, ready true", true, false, "Run", "Rdy", nullptr, Live().good("Run", false).good("Rdy", true),
       {S::IDLE, Src::EXPLICIT_PROFILE, Av::DETERMINED, {"Run", "Rdy"}, {"Explicit profile state configuration used."}}},
      {"rules of another type only", true, false, {}, {}, R"([{"type": "shift", "tags": ["S1", "S2", "S1"]}, 7])",
       Live().good("S1", 1).good("S2", 2),
       {S::UNKNOWN, Src::EXPLICIT_PROFILE, Av::NO_SUITABLE_SIGNAL, {"S1", "S2"},
        {"Available signals are insufficient to determine state."}}},
      {"running and rule tags merged once", true, false, "A", {}, cycle, Live().good("A", 99).good("B", 99),
       {S::STOPPED, Src::EXPLICIT_PROFILE, Av::DETERMINED, {"A", "B"}, {"Explicit profile state configuration used."}}},
  };
  const MachineStateDiscovery discovery = discover({"Cell.Running"});  // must be ignored
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<StateRules> list;
    if (c.rules != nullptr) list = rules(c.rules);
    const auto a = AutomaticMachineStateResolver().determine({.discovery = discovery,
                                                              .connected = c.connected,
                                                              .monitoring = true,
                                                              .fault_active = c.fault,
                                                              .values = c.live.values,
                                                              .quality = c.live.quality,
                                                              .running_tag = c.running,
                                                              .ready_tag = c.ready,
                                                              .state_rules = list ? &*list : nullptr});
    expect(a, c.expected);
  }
}

TEST(AutomaticMachineStateResolver, AutomaticDiscovery) {
  struct Case {
    const char* label;
    Strings tags;
    Live live;
    Expected expected;
  };
  const Strings group = {"Cell.Running", "Line1.Running"};
  const std::vector<Case> cases = {
      {"group member BAD", group, Live().good("Cell.Running", true).bad("Line1.Running"),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::LIVE_DATA_UNAVAILABLE, group,
        {"Equivalent RUNNING evidence requires GOOD data from every member; unavailable: Line1.Running."}}},
      {"group disagrees", group, Live().good("Cell.Running", true).good("Line1.Running", false),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::NO_SUITABLE_SIGNAL, group,
        {"Contradictory equivalent RUNNING evidence: Cell.Running=True, Line1.Running=False."}}},
      {"integer 1 is not agreement", group, Live().good("Cell.Running", true).good("Line1.Running", 1),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::NO_SUITABLE_SIGNAL, group,
        {"Contradictory equivalent RUNNING evidence: Cell.Running=True, Line1.Running=1."}}},
      {"group agrees", group, Live().good("Cell.Running", true).good("Line1.Running", true),
       {S::RUNNING, Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, group, {"Automatic state discovery used: RUNNING GROUP."}}},
      {"group plus single ready", {"Cell.Running", "Line1.Running", "Cell.Ready"},
       Live().good("Cell.Running", true).good("Line1.Running", true).good("Cell.Ready", false),
       {S::RUNNING, Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, {"Cell.Running", "Line1.Running", "Cell.Ready"},
        {"Automatic state discovery used: RUNNING GROUP, READY SINGLE."}}},
      {"running and ready both active", {"Cell.Running", "Cell.Ready"},
       Live().good("Cell.Running", true).good("Cell.Ready", true),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::NO_SUITABLE_SIGNAL, {"Cell.Running", "Cell.Ready"},
        {"Contradictory active automatic state signals: RUNNING (Cell.Running), READY (Cell.Ready)."}}},
      {"running and ready both false", {"Cell.Running", "Cell.Ready"},
       Live().good("Cell.Running", false).good("Cell.Ready", false),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::NO_SUITABLE_SIGNAL, {"Cell.Running", "Cell.Ready"},
        {"Available signals are insufficient to determine state."}}},
      {"single stopped active", {"Cell.Running", "Machine.Stopped"},
       Live().good("Cell.Running", false).good("Machine.Stopped", true),
       {S::STOPPED, Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, {"Cell.Running", "Machine.Stopped"},
        {"Automatic state discovery used: RUNNING SINGLE, STOPPED SINGLE."}}},
      {"decided state ignores missing data elsewhere", {"Cell.Running", "Cell.Idle"}, Live().good("Cell.Running", true),
       {S::RUNNING, Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, {"Cell.Running", "Cell.Idle"},
        {"Automatic state discovery used: RUNNING SINGLE, IDLE SINGLE."}}},
      {"undecided with missing data", {"Cell.Running", "Cell.Idle"}, Live().good("Cell.Running", false),
       {S::UNKNOWN, Src::AUTOMATIC_DISCOVERY, Av::LIVE_DATA_UNAVAILABLE, {"Cell.Running", "Cell.Idle"},
        {"Required GOOD live data is missing: Cell.Idle"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MachineStateDiscovery discovery = discover(c.tags);
    const auto a = AutomaticMachineStateResolver().determine({.discovery = discovery,
                                                              .connected = true,
                                                              .monitoring = true,
                                                              .fault_active = false,
                                                              .values = c.live.values,
                                                              .quality = c.live.quality});
    expect(a, c.expected);
  }
}

TEST(AutomaticMachineStateResolver, NothingToResolveFrom) {
  const Live live;
  const auto resolve = [&](const MachineStateDiscovery& d, bool connected, bool fault) {
    return AutomaticMachineStateResolver().determine({.discovery = d,
                                                      .connected = connected,
                                                      .monitoring = false,
                                                      .fault_active = fault,
                                                      .values = live.values,
                                                      .quality = live.quality,
                                                      .running_tag = "",
                                                      .ready_tag = std::nullopt,
                                                      .state_rules = nullptr});
  };
  const MachineStateDiscovery before_snapshot;
  expect(resolve(before_snapshot, true, false),
         {S::UNKNOWN, Src::NONE, Av::NO_SUITABLE_SIGNAL, {}, {"No suitable state signal found."}});
  const MachineStateDiscovery nothing = discover({"Motor1.Speed"});
  expect(resolve(nothing, true, false),
         {S::UNKNOWN, Src::NONE, Av::NO_SUITABLE_SIGNAL, {}, Strings(3, "No high-confidence signal was found.")});
  expect(resolve(before_snapshot, false, true),
         {S::OFFLINE, Src::AUTOMATIC_DISCOVERY, Av::LIVE_DATA_UNAVAILABLE, {},
          {"Controller communication is unavailable."}});
  expect(resolve(before_snapshot, true, true),
         {S::FAULTED, Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, {}, {"Active diagnostic incident determines FAULTED."}});
}

TEST(AutomaticMachineStateResolver, EvidenceGroupLabels) {
  MachineStateDiscovery d;
  d.running_tag = "R";  // a single tag without a group list still forms a group
  d.ready_tags = {"A", "B"};
  const auto groups = AutomaticMachineStateResolver::evidence_groups(d);
  EXPECT_EQ(groups[0].label, "RUNNING");
  EXPECT_EQ(groups[0].tags, Strings{"R"});
  EXPECT_EQ(groups[1].label, "READY/IDLE");
  EXPECT_EQ(groups[1].tags, (Strings{"A", "B"}));
  EXPECT_EQ(groups[2].label, "STOPPED");
  EXPECT_TRUE(groups[2].tags.empty());
}
