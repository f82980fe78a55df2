// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/models/tag_node_json.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

namespace kelmora::plc {
namespace {

using models::NodeKind;
using models::TagNode;
using Json = JsonTagTreeBuilder::Json;

Json json(const char* text) { return Json::parse(text); }

std::vector<TagNode> build(const Json& tags, const Json& types = Json::object(), int max_elements = 100,
                           int max_depth = 20) {
  return JsonTagTreeBuilder(tags, types, max_elements, max_depth).build();
}

TagNode build_one(const Json& definition, const Json& types = Json::object()) {
  Json tags = Json::object();
  tags["T"] = definition;
  auto roots = build(tags, types);
  EXPECT_EQ(roots.size(), 1U);
  return roots.empty() ? TagNode{} : std::move(roots.front());
}

std::vector<std::string> names(const TagNode& node) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < node.child_count(); ++i) out.push_back(node.child(i).name);
  return out;
}

void expect_dint_bits(const TagNode& dint) {
  ASSERT_EQ(dint.child_count(), 32U) << dint.full_path;
  for (int n = 0; n < 32; ++n) {
    const TagNode& bit = dint.child(static_cast<std::size_t>(n));
    const std::string suffix = std::string(".").append(std::to_string(n));
    EXPECT_EQ(bit.name, suffix);
    EXPECT_EQ(bit.full_path, dint.full_path + suffix);
    EXPECT_EQ(bit.data_type, "BOOL");
    EXPECT_EQ(bit.kind, NodeKind::ATOMIC);
    EXPECT_EQ(bit.tag_type, "atomic");
    EXPECT_EQ(bit.scope, dint.scope);
    EXPECT_EQ(bit.external_access, dint.external_access);
    EXPECT_EQ(bit.bit, n);
    EXPECT_FALSE(bit.offset.has_value());
    EXPECT_TRUE(bit.is_monitorable());
    EXPECT_EQ(models::metadata_json(bit), (Json{{"parent_type", "DINT"}, {"bit_number", n}, {"parent_path", dint.full_path}}));
  }
}

TEST(TagTreeBuilder, EmptyOrNonMapTagTablesYieldAnEmptyForest) {
  for (const char* tags : {"{}", "null", "[1, 2]", "\"tags\""}) EXPECT_TRUE(build(json(tags)).empty()) << tags;
}

TEST(TagTreeBuilder, StructureMembersCarryBitOffsetAndParentMetadata) {
  const Json tags = json(R"({"Motor1": {"data_type_name": "MOTOR_T", "tag_type": "struct",
                                        "external_access": "Read/Write", "dimensions": [0, 0, 0]}})");
  const Json types = json(R"({"MOTOR_T": {"internal_tags": {
      "Run": {"data_type_name": "BOOL", "bit": 0, "offset": 0, "tag_type": "atomic"},
      "Speed": {"data_type_name": "REAL", "offset": 4, "type_class": "REAL_T"}}}})");
  const auto roots = build(tags, types);
  ASSERT_EQ(roots.size(), 1U);
  const TagNode& motor = roots[0];
  EXPECT_EQ(motor.name, "Motor1");
  EXPECT_EQ(motor.full_path, "Motor1");
  EXPECT_EQ(motor.data_type, "MOTOR_T");
  EXPECT_EQ(motor.kind, NodeKind::UDT);
  EXPECT_EQ(motor.tag_type, "struct");
  EXPECT_EQ(motor.scope, "Controller");
  EXPECT_EQ(motor.external_access, "Read/Write");
  EXPECT_FALSE(motor.is_monitorable());
  EXPECT_EQ(models::metadata_json(motor), (Json{{"raw_type", "MOTOR_T"}, {"type_class", ""}, {"parent_type", ""}, {"parent_path", ""}}));
  ASSERT_EQ(names(motor), (std::vector<std::string>{"Run", "Speed"}));

  const TagNode& run = motor.children[0];
  EXPECT_EQ(run.full_path, "Motor1.Run");
  EXPECT_EQ(run.kind, NodeKind::ATOMIC);
  EXPECT_EQ(run.data_type, "BOOL");
  EXPECT_EQ(run.bit, 0);
  EXPECT_EQ(run.offset, 0);
  EXPECT_TRUE(run.is_monitorable());
  EXPECT_EQ(models::metadata_json(run),
            (Json{{"raw_type", "BOOL"}, {"type_class", ""}, {"parent_type", "MOTOR_T"}, {"parent_path", "Motor1"}}));

  const TagNode& speed = motor.children[1];
  EXPECT_EQ(speed.full_path, "Motor1.Speed");
  EXPECT_FALSE(speed.bit.has_value());
  EXPECT_EQ(speed.offset, 4);
  EXPECT_EQ(speed.tag_type, "atomic");  // absent tag type
  EXPECT_EQ(speed.external_access, "");
  EXPECT_EQ(models::metadata_json(speed),
            (Json{{"raw_type", "REAL"}, {"type_class", "REAL_T"}, {"parent_type", "MOTOR_T"}, {"parent_path", "Motor1"}}));
}

