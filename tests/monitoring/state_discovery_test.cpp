// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "kelmora/monitoring/state_discovery.hpp"
#include "tree_fixture.hpp"

using kelmora::models::NodeKind;
using kelmora::models::TagNode;
using kelmora::monitoring::MachineStateDiscovery;
using kelmora::monitoring::MachineStateDiscoveryEngine;
using kelmora::monitoring::StateSignalCandidate;
using kelmora::monitoring::StateSignalConcept;
using kelmora::monitoring::StateSignalConfidence;
using kelmora::testing::forest;
using kelmora::testing::leaf;

namespace {

const StateSignalCandidate* find(const MachineStateDiscovery& d, const std::string& tag) {
  for (const auto& c : d.candidates)
    if (c.tag == tag) return &c;
  return nullptr;
}

bool has_reason(const StateSignalCandidate& c, const std::string& reason) {
  return std::find(c.reasons.begin(), c.reasons.end(), reason) != c.reasons.end();
}

}  // namespace

TEST(StateDiscoveryNormalize, SplitsCaseDigitsAndPunctuation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MachineRunning", "MACHINE RUNNING"}, {"Cell_1.AutoCycle", "CELL 1 AUTO CYCLE"},
      {"ST10Ready", "ST10 READY"},          {"HMIRunPB", "HMIRUN PB"},
      {"  a__b  ", "A B"},                  {"", ""},
      {"Zähler_Run", "Z HLER RUN"},         {"x9Y", "X9 Y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kelmora::monitoring::detail::MachineStateDiscoveryEngineHooks::normalize(in), out) << in;
}

TEST(StateDiscoveryClassify, ScoringExamples) {
  struct Case {
    std::string path;
    std::string type;
    StateSignalConcept concept_;
    int semantic;
    int relevance;
    int score;
    StateSignalConfidence confidence;
    std::vector<std::string> penalties;
  };
  using C = StateSignalConcept;
  using F = StateSignalConfidence;
  const std::vector<Case> cases = {
      {"Cell1.MachineRunning", "BOOL", C::RUNNING, 95, 20, 100, F::HIGH, {}},
      {"Cell.Running", "BOOL", C::RUNNING, 95, 15, 100, F::HIGH, {}},
      {"Cell.AutoCycle", "BOOL", C::RUNNING, 88, 15, 100, F::HIGH, {}},
      {"Line2_Running", "BOOL", C::RUNNING, 95, 20, 100, F::HIGH, {}},
      {"Conveyor3.Running", "BOOL", C::RUNNING, 95, -30, 65, F::LOW, {}},
      {"Station10.Ready", "BOOL", C::READY, 95, -5, 90, F::HIGH, {}},
      {"OP20.ReadyToRun", "BOOL", C::READY, 95, -5, 90, F::HIGH, {}},
      {"Mode.Idle", "BOOL", C::IDLE, 95, 0, 95, F::HIGH, {}},
      {"Machine.Stopped", "bool", C::STOPPED, 95, 15, 100, F::HIGH, {}},
      {"Cell.CycleActive", "BOOL", C::RUNNING, 90, 15, 100, F::HIGH, {}},
      {"InCycle", "BOOL", C::RUNNING, 90, 0, 90, F::HIGH, {}},
      {"ProductionActive", "BOOL", C::RUNNING, 88, 0, 88, F::MEDIUM, {}},
      {"Cmd.Running", "BOOL", C::RUNNING, 95, 0, 55, F::LOW, {"Parent control/noise context: CMD"}},
      {"Events.Running", "BOOL", C::RUNNING, 95, 0, 55, F::LOW, {"Transient/event parent context: EVENTS"}},
      {"Hmi.Cmd.Running", "BOOL", C::RUNNING, 95, 0, 55, F::LOW, {"Parent control/noise context: CMD, HMI"}},
      {"Status.Mode.Running", "BOOL", C::RUNNING, 95, 0, 95, F::HIGH, {}},
      {"Cmd.Events.Running", "BOOL", C::RUNNING, 95, 0, 15, F::LOW,
       {"Parent control/noise context: CMD", "Transient/event parent context: EVENTS"}},
      {"Program:Main.Control.Running", "BOOL", C::RUNNING, 95, 0, 0, F::LOW, {"Command/control container: CONTROL"}},
      {"HMI.RunPB", "BOOL", C::RUNNING, 60, 0, 0, F::LOW, {"Control semantics in leaf/member: PB"}},
      {"Running_ONS", "BOOL", C::RUNNING, 60, 0, 0, F::LOW, {"Transient/event semantics in leaf/member: ONS"}},
      {"RunOneShot", "BOOL", C::RUNNING, 60, 0, 0, F::LOW, {"Transient/event semantics in leaf/member: ONE SHOT"}},
      {"DryRun", "BOOL", C::RUNNING, 60, 0, 0, F::LOW, {"Dry-run context is not production-running state."}},
      {"NotRunning", "BOOL", C::RUNNING, 95, 0, 95, F::HIGH, {}},
      {"SecondsSinceLastCycle", "DINT", C::CYCLE_AGE, 90, 0, 89, F::MEDIUM, {}},
      {"CycleAge", "REAL", C::CYCLE_AGE, 90, 0, 89, F::MEDIUM, {}},
      {"CycleTime", "REAL", C::CYCLE_AGE, 20, 0, 20, F::LOW, {}},
      {"RecycleTimer", "DINT", C::CYCLE_AGE, 20, 0, 20, F::LOW, {}},
      {"CycleTime", "BOOL", C::RUNNING, 60, 0, 60, F::LOW, {}},
      {"RunningCount", "DINT", C::RUNNING, 60, 0, 60, F::LOW, {}},
      {"Cell.Running", "DINT", C::RUNNING, 95, 15, 89, F::MEDIUM, {}},
  };
  const MachineStateDiscoveryEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    const auto candidate = engine.classify(leaf(c.path, c.type));
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->concept_, c.concept_);
    EXPECT_EQ(candidate->semantic_score, c.semantic);
    EXPECT_EQ(candidate->relevance_score, c.relevance);
    EXPECT_EQ(candidate->score, c.score);
    EXPECT_EQ(candidate->confidence, c.confidence);
    EXPECT_EQ(candidate->control_penalties, c.penalties);
    EXPECT_EQ(candidate->accepted, false);
    EXPECT_EQ(has_reason(*candidate, "Score is below the automatic-selection threshold."), c.score < 90);
  }
}

