// SPDX-License-Identifier: Apache-2.0
// Packets of reads of whole tags, answered by the simulator straight from its tables: the same replies
// as its general path gives, for instances in 8-, 16- and 32-bit segments alike.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "tools/plcsim/clock.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plcsim {
namespace {

using testing::RawPeer;
using testing::small_line;

// Every entry of one scope that names a tag: name -> instance id.
std::map<std::string, std::uint32_t> listed(RawPeer& peer, const std::string& program = "") {
  std::map<std::string, std::uint32_t> out;
  constexpr std::uint16_t ids[] = {1, 2};
  std::uint32_t next = 0;
  for (;;) {
    const auto reply = peer.unconnected(
        eip::request::tag_list(program.empty() ? std::nullopt : std::optional<std::string>(program), next, ids));
    for (const auto& e : eip::decode_tag_list(reply.data, ids)) {
      const bool system = (e.type.raw & 0x1000) != 0 || e.name.find(':') != std::string::npos || e.name.starts_with("__");
      if (!system) out[e.name] = e.instance;
      next = e.instance + 1;
    }
    if (reply.general_status != eip::status::PARTIAL_TRANSFER) return out;
  }
}

// Read Tag of one element by Symbol instance, the instance in a segment of `bits` bits, written out
// byte by byte (the codec always picks the smallest).
eip::Bytes read_by_instance(std::uint32_t instance, int bits, const std::string& program = "") {
  eip::Bytes path;
  const auto put = [&](std::uint32_t byte) { path.push_back(static_cast<std::uint8_t>(byte)); };
  if (!program.empty()) {
    put(0x91);
    put(static_cast<std::uint32_t>(program.size()));
    for (const char ch : program) put(static_cast<unsigned char>(ch));
    if (program.size() % 2 != 0) put(0);
  }
  put(0x20);
  put(0x6B);
  put(bits == 8 ? 0x24 : bits == 16 ? 0x25 : 0x26);
  if (bits != 8) put(0);  // the pad byte
  for (int b = 0; b < bits / 8; ++b) put(instance >> (8 * b));
  eip::Bytes member{eip::service::READ_TAG, static_cast<std::uint8_t>(path.size() / 2)};
  for (const std::uint8_t byte : path) member.push_back(byte);
  member.push_back(1);  // one element
  member.push_back(0);
  return member;
}

eip::Bytes read_by_name(const std::string& tag, std::uint16_t elements = 1) {
  return eip::encode_request({eip::service::READ_TAG, eip::tag_path(tag), eip::encode_read_tag_data({elements, {}})});
}

// The packet's member replies, as bytes.
std::vector<eip::Bytes> packet(RawPeer& peer, const std::vector<eip::Bytes>& members) {
  const auto reply = peer.connected({eip::service::MULTIPLE_SERVICE_PACKET,
                                     eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                                     eip::encode_multiple_service(members)});
  if (!reply) return {};
  return eip::decode_multiple_service(reply->data);
}

std::int64_t dint_of(const eip::Bytes& member_reply) {
  const auto reply = eip::decode_reply(member_reply);
  EXPECT_TRUE(reply.ok()) << reply.status_text();
  const auto data = eip::decode_tag_data(reply.data);
  EXPECT_EQ(data.type, eip::type_code::DINT);
  if (data.value.size() != 4) return -1;
  return static_cast<std::int32_t>(data.value[0] | data.value[1] << 8 | data.value[2] << 16 |
                                   static_cast<std::uint32_t>(data.value[3]) << 24);
}

TEST(SimulatorDirectReads, InstancesInEachSegmentSizeReadTheSameTagPastInstance65535Too) {
  // Enough tags that the simulator's numbering (steps of three) passes 16 bits.
  constexpr int TAGS = 25'000;
  std::string tags;
  for (int i = 0; i < TAGS; ++i)
    tags += std::string(i ? "," : "") + R"({"name": "T_)" + std::to_string(i) + R"(", "type": "DINT", "value": )" +
            std::to_string(i) + "}";
  const auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(
      R"({"identity": {"name": "Many", "revision": "33.11"}, "controller_tags": [)" + tags +
      R"(], "programs": {"Main": [{"name": "Step", "type": "DINT", "value": -7}]}})"));

  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "the general path" : "direct");
    SimulatorOptions options;
    options.direct_reads = !general;
    Simulator sim(image, options);
    sim.start();
    RawPeer peer(sim.port());
    ASSERT_EQ(peer.register_session(), 0u);
    ASSERT_TRUE(peer.open(true, 4002).ok());
    const auto controller = listed(peer);
    const auto program = listed(peer, "Program:Main");
    ASSERT_EQ(controller.size(), static_cast<std::size_t>(TAGS));
    ASSERT_GT(controller.at("T_" + std::to_string(TAGS - 1)), 0xFFFFu);
    std::vector<eip::Bytes> members;
    std::vector<std::int64_t> expected;
    for (const int i : {0, 40, 30'000 / 3, TAGS - 1}) {
      const std::uint32_t instance = controller.at("T_" + std::to_string(i));
      for (const int bits : {8, 16, 32}) {
        if ((bits == 8 && instance > 0xFF) || (bits == 16 && instance > 0xFFFF)) continue;
        members.push_back(read_by_instance(instance, bits));
        expected.push_back(i);
      }
    }
    for (const int bits : {8, 16, 32}) {
      members.push_back(read_by_instance(program.at("Step"), bits, "Program:Main"));
      expected.push_back(-7);
    }
    const auto replies = packet(peer, members);
    ASSERT_EQ(replies.size(), members.size());
    for (std::size_t k = 0; k < replies.size(); ++k) EXPECT_EQ(dint_of(replies[k]), expected[k]) << "member " << k;

    // An instance that is no tag, in each size, is "path destination unknown" there and only there.
    const auto unknown = packet(peer, {read_by_instance(2, 8), read_by_instance(0xFFFE, 16),
                                       read_by_instance(0x7FFFFFF0, 32), read_by_instance(controller.at("T_1"), 32)});
    ASSERT_EQ(unknown.size(), 4u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(eip::decode_reply(unknown[k]).general_status, 0x05) << k;
    EXPECT_EQ(dint_of(unknown[3]), 1);
  }
}

