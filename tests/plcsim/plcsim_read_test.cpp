// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <map>

#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plcsim {
namespace {

using testing::RawPeer;
using testing::read_request;

using testing::small_line;

// Decodes a read reply with the image's own codec, so the bytes are checked against the layout.
plc::Value value_of(const eip::Reply& reply, const image::DataType& type) {
  auto data = eip::decode_tag_data(reply.data);
  return image::decode_value(type, data.value);
}

class SimulatorRead : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    SimulatorOptions options;
    options.clock = clock;
    sim = std::make_unique<Simulator>(small_line(), options);
    sim->start();
    peer = std::make_unique<RawPeer>(sim->port());
    ASSERT_EQ(peer->register_session(), 0u);
    ASSERT_TRUE(peer->open(true, 4002).ok());
  }
  eip::Reply read(const std::string& tag, std::uint16_t elements = 1) { return *peer->connected(read_request(tag, elements)); }
  const image::DataType& type(const char* name) { return *small_line()->find_type(name); }

  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<RawPeer> peer;
};

struct ReadCase {
  std::string tag;
  std::uint16_t elements;
  std::uint16_t wire_type;
  const char* decode_as;
  plc::Value expected;
};

TEST_F(SimulatorRead, ReadsEveryKindOfValueWithTheControllerTypeWord) {
  const std::vector<ReadCase> cases = {
      {"Cycle_Running", 1, 0xC1, "BOOL", true},
      {"Motor1.Run", 1, 0xC1, "BOOL", true},            // a BOOL packed into a hidden host
      {"Motor1.Faulted", 1, 0xC1, "BOOL", false},
      {"Counts[2]", 1, 0xC4, "DINT", 3},
      {"Grid[1,2]", 1, 0xC3, "INT", 12},                // row-major, as the controller stores it
      {"Motor1.OnDelay.PRE", 1, 0xC4, "DINT", 5000},
      {"Motor1.Speed", 1, 0xCA, "REAL", 50.0},          // the sine's offset at time zero
      {"Motor1.History[9]", 1, 0xCA, "REAL", 0.0},
      {"Program:MainProgram.Step", 1, 0xC4, "DINT", 3},
      {"Local:1:I", 1, 0xC4, "DINT", 0},
      {"Alarm[0]", 1, 0xD3, "DWORD", 2u},               // BOOL arrays are read by their 32-bit words
      {"Alarm[1]", 1, 0xD3, "DWORD", 32u},              // Alarm[37], set by its sequence
      {"Recipe", 1, eip::type_code::STRUCTURE, "STRING", "Blue 12oz"},
  };
  for (const auto& c : cases) {
    auto reply = read(c.tag, c.elements);
    ASSERT_TRUE(reply.ok()) << c.tag << ": " << reply.status_text();
    auto data = eip::decode_tag_data(reply.data);
    EXPECT_EQ(data.type, c.wire_type) << c.tag;
    EXPECT_EQ(image::decode_value(type(c.decode_as), data.value), c.expected) << c.tag;
  }
}

TEST_F(SimulatorRead, ReadsStructuresAndArraysWhole) {
  auto counts = eip::decode_tag_data(read("Counts", 10).data);
  ASSERT_EQ(counts.value.size(), 40u);
  EXPECT_EQ(image::decode_value(type("DINT"), eip::ByteView(counts.value).subspan(8, 4)), plc::Value(3));
  // A whole BOOL array answers with its words.
  auto alarm = eip::decode_tag_data(read("Alarm", 2).data);
  EXPECT_EQ(alarm.type, 0xD3 /* DWORD */);
  EXPECT_EQ(alarm.value, (eip::Bytes{2, 0, 0, 0, 32, 0, 0, 0}));
  EXPECT_EQ(read("Alarm", 3).general_status, 0xFF /* general error */);
  // Elements from the middle of an array, up to its end.
  EXPECT_EQ(eip::decode_tag_data(read("Counts[7]", 3).data).value.size(), 12u);

  auto reply = read("Motor1");
  ASSERT_TRUE(reply.ok()) << reply.status_text();
  const auto& motor = type("MOTOR_T");
  auto data = eip::decode_tag_data(reply.data);
  EXPECT_EQ(data.structure_handle, motor.structure_handle);
  ASSERT_EQ(data.value.size(), motor.size);
  auto value = image::decode_value(motor, data.value).as_map();
  auto member = [&](const std::string& name) {
    for (const auto& [k, v] : value)
      if (k == name) return v;
    return plc::Value();
  };
  EXPECT_EQ(member("Speed"), plc::Value(50.0));
  EXPECT_EQ(member("Run"), plc::Value(true));
  auto timer = member("OnDelay").as_map();
  EXPECT_TRUE(std::any_of(timer.begin(), timer.end(), [](const auto& kv) { return kv.first == "DN" && kv.second == plc::Value(true); }));
}