TEST(TagTreeBuilder, DintGetsThirtyTwoBitsButOtherIntegersDoNot) {
  const TagNode dint = build_one(json(R"({"data_type_name": "DINT", "external_access": "Read Only"})"));
  EXPECT_EQ(dint.kind, NodeKind::ATOMIC);
  EXPECT_TRUE(dint.is_monitorable());
  expect_dint_bits(dint);
  for (const char* type : {"SINT", "INT", "LINT", "BOOL", "STRING"}) {
    Json definition = Json::object();
    definition["data_type_name"] = type;
    const TagNode node = build_one(definition);
    EXPECT_EQ(node.kind, NodeKind::ATOMIC) << type;
    EXPECT_TRUE(node.is_leaf()) << type;
    EXPECT_TRUE(node.is_monitorable()) << type;
  }
}

TEST(TagTreeBuilder, LongArrayIsTruncatedToTheElementLimit) {
  const TagNode real = build_one(json(R"({"data_type_name": "REAL", "dimensions": [250, 0, 0],
                                          "tag_type": "atomic", "external_access": "Read/Write"})"));
  EXPECT_EQ(real.kind, NodeKind::ARRAY);
  EXPECT_EQ(real.data_type, "REAL[250]");
  EXPECT_EQ(real.tag_type, "array");
  EXPECT_EQ(real.dimensions, (std::vector<std::int64_t>{250}));
  EXPECT_EQ(real.external_access, "Read/Write");
  EXPECT_FALSE(real.is_monitorable());
  EXPECT_EQ(models::metadata_json(real),
            (Json{{"base_type", "REAL"}, {"element_count", 250}, {"truncated", true}, {"shown_elements", 100}}));
  ASSERT_EQ(real.children.size(), 100U);
  for (std::size_t i = 0; i < 100; ++i) {
    const TagNode& element = real.children[i];
    const std::string index = std::string("[").append(std::to_string(i)).append("]");
    EXPECT_EQ(element.name, index);
    EXPECT_EQ(element.full_path, "T" + index);
    EXPECT_EQ(element.kind, NodeKind::ARRAY_ELEMENT);
    EXPECT_EQ(element.data_type, "REAL");
  }
  const TagNode& first = real.children[0];
  EXPECT_TRUE(first.is_monitorable());
  EXPECT_EQ(first.external_access, "Read/Write");  // inherited from the array's definition
  EXPECT_EQ(first.tag_type, "atomic");
  EXPECT_TRUE(first.dimensions.empty());
  EXPECT_EQ(models::metadata_json(first), (Json{{"raw_type", "REAL"}, {"type_class", "REAL"}, {"parent_type", ""}, {"parent_path", ""}}));

  const TagNode exact = build_one(json(R"({"data_type_name": "REAL", "dimensions": [100, 0, 0]})"));
  EXPECT_EQ(exact.children.size(), 100U);
  EXPECT_EQ(models::metadata_json(exact), (Json{{"base_type", "REAL"}, {"element_count", 100}}));
}

