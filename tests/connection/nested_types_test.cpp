// SPDX-License-Identifier: Apache-2.0
// Structure types that nest widely or deeply: each type is described once, so what an upload or an
// image costs grows with its types and the nodes of its tree, never with the paths through the types.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/plc/definitions_json.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

namespace kelmora::plc {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// `levels` templates; each but the last holds `width` members of the next, the last one DINT. One tag
// of the first.
eip::Upload nested_upload(int levels, int width) {
  eip::Upload up;
  for (int i = 0; i < levels; ++i) {
    eip::Template t;
    t.id = static_cast<std::uint16_t>(0x100 + i);
    t.name = std::string("L").append(std::to_string(i));
    t.attributes.structure_size = 4;
    for (int m = 0; m < width; ++m) {
      eip::TemplateMember member;
      member.name = std::string("M").append(std::to_string(m));
      member.type = i + 1 < levels ? eip::SymbolType::structure(static_cast<std::uint16_t>(0x101 + i))
                                   : eip::SymbolType::atomic(eip::type_code::DINT);
      t.members.push_back(member);
    }
    up.templates.emplace(t.id, std::move(t));
  }
  eip::TagInfo tag;
  tag.name = "Top";
  tag.type = eip::SymbolType::structure(0x100);
  up.tags.push_back(tag);
  return up;
}

std::size_t count_nodes(const std::vector<models::TagNode>& roots) {
  std::size_t n = 0;
  models::walk_forest(roots, [&](const models::TagNode&) { ++n; });
  return n;
}

TEST(NestedTypes, AWideUploadIsDescribedOncePerTypeAndItsTreeStopsAtTheNodeLimit) {
  // 24 levels of two members each: 2^24 paths, which the JSON form would have to spell out.
  const Definitions defs = typed_definitions_from_upload(nested_upload(24, 2));
  ASSERT_EQ(defs.structures.size(), 24U);
  for (const StructureDefinition& s : defs.structures) EXPECT_EQ(s.members.size(), 2U);
  ASSERT_EQ(defs.tags.size(), 1U);
  EXPECT_EQ(defs.tags[0].value.structure, 0U);

  try {
    TagTreeBuilder(defs, 100, 20, 100'000).build();
    FAIL() << "the tree should have passed the node limit";
  } catch (const TreeLimitError& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 100,000 nodes"));
    EXPECT_THAT(e.what(), HasSubstr("max_tree_nodes"));
  }
  try {
    to_json(defs);
    FAIL() << "the JSON form should have been refused";
  } catch (const DefinitionsTooLarge& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 1000000 member entries"));
  }
}

TEST(NestedTypes, TheTreeOfAWideUploadHoldsOneNodePerPathBelowTheLimits) {
  // 10 levels: 2^10 DINT leaves of 32 bits each, all within the depth limit.
  const Definitions defs = typed_definitions_from_upload(nested_upload(10, 2));
  const auto roots = TagTreeBuilder(defs).build();
  const std::size_t structures = (1U << 10) - 1;
  const std::size_t leaves = 1U << 10;
  EXPECT_EQ(count_nodes(roots), structures + leaves * 33);
  // The JSON form of a modest nesting still reads back into the same tree.
  const JsonDefinitions json = to_json(defs);
  EXPECT_EQ(count_nodes(JsonTagTreeBuilder(json.tags, json.data_types).build()), count_nodes(roots));
}

TEST(NestedTypes, ALongChainOfTypesGivesATreeAsDeepAsTheDepthLimit) {
  const Definitions defs = typed_definitions_from_upload(nested_upload(1000, 1));
  EXPECT_EQ(defs.structures.size(), 1000U);
  const auto roots = TagTreeBuilder(defs).build();
  EXPECT_EQ(count_nodes(roots), 21U);  // depths 0 to 20, the last a depth-limit leaf
}

TEST(NestedTypes, TheImageReaderDescribesEachTypeOnce) {
  Json doc;
  Json types = Json::object();
  constexpr int LEVELS = 24;
  for (int i = 0; i < LEVELS; ++i) {
    const std::string member_type = i + 1 < LEVELS ? std::string("L").append(std::to_string(i + 1)) : "DINT";
    types[std::string("L").append(std::to_string(i))] = Json{{"members", Json::array({Json{{"name", "A"}, {"type", member_type}},
                                                                   Json{{"name", "B"}, {"type", member_type}}})}};
  }
  doc["identity"] = Json{{"name", "Nested"}};
  doc["data_types"] = types;
  doc["controller_tags"] = Json::array({Json{{"name", "Top"}, {"type", "L0"}}});
  const image::ControllerImage img = image::ControllerImage::from_json(doc, "nested");
  const Definitions defs = img.typed_definitions();
  EXPECT_EQ(defs.structures.size(), static_cast<std::size_t>(LEVELS));
  EXPECT_THROW(img.to_definitions(), DefinitionsTooLarge);
  EXPECT_THROW(TagTreeBuilder(defs, 100, 20, 1'000'000).build(), TreeLimitError);
}

TEST(NestedTypes, AStructureThatContainsItselfIsRefused) {
  eip::Upload up = nested_upload(3, 1);
  up.templates.at(0x102).members[0].type = eip::SymbolType::structure(0x100);
  try {
    typed_definitions_from_upload(up);
    FAIL() << "a type containing itself should have been refused";
  } catch (const ClientError& e) {
    EXPECT_THAT(e.what(), HasSubstr("contains itself"));
  }
}

TEST(NodeLimit, CountsEveryNodeBitsIncludedAndRefusesAZeroLimit) {
  const Json tags = Json::parse(R"({"Count": {"data_type_name": "DINT"}, "Flag": {"data_type_name": "BOOL"}})");
  const Json types = Json::object();
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // A stored node counts what it costs, a DINT's 32 bits (stored nowhere) a fixed allowance.
  const std::size_t dint = TagTreeBuilder::node_cost("Count", "Count");
  const std::size_t boolean = TagTreeBuilder::node_cost("Flag", "Flag");
  EXPECT_EQ(dint, (sizeof(models::TagNode) + TagTreeBuilder::NODE_COST_BYTES - 1) / TagTreeBuilder::NODE_COST_BYTES);
  // A long path costs its length besides.
  EXPECT_GT(TagTreeBuilder::node_cost("Speed", std::string(200, 'p')), dint);
  const std::size_t all = dint + TagTreeBuilder::DINT_BITS_COST + boolean;
  for (const Case c : {Case{all, true}, Case{all - 1, false}, Case{1, false}}) {
    if (c.fits) EXPECT_NO_THROW(JsonTagTreeBuilder(tags, types, 100, 20, c.limit).build()) << c.limit;
    else EXPECT_THROW(JsonTagTreeBuilder(tags, types, 100, 20, c.limit).build(), TreeLimitError) << c.limit;
  }
  EXPECT_THROW(JsonTagTreeBuilder(tags, types, 100, 20, 0), InvalidArgument);
}

TEST(ReleaseSnapshot, TheReplacedSnapshotIsFreed) {
  auto snapshot = std::make_shared<const connection::ControllerSnapshot>(
      "1.2.3.4", Json::object(), std::vector<models::ControllerTag>{},
      std::make_shared<const std::vector<models::TagNode>>(std::vector<models::TagNode>(1000)),
      std::vector<diagnostics::DiagnosticCandidate>{});
  std::weak_ptr<const std::vector<models::TagNode>> tree = snapshot->shared_tag_tree();
  connection::release_snapshot(std::move(snapshot));
  EXPECT_EQ(snapshot, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tree.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(tree.expired());
}

}  // namespace
}  // namespace kelmora::plc