struct ErrorCase {
  std::string tag;
  std::uint16_t elements;
  std::uint8_t status;
  std::optional<std::uint16_t> extended;
};

TEST_F(SimulatorRead, AnswersBadPathsWithTheControllerStatus) {
  const std::vector<ErrorCase> cases = {
      {"Nope", 1, 0x05, {}},
      {"Motor1.Nope", 1, 0x05, {}},
      {"Program:Other.Step", 1, 0x05, {}},
      {"Counts[10]", 1, 0xFF, 0x2105},
      {"Counts[2]", 9, 0xFF, 0x2105},   // only 8 elements remain
      {"Alarm[2]", 1, 0xFF, 0x2105},    // 40 BOOLs take two words
      {"Grid[2,0]", 1, 0xFF, 0x2105},
  };
  for (const auto& c : cases) {
    auto reply = read(c.tag, c.elements);
    EXPECT_EQ(reply.general_status, c.status) << c.tag;
    if (c.extended) {
      ASSERT_EQ(reply.additional_status.size(), 1u) << c.tag;
      EXPECT_EQ(reply.additional_status[0], *c.extended) << c.tag;
    }
  }
  EXPECT_FALSE(read("Machine_Faulted[1]").ok());  // not an array
  // The connection survives all of that.
  EXPECT_TRUE(read("Counts[2]").ok());
}

TEST_F(SimulatorRead, PacksReadsAndReportsEachMembersOutcome) {
  const std::vector<eip::Bytes> requests = {eip::encode_request(read_request("Counts[2]")),
                                            eip::encode_request(read_request("Nope")),
                                            eip::encode_request(read_request("Program:MainProgram.Step"))};
  auto reply = *peer->connected({eip::service::MULTIPLE_SERVICE_PACKET, eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                                 eip::encode_multiple_service(requests)});
  EXPECT_EQ(reply.general_status, 0x1E /* embedded service error */);
  auto parts = eip::decode_multiple_service(reply.data);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::uint8_t> statuses;
  for (const auto& p : parts) statuses.push_back(eip::decode_reply(p).general_status);
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0x00, 0x05, 0x00}));
  EXPECT_EQ(value_of(eip::decode_reply(parts[2]), type("DINT")), plc::Value(3));
  const auto record = sim->record();
  EXPECT_EQ(record.count(0x0A /* multiple service packet */, "Message Router"), 1u);
  EXPECT_EQ(record.count(0x4C /* read tag */, "Program:MainProgram.Step"), 1u);
}

const char* BIG_IMAGE = R"({
  "identity": {"name": "Big", "product_name": "1756-L83E/B", "revision": "33.11", "serial": 7, "slot": 0},
  "controller_tags": [
    {"name": "Big", "type": "DINT", "dims": [300], "value": [5, 6, 7]},
    {"name": "Small", "type": "INT", "value": 9},
    {"name": "Hidden", "type": "DINT", "value": 4, "external_access": "None"}
  ]
})";