TEST(TagTreeBuilder, MultiDimensionalArrayIsRowMajorAndEveryDintElementHasBits) {
  const TagNode grid = build_one(json(R"({"data_type_name": "DINT", "dimensions": [2, 3, 0]})"));
  EXPECT_EQ(grid.data_type, "DINT[2][3]");
  EXPECT_EQ(grid.dimensions, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(names(grid), (std::vector<std::string>{"[0,0]", "[0,1]", "[0,2]", "[1,0]", "[1,1]", "[1,2]"}));
  for (const TagNode& element : grid.children) {
    EXPECT_EQ(element.full_path, "T" + element.name);
    EXPECT_TRUE(element.is_monitorable());
    expect_dint_bits(element);
  }

  // Only the first combinations in row-major order survive truncation.
  const TagNode cube = build_one(json(R"({"data_type_name": "BOOL", "dimensions": [2, 10, 10]})"));
  ASSERT_EQ(cube.children.size(), 100U);
  EXPECT_EQ(cube.children.front().name, "[0,0,0]");
  EXPECT_EQ(cube.children[10].name, "[0,1,0]");
  EXPECT_EQ(cube.children.back().name, "[0,9,9]");
  EXPECT_EQ(models::metadata_json(cube)["element_count"], 200);
}

struct ShapeCase {
  const char* label;
  const char* definition;
  const char* data_type;  // of the root
  NodeKind kind;
  std::size_t children;
};

TEST(TagTreeBuilder, DimensionsAndTypeNamesDecideTheShape) {
  const std::vector<ShapeCase> cases = {
      {"count in the type text", R"({"data_type_name": "DINT[10]"})", "DINT[10]", NodeKind::ARRAY, 10},
      {"only the last bracket group splits", R"({"data_type_name": "BOOL[2][3]"})", "BOOL[2][3]", NodeKind::ARRAY, 3},
      {"blanks around the type text", R"({"data_type_name": "  REAL[4]  "})", "REAL[4]", NodeKind::ARRAY, 4},
      {"zeros in dimensions hide dim", R"({"data_type_name": "DINT", "dimensions": [0, 0, 0], "dim": 3})", "DINT",
       NodeKind::ATOMIC, 32},
      {"dim when dimensions is missing", R"({"data_type_name": "REAL", "dim": [5, 0, 0]})", "REAL[5]", NodeKind::ARRAY, 5},
      {"a single number", R"({"data_type_name": "REAL", "dimensions": 7})", "REAL[7]", NodeKind::ARRAY, 7},
      {"unusable list entries are dropped", R"({"data_type_name": "REAL", "dimensions": ["4", 2.7, "x", null, -1, true]})",
       "REAL[4][2]", NodeKind::ARRAY, 8},
      {"negative size", R"({"data_type_name": "REAL", "dimensions": -3})", "REAL", NodeKind::ATOMIC, 0},
      {"embedded description's dimensions", R"({"data_type": {"name": "REAL", "dimensions": [3, 0, 0]}})", "REAL[3]",
       NodeKind::ARRAY, 3},
      {"zeros in the definition fall through to the embedded description",
       R"({"dimensions": [0, 0, 0], "data_type": {"name": "REAL", "dim": [2]}})", "REAL[2]", NodeKind::ARRAY, 2},
      {"count in the type class", R"({"data_type_name": "REAL", "type_class": "REAL[4]"})", "REAL[4]", NodeKind::ARRAY, 4},
      {"count in the embedded name", R"({"data_type": {"name": "SINT[6]"}})", "SINT[6]", NodeKind::ARRAY, 6},
      {"empty brackets are no count", R"({"data_type_name": "REAL[]"})", "REAL[]", NodeKind::ATOMIC, 0},
      {"brackets without a base", R"({"data_type_name": "[5]"})", "[5]", NodeKind::ATOMIC, 0},
      {"zero count", R"({"data_type_name": "REAL[0]"})", "REAL[0]", NodeKind::ARRAY, 0},
  };
  for (const ShapeCase& c : cases) {
    const TagNode node = build_one(json(c.definition));
    EXPECT_EQ(node.data_type, c.data_type) << c.label;
    EXPECT_EQ(node.kind, c.kind) << c.label;
    EXPECT_EQ(node.child_count(), c.children) << c.label;
  }
}

TEST(TagTreeBuilder, ElementsOfATypeTextWithTwoBracketGroupsUseTheSplitBase) {
  const TagNode node = build_one(json(R"({"data_type_name": "BOOL[2][3]"})"));
  ASSERT_EQ(node.children.size(), 3U);
  EXPECT_EQ(node.children[0].data_type, "BOOL");
  EXPECT_EQ(models::metadata_json(node.children[0])["raw_type"], "BOOL[2]");
}

struct RawTypeCase {
  const char* definition;
  const char* raw_type;
  const char* data_type;
};

TEST(TagTreeBuilder, RawTypeComesFromTheFirstUsableEntry) {
  const std::vector<RawTypeCase> cases = {
      {R"({"data_type_name": "REAL", "data_type": "DINT", "type_class": "SINT"})", "REAL", "REAL"},
      {R"({"data_type_name": "", "data_type": "REAL"})", "REAL", "REAL"},
      {R"({"data_type": "", "type_class": "SINT"})", "", ""},  // text counts even when empty
      {R"({"data_type": {"name": "LINT", "data_type_name": "INT"}})", "LINT", "LINT"},
      {R"({"data_type": {"name": "", "data_type_name": "INT"}})", "INT", "INT"},
      {R"({"data_type": {"name": ""}, "type_class": "SINT"})", "SINT", "SINT"},
      {R"({"type_class": "REAL"})", "REAL", "REAL"},
      {R"({"data_type_name": " DINT "})", " DINT ", "DINT"},
      {R"({"tag_type": "atomic"})", "", ""},
  };
  for (const RawTypeCase& c : cases) {
    const TagNode node = build_one(json(c.definition));
    EXPECT_EQ(models::metadata_json(node)["raw_type"], c.raw_type) << c.definition;
    EXPECT_EQ(node.data_type, c.data_type) << c.definition;
  }
}

TEST(TagTreeBuilder, NonMapDefinitionsAreEmpty) {
  for (const char* definition : {"null", "42", "\"DINT\"", "[1, 2]"}) {
    const TagNode node = build_one(json(definition));
    EXPECT_EQ(node.kind, NodeKind::ATOMIC) << definition;
    EXPECT_EQ(node.data_type, "") << definition;
    EXPECT_TRUE(node.is_leaf()) << definition;
    EXPECT_EQ(node.tag_type, "atomic") << definition;
  }
  // A member that is not a map is an empty leaf too.
  const TagNode udt = build_one(json(R"({"data_type_name": "S", "internal_tags": {"A": 5, "B": {"data_type_name": "INT"}}})"));
  ASSERT_EQ(names(udt), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(udt.children[0].data_type, "");
  EXPECT_EQ(udt.children[0].kind, NodeKind::ATOMIC);
}

TEST(TagTreeBuilder, MembersComeFromTheFirstNonEmptySource) {
  const Json types = json(R"({
      "TABLE_T": {"internal_tags": {"FromTable": {"data_type_name": "INT"}}},
      "WRAPPED_T": {"data_type": {"internal_tags": {"FromWrapped": {"data_type_name": "INT"}}}},
      "EMPTY_T": {"internal_tags": {}, "data_type": {"internal_tags": {"Inner": {"data_type_name": "INT"}}}},
      "NOT_A_MAP": 7})");
  struct Case {
    const char* definition;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {R"({"data_type": {"name": "TABLE_T", "internal_tags": {"Embedded": {}}}, "internal_tags": {"Own": {}}})", {"Embedded"}},
      {R"({"data_type": {"name": "TABLE_T", "internal_tags": {}}, "internal_tags": {"Own": {}}})", {"Own"}},
      {R"({"data_type_name": "TABLE_T", "internal_tags": []})", {"FromTable"}},
      {R"({"data_type_name": "WRAPPED_T"})", {"FromWrapped"}},
      {R"({"data_type_name": "EMPTY_T"})", {"Inner"}},
      {R"({"data_type_name": "table_t"})", {}},  // the table is searched by exact name
      {R"({"data_type_name": "NOT_A_MAP"})", {}},
  };
  for (const Case& c : cases) {
    const TagNode node = build_one(json(c.definition), types);
    EXPECT_EQ(names(node), c.members) << c.definition;
    EXPECT_EQ(node.kind, c.members.empty() ? NodeKind::ATOMIC : NodeKind::UDT) << c.definition;
  }
}

TEST(TagTreeBuilder, AtomicTypesAreNeverExpandedEvenWithMembers) {
  const TagNode text = build_one(json(R"({"data_type_name": "STRING"})"),
                                 json(R"({"STRING": {"internal_tags": {"LEN": {"data_type_name": "DINT"},
                                                                       "DATA": {"data_type_name": "SINT", "dimensions": [82, 0, 0]}}}})"));
  EXPECT_EQ(text.kind, NodeKind::ATOMIC);
  EXPECT_TRUE(text.is_leaf());
  EXPECT_TRUE(text.is_monitorable());
}