TEST(StateDiscoveryClassify, ReasonTexts) {
  const MachineStateDiscoveryEngine engine;
  EXPECT_EQ(engine.classify(leaf("Conveyor3.Running"))->reasons,
            (std::vector<std::string>{"Leaf/member suffix matches running convention.",
                                      "Subsystem/device semantics are not whole-machine evidence.",
                                      "Score is below the automatic-selection threshold."}));
  EXPECT_EQ(engine.classify(leaf("SecondsSinceLastCycle", "DINT"))->reasons,
            (std::vector<std::string>{"Name explicitly describes cycle age.",
                                      "No machine-level or device-level scope cue was found.",
                                      "Numeric cycle-age use requires an explicit threshold.",
                                      "Score is below the automatic-selection threshold."}));
  EXPECT_EQ(engine.classify(leaf("HMI.RunPB"))->reasons,
            (std::vector<std::string>{"Name contains a possible but ambiguous running term.",
                                      "No machine-level or device-level scope cue was found.",
                                      "Control-oriented leaf/member describes a control rather than status.",
                                      "Score is below the automatic-selection threshold."}));
  EXPECT_EQ(engine.classify(leaf("Program:Main.Control.Running"))->reasons[2],
            "The semantic hierarchy identifies a control container.");
  EXPECT_EQ(engine.classify(leaf("Events.Running"))->reasons[2],
            "Event-oriented hierarchy lowers maintained-state confidence.");
  EXPECT_EQ(engine.classify(leaf("RunningCount", "DINT"))->reasons[2], "Automatic state signals must be BOOL.");
  EXPECT_EQ(engine.classify(leaf("Station10.Ready"))->reasons,
            (std::vector<std::string>{"Leaf/member suffix matches ready convention.",
                                      "Station/process context is retained below machine-level preference."}));
}