TEST(SimulatorDirectReads, PacketsOfWholeTagsAnswerByteForByteAsTheGeneralPath) {
  // The clock stands still, so that the moving values of the line read the same on both simulators;
  // the second sends every read the general way.
  SimulatorOptions options;
  options.clock = std::make_shared<ManualClock>();
  Simulator sim(small_line(), options);
  options.direct_reads = false;
  Simulator general_sim(small_line(), options);
  sim.start();
  general_sim.start();
  RawPeer peer(sim.port());
  RawPeer general_peer(general_sim.port());
  for (RawPeer* p : {&peer, &general_peer}) {
    ASSERT_EQ(p->register_session(), 0u);
    ASSERT_TRUE(p->open(true, 4002).ok());
  }
  const auto controller = listed(peer);
  const auto program = listed(peer, "Program:MainProgram");
  // Both number their tags alike.
  ASSERT_EQ(listed(general_peer), controller);
  ASSERT_FALSE(controller.empty());
  ASSERT_FALSE(program.empty());
  // Every tag by instance and by name, in packets of a few, and a whole array of two elements.
  std::vector<std::vector<eip::Bytes>> packets(1);
  std::vector<std::string> read_names;
  const auto add = [&](eip::Bytes member, const std::string& name) {
    if (packets.back().size() == 4) packets.emplace_back();
    packets.back().push_back(std::move(member));
    read_names.push_back(name);
  };
  for (const auto& [name, instance] : controller) {
    add(read_by_instance(instance, 32), name);
    add(read_by_name(name), name);
  }
  for (const auto& [name, instance] : program) add(read_by_instance(instance, 16, "Program:MainProgram"), "Program:MainProgram." + name);
  add(read_by_name("Counts", 2), "Counts");

  const auto answers = [&](RawPeer& to) {
    std::vector<std::vector<eip::Bytes>> out;
    for (const auto& p : packets) out.push_back(packet(to, p));
    return out;
  };
  sim.clear_record();
  general_sim.clear_record();
  const auto direct = answers(peer);
  const Record direct_record = sim.record();
  const auto general = answers(general_peer);
  const Record general_record = general_sim.record();

  ASSERT_EQ(direct.size(), general.size());
  for (std::size_t p = 0; p < direct.size(); ++p) {
    ASSERT_EQ(direct[p].size(), packets[p].size()) << "packet " << p;
    EXPECT_EQ(direct[p], general[p]) << "packet " << p;
  }
  // Counted alike: each read on its tag.
  for (const std::string& name : read_names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(direct_record.count(eip::service::READ_TAG, name), general_record.count(eip::service::READ_TAG, name));
    EXPECT_GT(direct_record.count(eip::service::READ_TAG, name), 0u);
  }
}

}  // namespace
}  // namespace kelmora::plcsim