TEST(TagTreeBuilder, BuiltinTypesAndCounterFallbacks) {
  const TagNode bare = build_one(json(R"({"data_type_name": "COUNTER"})"));
  EXPECT_EQ(bare.kind, NodeKind::BUILTIN);
  ASSERT_EQ(names(bare), (std::vector<std::string>{"PRE", "ACC"}));
  for (const TagNode& member : bare.children) {
    EXPECT_EQ(member.data_type, "DINT");
    EXPECT_EQ(member.tag_type, "atomic");
    EXPECT_EQ(models::metadata_json(member)["parent_type"], "COUNTER");
    EXPECT_EQ(models::metadata_json(member)["parent_path"], "T");
    expect_dint_bits(member);
  }

  const TagNode partial = build_one(json(R"({"data_type_name": "COUNTER"})"),
                                    json(R"({"COUNTER": {"internal_tags": {"CU": {"data_type_name": "BOOL", "bit": 31},
                                                                           "PRE": {"data_type_name": "REAL"}}}})"));
  ASSERT_EQ(names(partial), (std::vector<std::string>{"CU", "PRE", "ACC"}));
  EXPECT_EQ(partial.children[1].data_type, "REAL");  // the uploaded PRE is kept
  EXPECT_EQ(partial.children[2].data_type, "DINT");

  const TagNode timer = build_one(json(R"({"data_type_name": "TIMER", "internal_tags": {"DN": {"data_type_name": "BOOL"}}})"));
  EXPECT_EQ(timer.kind, NodeKind::BUILTIN);
  EXPECT_FALSE(timer.is_monitorable());
  const TagNode empty_timer = build_one(json(R"({"data_type_name": "TIMER"})"));
  EXPECT_EQ(empty_timer.kind, NodeKind::ATOMIC);  // nothing known about its members
}

