// SPDX-License-Identifier: Apache-2.0
#include "eip/read_planner.hpp"

#include <algorithm>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace eip {
namespace {

using ::testing::HasSubstr;

TagInfo tag(std::string name, SymbolType type, std::uint32_t instance, std::uint32_t elements = 0) {
  TagInfo t;
  t.name = std::move(name);
  t.type = type;
  t.instance = instance;
  t.dimensions[0] = elements;
  return t;
}

// Small, medium and large atomic tags, a program tag, a structure with a REAL and a BOOL member.
Upload plant() {
  Upload up;
  up.tags = {
      tag("Small", SymbolType::atomic(type_code::DINT), 5),
      tag("Mid", SymbolType::atomic(type_code::DINT, 1), 6, 200),
      tag("Big", SymbolType::atomic(type_code::DINT, 1), 300, 2000),
      tag("Program:Main.Step", SymbolType::atomic(type_code::DINT), 7),
      tag("Motor", SymbolType::structure(0x100), 8),
  };
  Template motor;
  motor.id = 0x100;
  motor.name = "MOTOR_T";
  motor.attributes.structure_size = 8;
  motor.attributes.member_count = 2;
  motor.attributes.handle = 0x1234;
  motor.members = {{"Speed", 0, SymbolType::atomic(type_code::REAL), 0},
                   {"Run", 0, SymbolType::atomic(type_code::BOOL), 4}};
  up.templates.emplace(motor.id, motor);
  return up;
}

bool starts_by_instance(const Path& path, std::uint32_t instance) {
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto* c = std::get_if<ClassSegment>(&path[i]);
    const auto* n = std::get_if<InstanceSegment>(&path[i + 1]);
    if (c != nullptr && n != nullptr) return c->id == cip_class::SYMBOL && n->id == instance;
  }
  return false;
}

TEST(ReadPlanner, EachNameGetsItsPathSizesAndWayOfReading) {
  const Upload up = plant();
  // Two segments of 250 characters: more path than a connection of 504 bytes can carry.
  const std::string long_name = std::string(250, 'A') + "." + std::string(250, 'B');
  struct Case {
    std::uint16_t connection;
    bool instances;
    std::string name;
    std::size_t request_bytes;  // Read Tag: service, path size, path, element count
    std::size_t reply_bytes;    // reply header, type (and handle), value
    bool fragmented;
    std::uint32_t instance;     // 0: read by name
    const char* error;
  };
  const std::vector<Case> cases = {
      // A DINT by name ("Small": 2 + 5 + pad) and by instance (class 0x6B, instance 5).
      {4002, false, "Small", 12, 10, false, 0, ""},
      {4002, true, "Small", 8, 10, false, 5, ""},
      {504, true, "Small", 8, 10, false, 5, ""},
      {4002, true, "Small.3", 8, 10, false, 5, ""},
      // Program tags keep their program segment in front of the instance.
      {4002, false, "Program:Main.Step", 24, 10, false, 0, ""},
      {4002, true, "Program:Main.Step", 22, 10, false, 7, ""},
      // 800 bytes of value: packed on a large connection, in fragments on a small one.
      {4002, true, "Mid", 8, 806, false, 6, ""},
      {504, true, "Mid", 8, 806, true, 6, ""},
      // 8,000 bytes: fragments on both; instance 300 takes a 16-bit segment.
      {4002, true, "Big", 10, 8006, true, 300, ""},
      {504, false, "Big", 10, 8006, true, 0, ""},
      // Members: a REAL member, a whole structure (type with handle), a BOOL member.
      {4002, false, "Motor.Speed", 20, 10, false, 0, ""},
      {4002, true, "Motor.Speed", 16, 10, false, 8, ""},
      {4002, true, "Motor", 8, 16, false, 8, ""},
      // A BOOL member is read by name; its reply is not sized by the upload.
      {4002, true, "Motor.Run", 14, 14, false, 8, ""},
      // Not in the upload: read by name, the largest atomic value assumed.
      {4002, true, "Elsewhere", 16, 14, false, 0, ""},
      // A name the controller could not be sent on a small connection.
      {4002, false, long_name, 508, 14, false, 0, ""},
      {504, false, long_name, 0, 0, false, 0, "is too long to send over this connection"},
      {4002, true, "Motor.Speed.2", 0, 0, false, 0, "names a bit, but Motor.Speed is a REAL, not an integer"},
      {4002, true, "Small.64", 0, 0, false, 0, "integers have at most 64 bits"},
      {4002, true, "Small[", 0, 0, false, 0, "Small["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connection) + (c.instances ? " by instance: " : " by name: ") + c.name.substr(0, 40));
    const ReadPlan p = ReadPlanner(c.connection, &up, c.instances).plan(c.name);
    if (*c.error != '\0') {
      EXPECT_THAT(p.error, HasSubstr(c.error));
      continue;
    }
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.request_bytes, c.request_bytes);
    EXPECT_EQ(p.reply_bytes, c.reply_bytes);
    EXPECT_EQ(p.fragmented, c.fragmented);
    EXPECT_EQ(p.request_bytes, encode_request(request::read_tag(p.path, p.elements)).size());
    if (c.instance != 0) EXPECT_TRUE(starts_by_instance(p.path, c.instance));
    else EXPECT_FALSE(starts_by_instance(p.path, p.instance));
  }
}

