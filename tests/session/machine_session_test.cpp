// SPDX-License-Identifier: Apache-2.0
#include "kelmora/session/machine_session.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "kelmora/plc/json_connection.hpp"

namespace kelmora::session {
namespace {

using Json = nlohmann::ordered_json;

// A controller that only uploads: a speed, a counter, two device fault bits, the machine's fault bit
// and a STRING.
class UploadOnlyClient : public plc::JsonConnection {
 public:
  std::optional<Json> json_info() override { return Json{{"name", "Press_3"}}; }
  std::optional<Json> json_tags() override {
    auto atomic = [](const char* type) { return Json{{"data_type_name", type}, {"tag_type", "atomic"}}; };
    return Json{{"Line_Speed", atomic("REAL")},
                {"Part_Count", atomic("DINT")},
                {"Motor_Overload_Fault", atomic("BOOL")},
                {"Conveyor_Jam_Fault", atomic("BOOL")},
                {"Machine_Fault", atomic("BOOL")},
                {"Recipe_Name", atomic("STRING")}};
  }
  std::optional<Json> json_data_types() override { return Json::object(); }
  void read_batch(const std::vector<std::string>&, plc::ReadResults& results) override { results.clear(); }
  void close() override {}
};

SnapshotPtr press_snapshot() {
  auto factory = [](const std::string&, const plc::ConnectOptions&) -> std::unique_ptr<plc::ClientConnection> {
    return std::make_unique<UploadOnlyClient>();
  };
  return std::make_shared<const connection::ControllerSnapshot>(
      connection::ControllerConnection("10.0.0.5", factory).load_snapshot());
}

// A GOOD update as the monitor builds it; `previous` absent means the run's first read.
plc::TagUpdate good(const std::string& at, const std::string& tag, plc::Value value,
                    std::optional<plc::Value> previous = std::nullopt, std::int64_t changes = 0) {
  plc::TagUpdate update;
  update.timestamp = "2026-03-04T05:06:" + at;
  update.tag = tag;
  update.value = std::move(value);
  update.previous_value = previous ? std::move(previous) : std::optional<plc::Value>(plc::Value(std::string()));
  update.changed = previous.has_value() || changes > 0;
  update.change_count = changes;
  update.last_change = update.timestamp;
  update.quality = plc::Quality::GOOD;
  return update;
}

plc::TagUpdate bad(const std::string& at, const std::string& tag, const std::string& error) {
  plc::TagUpdate update;
  update.timestamp = "2026-03-04T05:06:" + at;
  update.tag = tag;
  update.quality = plc::Quality::BAD;
  update.error = error;
  return update;
}

TEST(MachineSession, UpdatesFillRowsLatestMapsAndChangeLines) {
  MachineSession session;
  session.reset_live_rows({"Part_Count"});
  struct Step {
    plc::TagUpdate update;
    std::optional<LiveCells> live;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      // A first read shows its value but writes no change line.
      {good("00.100", "Part_Count", plc::Value(100)), LiveCells{0, "100", plc::Quality::GOOD, "2026-03-04T05:06:00.100", 0}, {}},
      {good("00.200", "Part_Count", plc::Value(101), plc::Value(100), 1),
       LiveCells{0, "101", plc::Quality::GOOD, "2026-03-04T05:06:00.200", 1},
       {"2026-03-04T05:06:00.200 | Part_Count: 100 → 101"}},
      // A change from the empty text counts as a first read.
      {good("00.300", "Recipe_Name", plc::Value(std::string("A")), plc::Value(std::string()), 1), std::nullopt, {}},
      // Tags without a row still write change lines.
      {good("00.400", "Recipe_Name", plc::Value(std::string("B")), plc::Value(std::string("A")), 2), std::nullopt,
       {"2026-03-04T05:06:00.400 | Recipe_Name: 'A' → 'B'"}},
      {bad("00.500", "Part_Count", "Object does not exist"), LiveCells{0, "—", plc::Quality::BAD, "—", 0},
       {"2026-03-04T05:06:00.500 | READ ERROR | Part_Count: Object does not exist"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.update.timestamp);
    const auto result = session.apply_update(step.update);
    ASSERT_EQ(result.live.has_value(), step.live.has_value());
    if (step.live) {
      EXPECT_EQ(result.live->row, step.live->row);
      EXPECT_EQ(result.live->value, step.live->value);
      EXPECT_EQ(result.live->quality, step.live->quality);
      EXPECT_EQ(result.live->last_change, step.live->last_change);
      EXPECT_EQ(result.live->change_count, step.live->change_count);
    }
    EXPECT_EQ(result.change_lines, step.lines);
    EXPECT_FALSE(result.timeline_line) << "no snapshot, no diagnostic events";
  }
  EXPECT_TRUE(session.latest_tag_values().at("Part_Count").is_absent()) << "a BAD read wipes the last good value";
  EXPECT_EQ(session.latest_tag_quality().at("Part_Count"), plc::Quality::BAD);
  EXPECT_EQ(session.latest_tag_values().at("Recipe_Name"), plc::Value(std::string("B")));
}

TEST(MachineSession, LiveRowsTakeEachPolledTagsTypeDintBitsIncluded) {
  MachineSession session;
  session.replace_snapshot(press_snapshot());
  const auto rows = session.reset_live_rows({"Part_Count.7", "Line_Speed", "Part_Count.32", "Line_Speed.3",
                                             "Part_Count", "Part_Count.7", "Nope.1"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Part_Count.7", "BOOL"}, {"Line_Speed", "REAL"}, {"Part_Count.32", ""}, {"Line_Speed.3", ""},
      {"Part_Count", "DINT"},  {"Nope.1", ""}};  // a repeated tag keeps its first row
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].tag, expected[i].first);
    EXPECT_EQ(rows[i].type, expected[i].second) << rows[i].tag;
  }
}

TEST(MachineSession, CycleAgeTagsWriteNoChangeLinesButStillTheirReadErrors) {
  MachineSession session;
  using monitoring::StateRule;
  session.set_state_rules({StateRule(monitoring::CycleAgeRule{.tags = {"Cycle_Age"},
                                                              .threshold = 60,
                                                              .threshold_form = monitoring::ThresholdForm::INTEGER,
                                                              .combine = monitoring::Combine::ANY}),
                           StateRule(monitoring::OtherRule{"running_tag", {"Line_On", "Cycle_Age"}}),
                           StateRule(monitoring::NotARecord{})});
  EXPECT_EQ(session.rules().tags(), (std::vector<std::string>{"Cycle_Age", "Line_On", "Cycle_Age"}));
  EXPECT_FALSE(session.rules().is_cycle_age_tag("Line_On"));
  session.reset_live_rows({"Cycle_Age"});
  auto result = session.apply_update(good("01.000", "Cycle_Age", plc::Value(4), plc::Value(3), 1));
  ASSERT_TRUE(result.live);
  EXPECT_EQ(result.live->value, "4");
  EXPECT_TRUE(result.change_lines.empty());
  EXPECT_EQ(session.apply_update(good("01.100", "Line_On", plc::Value(true), plc::Value(false), 1)).change_lines.size(), 1U);
  result = session.apply_update(bad("01.200", "Cycle_Age", "Timeout"));
  EXPECT_EQ(result.change_lines, std::vector<std::string>{"2026-03-04T05:06:01.200 | READ ERROR | Cycle_Age: Timeout"});
}

TEST(MachineSession, IncidentsOpenRelateAndCloseAndANewSnapshotRestartsThem) {
  MachineSession session;
  session.replace_snapshot(press_snapshot());
  ASSERT_TRUE(session.diagnostic_tracker());
  const auto types = session.reset_live_rows({"Line_Speed", "Nope"});
  ASSERT_EQ(types.size(), 2U);
  EXPECT_EQ(types[0].type, "REAL");
  EXPECT_EQ(types[1].type, "");

  // First reads of the fault bits open nothing.
  for (const char* tag : {"Motor_Overload_Fault", "Conveyor_Jam_Fault"})
    EXPECT_FALSE(session.apply_update(good("10.000", tag, plc::Value(false))).timeline_line);

  struct Step {
    plc::TagUpdate update;
    std::string line;
  };
  const std::vector<Step> steps = {
      {good("11.000", "Motor_Overload_Fault", plc::Value(true), plc::Value(false), 1),
       "INCIDENT #1 | OPEN       | FIRST OBSERVED | 2026-03-04T05:06:11.000 | ACTIVE  | FAULT        | "
       "Motor_Overload_Fault | False → True"},
      {good("12.000", "Conveyor_Jam_Fault", plc::Value(true), plc::Value(false), 1),
       "INCIDENT #1 | OPEN       | RELATED        | 2026-03-04T05:06:12.000 | ACTIVE  | FAULT        | "
       "Conveyor_Jam_Fault | False → True"},
      {good("13.000", "Motor_Overload_Fault", plc::Value(false), plc::Value(true), 2),
       "INCIDENT #1 | RECOVERING | RECOVERY       | 2026-03-04T05:06:13.000 | CLEARED | FAULT        | "
       "Motor_Overload_Fault | True → False"},
      {good("13.500", "Conveyor_Jam_Fault", plc::Value(false), plc::Value(true), 2),
       "INCIDENT #1 | CLOSED     | RECOVERY       | 2026-03-04T05:06:13.500 | CLEARED | FAULT        | "
       "Conveyor_Jam_Fault | True → False | DURATION 2.500s"},
  };
  for (const auto& step : steps) {
    const auto result = session.apply_update(step.update);
    ASSERT_TRUE(result.timeline_line) << step.line;
    EXPECT_EQ(*result.timeline_line, step.line);
    ASSERT_TRUE(result.incident);
    EXPECT_EQ(result.incident->incident_id, 1);
  }
  const auto closed = session.apply_update(good("14.000", "Motor_Overload_Fault", plc::Value(false)));
  EXPECT_FALSE(closed.timeline_line);

  // A new snapshot restarts the numbering but keeps the latest values and the rows.
  session.replace_snapshot(press_snapshot());
  EXPECT_EQ(session.latest_tag_values().at("Conveyor_Jam_Fault"), plc::Value(false));
  EXPECT_EQ(session.live_items().size(), 2U);
  EXPECT_FALSE(session.apply_update(good("20.000", "Conveyor_Jam_Fault", plc::Value(false))).timeline_line);
  const auto reopened = session.apply_update(good("21.000", "Conveyor_Jam_Fault", plc::Value(true), plc::Value(false), 1));
  ASSERT_TRUE(reopened.timeline_line);
  EXPECT_EQ(reopened.timeline_line->rfind("INCIDENT #1 | OPEN       | FIRST OBSERVED", 0), 0U) << *reopened.timeline_line;
}

TEST(MachineSession, OnlyReportsOfTheCurrentRunCountAndOnlyItsStopEndsIt) {
  MachineSession session;
  const auto first = session.next_run();
  session.run_started(first);
  const auto second = session.next_run();
  EXPECT_NE(first, second);
  session.run_started(second);
  plc::ConnectionHealth connected{plc::ConnectionState::CONNECTED, "Connected.", 0};
  struct Case {
    std::uint64_t run;
    std::string status;
    bool current, ended;
  };
  for (const Case& c : {Case{first, "Monitoring stopped.", false, false}, Case{second, "Monitoring stopped. Really", true, false},
                        Case{second, "Monitoring stopped.", true, true}}) {
    const auto report = session.apply_status(c.run, c.status);
    EXPECT_EQ(report.current, c.current) << c.run << " " << c.status;
    EXPECT_EQ(report.ended, c.ended) << c.run << " " << c.status;
  }
  EXPECT_FALSE(session.apply_health(first, connected).current);
  EXPECT_EQ(session.connection_health().state, plc::ConnectionState::STOPPED) << "a late report is not stored";
  EXPECT_FALSE(session.apply_health(second, connected).ended);
  EXPECT_EQ(session.connection_health(), connected);
  EXPECT_TRUE(session.apply_health(second, plc::ConnectionHealth{}).ended);
}

TEST(MachineSession, ARunThatEndsByItselfAfterAMonitorErrorReportsItOnce) {
  struct Case {
    bool asked_to_stop;
    bool error_of_this_run;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{false, true, "Poll log: disk full"}, Case{true, true, std::nullopt},
                        Case{false, false, std::nullopt}}) {
    MachineSession session;
    session.run_started(session.next_run());
    const auto run = session.current_run();
    session.apply_health(run, {plc::ConnectionState::CONNECTED, "Connected.", 0});
    EXPECT_EQ(session.apply_monitor_error(c.error_of_this_run ? run : run + 1, "Poll log: disk full"),
              "MONITOR ERROR | Poll log: disk full");
    if (c.asked_to_stop) session.apply_health(run, {plc::ConnectionState::STOPPING, "Stopping.", 0});
    const auto stopped = session.apply_status(run, "Monitoring stopped.");
    EXPECT_TRUE(stopped.ended);
    EXPECT_EQ(stopped.failure, c.failure) << c.asked_to_stop << c.error_of_this_run;
    const auto health = session.apply_health(run, plc::ConnectionHealth{});
    EXPECT_TRUE(health.ended);
    EXPECT_FALSE(health.failure) << "the end is reported once";
  }
}