TEST(StateDiscoveryClassify, NoCandidate) {
  const MachineStateDiscoveryEngine engine;
  for (const char* path : {"HMIRunPB", "Cell.Fault", "Motor1.Speed", "Rerunner", ""})
    EXPECT_FALSE(engine.classify(leaf(path)).has_value()) << path;
  TagNode structure = leaf("Cell.Running", "MACHINE_UDT");
  structure.kind = NodeKind::UDT;
  EXPECT_FALSE(engine.classify(structure).has_value());
}

TEST(StateDiscoverySelect, SelectionExamples) {
  struct Case {
    std::string label;
    std::vector<std::string> tags;
    std::vector<std::string> running;
    std::string running_reason;
    std::vector<std::pair<std::string, std::string>> notes;  // tag, last reason
  };
  const std::string ambiguous =
      "Ambiguous similarly scored candidates do not establish an equivalent whole-machine evidence group: ";
  const std::string excluded =
      "Excluded from equivalent evidence group because its scope is not whole-machine/cell/system.";
  const std::vector<Case> cases = {
      {"equivalent group",
       {"Line1.Running", "Cell.Running"},
       {"Cell.Running", "Line1.Running"},
       "Selected equivalent whole-machine evidence group: Cell.Running, Line1.Running.",
       {{"Cell.Running", "Selected as an automatic state source."},
        {"Line1.Running", "Selected as an automatic state source."}}},
      {"ambiguous pair",
       {"Running", "Cell.Running"},
       {},
       ambiguous + "Cell.Running, Running.",
       {{"Cell.Running", ambiguous + "Cell.Running, Running."}, {"Running", ambiguous + "Cell.Running, Running."}}},
      {"group with an excluded machine-neutral tag",
       {"Cell.Running", "Line1.Running", "Running"},
       {"Cell.Running", "Line1.Running"},
       "Selected equivalent whole-machine evidence group: Cell.Running, Line1.Running.",
       {{"Running", excluded}}},
      {"single best beats a device signal",
       {"Cell.Running", "Conveyor3.Running"},
       {"Cell.Running"},
       "Selected Cell.Running at score 100.",
       {{"Cell.Running", "Selected as an automatic state source."},
        {"Conveyor3.Running", "Score is below the automatic-selection threshold."}}},
      {"more than five points apart",
       {"Cell.Running", "Station10.Running"},
       {"Cell.Running"},
       "Selected Cell.Running at score 100.",
       {{"Station10.Running", "Station/process context is retained below machine-level preference."}}},
      {"best without positive relevance never forms a group",
       {"Running", "Mode.Running"},
       {},
       ambiguous + "Mode.Running, Running.",
       {}},
  };
  const MachineStateDiscoveryEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MachineStateDiscovery d = engine.discover(forest(c.tags));
    EXPECT_EQ(d.running_tags, c.running);
    EXPECT_EQ(d.running_tag, c.running.empty() ? std::nullopt : std::optional<std::string>(c.running.front()));
    ASSERT_EQ(d.reasons.size(), 3u);
    EXPECT_EQ(d.reasons[0], c.running_reason);
    for (const auto& [tag, last] : c.notes) {
      const StateSignalCandidate* candidate = find(d, tag);
      ASSERT_NE(candidate, nullptr) << tag;
      EXPECT_EQ(candidate->reasons.back(), last) << tag;
      EXPECT_EQ(candidate->accepted, last == "Selected as an automatic state source.") << tag;
    }
  }
}