TEST(TagTreeBuilder, HiddenMembersAndEverythingBelowThemAreLeftOut) {
  const TagNode node = build_one(json(R"({"data_type_name": "HOST_T", "internal_tags": {
      "ZZZZZZZZZZHOST_T0": {"data_type_name": "SINT"},
      "zzzzLower": {"data_type_name": "DINT"},
      "__Private": {"data_type_name": "COUNTER"},
      "ZZZ": {"data_type_name": "BOOL"},
      "_Single": {"data_type_name": "BOOL"},
      "Run": {"data_type_name": "BOOL", "bit": 0}}})"));
  EXPECT_EQ(names(node), (std::vector<std::string>{"ZZZ", "_Single", "Run"}));
  for (const TagNode& n : node.walk()) EXPECT_EQ(n.full_path.find("__"), std::string::npos);
}

TEST(TagTreeBuilder, TypesAlreadyBeingExpandedAreNotExpandedAgain) {
  const Json types = json(R"({
      "LINK_T": {"internal_tags": {"Value": {"data_type_name": "INT"}, "Next": {"data_type_name": "LINK_T"},
                                   "Ring": {"data_type_name": "LINK_T", "dimensions": [2, 0, 0]}}},
      "A_T": {"internal_tags": {"B": {"data_type_name": "B_T"}}},
      "B_T": {"internal_tags": {"A": {"data_type_name": "A_T"}, "Same": {"data_type_name": "INT"}}}})");
  const TagNode link = build_one(json(R"({"data_type_name": "LINK_T"})"), types);
  ASSERT_EQ(names(link), (std::vector<std::string>{"Value", "Next", "Ring"}));
  EXPECT_EQ(link.children[1].kind, NodeKind::RECURSIVE_REFERENCE);
  EXPECT_TRUE(link.children[1].is_leaf());
  EXPECT_FALSE(link.children[1].is_monitorable());
  const TagNode& ring = link.children[2];
  EXPECT_EQ(ring.kind, NodeKind::ARRAY);
  ASSERT_EQ(ring.children.size(), 2U);
  // An element keeps its element kind even when its type is recursive.
  EXPECT_EQ(ring.children[0].kind, NodeKind::ARRAY_ELEMENT);
  EXPECT_TRUE(ring.children[0].is_leaf());

  const TagNode a = build_one(json(R"({"data_type_name": "A_T"})"), types);
  ASSERT_EQ(a.children.size(), 1U);
  const TagNode& b = a.children[0];
  EXPECT_EQ(b.kind, NodeKind::UDT);
  ASSERT_EQ(names(b), (std::vector<std::string>{"A", "Same"}));
  EXPECT_EQ(b.children[0].kind, NodeKind::RECURSIVE_REFERENCE);
  EXPECT_EQ(b.children[0].full_path, "T.B.A");

  // Two sibling members of one type are both expanded: only the path from the root counts.
  const TagNode pair = build_one(json(R"({"data_type_name": "P_T", "internal_tags": {
      "L": {"data_type_name": "B_T"}, "R": {"data_type_name": "B_T"}}})"), types);
  EXPECT_EQ(pair.children[0].kind, NodeKind::UDT);
  EXPECT_EQ(pair.children[1].kind, NodeKind::UDT);
}