TEST(MachineSession, PollIntervalsBelowATenthOrNotFiniteAreRefused) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.5", 0.5}, {" 0.1 ", 0.1}, {"1e1", 10.0}, {"0.05", std::nullopt}, {"fast", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(poll_interval(text), expected) << text;
}

TEST(MachineSession, OnlyNumericOrUnknownTypesAreTrendable) {
  for (const char* type : {"", "BOOL", "SINT", "INT", "DINT", "LINT", "BYTE", "WORD", "DWORD", "LWORD", "REAL"})
    EXPECT_TRUE(is_trendable_type(type)) << type;
  for (const char* type : {"STRING", "UINT", "UDINT", "USINT", "ULINT", "LREAL", "TIMER", "real"})
    EXPECT_FALSE(is_trendable_type(type)) << type;
}

TEST(MachineSession, MonitoredTagNamesAreTrimmedNonBlankAndEachOnce) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"\n \n\t\n", {}},
      {"Line_Speed", {"Line_Speed"}},
      {"  Line_Speed \r\n\nPart_Count\n", {"Line_Speed", "Part_Count"}},
      {"B\nA\n B \nA", {"B", "A"}},
      {"Motor Fault\nMotor_Fault", {"Motor Fault", "Motor_Fault"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MachineSession::monitored_tag_names(text), expected) << text;
}