// Many equal reads: every packet is filled up to the connection, both ways, and the packets are as
// few as the byte bound says.
TEST(ReadPlanner, PacksEqualReadsIntoExactlyTheBoundOfPackets) {
  Upload up;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%04d", i);
    up.tags.push_back(tag(name, SymbolType::atomic(type_code::DINT), static_cast<std::uint32_t>(i + 1)));
    names.push_back(name);
  }
  struct Case {
    std::uint16_t connection;
    std::size_t packets;  // 3000 requests of 12 bytes (+2 offset) into 494 or 3992 bytes of items
  };
  for (const Case c : {Case{504, 86}, Case{4002, 11}}) {
    SCOPED_TRACE(c.connection);
    const ReadPlanner planner(c.connection, &up, false);
    const ReadBatch batch = planner.plan_batch(names);
    EXPECT_EQ(batch.packets.size(), c.packets);
    EXPECT_EQ(planner.packing_bound(names), c.packets);
    EXPECT_TRUE(batch.fragmented.empty());
    std::vector<int> seen(names.size());
    for (const ReadPacket& packet : batch.packets) {
      std::size_t items = 0, replies = 0;
      for (std::size_t i : packet.reads) {
        ++seen[i];
        items += batch.plans[i].request_bytes + 2;
        replies += batch.plans[i].reply_bytes + 2;
      }
      // Service, path size, Message Router path, count, then the items; reply header and count.
      const Bytes& bytes = packet.request.bytes();
      EXPECT_EQ(bytes.size(), 8 + items);
      EXPECT_LE(bytes.size(), c.connection - 2u);
      EXPECT_LE(6 + replies, c.connection - 2u);
      EXPECT_TRUE(packet.request.intact());
      EXPECT_FALSE(read_only_violation(decode_request(bytes)).has_value());
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    // No packet but the last could have taken one more read.
    for (std::size_t k = 0; k + 1 < batch.packets.size(); ++k)
      EXPECT_GT(batch.packets[k].request.bytes().size() + 14, c.connection - 2u) << "packet " << k;
  }
}

// Large values go alone in fragments after the packets; erroneous names send nothing; a packet of
// one read is a plain Read Tag.
TEST(ReadPlanner, FragmentsAndErrorsStayOutOfThePackets) {
  const Upload up = plant();
  const std::vector<std::string> names = {"Big", "Small", "Small.99", "Mid", "Motor.Speed"};
  struct Case {
    std::uint16_t connection;
    std::vector<std::size_t> fragmented;
    std::size_t bound;  // packets, plus Big's 8,000 bytes (and Mid's 800) in 3,994- or 496-byte fragments
  };
  for (const Case& c : {Case{4002, {0}, 1 + 3}, Case{504, {0, 3}, 1 + 17 + 2}}) {
    SCOPED_TRACE(c.connection);
    const ReadPlanner planner(c.connection, &up, true);
    const ReadBatch batch = planner.plan_batch(names);
    EXPECT_EQ(batch.fragmented, c.fragmented);
    EXPECT_THAT(batch.plans[2].error, HasSubstr("at most 64 bits"));
    ASSERT_EQ(batch.packets.size(), 1u);
    for (std::size_t i : batch.packets[0].reads) {
      EXPECT_NE(i, 2u);
      EXPECT_TRUE(std::find(c.fragmented.begin(), c.fragmented.end(), i) == c.fragmented.end());
    }
    EXPECT_EQ(planner.packing_bound(names), c.bound);
  }
  const ReadBatch one = ReadPlanner(4002, &up, true).plan_batch({"Small", "Big"});
  ASSERT_EQ(one.packets.size(), 1u);
  EXPECT_EQ(one.packets[0].request.service(), 0x4C /* read tag */);
  EXPECT_EQ(one.packets[0].reads, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace eip
