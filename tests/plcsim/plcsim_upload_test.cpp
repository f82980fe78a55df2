// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <span>

#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plcsim {
namespace {

using testing::RawPeer;

using testing::small_line;

constexpr std::uint16_t ALL_IDS[] = {1, 2, 3, 5, 6, 7, 8, 10};

struct Listing {
  std::vector<eip::SymbolEntry> entries;
  std::size_t requests = 0;
  std::size_t partial = 0;
};

// Lists one scope the way a client must: from instance 0, again from the last id + 1 while 0x06.
Listing list_scope(RawPeer& peer, bool connected, const std::string& program = "",
                   std::span<const std::uint16_t> ids = ALL_IDS) {
  Listing out;
  std::uint32_t next = 0;
  for (;;) {
    eip::Path path;
    if (!program.empty()) path.push_back(eip::SymbolicSegment{program});
    path.push_back(eip::ClassSegment{eip::cip_class::SYMBOL});
    path.push_back(eip::InstanceSegment{next});
    eip::Request request{eip::service::GET_INSTANCE_ATTRIBUTE_LIST, path, eip::encode_attribute_ids(ids)};
    auto reply = connected ? *peer.connected(request) : peer.unconnected(request);
    ++out.requests;
    if (reply.general_status != 0 && reply.general_status != eip::status::PARTIAL_TRANSFER) {
      throw eip::Error("tag list failed: " + reply.status_text());
    }
    auto entries = eip::decode_tag_list(reply.data, ids);
    if (entries.empty()) throw eip::Error("a tag list reply without entries");
    out.entries.insert(out.entries.end(), entries.begin(), entries.end());
    if (reply.general_status != eip::status::PARTIAL_TRANSFER) return out;
    ++out.partial;
    next = entries.back().instance + 1;
  }
}

TEST(SimulatorUpload, ListsControllerAndProgramTagsInPartsWithSystemEntriesToFilter) {
  SimulatorOptions options;
  options.tag_list_chunk = 3;
  Simulator sim(small_line(), options);
  sim.start();
  for (bool connected : {false, true}) {
    RawPeer peer(sim.port());
    ASSERT_EQ(peer.register_session(), 0u);
    if (connected) {
      ASSERT_TRUE(peer.open(true, 4002).ok());
    }

    auto listing = list_scope(peer, connected);
    EXPECT_GT(listing.partial, 2u);
    std::vector<std::string> user, programs;
    std::size_t system = 0;
    for (const auto& e : listing.entries) {
      if (eip::is_program_symbol(e.name)) {
        programs.push_back(e.name);
      } else if (eip::is_system_symbol(e)) {
        ++system;
      } else {
        user.push_back(e.name);
      }
    }
    std::vector<std::string> expected;
    for (const auto& tag : small_line()->tags()) {
      if (!tag.program) expected.push_back(tag.name);
    }
    EXPECT_EQ(user, expected);  // "Local:1:I" is a real tag and stays
    EXPECT_EQ(programs, std::vector<std::string>{"Program:MainProgram"});
    EXPECT_GE(system, 3u);

    auto program = list_scope(peer, connected, "Program:MainProgram");
    std::vector<std::string> program_tags;
    for (const auto& e : program.entries)
      if (!eip::is_system_symbol(e)) program_tags.push_back(e.name);
    EXPECT_EQ(program_tags, (std::vector<std::string>{"Step", "Part_Count"}));
    EXPECT_TRUE(std::any_of(program.entries.begin(), program.entries.end(),
                            [](const auto& e) { return e.name.starts_with("Routine:"); }));
  }
}

TEST(SimulatorUpload, TagListEntriesCarryEveryAttributeAsAControllerListsThem) {
  Simulator sim(small_line());
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  auto listing = list_scope(peer, false);
  auto find = [&](const std::string& name) {
    auto it = std::find_if(listing.entries.begin(), listing.entries.end(), [&](const auto& e) { return e.name == name; });
    if (it == listing.entries.end()) throw eip::Error("not listed: " + name);
    return *it;
  };
  for (const auto& tag : small_line()->tags()) {
    if (tag.program) continue;
    auto entry = find(tag.name);
    EXPECT_EQ(entry.type.raw, tag.symbol_type) << tag.name;
    std::array<std::uint32_t, 3> dims{};
    for (std::size_t i = 0; i < tag.dims.size(); ++i) dims[i] = tag.dims[i];
    const bool bool_array = tag.type->name == "BOOL" && !tag.dims.empty();
    if (bool_array) dims[0] /= 32;  // listed in 32-bit words
    EXPECT_EQ(entry.dimensions, dims) << tag.name;
    EXPECT_EQ(entry.element_size, bool_array ? 4u : tag.type->size) << tag.name;
    EXPECT_EQ(entry.external_access, image::access_code(tag.external_access)) << tag.name;
    EXPECT_NE(entry.software_control & (1u << 26), 0u) << tag.name << " would pass for an alias";
  }
  EXPECT_EQ(find("Cycle_Running").external_access, 2);  // Read Only
  EXPECT_EQ(find("Grid").type.dimensions(), 2u);
  EXPECT_TRUE(find("Motor1").type.is_struct());
  // BOOL[40] is stored as two words: DWORD, one dimension of 2.
  EXPECT_EQ(find("Alarm").type.raw, 0x20D3);
  EXPECT_EQ(find("Alarm").dimensions, (std::array<std::uint32_t, 3>{2, 0, 0}));
  EXPECT_EQ(find("Motor1").element_size, small_line()->find_type("MOTOR_T")->size);
}

// Clients ask for different sets of attributes in different orders; each must be answered in that order.
TEST(SimulatorUpload, TagListAnswersAnySetOfAttributesInTheOrderAsked) {
  Simulator sim(small_line());
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  const auto reference = list_scope(peer, false);
  const std::vector<std::vector<std::uint16_t>> sets = {
      {1, 2, 8}, {1, 2, 7, 8}, {1, 2, 3, 5, 6, 8, 10}, {10, 8, 7, 6, 5, 3, 2, 1}, {2}, {7, 1}};
  for (const auto& ids : sets) {
    const auto listing = list_scope(peer, false, "", ids);
    ASSERT_EQ(listing.entries.size(), reference.entries.size());
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const auto& got = listing.entries[i];
      const auto& want = reference.entries[i];
      EXPECT_EQ(got.instance, want.instance);
      const auto asked = [&](std::uint16_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
      if (asked(1)) { EXPECT_EQ(got.name, want.name); }
      if (asked(2)) { EXPECT_EQ(got.type.raw, want.type.raw); }
      if (asked(6)) { EXPECT_EQ(got.software_control, want.software_control); }
      if (asked(7)) { EXPECT_EQ(got.element_size, want.element_size); }
      if (asked(8)) { EXPECT_EQ(got.dimensions, want.dimensions); }
      if (asked(10)) { EXPECT_EQ(got.external_access, want.external_access); }
    }
  }
}

// A controller fills each reply to the connection: the 4002-byte connection carries its data item, the
// sequence count included, at the most.
TEST(SimulatorUpload, TagListRepliesFillTheConnection) {
  nlohmann::json doc = {{"identity", {{"name", "Many"}}}, {"controller_tags", nlohmann::json::array()}};
  for (int i = 0; i < 600; ++i) doc["controller_tags"].push_back({{"name", "Tag_" + std::to_string(i)}, {"type", "DINT"}});
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::from_json(doc));
  Simulator sim(image);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  eip::Request first{eip::service::GET_INSTANCE_ATTRIBUTE_LIST, eip::logical_path(eip::cip_class::SYMBOL, 0),
                     eip::encode_attribute_ids(ALL_IDS)};
  const auto reply = peer.connected(first);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->general_status, 0x06 /* partial transfer */);
  EXPECT_LE(peer.last_data_item(), 4002u);
  EXPECT_GT(peer.last_data_item(), 4002u - 40u);  // less than one more entry's worth of room left
  const auto listing = list_scope(peer, true);
  // Each entry takes 40 or 41 bytes with every attribute: 24,000 bytes in replies of up to 3,996.
  EXPECT_EQ(listing.requests, 7u);
}

