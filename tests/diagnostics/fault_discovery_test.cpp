// SPDX-License-Identifier: Apache-2.0
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/tag_tree_json.hpp"
#include "nodes.hpp"

namespace kelmora::diagnostics {
namespace {

using models::TagNode;
using test::bare;
using test::member;
using test::root_tag;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

using E = AutoMonitorEligibility;
using P = DiagnosticPolarity;
using S = DiagnosticScope;
using C = DiagnosticCategory;
using Q = DiagnosticConfidence;
using Hooks = detail::FaultDiscoveryEngineHooks;

constexpr const char* NO_KEYWORD =
    "No supported diagnostic keyword or deliberately inheritable diagnostic context was found.";
constexpr const char* CONTROL_TEXT =
    "Tag describes diagnostic control, configuration, handshake, history, or helper state rather than an "
    "active condition.";
constexpr const char* BUILTIN_TEXT = "Rockwell TIMER, COUNTER, or CONTROL internal member.";
constexpr const char* ANONYMOUS = "Anonymous expanded DINT bit has no diagnostic name.";
constexpr const char* DEVICE_INCIDENT =
    "Diagnostic may create a device-level incident but does not drive whole-machine FAULTED state.";
constexpr const char* MACHINE_INCIDENT = "Trusted machine/process diagnostic may drive FAULTED state.";
constexpr const char* ELIGIBLE_TEXT = "High-confidence BOOL diagnostic is eligible for automatic monitoring.";

struct Accepted {
  C category;
  int score;
  Q confidence;
  P polarity;
  S scope;
  E eligibility;
  std::string eligibility_reason;  // the first eligibility reason
  std::optional<std::string> scope_reason = std::nullopt;
};

struct WorkedExample {
  std::string label;
  TagNode node;
  std::optional<Accepted> accepted;  // absent: rejected with `rejection`
  std::string rejection = "";
};

std::vector<WorkedExample> worked_examples() {
  TagNode array_element = test::array_element("FirstOut", "3");
  return {
      {"Machine_Fault", root_tag("Machine_Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::MACHINE, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Aggregate machine/cell/system diagnostic."}},
      {"NoActiveFlt", root_tag("NoActiveFlt"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_LOW, S::UNKNOWN, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Whole-machine relevance is not established."}},
      {"Conveyor1_Jam", root_tag("Conveyor1_Jam"),
       Accepted{C::JAM, 90, Q::HIGH, P::ACTIVE_HIGH, S::DEVICE, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Device/subsystem diagnostic."}},
      {"Jam_Detected INT", root_tag("Jam_Detected", "INT"),
       Accepted{C::JAM, 85, Q::MEDIUM, P::ACTIVE_HIGH, S::UNKNOWN, E::MANUAL_ONLY,
                "Automatic monitoring requires a BOOL signal."}},
      {"FirstOut DINT", root_tag("FirstOut", "DINT"),
       Accepted{C::FIRST_OUT, 100, Q::HIGH, P::ACTIVE_HIGH, S::UNKNOWN, E::MANUAL_ONLY,
                "Automatic monitoring requires a BOOL signal."}},
      {"Timeout_Alarm", root_tag("Timeout_Alarm"),
       Accepted{C::ALARM, 95, Q::HIGH, P::ACTIVE_HIGH, S::UNKNOWN, E::ELIGIBLE, ELIGIBLE_TEXT}},
      {"inherited interlock", member("Station20.Interlocks", "DoorClosed"),
       Accepted{C::INTERLOCK, 85, Q::MEDIUM, P::ACTIVE_HIGH, S::UNKNOWN, E::MANUAL_ONLY,
                "Automatic monitoring requires high-confidence diagnostic classification."}},
      {"inherited first out", member("Cell2.FirstOut", "Door_Open"),
       Accepted{C::FIRST_OUT, 100, Q::HIGH, P::ACTIVE_HIGH, S::UNKNOWN, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Nearest scope is not aggregate."}},
      {"Machine_OK", root_tag("Machine_OK"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_LOW, S::MACHINE, E::ELIGIBLE, ELIGIBLE_TEXT}},
      {"No_Fault_Present", root_tag("No_Fault_Present"),
       Accepted{C::FAULT, 100, Q::HIGH, P::UNKNOWN, S::UNKNOWN, E::MANUAL_ONLY,
                "Diagnostic negation/polarity is ambiguous."}},
      {"Comm.Fault", member("Comm", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::COMMUNICATION, E::MANUAL_ONLY,
                "Communication diagnostic requires manual selection.",
                "Communication/module-health diagnostic."}},
      {"ACK_HMI.Fault", member("ACK_HMI", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::UNKNOWN, E::MANUAL_ONLY,
                "Parent hierarchy is non-actionable context: ACK, HMI."}},
      {"Config.Fault", member("Config", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::CONFIGURATION, E::MANUAL_ONLY,
                "Parent hierarchy is non-actionable context: CONFIG.", "Configuration-scoped diagnostic."}},
      {"Machine.Alarms.Fault", member("Machine.Alarms", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::MACHINE, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Nearest meaningful scope is aggregate machine/cell/system."}},
      {"OP20.Fault", member("OP20", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::PROCESS, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Nearest scope is process/station."}},
      {"Line3.Fault", member("Line3", "Fault"),
       Accepted{C::FAULT, 100, Q::HIGH, P::ACTIVE_HIGH, S::UNKNOWN, E::ELIGIBLE, ELIGIBLE_TEXT,
                "Nearest scope is not aggregate."}},
      {"control leaf", member("HMI02", "Global_FltReset_PB_IND"), std::nullopt, CONTROL_TEXT},
      {"configuration path", member("Local:3:C", "Ch0FaultMode", "BOOL", "AB:1756_IF8:C:0"), std::nullopt,
       CONTROL_TEXT},
      {"counter member", member("NUM_FLT", "CU", "BOOL", "COUNTER"), std::nullopt, BUILTIN_TEXT},
      {"counter by name", bare("Retry_Counter.PRE", "DINT"), std::nullopt, BUILTIN_TEXT},
      {"timer name glued", bare("ClampFaultTimer.DN"), std::nullopt, NO_KEYWORD},
      {"array element", array_element, std::nullopt, NO_KEYWORD},
      {"anonymous bit", test::dint_bit("Status_Word", 5), std::nullopt, ANONYMOUS},
      {"one word NOFAULT", root_tag("NOFAULT"), std::nullopt, NO_KEYWORD},
  };
}

TEST(FaultDiscoveryEngine, DecidesTheWorkedExamples) {
  const FaultDiscoveryEngine engine;
  for (const WorkedExample& example : worked_examples()) {
    SCOPED_TRACE(example.label);
    const DiagnosticDecision decision = engine.evaluate(example.node);
    ASSERT_EQ(decision.node.get(), &example.node);
    if (!example.accepted) {
      EXPECT_FALSE(decision.candidate.has_value());
      EXPECT_EQ(decision.auto_monitor_eligibility, E::REJECTED);
      EXPECT_THAT(decision.reasons, ElementsAre(example.rejection));
      EXPECT_FALSE(engine.classify(example.node).has_value());
      continue;
    }
    ASSERT_TRUE(decision.candidate.has_value()) << decision.reasons.front();
    const DiagnosticCandidate& c = *decision.candidate;
    const Accepted& want = *example.accepted;
    EXPECT_EQ(c.category, want.category);
    EXPECT_EQ(c.score, want.score);
    EXPECT_EQ(c.confidence, want.confidence);
    EXPECT_EQ(c.polarity, want.polarity);
    EXPECT_EQ(c.scope, want.scope);
    EXPECT_EQ(c.auto_monitor_eligibility, want.eligibility);
    ASSERT_FALSE(c.eligibility_reasons.empty());
    EXPECT_EQ(c.eligibility_reasons.front(), want.eligibility_reason);
    if (want.scope_reason) {
      EXPECT_EQ(c.reasons.back(), *want.scope_reason);
    }
    // The invariants every candidate keeps.
    EXPECT_EQ(c.incident_eligible, c.auto_monitor_eligible());
    EXPECT_EQ(c.machine_fault_driving, c.incident_eligible && c.scope == S::MACHINE);
    if (!c.incident_eligible) {
      EXPECT_EQ(c.eligibility_reasons.size(), 1U);
    } else {
      EXPECT_EQ(c.eligibility_reasons.back(), c.machine_fault_driving ? MACHINE_INCIDENT : DEVICE_INCIDENT);
    }
    // The decision lists the candidate's reasons, then its eligibility reasons.
    std::vector<std::string> joined = c.reasons;
    joined.insert(joined.end(), c.eligibility_reasons.begin(), c.eligibility_reasons.end());
    EXPECT_EQ(decision.reasons, joined);
    EXPECT_EQ(decision.auto_monitor_eligibility, c.auto_monitor_eligibility);
  }
}

TEST(FaultDiscoveryEngine, ListsReasonsInTheirFixedOrder) {
  const FaultDiscoveryEngine engine;
  const TagNode machine_fault = root_tag("Machine_Fault");
  const auto candidate = engine.classify(machine_fault);
  ASSERT_TRUE(candidate);
  EXPECT_THAT(
      candidate->reasons,
      ElementsAre(R"(Contains "FAULT", "FAULTED", or "FLT")", "Diagnostic keyword appears in tag/member name",
                  "Abnormal-condition semantics use active-high polarity.", "BOOL diagnostic signal",
                  "Aggregate machine/cell/system diagnostic."));
  EXPECT_THAT(candidate->eligibility_reasons, ElementsAre(ELIGIBLE_TEXT, MACHINE_INCIDENT));

  // Equal scores: the earlier rule of the table wins and is listed first.
  const TagNode timeout_alarm = root_tag("Timeout_Alarm");
  const auto both = engine.classify(timeout_alarm);
  ASSERT_TRUE(both);
  EXPECT_THAT(both->reasons[0], R"(Contains "ALARM" or "ALM")");
  EXPECT_THAT(both->reasons[1], R"(Contains "TIMEOUT")");

  // Inherited context carries no polarity sentence; a program tag says where it lives.
  TagNode program_member = member("Program:Main.Cell2.FirstOut", "Door_Open");
  const auto inherited = engine.classify(program_member);
  ASSERT_TRUE(inherited);
  EXPECT_THAT(
      inherited->reasons,
      ElementsAre(R"(Contains "FIRST OUT")", "Diagnostic context inherited from parent path",
                  "BOOL diagnostic signal", "Program-scoped diagnostic", "Nearest scope is not aggregate."));

  // Healthy status: its own sentence, then the polarity sentence.
  const TagNode system_healthy = root_tag("System_Is_Healthy");
  const auto healthy = engine.classify(system_healthy);
  ASSERT_TRUE(healthy);
  EXPECT_THAT(healthy->reasons[0], "Leaf explicitly describes aggregate healthy status.");
  EXPECT_THAT(healthy->reasons[1], "Explicit healthy/no-fault semantics use active-low polarity.");
}

TEST(FaultDiscoveryEngine, MatchesTheProgramNameOfATopLevelProgramTag) {
  const FaultDiscoveryEngine engine;
  const TagNode program_tag = root_tag("Program:Faults.Motor_Running");
  const auto candidate = engine.classify(program_tag);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->category, C::FAULT);
  EXPECT_EQ(candidate->scope, S::DEVICE);
  EXPECT_THAT(candidate->reasons, Contains("Program-scoped diagnostic"));
}

TEST(FaultDiscoveryEngine, RaisedMinimumScoreDropsWeakCandidates) {
  const FaultDiscoveryEngine strict(90);
  const TagNode permissive = root_tag("Start_Permissive", "INT");
  EXPECT_TRUE(FaultDiscoveryEngine().classify(permissive).has_value());
  const DiagnosticDecision decision = strict.evaluate(permissive);
  EXPECT_FALSE(decision.candidate);
  EXPECT_THAT(decision.reasons, ElementsAre(NO_KEYWORD));
  const TagNode motor_fault = root_tag("Motor_Fault");
  EXPECT_TRUE(strict.classify(motor_fault).has_value());
}

TEST(FaultDiscoveryEngine, DiscoverWalksEveryNodeAndSortsByScoreThenPath) {
  TagNode udt = root_tag("Cell");
  udt.kind = models::NodeKind::UDT;
  udt.data_type = "CELL_T";
  udt.add_child(member("Cell", "ALARM_D", "BOOL", "CELL_T"));
  udt.add_child(member("Cell", "Door_Interlock", "BOOL", "CELL_T"));
  udt.add_child(member("Cell", "Run", "BOOL", "CELL_T"));
  std::vector<TagNode> roots;
  roots.push_back(root_tag("alarm_C"));
  roots.push_back(std::move(udt));
  roots.push_back(root_tag("Alarm_B"));
  roots.push_back(root_tag("Machine_Fault"));

  const std::vector<DiagnosticCandidate> found = FaultDiscoveryEngine().discover(roots);
  std::vector<std::string> paths;
  for (const auto& c : found) paths.push_back(c.full_path());
  // The UDT node itself is not monitorable and Run has no keyword.
  EXPECT_THAT(paths,
              ElementsAre("Machine_Fault", "Alarm_B", "alarm_C", "Cell.ALARM_D", "Cell.Door_Interlock"));
  EXPECT_EQ(found[0].node.get(), &roots[3]);  // borrowed, not copied
}

// discover() passes over DINT bits without making them, rejects built-in members early and keeps
// what a leaf name matched for the next structure instance with that name; what it finds, with its
// reasons, must be exactly what evaluating every node of the full walk finds.
TEST(FaultDiscoveryEngine, DiscoverFindsWhatEvaluatingEveryNodeFinds) {
  const auto tags = nlohmann::ordered_json::parse(R"({
      "Fault_Word": {"data_type_name": "DINT"},
      "Alarm_Counter": {"data_type_name": "COUNTER"},
      "Jam_Timer": {"data_type_name": "TIMER", "internal_tags": {"DN": {"data_type_name": "BOOL", "bit": 29},
                                                                "PRE": {"data_type_name": "DINT"}}},
      "Station1": {"data_type_name": "STATION_T"},
      "Station2": {"data_type_name": "STATION_T"},
      "Door_Fault": {"data_type_name": "DINT"},
      "Faults": {"data_type_name": "DINT", "dimensions": [3, 0, 0]}})");
  const auto types = nlohmann::ordered_json::parse(R"({"STATION_T": {"internal_tags": {
      "Door_Fault": {"data_type_name": "BOOL", "bit": 0, "offset": 0},
      "Jam_Code": {"data_type_name": "DINT", "offset": 4},
      "Timeout_Alarm": {"data_type_name": "BOOL", "bit": 1, "offset": 0}}}})");
  const std::vector<TagNode> roots = plc::JsonTagTreeBuilder(tags, types).build();

  const FaultDiscoveryEngine engine;
  std::vector<std::string> evaluated;
  std::size_t bits = 0;
  models::walk_forest(roots, [&](const TagNode& node) {
    if (node.meta.shape == models::NodeMetadata::Shape::DINT_BIT) {
      ++bits;
      EXPECT_EQ(engine.evaluate(node).reasons,
                std::vector<std::string>{"Anonymous expanded DINT bit has no diagnostic name."});
    }
    if (auto candidate = engine.classify(node))
      evaluated.push_back(candidate->full_path() + ": " + candidate->classification_reason());
  });
  EXPECT_GT(bits, 100U);

  std::vector<std::string> found;
  std::vector<std::string> paths;
  for (const DiagnosticCandidate& c : engine.discover(roots)) {
    found.push_back(c.full_path() + ": " + c.classification_reason());
    paths.push_back(c.full_path());
  }
  EXPECT_THAT(found, UnorderedElementsAreArray(evaluated));
  EXPECT_THAT(paths, IsSupersetOf<std::vector<std::string>>({"Station1.Door_Fault", "Station2.Door_Fault", "Door_Fault"}));
  EXPECT_THAT(paths, Not(Contains("Jam_Timer.DN")));
}

TEST(FaultDiscoveryEngine, SharedForestOutlivesItsHandle) {
  auto forest = std::make_shared<std::vector<TagNode>>();
  forest->push_back(root_tag("Conveyor1_Jam"));
  std::vector<DiagnosticCandidate> found =
      FaultDiscoveryEngine().discover(std::shared_ptr<const std::vector<TagNode>>(forest));
  std::weak_ptr<std::vector<TagNode>> watch = forest;
  forest.reset();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(found[0].full_path(), "Conveyor1_Jam");
  found.clear();
  EXPECT_TRUE(watch.expired());
}

// Connect workers of several machine windows discover at the same time over the shared patterns.
TEST(FaultDiscoveryEngine, GivesTheSameResultOnConcurrentThreads) {
  std::vector<TagNode> roots;
  for (const WorkedExample& example : worked_examples()) roots.push_back(example.node);
  for (int i = 0; i < 200; ++i)
    roots.push_back(root_tag("Pump" + std::to_string(i) + (i % 2 ? "_Trip" : "_Speed")));
  const auto summary = [](const std::vector<DiagnosticCandidate>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.full_path() + " " + c.classification_reason());
    return out;
  };
  const std::vector<std::string> expected = summary(FaultDiscoveryEngine().discover(roots));
  ASSERT_EQ(expected.size(), 116U);  // 16 worked-example candidates and 100 trips
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back(
        [&roots, &result, &summary] { result = summary(FaultDiscoveryEngine().discover(roots)); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(FaultDiscoveryEngine, CandidateKeepsTheStoredDataTypeText) {
  const TagNode pump_fault = root_tag("Pump_Fault", "Bool");
  const auto candidate = FaultDiscoveryEngine().classify(pump_fault);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->data_type(), "Bool");
  EXPECT_EQ(candidate->score, 100);  // the engine's own test upper-cases it
}

TEST(FaultDiscoveryText, NormalisesAndSplits) {
  struct Case {
    const char* text;
    const char* normalized;
  };
  for (const Case& c : std::vector<Case>{{"ClampFault", "Clamp Fault"},
                                         {"Station20Fault", "Station20 Fault"},
                                         {"FLTReset", "FLTReset"},
                                         {"Fault1", "Fault1"},
                                         {"  __Pump-3:Jam[2].x  ", "Pump 3 Jam 2 x"},
                                         {"Motor\xc3\xa9Trip", "Motor Trip"},
                                         {"a9b", "a9b"},
                                         {"", ""}})
    EXPECT_EQ(Hooks::normalize_text(c.text), c.normalized) << c.text;
  EXPECT_THAT(Hooks::path_segments("Program:Main.Alarms[3].Active"),
              ElementsAre("Program", "Main", "Alarms", "3", "Active"));
  EXPECT_THAT(Hooks::path_segments("Grid[1,4]..x"), ElementsAre("Grid", "1", "4", "x"));
}

TEST(FaultDiscoveryRules, MatchWholeWordsOnly) {
  struct Case {
    const char* leaf;
    std::optional<C> category;
  };
  const FaultDiscoveryEngine engine;
  for (const Case& c : std::vector<Case>{{"first_out", C::FIRST_OUT},
                                         {"FirstOut", C::FIRST_OUT},
                                         {"FIRSTOUT", C::FIRST_OUT},
                                         {"First Out", C::FIRST_OUT},
                                         {"Fault1", std::nullopt},
                                         {"Fault_1", C::FAULT},
                                         {"Faulted", C::FAULT},
                                         {"DefaultValue", std::nullopt},
                                         {"Time_Outs", C::TIMEOUT},
                                         {"Valve_Failed", C::FAILURE},
                                         {"Jammed_Trip", C::JAM},
                                         {"Perm", C::PERMISSIVE},
                                         {"Tripod", std::nullopt}}) {
    const TagNode node = root_tag(c.leaf);
    const auto candidate = engine.classify(node);
    if (!c.category) {
      EXPECT_FALSE(candidate) << c.leaf;
    } else if (!candidate) {
      ADD_FAILURE() << c.leaf << " gave no candidate";
    } else {
      EXPECT_EQ(candidate->category, *c.category) << c.leaf;
    }
  }
}

TEST(FaultDiscoveryRules, ConfigurationPathPattern) {
  for (const char* path : {"Local:1:C", "Local:1:C.Data", "Rack:2:c[0]", "C"})
    EXPECT_TRUE(ROCKWELL_CONFIGURATION_PATH().matches(path)) << path;
  for (const char* path : {"Local:1:CH.Data", "Conveyor.C1", "Local:1:I.Data"})
    EXPECT_FALSE(ROCKWELL_CONFIGURATION_PATH().matches(path)) << path;
}

TEST(FaultDiscoveryEngine, InfersPolarityFromTheLeaf) {
  struct Case {
    const char* leaf;
    P polarity;
  };
  for (const Case& c : std::vector<Case>{{"No_Fault", P::ACTIVE_LOW},
                                         {"NoActiveFlt", P::ACTIVE_LOW},
                                         {"Fault_Free", P::ACTIVE_LOW},
                                         {"Not_Faulted", P::ACTIVE_LOW},
                                         {"Line1_No_Alarm", P::ACTIVE_LOW},
                                         {"Machine_OK", P::ACTIVE_LOW},
                                         {"Safety_Is_Normal", P::ACTIVE_LOW},
                                         {"No_Fault_Present", P::UNKNOWN},
                                         {"Free_Run_Fault", P::UNKNOWN},
                                         {"Line1_Machine_OK", P::ACTIVE_HIGH},
                                         {"Motor_Fault", P::ACTIVE_HIGH}})
    EXPECT_EQ(Hooks::infer_polarity(root_tag(c.leaf)).polarity, c.polarity) << c.leaf;
}

TEST(FaultDiscoveryEngine, RecognisesBuiltinContextSegments) {
  for (const char* segment : {"RETRY_COUNTER", "PP_FLT_TMR", "ALM_TMR", "IS_CLIP_1_FAULT_COUNT", "TIMERS"})
    EXPECT_TRUE(Hooks::looks_like_builtin_context(segment)) << segment;
  for (const char* segment : {"CLAMPFAULTTIMER", "STATION1", "COUNTERWEIGHT"})
    EXPECT_FALSE(Hooks::looks_like_builtin_context(segment)) << segment;
  // With the container's type recorded, the structure decides rather than the names around it.
  EXPECT_FALSE(
      Hooks::is_builtin_internal_noise(member("Retry_Counter", "PRE", "DINT", "RETRY_T")));
  EXPECT_TRUE(Hooks::is_builtin_internal_noise(member("Step_Tmr", "DN", "BOOL", "timer")));
}

TEST(AutomaticMonitorTags, KeepsEligiblePathsOnceInInputOrder) {
  const TagNode a = root_tag("A"), b = root_tag("B"), c = root_tag("C");
  const auto make = [](const TagNode& node, E eligibility) {
    DiagnosticCandidate candidate;
    candidate.node = std::shared_ptr<const TagNode>(std::shared_ptr<const TagNode>(), &node);
    candidate.auto_monitor_eligibility = eligibility;
    return candidate;
  };
  EXPECT_TRUE(automatic_monitor_tags({}).empty());
  EXPECT_THAT(automatic_monitor_tags({make(b, E::ELIGIBLE), make(a, E::MANUAL_ONLY), make(c, E::ELIGIBLE),
                                      make(b, E::ELIGIBLE), make(a, E::ELIGIBLE)}),
              ElementsAre("B", "C", "A"));
}

TEST(DiagnosticEnumerations, TextsRoundTrip) {
  for (C category : ALL_DIAGNOSTIC_CATEGORIES) EXPECT_EQ(parse_diagnostic_category(text(category)), category);
  for (S scope : ALL_DIAGNOSTIC_SCOPES) EXPECT_EQ(parse_diagnostic_scope(text(scope)), scope);
  EXPECT_EQ(text(C::FIRST_OUT), "first_out");
  EXPECT_EQ(text(E::MANUAL_ONLY), "manual_only");
  EXPECT_EQ(text(P::ACTIVE_LOW), "active_low");
  EXPECT_FALSE(parse_diagnostic_polarity("ACTIVE_LOW").has_value());
}

}  // namespace
}  // namespace kelmora::diagnostics