TEST(StateDiscoverySelect, ReadyGroupAndEmptyTree) {
  const MachineStateDiscoveryEngine engine;
  const MachineStateDiscovery mixed = engine.discover(forest({"Cell.Ready", "Cell.Idle"}));
  EXPECT_TRUE(mixed.ready_tags.empty());
  EXPECT_EQ(mixed.ready_concept, std::nullopt);
  EXPECT_EQ(mixed.reasons[1],
            "Ambiguous similarly scored candidates do not establish an equivalent whole-machine evidence group: "
            "Cell.Idle, Cell.Ready.");

  const MachineStateDiscovery idle = engine.discover(forest({"Cell.Idle", "Machine.Stopped", "Cell.Running"}));
  EXPECT_EQ(idle.ready_tag, "Cell.Idle");
  EXPECT_EQ(idle.ready_concept, StateSignalConcept::IDLE);
  EXPECT_EQ(idle.stopped_tags, std::vector<std::string>{"Machine.Stopped"});
  EXPECT_EQ(idle.monitor_tags(), (std::vector<std::string>{"Cell.Running", "Cell.Idle", "Machine.Stopped"}));

  const MachineStateDiscovery none = engine.discover(forest({"Motor1.Speed", "Cell.Fault"}));
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_EQ(none.reasons, std::vector<std::string>(3, "No high-confidence signal was found."));
  EXPECT_TRUE(none.monitor_tags().empty());
  EXPECT_FALSE(none.running_tag || none.ready_tag || none.stopped_tag);
}

TEST(StateDiscoverySelect, NonBoolNeverSelected) {
  // A DINT named like a perfect running signal is capped below the threshold and a BOOL rival wins.
  const MachineStateDiscoveryEngine engine;
  std::vector<TagNode> roots = forest({"Line1.Running"});
  roots.push_back(leaf("Cell.Running", "DINT"));
  roots.push_back(leaf("SecondsSinceLastCycle", "DINT"));
  const MachineStateDiscovery d = engine.discover(roots);
  EXPECT_EQ(d.running_tags, std::vector<std::string>{"Line1.Running"});
  EXPECT_FALSE(find(d, "SecondsSinceLastCycle")->accepted);
}

TEST(StateDiscoveryDiscover, WalksNestedTreeInOrder) {
  // Cell (UDT) { Running, Status (UDT) { Ready }, Motor1 (UDT) { Running } }, then Line1.Running.
  TagNode cell = leaf("Cell", "MACHINE");
  cell.kind = NodeKind::UDT;
  cell.add_child(leaf("Cell.Running"));
  TagNode status = leaf("Cell.Status", "STATUS");
  status.kind = NodeKind::UDT;
  status.add_child(leaf("Cell.Status.Ready"));
  cell.add_child(status);
  TagNode motor = leaf("Cell.Motor1", "MOTOR");
  motor.kind = NodeKind::UDT;
  motor.add_child(leaf("Cell.Motor1.Running"));
  cell.add_child(motor);
  std::vector<TagNode> roots;
  roots.push_back(cell);
  roots.push_back(leaf("Line1.Running"));

  const MachineStateDiscovery d = MachineStateDiscoveryEngine().discover(roots);
  std::vector<std::string> order;
  for (const auto& c : d.candidates) order.push_back(c.tag);
  EXPECT_EQ(order, (std::vector<std::string>{"Cell.Running", "Cell.Status.Ready", "Cell.Motor1.Running",
                                             "Line1.Running"}));
  EXPECT_EQ(d.running_tags, (std::vector<std::string>{"Cell.Running", "Line1.Running"}));
  // STATUS is organisational: no penalty, and its plain parent gives no scope cue.
  EXPECT_EQ(d.ready_tag, "Cell.Status.Ready");
  EXPECT_EQ(find(d, "Cell.Motor1.Running")->relevance_score, -30);
}