TEST(SimulatorUpload, TagListRefusesUnknownProgramsAndAttributes) {
  Simulator sim(small_line());
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  eip::Path unknown;
  unknown.emplace_back(eip::SymbolicSegment{"Program:Nope"});
  unknown.emplace_back(eip::ClassSegment{eip::cip_class::SYMBOL});
  unknown.emplace_back(eip::InstanceSegment{0});
  EXPECT_EQ(peer.unconnected({eip::service::GET_INSTANCE_ATTRIBUTE_LIST, unknown, eip::encode_attribute_ids(ALL_IDS)})
                .general_status,
            0x05 /* path destination unknown */);
  constexpr std::uint16_t odd_ids[] = {1, 42};
  EXPECT_EQ(peer.unconnected({eip::service::GET_INSTANCE_ATTRIBUTE_LIST, eip::logical_path(eip::cip_class::SYMBOL, 0),
                              eip::encode_attribute_ids(odd_ids)})
                .general_status,
            0x14 /* attribute not supported */);
}

TEST(SimulatorUpload, ServesEveryTemplateInPartsAsTheImageLaysItOut) {
  SimulatorOptions options;
  options.template_chunk = 24;
  Simulator sim(small_line(), options);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(false, 504).ok());
  const auto structures = small_line()->structures();
  ASSERT_FALSE(structures.empty());
  for (const image::DataType* type : structures) {
    const auto path = eip::logical_path(eip::cip_class::TEMPLATE, type->template_id);
    auto attrs_reply = *peer.connected(
        {eip::service::GET_ATTRIBUTE_LIST, path, eip::encode_attribute_ids(eip::TEMPLATE_ATTRIBUTE_IDS)});
    ASSERT_TRUE(attrs_reply.ok()) << type->name << ": " << attrs_reply.status_text();
    auto attrs = eip::decode_template_attributes(attrs_reply.data);
    EXPECT_EQ(attrs.structure_size, type->size) << type->name;
    EXPECT_EQ(attrs.handle, type->structure_handle) << type->name;
    ASSERT_EQ(attrs.member_count, type->members.size()) << type->name;

    eip::Bytes definition;
    std::size_t parts = 0;
    const auto total = static_cast<std::uint16_t>(eip::template_definition_bytes(attrs.definition_words));
    for (;;) {
      const auto offset = static_cast<std::uint32_t>(definition.size());
      auto reply = *peer.connected({eip::service::READ_TEMPLATE, path,
                                    eip::encode_read_template({offset, static_cast<std::uint16_t>(total - offset)})});
      ASSERT_TRUE(reply.ok() || reply.general_status == 0x06 /* partial transfer */) << reply.status_text();
      definition.insert(definition.end(), reply.data.begin(), reply.data.end());
      ++parts;
      if (reply.ok()) break;
      ASSERT_LT(parts, 100u);
    }
    EXPECT_EQ(definition, type->template_definition) << type->name;
    if (type->template_definition.size() > options.template_chunk) {
      EXPECT_GT(parts, 1u) << type->name;
    }
    auto decoded = eip::decode_template_definition(definition, attrs.member_count);
    ASSERT_EQ(decoded.members.size(), type->members.size());
    for (std::size_t i = 0; i < decoded.members.size(); ++i) {
      EXPECT_EQ(decoded.members[i].name, type->members[i].name) << type->name;
      EXPECT_EQ(decoded.members[i].offset, type->members[i].offset) << type->name;
      EXPECT_EQ(decoded.members[i].type.raw, type->members[i].template_type) << type->name;
    }
  }
  EXPECT_EQ(peer.connected({eip::service::GET_ATTRIBUTE_LIST, eip::logical_path(eip::cip_class::TEMPLATE, 0x0999),
                            eip::encode_attribute_ids(eip::TEMPLATE_ATTRIBUTE_IDS)})
                ->general_status,
            0x05 /* path destination unknown */);
}