// L0 -> L1 -> ... -> L{n-1}, whose member "Leaf" has the given definition.
Json chain_types(int n, const Json& leaf) {
  Json types = Json::object();
  for (int i = 0; i < n; ++i) {
    Json members = Json::object();
    if (i + 1 < n) members["Next"] = Json{{"data_type_name", std::string("L").append(std::to_string(i + 1))}};
    else members["Leaf"] = leaf;
    types[std::string("L").append(std::to_string(i))] = Json{{"internal_tags", members}};
  }
  return types;
}

const TagNode* at_depth(const TagNode& root, int depth) {
  const TagNode* node = &root;
  for (int d = 0; d < depth && node != nullptr; ++d) node = node->children.empty() ? nullptr : &node->children.back();
  return node;
}

TEST(TagTreeBuilder, DepthLimitStopsEveryKindOfNode) {
  struct Case {
    const char* leaf;
    NodeKind kind_at_20;
  };
  for (const Case& c : std::vector<Case>{{R"({"data_type_name": "DINT"})", NodeKind::DEPTH_LIMIT},
                                         {R"({"data_type_name": "TIMER", "internal_tags": {"DN": {}}})", NodeKind::DEPTH_LIMIT}}) {
    // Twenty structures put the leaf member at depth 20.
    const TagNode root = build_one(json(R"({"data_type_name": "L0"})"), chain_types(20, json(c.leaf)));
    const TagNode* deepest = at_depth(root, 20);
    ASSERT_NE(deepest, nullptr) << c.leaf;
    EXPECT_EQ(deepest->full_path.substr(deepest->full_path.size() - 5), ".Leaf");
    EXPECT_EQ(deepest->kind, c.kind_at_20) << c.leaf;
    EXPECT_TRUE(deepest->is_leaf()) << c.leaf;  // no DINT bits either
    EXPECT_FALSE(deepest->is_monitorable());
    EXPECT_EQ(at_depth(root, 19)->kind, NodeKind::UDT);
  }
  // One level less and the DINT is an ordinary value with its bits.
  const TagNode shallow = build_one(json(R"({"data_type_name": "L0"})"), chain_types(19, json(R"({"data_type_name": "DINT"})")));
  EXPECT_EQ(at_depth(shallow, 19)->kind, NodeKind::ATOMIC);
  EXPECT_EQ(at_depth(shallow, 19)->child_count(), 32U);
  // The array root at the limit is still built, its elements are not expanded.
  Json tags = json(R"({"Arr": {"data_type_name": "DINT", "dimensions": [3, 0, 0]}, "X": {"data_type_name": "DINT"}})");
  const auto limited = build(tags, Json::object(), 100, 0);
  EXPECT_EQ(limited[0].kind, NodeKind::ARRAY);
  ASSERT_EQ(limited[0].children.size(), 3U);
  EXPECT_EQ(limited[0].children[0].kind, NodeKind::ARRAY_ELEMENT);
  EXPECT_TRUE(limited[0].children[0].is_leaf());
  EXPECT_EQ(limited[1].kind, NodeKind::DEPTH_LIMIT);
}

