// SPDX-License-Identifier: Apache-2.0
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/errors.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plcsim {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::read_request;

using testing::small_line;

class SimulatorFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    SimulatorOptions options;
    options.clock = clock;
    sim = std::make_unique<Simulator>(small_line(), options);
    sim->start();
  }
  std::unique_ptr<RawPeer> connect(bool open = true) {
    auto peer = std::make_unique<RawPeer>(sim->port());
    EXPECT_EQ(peer->register_session(), 0u);
    if (open) {
      EXPECT_TRUE(peer->open(true, 4002).ok());
    }
    return peer;
  }
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Simulator> sim;
};

TEST_F(SimulatorFaults, RefusesSessionsAndClosesTheSocket) {
  Faults faults;
  faults.refuse_sessions = true;
  sim->set_faults(faults);
  RawPeer peer(sim->port());
  EXPECT_EQ(peer.register_session(), 0x02u);
  EXPECT_TRUE(peer.closed_by_peer());
  sim->clear_faults();
  RawPeer again(sim->port());
  EXPECT_EQ(again.register_session(), 0u);
}

TEST_F(SimulatorFaults, RefusesConnectionsOfBothKinds) {
  Faults faults;
  faults.refuse_connections = true;
  sim->set_faults(faults);
  auto peer = connect(false);
  for (bool large : {true, false}) {
    auto reply = peer->open(large, large ? 4002 : 504);
    EXPECT_EQ(reply.general_status, 0x01 /* connection failure */);
    ASSERT_FALSE(reply.additional_status.empty());
    EXPECT_EQ(reply.additional_status[0], 0x0113);
  }
  EXPECT_EQ(sim->record().forward_open_refused, 2u);
  sim->clear_faults();
  EXPECT_TRUE(peer->open(true, 4002).ok());
}

TEST_F(SimulatorFaults, DropsTheSocketAfterTheGivenNumberOfRequests) {
  Faults faults;
  faults.drop_after_requests = 4;  // RegisterSession, Forward Open and two reads
  sim->set_faults(faults);
  for (int round = 0; round < 2; ++round) {  // each new socket gets its own count
    auto peer = connect();
    ASSERT_TRUE(peer->connected(read_request("Counts[2]")));
    ASSERT_TRUE(peer->connected(read_request("Counts[2]")));
    EXPECT_TRUE(peer->closed_by_peer()) << round;
  }
}

TEST_F(SimulatorFaults, StallsRepliesPastTheDeadlineUntilCleared) {
  auto peer = connect();
  Faults faults;
  faults.stall_seconds = 1.0;
  sim->set_faults(faults);
  EXPECT_FALSE(peer->connected(read_request("Counts[2]"), 150ms));
  EXPECT_TRUE(peer->timed_out());
  sim->clear_faults();
  auto fresh = connect();
  auto reply = fresh->connected(read_request("Counts[2]"), 500ms);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok());
}

TEST_F(SimulatorFaults, MalformedRepliesHaveLengthsThatDoNotAddUp) {
  auto peer = connect(false);
  Faults faults;
  faults.malformed_replies = true;
  sim->set_faults(faults);
  const eip::Request identity{eip::service::GET_ATTRIBUTES_ALL, eip::logical_path(eip::cip_class::IDENTITY, 1), {}};
  auto frame = peer->exchange(
      peer->frame(eip::command::SEND_RR_DATA, eip::unconnected_command_data(eip::encode_request(identity))));
  ASSERT_TRUE(frame);
  auto header = eip::decode_encap_header(*frame);
  EXPECT_EQ(header.length, frame->size() - 24u);  // the frame itself is whole
  EXPECT_THROW(eip::decode_unconnected(eip::ByteView(*frame).subspan(eip::ENCAP_HEADER_SIZE)), eip::Error);
  sim->clear_faults();
  EXPECT_TRUE(peer->unconnected(identity).ok());
}

