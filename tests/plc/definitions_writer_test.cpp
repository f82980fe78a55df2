// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/definitions_writer.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/plc/client.hpp"

namespace kelmora::plc {
namespace {

using ::testing::HasSubstr;

ValueDefinition atomic(const char* name) {
  ValueDefinition v;
  v.type_name = name;
  v.tag_type = "atomic";
  return v;
}
ValueDefinition structure(const char* name, std::uint16_t id) {
  ValueDefinition v;
  v.type_name = name;
  v.structure = id;
  v.tag_type = "struct";
  return v;
}
StructureDefinition type(const char* name, std::uint16_t id, std::vector<MemberDefinition> members,
                         const char* unavailable = "") {
  StructureDefinition s;
  s.name = name;
  s.template_id = id;
  s.members = std::move(members);
  s.unavailable = unavailable;
  return s;
}

// Three types reached in the order 0x300, 0x100, 0x200 (through a member), one never reached.
std::map<std::uint16_t, StructureDefinition> types() {
  std::map<std::uint16_t, StructureDefinition> out;
  out[0x100] = type("LOW", 0x100, {{"A", atomic("DINT")}, {"Inner", structure("MID", 0x200)}});
  out[0x200] = type("MID", 0x200, {{"B", atomic("REAL")}});
  out[0x300] = type("HIGH", 0x300, {}, "privilege violation");
  out[0x400] = type("UNUSED", 0x400, {{"C", atomic("INT")}});
  return out;
}

TEST(WriteDefinitions, EachReachedTypeOnceInTemplateIdOrderReferredToByIndex) {
  const auto known = types();
  std::map<std::uint16_t, int> asked;
  const DescribeStructure describe = [&](std::uint16_t id) -> std::optional<StructureDefinition> {
    ++asked[id];
    const auto it = known.find(id);
    return it == known.end() ? std::nullopt : std::optional(it->second);
  };
  std::vector<TagDefinition> tags = {{"Axis", structure("HIGH", 0x300)},
                                     {"Motor1", structure("LOW", 0x100)},
                                     {"Count", atomic("DINT")},
                                     {"Motor2", structure("LOW", 0x100)}};
  const Definitions d = write_definitions(std::move(tags), describe);

  ASSERT_EQ(d.structures.size(), 3u);
  EXPECT_EQ(d.structures[0].name, "LOW");
  EXPECT_EQ(d.structures[1].name, "MID");
  EXPECT_EQ(d.structures[2].name, "HIGH");
  EXPECT_EQ(d.structures[0].members[1].value.structure, 1u);  // MID, by index now
  EXPECT_FALSE(d.structures[0].members[0].value.structure);
  EXPECT_EQ(asked, (std::map<std::uint16_t, int>{{0x100, 1}, {0x200, 1}, {0x300, 1}}));

  ASSERT_EQ(d.tags.size(), 4u);
  EXPECT_EQ(d.tags[0].value.structure, 2u);
  EXPECT_EQ(d.tags[0].value.type_class, "privilege violation");
  EXPECT_EQ(d.tags[1].value.structure, 0u);
  EXPECT_EQ(d.tags[1].value.type_class, "");
  EXPECT_FALSE(d.tags[2].value.structure);
  EXPECT_EQ(d.tags[3].value.structure, 0u);
}

TEST(WriteDefinitions, RefusesAnUnknownTypeAndATypeThatContainsItself) {
  auto known = types();
  known[0x200].members.push_back({"Back", structure("LOW", 0x100)});
  const DescribeStructure describe = [&](std::uint16_t id) -> std::optional<StructureDefinition> {
    const auto it = known.find(id);
    return it == known.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    std::uint16_t id;
    const char* message;
  };
  for (const Case c : {Case{0x100, "The structure type LOW contains itself"}, Case{0x999, "The structure type 0x0999 was not uploaded."}}) {
    try {
      write_definitions({{"T", structure("X", c.id)}}, describe);
      ADD_FAILURE() << c.message;
    } catch (const ClientError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace kelmora::plc