TEST(TagTreeBuilder, MemberListsNestedFarBelowTheDepthLimitAreReadWithoutRecursion) {
  // Each level's own member list holds the next: 100,000 levels of JSON nesting.
  Json inner = json(R"({"data_type_name": "DINT"})");
  for (int i = 0; i < 100'000; ++i) {
    Json outer = Json::object();
    outer["data_type_name"] = std::string("N").append(std::to_string(i));
    outer["internal_tags"] = Json::object();
    outer["internal_tags"]["M"] = std::move(inner);
    inner = std::move(outer);
  }
  Json tags = Json::object();
  tags["Deep"] = std::move(inner);
  const auto roots = build(tags);
  ASSERT_EQ(roots.size(), 1U);
  EXPECT_EQ(roots[0].kind, NodeKind::UDT);
  const TagNode* deepest = at_depth(roots[0], 20);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->kind, NodeKind::DEPTH_LIMIT);
  EXPECT_TRUE(deepest->is_leaf());
}

TEST(TagTreeBuilder, RootsAreSortedByLowerCasedNameKeepingTiesInInputOrder) {
  const auto roots = build(json(R"({"beta": {}, "Alpha": {}, "gamma": {}, "b": {"type_class": "first"},
                                    "B": {"type_class": "second"}, "_x": {}, "Z9": {}})"));
  std::vector<std::string> order;
  for (const TagNode& root : roots) order.push_back(root.name);
  EXPECT_EQ(order, (std::vector<std::string>{"_x", "Alpha", "b", "B", "beta", "gamma", "Z9"}));
  EXPECT_EQ(roots[2].data_type, "first");
  EXPECT_EQ(roots[3].data_type, "second");
}

TEST(TagTreeBuilder, ProgramScopeReachesEveryNodeBelowAProgramTag) {
  const auto roots = build(json(R"({"Program:Main.Cells": {"data_type_name": "CELL_T", "dimensions": [2, 0, 0]},
                                    "Cells": {"data_type_name": "DINT"}})"),
                           json(R"({"CELL_T": {"internal_tags": {"Count": {"data_type_name": "DINT"}}}})"));
  ASSERT_EQ(roots.size(), 2U);
  EXPECT_EQ(roots[0].name, "Cells");
  std::size_t program_nodes = 0;
  for (const TagNode& node : roots[1].walk()) {
    EXPECT_EQ(node.scope, "Program") << node.full_path;
    ++program_nodes;
  }
  EXPECT_EQ(program_nodes, 1U + 2 * (1 + 1 + 32));
  for (const TagNode& node : roots[0].walk()) EXPECT_EQ(node.scope, "Controller") << node.full_path;
}