TEST_F(SimulatorFaults, ChosenTagsAnswerTheirErrorWhileOthersRead) {
  auto peer = connect();
  Faults faults;
  faults.tag_errors["Counts"] = TagFault{0xFF, 0x2107};
  faults.tag_errors["Motor1.Drive"] = TagFault{};
  sim->set_faults(faults);
  struct Case {
    std::string tag;
    std::uint8_t status;
  };
  const std::vector<Case> cases = {
      {"Counts", 0xFF}, {"Counts[2]", 0xFF}, {"Motor1.Drive.Current", 0x05}, {"Motor1.Drive", 0x05},
      {"Motor1.Speed", 0x00}, {"Cycle_Running", 0x00}, {"Program:MainProgram.Step", 0x00},
  };
  for (const auto& c : cases) {
    auto reply = peer->connected(read_request(c.tag));
    ASSERT_TRUE(reply) << c.tag;
    EXPECT_EQ(reply->general_status, c.status) << c.tag;
  }
  EXPECT_EQ(peer->connected(read_request("Counts"))->additional_status, std::vector<std::uint16_t>{0x2107});
  // Inside a packet as well, where whole tags are answered from the simulator's tables: the faulted
  // members say their error, the others read, and the packet reports an embedded error.
  const eip::Request packet{eip::service::MULTIPLE_SERVICE_PACKET, eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                            eip::encode_multiple_service({eip::encode_request(read_request("Counts")),
                                                          eip::encode_request(read_request("Cycle_Running")),
                                                          eip::encode_request(read_request("Motor1.Drive"))})};
  const auto members = [&](std::uint8_t expected_status) {
    const auto reply = peer->connected(packet);
    EXPECT_TRUE(reply);
    if (!reply) return std::vector<eip::Reply>{};
    EXPECT_EQ(reply->general_status, expected_status);
    std::vector<eip::Reply> out;
    for (const auto& m : eip::decode_multiple_service(reply->data)) out.push_back(eip::decode_reply(m));
    return out;
  };
  const auto faulted = members(0x1E /* embedded service error */);
  ASSERT_EQ(faulted.size(), 3u);
  EXPECT_EQ(faulted[0].general_status, 0xFF);
  EXPECT_EQ(faulted[0].additional_status, std::vector<std::uint16_t>{0x2107});
  EXPECT_TRUE(faulted[1].ok()) << faulted[1].status_text();
  EXPECT_EQ(faulted[2].general_status, 0x05);
  // Switched off at run time, on the same connection.
  sim->clear_faults();
  EXPECT_TRUE(peer->connected(read_request("Counts[2]"))->ok());
  for (const eip::Reply& r : members(0x00)) EXPECT_TRUE(r.ok()) << r.status_text();
}

TEST_F(SimulatorFaults, RestartDropsEverySessionAndStartsValuesOver) {
  clock->set(4.5);
  auto peer = connect();
  auto before = peer->connected(read_request("Program:MainProgram.Step"));
  ASSERT_TRUE(before);
  EXPECT_EQ(eip::decode_tag_data(before->data).value, (eip::Bytes{5, 0, 0, 0}));

  sim->restart();
  EXPECT_TRUE(peer->closed_by_peer());
  const auto record = sim->record();
  ASSERT_EQ(record.connections.size(), 1u);
  EXPECT_FALSE(record.connections[0].closed);  // lost, not closed

  auto fresh = connect();
  auto after = fresh->connected(read_request("Program:MainProgram.Step"));
  ASSERT_TRUE(after);
  EXPECT_EQ(eip::decode_tag_data(after->data).value, (eip::Bytes{3, 0, 0, 0}));
  clock->advance(2.0);
  EXPECT_EQ(eip::decode_tag_data(fresh->connected(read_request("Program:MainProgram.Step"))->data).value,
            (eip::Bytes{4, 0, 0, 0}));
}

struct SettingCase {
  const char* json;
  const char* message_part;  // empty: accepted
};