TEST(MachineSession, MonitoringAndCommunicationFollowTheRunAndItsHealth) {
  using S = plc::ConnectionState;
  const std::vector<std::tuple<bool, S, bool>> monitoring = {
      {true, S::CONNECTING, true},   {true, S::CONNECTED, true},  {true, S::DEGRADED, true},
      {true, S::RECONNECTING, true}, {true, S::STOPPED, false},   {true, S::STOPPING, false},
      {false, S::CONNECTED, false},  {false, S::DEGRADED, false},
  };
  for (const auto& [running, state, expected] : monitoring)
    EXPECT_EQ(MachineSession::is_monitoring(running, state), expected) << plc::text(state) << " running=" << running;

  auto health = [](S state) { return std::optional(plc::ConnectionHealth{state, "", 0}); };
  // health, running, has snapshot -> live values to work from
  const std::vector<std::tuple<std::optional<plc::ConnectionHealth>, bool, bool, bool>> communication = {
      {std::nullopt, false, true, true},    {std::nullopt, false, false, false},
      {health(S::CONNECTED), true, false, true}, {health(S::DEGRADED), true, true, true},
      {health(S::CONNECTING), true, true, false}, {health(S::RECONNECTING), true, true, false},
      {health(S::CONNECTED), false, true, false}, {health(S::STOPPED), false, true, false},
  };
  for (const auto& [h, running, has_snapshot, expected] : communication)
    EXPECT_EQ(MachineSession::communication_available(h, running, has_snapshot), expected)
        << (h ? plc::text(h->state) : "no run") << " running=" << running << " snapshot=" << has_snapshot;
}