TEST(SimulatorLimits, HonoursTheConnectionSizeWithPartialAndFragmentedReads) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(BIG_IMAGE));
  Simulator sim(image);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(false, 504).ok());

  // Read Tag of 1200 bytes over 504: what fits, and "partial transfer".
  auto whole = *peer.connected(read_request("Big", 300));
  EXPECT_EQ(whole.general_status, 0x06 /* partial transfer */);
  EXPECT_LE(peer.last_data_item(), 504u);  // the sequence count and the reply fit the connection

  eip::Bytes value;
  std::size_t fragments = 0;
  for (;;) {
    auto reply = *peer.connected(testing::fragmented_request("Big", 300, static_cast<std::uint32_t>(value.size())));
    ASSERT_TRUE(reply.ok() || reply.general_status == 0x06 /* partial transfer */) << reply.status_text();
    EXPECT_LE(peer.last_data_item(), 504u);
    auto data = eip::decode_tag_data(reply.data);
    EXPECT_EQ(data.type, 0xC4 /* DINT */);
    value.insert(value.end(), data.value.begin(), data.value.end());
    ++fragments;
    if (reply.ok()) break;
    ASSERT_LT(fragments, 10u);
  }
  EXPECT_EQ(fragments, 3u);
  ASSERT_EQ(value, image->find_tag("Big")->initial);
  EXPECT_EQ(peer.connected(testing::fragmented_request("Big", 300, 1204))->general_status, 0xFF /* general error */);

  // A packet whose replies cannot all fit: the ones that do not say so; the whole stays in bounds.
  std::vector<eip::Bytes> requests;
  for (int i = 0; i < 12; ++i) requests.push_back(eip::encode_request(read_request("Big", 10)));
  auto packed = *peer.connected({eip::service::MULTIPLE_SERVICE_PACKET,
                                 eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1), eip::encode_multiple_service(requests)});
  EXPECT_LE(peer.last_data_item(), 504u);
  auto parts = eip::decode_multiple_service(packed.data);
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_TRUE(eip::decode_reply(parts.front()).ok());
  EXPECT_EQ(eip::decode_reply(parts.back()).general_status, 0x11 /* reply data too large */);

  // A request larger than the connection is refused outright.
  std::vector<eip::Bytes> many;
  for (int i = 0; i < 60; ++i) many.push_back(eip::encode_request(read_request("Small")));
  auto too_big = *peer.connected({eip::service::MULTIPLE_SERVICE_PACKET,
                                  eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1), eip::encode_multiple_service(many)});
  EXPECT_EQ(too_big.general_status, 0x15 /* too much data */);

  // A tag without external access is listed but cannot be read.
  EXPECT_EQ(peer.connected(read_request("Hidden"))->general_status, 0x0F);
  EXPECT_TRUE(peer.connected(read_request("Small"))->ok());
}

eip::Request raw(std::uint8_t service, eip::Path path, eip::Bytes data = {}) { return {service, std::move(path), std::move(data)}; }

// A fragment of a tag over 4 KB on a 4002-byte connection: 4002 bytes of data item, no more.
TEST(SimulatorLimits, FragmentsFitTheLargeConnectionWithTheirSequenceCount) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(BIG_IMAGE));
  Simulator sim(image);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  // 300 DINTs are 1200 bytes; four of them in one packet reply need more than 4002.
  std::vector<std::size_t> items;
  eip::Bytes value;
  for (;;) {
    auto reply = *peer.connected(testing::fragmented_request("Big", 300, static_cast<std::uint32_t>(value.size())));
    ASSERT_TRUE(reply.ok() || reply.general_status == 0x06 /* partial transfer */) << reply.status_text();
    items.push_back(peer.last_data_item());
    auto data = eip::decode_tag_data(reply.data);
    value.insert(value.end(), data.value.begin(), data.value.end());
    if (reply.ok()) break;
  }
  EXPECT_EQ(value, image->find_tag("Big")->initial);
  for (std::size_t n : items) EXPECT_LE(n, 4002u);
}

// The list of one scope with names only: name -> instance id.
std::map<std::string, std::uint32_t> instances(RawPeer& peer, const std::string& program = "") {
  std::map<std::string, std::uint32_t> out;
  constexpr std::uint16_t ids[] = {1};
  std::uint32_t next = 0;
  for (;;) {
    auto reply = peer.unconnected(
        eip::request::tag_list(program.empty() ? std::nullopt : std::optional<std::string>(program), next, ids));
    for (const auto& e : eip::decode_tag_list(reply.data, ids)) {
      out[e.name] = e.instance;
      next = e.instance + 1;
    }
    if (reply.general_status != eip::status::PARTIAL_TRANSFER) return out;
  }
}

// "Program:X" (optional), class 0x6B, the instance, then the rest of the path by name.
eip::Path by_instance(std::uint32_t instance, const std::string& rest, const std::string& program = "") {
  // "X" stands in for the tag's name so that tag_path parses the members and elements behind it; the
  // name's segment then becomes class 0x6B and the instance.
  eip::Path named = eip::tag_path((program.empty() ? "" : program + ".") + "X" + rest);
  const std::size_t at = program.empty() ? 0 : 1;
  named[at] = eip::InstanceSegment{instance};
  named.emplace(named.begin() + static_cast<std::ptrdiff_t>(at), eip::ClassSegment{eip::cip_class::SYMBOL});
  return named;
}