// The template of a type with nine BOOLs and a BOOL[64] member, byte for byte as a controller serves it.
TEST(SimulatorUpload, ServesBoolMembersByHostByteAndBoolArraysInWords) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(R"({
      "identity": {"name": "T", "revision": "33.11"},
      "data_types": {"CELL_T": {"members": [
        {"name": "B0", "type": "BOOL"}, {"name": "B1", "type": "BOOL"}, {"name": "B2", "type": "BOOL"},
        {"name": "B3", "type": "BOOL"}, {"name": "B4", "type": "BOOL"}, {"name": "B5", "type": "BOOL"},
        {"name": "B6", "type": "BOOL"}, {"name": "B7", "type": "BOOL"}, {"name": "B8", "type": "BOOL"},
        {"name": "Bits", "type": "BOOL", "dims": [64]}]}},
      "controller_tags": [{"name": "Cell", "type": "CELL_T"}, {"name": "Flags", "type": "BOOL", "dims": [320]}]})"));
  Simulator sim(image);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  const auto path = eip::logical_path(eip::cip_class::TEMPLATE, 0x0100);
  const auto attributes = eip::decode_template_attributes(
      peer.connected({eip::service::GET_ATTRIBUTE_LIST, path, eip::encode_attribute_ids(eip::TEMPLATE_ATTRIBUTE_IDS)})->data);
  EXPECT_EQ(attributes.member_count, 12u);
  EXPECT_EQ(attributes.structure_size, 12u);  // two host bytes, the words at 4
  const auto reply = *peer.connected({eip::service::READ_TEMPLATE, path, eip::encode_read_template({0, 500})});
  ASSERT_TRUE(reply.ok());
  // {info, type, offset} per member: host 0, B0..B7 as bits 0-7 of byte 0, host 1, B8 as bit 0 of
  // byte 1, Bits as DWORD[2] at 4.
  const eip::Bytes members = {
      0, 0, 0xC2, 0, 0, 0, 0, 0,  0, 0, 0xC1, 0, 0, 0, 0, 0,  1, 0, 0xC1, 0, 0, 0, 0, 0,
      2, 0, 0xC1, 0, 0, 0, 0, 0,  3, 0, 0xC1, 0, 0, 0, 0, 0,  4, 0, 0xC1, 0, 0, 0, 0, 0,
      5, 0, 0xC1, 0, 0, 0, 0, 0,  6, 0, 0xC1, 0, 0, 0, 0, 0,  7, 0, 0xC1, 0, 0, 0, 0, 0,
      0, 0, 0xC2, 0, 1, 0, 0, 0,  0, 0, 0xC1, 0, 1, 0, 0, 0,  2, 0, 0xD3, 0x20, 4, 0, 0, 0};
  ASSERT_GE(reply.data.size(), members.size());
  EXPECT_EQ(eip::Bytes(reply.data.begin(), reply.data.begin() + 96), members);
  const std::string names(reply.data.begin() + 96, reply.data.end());
  // After ";n", two characters per member: the hidden hosts 'H', the others 'E', all 'A'.
  EXPECT_EQ(names, std::string("CELL_T;nHAEAEAEAEAEAEAEAEAHAEAEA\0ZZZZZZZZZZCELL_T0\0B0\0B1\0B2\0B3\0B4\0B5\0B6\0B7\0"
                               "ZZZZZZZZZZCELL_T1\0B8\0Bits\0",
                               9 + 24 + 18 + 8 * 3 + 18 + 3 + 5));
  // Definition size: the data plus 23 bytes, in words rounded up.
  EXPECT_EQ(attributes.definition_words, (reply.data.size() + 23 + 3) / 4);
  // Flags (BOOL[320]) is listed as DWORD with ten words.
  constexpr std::uint16_t ids[] = {1, 2, 7, 8};
  const auto listing = list_scope(peer, true, "", ids);
  const auto flags = std::find_if(listing.entries.begin(), listing.entries.end(), [](const auto& e) { return e.name == "Flags"; });
  ASSERT_NE(flags, listing.entries.end());
  EXPECT_EQ(flags->type.raw, 0x20D3);
  EXPECT_EQ(flags->dimensions, (std::array<std::uint32_t, 3>{10, 0, 0}));
  EXPECT_EQ(flags->element_size, 4u);
}