TEST(MachineSession, OvrinStateNamesTheRunOrWhatIsLoaded) {
  using S = plc::ConnectionState;
  const std::vector<std::tuple<std::optional<S>, bool, const char*>> cases = {
      {std::nullopt, false, "OPEN"},        {std::nullopt, true, "CONNECTED"},
      {S::CONNECTED, false, "MONITORING"},  {S::CONNECTED, true, "MONITORING"},
      {S::CONNECTING, true, "CONNECTING"},  {S::DEGRADED, true, "DEGRADED"},
      {S::RECONNECTING, true, "RECONNECTING"}, {S::STOPPING, true, "STOPPING"},
  };
  for (const auto& [state, has_snapshot, expected] : cases)
    EXPECT_EQ(MachineSession::ovrin_state(state, has_snapshot), expected)
        << (state ? plc::text(*state) : "no run") << " snapshot=" << has_snapshot;
}

TEST(MachineSession, StateSourceLineSaysWhereTheStateComesFromAndWhatIsMissing) {
  using Src = monitoring::StateConfigurationSource;
  using Av = monitoring::StateAvailability;
  const auto assessed = [](Src source, Av availability, std::vector<std::string> tags) {
    monitoring::MachineStateAssessment a;
    a.configuration_source = source;
    a.availability = availability;
    a.source_tags = std::move(tags);
    return a;
  };
  const std::vector<std::pair<monitoring::MachineStateAssessment, const char*>> cases = {
      {assessed(Src::NONE, Av::NO_SUITABLE_SIGNAL, {}), "State source: unavailable (insufficient evidence)"},
      {assessed(Src::AUTOMATIC_DISCOVERY, Av::LIVE_DATA_UNAVAILABLE, {}),
       "State source: automatic discovery (waiting for GOOD live data)"},
      {assessed(Src::AUTOMATIC_DISCOVERY, Av::DETERMINED, {"Cell.Running", "Cell.Idle"}),
       "State source: Cell.Running, Cell.Idle"},
      {assessed(Src::EXPLICIT_PROFILE, Av::NO_SUITABLE_SIGNAL, {}),
       "State source: Profile configuration: state rules (insufficient evidence)"},
      {assessed(Src::EXPLICIT_PROFILE, Av::LIVE_DATA_UNAVAILABLE, {"Cell.Running"}),
       "State source: Profile configuration: Cell.Running (waiting for GOOD live data)"},
  };
  for (const auto& [assessment, expected] : cases) EXPECT_EQ(state_source_text(assessment), expected);
}