TEST_F(SimulatorRead, AnswersReadsBySymbolInstanceExactlyAsByName) {
  const auto controller = instances(*peer);
  const auto program = instances(*peer, "Program:MainProgram");
  struct Case {
    std::string tag;  // root tag
    std::string rest;  // members and elements after it
    std::string program;
    std::uint16_t elements;
  };
  const std::vector<Case> cases = {
      {"Motor1", "", "", 1},          {"Motor1", ".Speed", "", 1}, {"Motor1", ".OnDelay.DN", "", 1},
      {"Counts", "[3]", "", 2},       {"Alarm", "[1]", "", 1},     {"Alarm", "", "", 2},
      {"Recipe", "", "", 1},          {"Step", "", "Program:MainProgram", 1},
      {"Part_Count", ".PRE", "Program:MainProgram", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.tag + c.rest);
    const auto& scope = c.program.empty() ? controller : program;
    ASSERT_EQ(scope.count(c.tag), 1u);
    const std::string name = (c.program.empty() ? "" : c.program + ".") + c.tag + c.rest;
    for (std::uint8_t service : {eip::service::READ_TAG, eip::service::READ_TAG_FRAGMENTED}) {
      const bool fragmented = service == eip::service::READ_TAG_FRAGMENTED;
      const eip::Bytes data = eip::encode_read_tag_data({c.elements, fragmented ? std::optional<std::uint32_t>(0) : std::nullopt});
      const auto named = *peer->connected({service, eip::tag_path(name), data});
      const auto numbered = *peer->connected({service, by_instance(scope.at(c.tag), c.rest, c.program), data});
      ASSERT_TRUE(named.ok()) << named.status_text();
      EXPECT_EQ(numbered, named);
    }
  }
  // An instance that is no tag: "path destination unknown", as for an unknown name.
  EXPECT_EQ(peer->connected({eip::service::READ_TAG, by_instance(0xFFFF, ""), eip::encode_read_tag_data({1, {}})})
                ->general_status,
            0x05 /* path destination unknown */);
  EXPECT_EQ(peer->connected({eip::service::READ_TAG, by_instance(controller.at("Map:Local"), ""),
                             eip::encode_read_tag_data({1, {}})})
                ->general_status,
            0x05 /* path destination unknown */);
  // Writes by instance are refused like any other write.
  EXPECT_EQ(peer->connected({eip::service::WRITE_TAG, by_instance(controller.at("Counts"), "[0]"), {0xC4, 0, 1, 0, 1, 0, 0, 0}})
                ->general_status,
            0x08 /* service not supported */);
}

TEST(SimulatorFirmware, ControllersBeforeFirmware21AnswerReadsByNameOnly) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(
      R"({"identity": {"name": "Old", "revision": "20.11"}, "controller_tags": [{"name": "A", "type": "DINT", "value": 4}]})"));
  Simulator sim(image);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  const auto listed = instances(peer);
  EXPECT_TRUE(peer.connected(read_request("A"))->ok());
  EXPECT_EQ(peer.connected({eip::service::READ_TAG, by_instance(listed.at("A"), ""), eip::encode_read_tag_data({1, {}})})
                ->general_status,
            0x08 /* service not supported */);
}

// TIMER, COUNTER and CONTROL keep their status bits in the top byte of the hidden first DINT.
TEST_F(SimulatorRead, TimerStatusBitsAreTheTopBitsOfItsFirstDint) {
  const auto reply = read("Motor1.OnDelay");
  ASSERT_TRUE(reply.ok()) << reply.status_text();
  const auto data = eip::decode_tag_data(reply.data);
  ASSERT_EQ(data.value.size(), 12u);
  EXPECT_EQ(data.value[3], 0x20);  // DN: bit 29 of the DINT, bit 5 of byte 3; EN and TT clear
  EXPECT_EQ(data.value[4] | (data.value[5] << 8), 5000);  // PRE
  const auto dn = read("Motor1.OnDelay.DN");
  EXPECT_EQ(eip::decode_tag_data(dn.data), (eip::TagData{0xC1 /* BOOL */, std::nullopt, {1}}));
}