TEST(TagTreeBuilder, ArraysOfStructuresAndArraysInsideStructures) {
  const Json types = json(R"({"STATION_T": {"internal_tags": {
      "Faults": {"data_type_name": "BOOL", "dimensions": [4, 0, 0], "offset": 0},
      "Count": {"data_type_name": "DINT", "offset": 4}}}})");
  const TagNode stations = build_one(
      json(R"({"data_type": {"name": "STATION_T", "internal_tags": {"Busy": {"data_type_name": "BOOL"}}},
               "dimensions": [2, 0, 0], "tag_type": "struct", "external_access": "Read Only"})"),
      types);
  EXPECT_EQ(stations.data_type, "STATION_T[2]");
  ASSERT_EQ(stations.children.size(), 2U);
  const TagNode& element = stations.children[1];
  EXPECT_EQ(element.kind, NodeKind::ARRAY_ELEMENT);
  EXPECT_EQ(element.data_type, "STATION_T");
  EXPECT_EQ(element.tag_type, "struct");
  EXPECT_EQ(element.external_access, "Read Only");
  EXPECT_FALSE(element.is_monitorable());
  // The embedded description's members win over the data-type table, as for the array itself.
  ASSERT_EQ(names(element), (std::vector<std::string>{"Busy"}));
  EXPECT_EQ(element.children[0].full_path, "T[1].Busy");
  EXPECT_EQ(models::metadata_json(element.children[0])["parent_path"], "T[1]");
  EXPECT_EQ(models::metadata_json(element.children[0])["parent_type"], "STATION_T");

  const TagNode station = build_one(json(R"({"data_type_name": "STATION_T"})"), types);
  ASSERT_EQ(names(station), (std::vector<std::string>{"Faults", "Count"}));
  const TagNode& faults = station.children[0];
  EXPECT_EQ(faults.kind, NodeKind::ARRAY);
  EXPECT_EQ(faults.full_path, "T.Faults");
  EXPECT_FALSE(faults.offset.has_value());
  // An array root carries no parent entries, also as a member.
  EXPECT_EQ(models::metadata_json(faults), (Json{{"base_type", "BOOL"}, {"element_count", 4}}));
  EXPECT_EQ(faults.children[3].full_path, "T.Faults[3]");
  EXPECT_EQ(faults.children[3].offset, 0);  // elements inherit the array definition's offset
  expect_dint_bits(station.children[1]);
}

TEST(TagTreeBuilder, ElementLimitIsAConstructorArgument) {
  const Json tags = json(R"({"A": {"data_type_name": "INT", "dimensions": [5, 0, 0]}})");
  const auto three = build(tags, Json::object(), 3);
  EXPECT_EQ(names(three[0]), (std::vector<std::string>{"[0]", "[1]", "[2]"}));
  EXPECT_EQ(models::metadata_json(three[0])["shown_elements"], 3);
  const auto none = build(tags, Json::object(), 0);
  EXPECT_TRUE(none[0].children.empty());
  EXPECT_EQ(models::metadata_json(none[0])["truncated"], true);

  // A huge declared size is only counted, never enumerated.
  const TagNode huge = build_one(json(R"({"data_type_name": "DINT", "dimensions": [4000000000, 4000000000, 4000000000]})"));
  EXPECT_EQ(huge.children.size(), 100U);
  EXPECT_EQ(huge.children.back().name, "[0,0,99]");

  const Json empty = Json::object();
  EXPECT_THROW(JsonTagTreeBuilder(empty, empty, -1), InvalidArgument);
  EXPECT_THROW(JsonTagTreeBuilder(empty, empty, 100, -1), InvalidArgument);
}

TEST(TagTreeBuilder, ArrayPatternSplitsOnlyTheLastBracketGroup) {
  struct Case {
    const char* text;
    bool matches;
    const char* base;
    std::int64_t count;
  };
  for (const Case& c : std::vector<Case>{{"DINT[10]", true, "DINT", 10},
                                         {"A[2][3]", true, "A[2]", 3},
                                         {"X[007]", true, "X", 7},
                                         {"[5]", false, "", 0},
                                         {"A[]", false, "", 0},
                                         {"A[1,2]", false, "", 0},
                                         {"A[3] ", false, "", 0},
                                         {"A[-3]", false, "", 0},
                                         {"A[[3]", true, "A[", 3},
                                         {"A[3]]", false, "", 0}}) {
    const auto match = TagTreeBuilder::ARRAY_PATTERN.match(c.text);
    ASSERT_EQ(match.has_value(), c.matches) << c.text;
    if (!match) continue;
    EXPECT_EQ(match->base, c.base) << c.text;
    EXPECT_EQ(match->count, c.count) << c.text;
  }
}

}  // namespace
}  // namespace kelmora::plc