// Read Template: asking for more than remains gives what remains; starting at or past the end is an
// error, never a success without data; a refused type says so.
TEST(SimulatorUpload, ReadTemplateEndsWithAnErrorPastTheData) {
  SimulatorOptions options;
  options.refused_templates = {"DRIVE_T"};
  Simulator sim(small_line(), options);
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  const image::DataType& motor = *small_line()->find_type("MOTOR_T");
  const auto path = eip::logical_path(eip::cip_class::TEMPLATE, motor.template_id);
  const auto size = static_cast<std::uint32_t>(motor.template_definition.size());
  const auto read = [&](std::uint32_t offset, std::uint16_t bytes) {
    return *peer.connected({eip::service::READ_TEMPLATE, path, eip::encode_read_template({offset, bytes})});
  };
  // The -23, rounded-up and -21 rules all ask for at least what there is.
  const std::uint32_t words = motor.definition_size_words;
  for (std::uint32_t ask : {words * 4 - 23, (words * 4 - 23 + 3) / 4 * 4, words * 4 - 21}) {
    const auto whole = read(0, static_cast<std::uint16_t>(ask));
    EXPECT_TRUE(whole.ok()) << ask;
    EXPECT_EQ(whole.data, motor.template_definition) << ask;
  }
  const auto tail = read(size - 5, 100);
  EXPECT_TRUE(tail.ok());
  EXPECT_EQ(tail.data.size(), 5u);
  for (std::uint32_t offset : {size, size + 1, size + 100}) {
    const auto past = read(offset, 100);
    EXPECT_EQ(past.general_status, 0xFF /* general error */) << offset;
    EXPECT_TRUE(past.data.empty());
  }
  const auto drive = small_line()->find_type("DRIVE_T")->template_id;
  const auto refused = *peer.connected({eip::service::READ_TEMPLATE, eip::logical_path(eip::cip_class::TEMPLATE, drive),
                                        eip::encode_read_template({0, 100})});
  EXPECT_EQ(refused.general_status, 0x0F /* privilege violation */);
}

}  // namespace
}  // namespace kelmora::plcsim