TEST_F(SimulatorRead, RefusesWritesAndEveryOtherServiceAndRecordsThem) {
  const eip::Bytes dint_99 = {0xC4, 0x00, 0x01, 0x00, 99, 0, 0, 0};
  struct Refusal {
    eip::Request request;
    std::string target;
  };
  const std::vector<Refusal> refusals = {
      {raw(eip::service::WRITE_TAG, eip::tag_path("Counts[2]"), dint_99), "Counts[2]"},
      {raw(eip::service::WRITE_TAG_FRAGMENTED, eip::tag_path("Counts[2]"), {0xC4, 0, 1, 0, 0, 0, 0, 0, 99, 0, 0, 0}), "Counts[2]"},
      {raw(eip::service::READ_MODIFY_WRITE, eip::tag_path("Counts[2]"), {4, 0, 99, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "Counts[2]"},
      {raw(eip::service::SET_ATTRIBUTE_SINGLE, eip::logical_path(eip::cip_class::IDENTITY, 1, 7), {1}), "Identity"},
      {raw(eip::service::GET_ATTRIBUTE_SINGLE, eip::logical_path(eip::cip_class::IDENTITY, 1, 7)), "Identity"},
      {raw(eip::service::STOP, eip::logical_path(0x8E, 1)), "class 0x8E"},
      {raw(eip::service::RESET, eip::logical_path(eip::cip_class::IDENTITY, 1)), "Identity"},
  };
  for (const auto& r : refusals) {
    auto reply = *peer->connected(r.request);
    EXPECT_EQ(reply.general_status, 0x08 /* service not supported */) << r.target;
    EXPECT_EQ(sim->record().refused_count(r.request.service, r.target), 1u) << r.target;
  }
  // Unconnected too, and inside a packet.
  EXPECT_EQ(peer->unconnected(refusals[0].request).general_status, 0x08 /* service not supported */);
  auto packed = *peer->connected({eip::service::MULTIPLE_SERVICE_PACKET, eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                                  eip::encode_multiple_service({eip::encode_request(refusals[0].request),
                                                                eip::encode_request(read_request("Counts[2]"))})});
  auto parts = eip::decode_multiple_service(packed.data);
  EXPECT_EQ(eip::decode_reply(parts[0]).general_status, 0x08 /* service not supported */);
  EXPECT_EQ(sim->record().refused_count(0x4D /* write tag */, "Counts[2]"), 3u);
  // Nothing changed.
  EXPECT_EQ(value_of(eip::decode_reply(parts[1]), type("DINT")), plc::Value(3));
}

struct MovingCase {
  double seconds;
  std::string tag;
  const char* decode_as;
  plc::Value expected;
};

TEST_F(SimulatorRead, BehavioursMoveValuesWithTheClock) {
  const std::vector<MovingCase> cases = {
      {0.0, "Machine_Faulted", "BOOL", false},
      {5.0, "Machine_Faulted", "BOOL", true},
      {9.9, "Machine_Faulted", "BOOL", true},
      {10.0, "Machine_Faulted", "BOOL", false},
      {5.0, "Motor1.Speed", "REAL", 60.0},               // a quarter of the 20 s period
      {15.0, "Motor1.Speed", "REAL", 40.0},
      {0.0, "Program:MainProgram.Step", "DINT", 3},
      {4.5, "Program:MainProgram.Step", "DINT", 5},
      {3.0, "Alarm[1]", "DWORD", 0u},                    // the sequence's second value
      {9.0, "Alarm[1]", "DWORD", 32u},
      {9.0, "Alarm[0]", "DWORD", 2u},                    // the rest of the array is left alone
  };
  for (const auto& c : cases) {
    clock->set(c.seconds);
    auto reply = read(c.tag);
    ASSERT_TRUE(reply.ok()) << c.tag;
    auto value = value_of(reply, type(c.decode_as));
    if (c.expected.is_real()) {
      EXPECT_NEAR(value.as_double(), c.expected.as_double(), 1e-4) << c.tag << " at " << c.seconds;
    } else {
      EXPECT_EQ(value, c.expected) << c.tag << " at " << c.seconds;
    }
  }
  // The same instant reads the same, and the whole structure agrees with its member.
  clock->set(5.0);
  auto motor = image::decode_value(type("MOTOR_T"), eip::decode_tag_data(read("Motor1").data).value).as_map();
  for (const auto& [k, v] : motor) {
    if (k == "Speed") {
      EXPECT_NEAR(v.as_double(), 60.0, 1e-4);
    }
  }
}

}  // namespace
}  // namespace kelmora::plcsim