TEST(MachineSession, AnOpenMachineFaultIncidentMakesTheMachineFaultedUntilItCloses) {
  MachineSession session;
  session.replace_snapshot(press_snapshot());
  const auto state = [&] { return session.assess_state(true, true, std::nullopt, std::nullopt, {}); };
  EXPECT_NE(state().state, monitoring::MachineState::FAULTED);
  session.apply_update(good("10.000", "Machine_Fault", plc::Value(false)));
  session.apply_update(good("11.000", "Machine_Fault", plc::Value(true), plc::Value(false), 1));
  ASSERT_NE(session.incident_tracker().current_machine_fault_incident(), nullptr);
  EXPECT_EQ(state().state, monitoring::MachineState::FAULTED);
  EXPECT_EQ(session.assess_state(false, true, std::nullopt, std::nullopt, {}).state,
            monitoring::MachineState::OFFLINE);
  session.apply_update(good("12.000", "Machine_Fault", plc::Value(false), plc::Value(true), 2));
  EXPECT_NE(state().state, monitoring::MachineState::FAULTED);
}

}  // namespace
}  // namespace kelmora::session

namespace kelmora::session {
namespace {

// The controller line's tooltip: the clock the snapshot read, its difference from this computer's
// clock beyond two seconds, or why there is no clock.
TEST(ControllerDescription, JoinsTheIdentityEntriesThatAreSet) {
  struct Case {
    Json information;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), "Unknown controller"},
      {Json{{"name", ""}, {"revision", 0}, {"serial", ""}}, "Unknown controller"},
      {Json{{"name", "Filler"}, {"serial_number", "1234"}}, "Filler | Serial 1234"},
      {Json{{"name", "Filler"}, {"serial", ""}, {"serial_number", 99}}, "Filler | Serial 99"},
      {Json{{"product_name", "1769-L33ER"}, {"revision", 32.11}}, "Unknown controller | 1769-L33ER | Revision 32.11"},
  };
  for (const auto& c : cases) {
    const connection::ControllerSnapshot snapshot("1.2.3.4", c.information, {},
                                                  std::make_shared<const std::vector<models::TagNode>>(), {});
    EXPECT_EQ(controller_description(snapshot), c.expected) << c.information.dump();
  }
}

TEST(ControllerClockText, ShowsTheClockAndADifferenceBeyondTwoSeconds) {
  // 2026-12-21 05:57:12.5 UTC in microseconds since 1970.
  constexpr std::int64_t at = 1797832632500000;
  struct Case {
    Json information;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {Json{{"controller_clock_us", at}, {"clock_offset_s", 0.4}},
       "Controller clock: 2026-12-21 05:57:12 UTC (within 2 s of this computer's clock)"},
      {Json{{"controller_clock_us", at}, {"clock_offset_s", -2.0}},
       "Controller clock: 2026-12-21 05:57:12 UTC (within 2 s of this computer's clock)"},
      {Json{{"controller_clock_us", at}, {"clock_offset_s", 3725.25}},
       "Controller clock: 2026-12-21 05:57:12 UTC (3725.2 s ahead of this computer's clock)"},
      {Json{{"controller_clock_us", at}, {"clock_offset_s", -2.5}},
       "Controller clock: 2026-12-21 05:57:12 UTC (2.5 s behind this computer's clock)"},
      {Json{{"controller_clock_us", 0}}, "Controller clock: 1970-01-01 00:00:00 UTC (within 2 s of this computer's clock)"},
      {Json{{"optional_queries", {{"clock", "The controller refused its clock: Service not supported."}}}},
       "Controller clock not known: The controller refused its clock: Service not supported."},
      {Json::object(), "The controller did not tell its clock."},
  };
  for (const Case& c : cases) {
    const connection::ControllerSnapshot snapshot("1.2.3.4", c.information, {},
                                                  std::make_shared<const std::vector<models::TagNode>>(), {});
    EXPECT_EQ(controller_clock_text(snapshot), c.expected) << c.information.dump();
  }
}

}  // namespace
}  // namespace kelmora::session