namespace kelmora::plcsim {
namespace {

// Template attributes in the orders clients ask them, attribute 3 with its 2-byte value: a reader at
// fixed places finds the member count where it looks. An unknown id is refused with no value.
TEST(SimulatorUpload, TemplateAttributesAnswerAttribute3AndRefuseUnknownIdsWithoutAValue) {
  Simulator sim(small_line());
  sim.start();
  RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  const image::DataType* type = small_line()->structures().front();
  const auto path = eip::logical_path(eip::cip_class::TEMPLATE, type->template_id);
  const std::uint16_t ids[] = {4, 3, 2, 1, 9};
  const auto reply = *peer.connected({eip::service::GET_ATTRIBUTE_LIST, path, eip::encode_attribute_ids(ids)});
  ASSERT_TRUE(reply.ok());
  // count, 4 {id, status, UDINT}, 3 {id, status, UINT}, 2 {id, status, UINT}, 1, 9 {id, status 0x14}.
  ASSERT_EQ(reply.data.size(), 2u + 8 + 6 + 6 + 6 + 4);
  EXPECT_EQ(reply.data[2 + 8 + 2], 0);  // attribute 3: status 0
  EXPECT_EQ(reply.data[2 + 8 + 6 + 4] | reply.data[2 + 8 + 6 + 5] << 8, type->members.size());
  EXPECT_EQ(reply.data[2 + 8 + 6 + 6 + 6 + 2], eip::status::ATTRIBUTE_NOT_SUPPORTED);
  const eip::TemplateAttributeList list = eip::decode_template_attribute_list(reply.data);
  EXPECT_EQ(list.refused, std::vector<std::uint16_t>{9});
  EXPECT_EQ(list.values.handle, type->structure_handle);
}

// The wall clock: attribute 11 is the simulator's time in microseconds since 1970 UTC (moved by its
// offset), attribute 5 the same as a date and time; other attributes are refused; with the object
// switched off the service is not supported.
TEST(SimulatorUpload, WallClockAnswersItsTimeAndCanBeSwitchedOff) {
  struct Case {
    bool on;
    double offset;
  };
  for (const Case& c : {Case{true, 0.0}, Case{true, -7200.0}, Case{false, 0.0}}) {
    SCOPED_TRACE(c.offset);
    SimulatorOptions options;
    options.wall_clock = c.on;
    options.wall_clock_offset_s = c.offset;
    Simulator sim(small_line(), options);
    sim.start();
    RawPeer peer(sim.port());
    ASSERT_EQ(peer.register_session(), 0u);
    ASSERT_TRUE(peer.open(true, 4002).ok());
    const std::uint16_t ids[] = {6, 11};
    const auto ask = [&](std::uint32_t instance) {
      return *peer.connected({eip::service::GET_ATTRIBUTE_LIST, eip::logical_path(eip::cip_class::WALL_CLOCK, instance),
                              eip::encode_attribute_ids(ids)});
    };
    const auto reply = ask(1);
    if (!c.on) {
      EXPECT_EQ(reply.general_status, eip::status::SERVICE_NOT_SUPPORTED);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.status_text();
    ASSERT_EQ(reply.data.size(), 2u + 4 + 12);
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto served = static_cast<std::int64_t>(eip::decode_wall_clock(reply.data));
    EXPECT_NEAR(static_cast<double>(served - now_us) / 1e6, c.offset, 1.0);
    EXPECT_EQ(ask(2).general_status, eip::status::PATH_DESTINATION_UNKNOWN);
    // Attribute 5 alone: the date and time as seven DINTs, the simulator's local time being UTC.
    const auto single = [&](std::uint32_t attribute) {
      return *peer.connected({eip::service::GET_ATTRIBUTE_SINGLE, eip::logical_path(eip::cip_class::WALL_CLOCK, 1, attribute), {}});
    };
    const auto local = single(5);
    ASSERT_TRUE(local.ok()) << local.status_text();
    ASSERT_EQ(local.data.size(), 28u);
    const auto dint = [&](std::size_t i) {
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(local.data[i * 4 + b]) << (8 * b);
      return static_cast<std::int64_t>(static_cast<std::int32_t>(v));
    };
    using namespace std::chrono;
    const sys_days day = year_month_day{year{static_cast<int>(dint(0))}, month{static_cast<unsigned>(dint(1))},
                                        std::chrono::day{static_cast<unsigned>(dint(2))}};
    const auto at = day + hours{dint(3)} + minutes{dint(4)} + seconds{dint(5)} + microseconds{dint(6)};
    EXPECT_NEAR(static_cast<double>(duration_cast<microseconds>(at.time_since_epoch()).count() - served) / 1e6, 0.0, 1.0);
    EXPECT_EQ(single(6).general_status, eip::status::ATTRIBUTE_NOT_SUPPORTED);
  }
}

}  // namespace
}  // namespace kelmora::plcsim