TEST(SimulatorSettings, ReadsTheImageSimulatorKeyAndNamesWhatIsWrong) {
  const std::vector<SettingCase> cases = {
      {R"({"refuse_sessions": true, "refuse_connections": true, "drop_after_requests": 7, "stall_s": 2.5,
           "malformed_replies": true, "tag_errors": {"A": 4, "B": {"status": 255, "extended": 8453}},
           "large_forward_open": false, "tag_list_chunk": 5, "template_chunk": 16, "delay_ms": 5,
           "max_connection_size": 1000, "controller_name": false, "wall_clock": false,
           "wall_clock_offset_s": -90.5, "idle_timeout_s": 90, "max_sessions": 8})", ""},
      {R"({"tag_errors": ["A", "B"]})", ""},
      {R"({"refuse_session": true})", "\"refuse_session\""},
      {R"({"drop_after_requests": 0})", "drop_after_requests"},
      {R"({"stall_s": -1})", "stall_s"},
      {R"({"tag_errors": {"A": 0}})", "tag_errors.A"},
      {R"({"tag_errors": {"A": {"code": 5}}})", "\"code\""},
      {R"({"large_forward_open": "no"})", "large_forward_open"},
      {R"({"controller_name": 0})", "controller_name"},
      {R"({"wall_clock": "yes"})", "wall_clock"},
      {R"({"wall_clock_offset_s": 2e9})", "wall_clock_offset_s"},
      {R"({"idle_timeout_s": -1})", "idle_timeout_s"},
      {R"({"max_sessions": 0})", "\"max_sessions\" must be at least 1"},
      {R"([1])", "must be an object"},
  };
  for (const auto& c : cases) {
    SimulatorOptions options;
    const auto settings = nlohmann::json::parse(c.json);
    if (std::string(c.message_part).empty()) {
      EXPECT_NO_THROW(apply_simulator_settings(settings, options)) << c.json;
      continue;
    }
    try {
      apply_simulator_settings(settings, options);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  SimulatorOptions options;
  apply_simulator_settings(nlohmann::json::parse(cases[0].json), options);
  EXPECT_TRUE(options.faults.refuse_sessions && options.faults.refuse_connections && options.faults.malformed_replies);
  EXPECT_EQ(options.faults.drop_after_requests, 7u);
  EXPECT_DOUBLE_EQ(options.faults.stall_seconds, 2.5);
  EXPECT_EQ(options.faults.tag_errors.at("A"), (TagFault{4, std::nullopt}));
  EXPECT_EQ(options.faults.tag_errors.at("B"), (TagFault{0xFF, 0x2105}));
  EXPECT_FALSE(options.large_forward_open);
  EXPECT_FALSE(options.controller_name);
  EXPECT_FALSE(options.wall_clock);
  EXPECT_DOUBLE_EQ(options.wall_clock_offset_s, -90.5);
  EXPECT_EQ(options.tag_list_chunk, 5u);
  EXPECT_EQ(options.max_connection_size, 1000);
  EXPECT_DOUBLE_EQ(options.reply_delay_s, 0.005);
  EXPECT_DOUBLE_EQ(options.idle_timeout_s, 90.0);
  EXPECT_EQ(options.max_sessions, 8u);
}

TEST(SimulatorSettings, AnImageFileBringsItsOwnFaults) {
  auto document = nlohmann::ordered_json::parse(std::ifstream(KELMORA_FIXTURES_DIR "/small_line.json"));
  document["simulator"] = {{"large_forward_open", false}, {"tag_errors", {"Counts"}}};
  const auto file = std::filesystem::temp_directory_path() / ("plcsim_faults_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << document.dump();
  auto sim = Simulator::from_file(file);
  std::filesystem::remove(file);
  sim->start();
  RawPeer peer(sim->port());
  ASSERT_EQ(peer.register_session(), 0u);
  EXPECT_EQ(peer.open(true, 4002).general_status, 0x08 /* service not supported */);
  ASSERT_TRUE(peer.open(false, 504).ok());  // the client's fallback
  EXPECT_EQ(peer.connected(read_request("Counts[1]"))->general_status, 0x05 /* path destination unknown */);
  EXPECT_TRUE(peer.connected(read_request("Motor1.Speed"))->ok());
}

}  // namespace
}  // namespace kelmora::plcsim
