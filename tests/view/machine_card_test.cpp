// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/machine_card.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/plc/json_connection.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "kelmora/view/glance_text.hpp"

namespace kelmora::view {
namespace {

using Json = nlohmann::ordered_json;
using monitoring::MachineState;

// A press that only uploads: a speed, a counter, a STRING, the machine's fault bit and a CELL_T whose
// Running and Idle members state discovery picks up.
class UploadOnlyClient : public plc::JsonConnection {
 public:
  std::optional<Json> json_info() override { return Json{{"name", "Press_3"}}; }
  std::optional<Json> json_tags() override {
    auto atomic = [](const char* type) { return Json{{"data_type_name", type}, {"tag_type", "atomic"}}; };
    return Json{{"Line_Speed", atomic("REAL")},
                {"Part_Count", atomic("DINT")},
                {"Recipe_Name", atomic("STRING")},
                {"Machine_Fault", atomic("BOOL")},
                {"Cell", Json{{"data_type_name", "CELL_T"}, {"tag_type", "struct"}}}};
  }
  std::optional<Json> json_data_types() override {
    auto bit = [](int n) { return Json{{"data_type_name", "BOOL"}, {"tag_type", "atomic"}, {"offset", 0}, {"bit", n}}; };
    return Json{{"CELL_T", Json{{"name", "CELL_T"},
                                {"attributes", Json::array({"Running", "Idle"})},
                                {"internal_tags", Json{{"Running", bit(0)}, {"Idle", bit(1)}}}}}};
  }
  void read_batch(const std::vector<std::string>&, plc::ReadResults& results) override { results.clear(); }
  void close() override {}
};

session::SnapshotPtr press_snapshot() {
  auto factory = [](const std::string&, const plc::ConnectOptions&) -> std::unique_ptr<plc::ClientConnection> {
    return std::make_unique<UploadOnlyClient>();
  };
  return std::make_shared<const connection::ControllerSnapshot>(
      connection::ControllerConnection("10.0.0.5", factory).load_snapshot());
}

plc::TagUpdate update(const std::string& tag, plc::Value value, plc::Quality quality = plc::Quality::GOOD) {
  plc::TagUpdate u;
  u.timestamp = "2026-03-04T05:06:07.000";
  u.tag = tag;
  u.quality = quality;
  if (quality == plc::Quality::GOOD) u.value = std::move(value);
  else u.error = "Path destination unknown";
  u.previous_value = plc::Value(std::string());
  return u;
}

profiles::MachineProfile profile(std::vector<std::string> dashboard_tags = {}) {
  return {.name = "Press", .plc_path = "10.0.0.5", .poll_seconds = 0.5, .tags = {}, .dashboard_tags = std::move(dashboard_tags)};
}

const MonitorActivity CONNECTED{true, {plc::ConnectionState::CONNECTED, "connected", 0}};

std::vector<std::string> lines(const MachineCard& card) {
  std::vector<std::string> out;
  for (const auto& value : card.values)
    out.push_back(value.tag + " = " + (value.quality == plc::Quality::GOOD ? glance_value_text(value.value) : "—"));
  return out;
}

struct MachineCardTest : ::testing::Test {
  session::MachineSession session;
  void SetUp() override { session.replace_snapshot(press_snapshot()); }
  void start_run(const std::vector<std::string>& rows) {
    session.reset_live_rows(rows);
    session.run_started(session.next_run());
  }
};

TEST_F(MachineCardTest, ToolStateAndMachineStateFollowTheMonitor) {
  session::MachineSession empty;
  const MachineCard open = machine_card(empty, profile(), std::nullopt);
  EXPECT_EQ(open.ovrin_state, "OPEN");
  EXPECT_EQ(open.plc_path, "10.0.0.5");
  EXPECT_EQ(open.state.state, MachineState::OFFLINE);
  EXPECT_EQ(open.role, CardRole::OFFLINE);
  EXPECT_EQ(open.quality, CardQuality::NO_DATA);
  EXPECT_TRUE(open.values.empty()) << "no rows, no dashboard tags: the card shows its placeholder";

  const MachineCard connected = machine_card(session, profile(), std::nullopt);
  EXPECT_EQ(connected.ovrin_state, "CONNECTED");
  EXPECT_EQ(connected.state.state, MachineState::UNKNOWN);
  EXPECT_EQ(session::state_source_text(connected.state),
            "State source: Cell.Running, Cell.Idle (waiting for GOOD live data)");

  start_run({"Line_Speed", "Cell.Running", "Cell.Idle"});
  session.apply_update(update("Cell.Running", true));
  session.apply_update(update("Cell.Idle", false));
  const MachineCard running = machine_card(session, profile(), CONNECTED);
  EXPECT_EQ(running.ovrin_state, "MONITORING");
  EXPECT_EQ(running.state.state, MachineState::RUNNING);
  EXPECT_EQ(running.role, CardRole::RUNNING);
  EXPECT_EQ(session::state_source_text(running.state), "State source: Cell.Running, Cell.Idle");

  const MonitorActivity reconnecting{true, {plc::ConnectionState::RECONNECTING, "lost", 1}};
  const MachineCard lost = machine_card(session, profile(), reconnecting);
  EXPECT_EQ(lost.ovrin_state, "RECONNECTING");
  EXPECT_EQ(lost.state.state, MachineState::OFFLINE) << "no communication";

  const MonitorActivity stopping{true, {plc::ConnectionState::STOPPING, "stopping", 0}};
  EXPECT_EQ(machine_card(session, profile(), stopping).ovrin_state, "STOPPING");
  const MonitorActivity ended{false, {plc::ConnectionState::STOPPED, "Monitoring stopped.", 0}};
  EXPECT_EQ(machine_card(session, profile(), ended).ovrin_state, "CONNECTED");
}

TEST_F(MachineCardTest, QualityIsNoDataUntilARowIsReadAndCheckOnceOneReadsBad) {
  start_run({"Line_Speed", "Part_Count"});
  EXPECT_EQ(machine_card(session, profile(), CONNECTED).quality, CardQuality::NO_DATA);
  session.apply_update(update("Line_Speed", 12.5));
  EXPECT_EQ(machine_card(session, profile(), CONNECTED).quality, CardQuality::GOOD) << "an unread row does not count";
  session.apply_update(update("Part_Count", {}, plc::Quality::BAD));
  const MachineCard check = machine_card(session, profile(), CONNECTED);
  EXPECT_EQ(check.quality, CardQuality::CHECK);
  EXPECT_EQ(check.role, CardRole::CHECK);
  // A polled tag without a row counts for nothing.
  session.apply_update(update("Recipe_Name", {}, plc::Quality::BAD));
  session.apply_update(update("Part_Count", 101));
  EXPECT_EQ(machine_card(session, profile(), CONNECTED).quality, CardQuality::GOOD);
  EXPECT_EQ(machine_card(session, profile(), CONNECTED).live_tag_count, 2);

  // A new run starts its rows unread, though the latest values stay.
  start_run({"Line_Speed", "Part_Count", "Recipe_Name"});
  const MachineCard fresh = machine_card(session, profile(), CONNECTED);
  EXPECT_EQ(fresh.quality, CardQuality::NO_DATA);
  EXPECT_EQ(fresh.live_tag_count, 3);
  EXPECT_EQ(lines(fresh), (std::vector<std::string>{"Line_Speed = —", "Part_Count = —", "Recipe_Name = —"}));
}

TEST_F(MachineCardTest, ValuesAreTheFirstFiveDashboardTagsOrElseTheFirstRows) {
  start_run({"Line_Speed", "Part_Count", "Recipe_Name", "Machine_Fault", "Cell.Running", "Cell.Idle"});
  session.apply_update(update("Line_Speed", 12.5));
  session.apply_update(update("Part_Count", 100));
  session.apply_update(update("Recipe_Name", std::string("Bracket A")));
  session.apply_update(update("Machine_Fault", false));
  EXPECT_EQ(lines(machine_card(session, profile(), CONNECTED)),
            (std::vector<std::string>{"Line_Speed = 12.500", "Part_Count = 100", "Recipe_Name = 'Bracket A'",
                                      "Machine_Fault = False", "Cell.Running = —"}));

  session.apply_update(update("Line_Speed", {}, plc::Quality::BAD));
  const auto dashboard = profile({"Part_Count", " ", "Not_Polled", " Line_Speed ", "Recipe_Name", "Machine_Fault", "Cell.Idle"});
  const MachineCard card = machine_card(session, dashboard, CONNECTED);
  EXPECT_EQ(lines(card), (std::vector<std::string>{"Part_Count = 100", "Not_Polled = —", "Line_Speed = —",
                                                   "Recipe_Name = 'Bracket A'", "Machine_Fault = False"}));
  EXPECT_EQ(card.values[1].quality, std::nullopt) << "no row";
  EXPECT_EQ(card.values[2].quality, plc::Quality::BAD);
  EXPECT_TRUE(card.values[2].value.is_absent()) << "a BAD read has no value";
  EXPECT_EQ(card.values[0].value, plc::Value(100)) << "the value itself, not its text";
}

TEST_F(MachineCardTest, StateTagsAndRulesNameTheirSource) {
  auto with_tags = [](std::optional<std::string> running, std::optional<std::string> ready) {
    auto p = profile();
    p.running_tag = std::move(running);
    p.ready_tag = std::move(ready);
    return p;
  };
  EXPECT_EQ(session::state_source_text(machine_card(session, with_tags(" Cell.Running ", "  "), std::nullopt).state),
            "State source: Profile configuration: Cell.Running (waiting for GOOD live data)");
  EXPECT_EQ(session::state_source_text(assess_machine_state(session, std::nullopt, {" Cell.Running ", "  "})),
            "State source: Profile configuration: Cell.Running (waiting for GOOD live data)");
  session.set_state_rules(profiles::parse_state_rules(R"([{"type": "cycle_age", "tags": []}])"));
  EXPECT_EQ(session::state_source_text(machine_card(session, with_tags("", std::nullopt), std::nullopt).state),
            "State source: Profile configuration: state rules (insufficient evidence)");
  session.set_state_rules({});

  start_run({"Cell.Running", "Cell.Idle"});
  session.apply_update(update("Cell.Running", true));
  session.apply_update(update("Cell.Idle", false));
  const MachineCard card = machine_card(session, with_tags("Cell.Running", "Cell.Idle"), CONNECTED);
  EXPECT_EQ(session::state_source_text(card.state), "State source: Profile configuration: Cell.Running, Cell.Idle");
  EXPECT_EQ(card.state.state, MachineState::RUNNING);
}

TEST(CardRoles, CheckWinsOverEveryState) {
  const std::tuple<MachineState, CardQuality, CardRole> cases[] = {
      {MachineState::RUNNING, CardQuality::CHECK, CardRole::CHECK},
      {MachineState::FAULTED, CardQuality::CHECK, CardRole::CHECK},
      {MachineState::FAULTED, CardQuality::GOOD, CardRole::FAULTED},
      {MachineState::RUNNING, CardQuality::GOOD, CardRole::RUNNING},
      {MachineState::IDLE, CardQuality::NO_DATA, CardRole::IDLE},
      {MachineState::STOPPED, CardQuality::GOOD, CardRole::STOPPED},
      {MachineState::OFFLINE, CardQuality::NO_DATA, CardRole::OFFLINE},
      {MachineState::UNKNOWN, CardQuality::GOOD, CardRole::UNKNOWN},
  };
  for (const auto& [state, quality, role] : cases)
    EXPECT_EQ(card_role(state, quality), role) << monitoring::text(state) << " " << static_cast<int>(quality);
}

}  // namespace
}  // namespace kelmora::view
