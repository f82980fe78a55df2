// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/models/tag_node_json.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::models {
namespace {

using Json = nlohmann::ordered_json;

TagNode node(std::string name, std::string path, Text type, NodeKind kind = NodeKind::ATOMIC) {
  TagNode n;
  n.name = std::move(name);
  n.full_path = std::move(path);
  n.data_type = std::move(type);
  n.kind = kind;
  return n;
}

TagNode with_children(TagNode parent, std::vector<TagNode> children) {
  for (TagNode& child : children) parent.add_child(std::move(child));
  return parent;
}

TagNode dint_with_bits(const std::string& path, NodeKind kind = NodeKind::ATOMIC) {
  TagNode dint = node(path, path, "DINT", kind);
  for (int n = 0; n < 32; ++n) {
    const std::string suffix = std::string(".").append(std::to_string(n));
    TagNode bit = node(suffix, path + suffix, "BOOL");
    bit.bit = n;
    dint.add_child(std::move(bit));
  }
  return dint;
}

TEST(NodeKind, TextsRoundTrip) {
  const std::vector<std::pair<NodeKind, const char*>> kinds = {
      {NodeKind::UDT, "udt"},
      {NodeKind::BUILTIN, "builtin"},
      {NodeKind::ARRAY, "array"},
      {NodeKind::ARRAY_ELEMENT, "array_element"},
      {NodeKind::ATOMIC, "atomic"},
      {NodeKind::RECURSIVE_REFERENCE, "recursive_reference"},
      {NodeKind::DEPTH_LIMIT, "depth_limit"}};
  for (const auto& [kind, value] : kinds) {
    EXPECT_EQ(text(kind), value);
    EXPECT_EQ(parse_node_kind(value), kind);
  }
  EXPECT_FALSE(parse_node_kind("UDT").has_value());
  EXPECT_FALSE(parse_node_kind("").has_value());
}

TEST(TagNode, DefaultsAreThoseOfAnUploadedAtomicTag) {
  const TagNode n;
  EXPECT_EQ(n.kind, NodeKind::ATOMIC);
  EXPECT_EQ(n.tag_type, "atomic");
  EXPECT_EQ(n.scope, "Controller");
  EXPECT_TRUE(n.dimensions.empty());
  EXPECT_EQ(n.external_access, "");
  EXPECT_FALSE(n.bit.has_value());
  EXPECT_FALSE(n.offset.has_value());
  EXPECT_EQ(models::metadata_json(n), Json::object());
  EXPECT_TRUE(n.is_leaf());
}

TEST(TagNode, MonitorableByKindTypeAndChildren) {
  TagNode struct_element = with_children(node("[0]", "S[0]", "MOTOR_T", NodeKind::ARRAY_ELEMENT),
                                         {node("Run", "S[0].Run", "BOOL")});
  struct Case {
    const char* label;
    TagNode n;
    bool monitorable;
  };
  const std::vector<Case> cases = {
      {"atomic leaf", node("Speed", "Speed", "REAL"), true},
      {"string leaf", node("Name", "Name", "STRING"), true},
      {"dint with its bits", dint_with_bits("Word"), true},
      {"dint element with bits", dint_with_bits("A[1]", NodeKind::ARRAY_ELEMENT), true},
      {"lower-case dint type", with_children(node("W", "W", "dint"), {node(".0", "W.0", "BOOL")}), true},
      {"atomic element", node("[3]", "R[3]", "REAL", NodeKind::ARRAY_ELEMENT), true},
      {"element of a structure", struct_element, false},
      {"member of a structure element", struct_element.children[0], true},
      {"atomic node with a child", with_children(node("X", "X", "INT"), {node("Y", "X.Y", "BOOL")}), false},
      {"array root", node("A", "A", "DINT[10]", NodeKind::ARRAY), false},
      {"empty udt", node("U", "U", "MOTOR_T", NodeKind::UDT), false},
      {"builtin", node("T", "T", "TIMER", NodeKind::BUILTIN), false},
      {"recursive reference", node("N", "L.N", "LINK_T", NodeKind::RECURSIVE_REFERENCE), false},
      {"dint at the depth limit", node("D", "D", "DINT", NodeKind::DEPTH_LIMIT), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.n.is_monitorable(), c.monitorable) << c.label;
}

// Motor1 { Run, Speed[2] { [0], [1] } }, a tree with every level of nesting.
TagNode sample_tree() {
  return with_children(node("Motor1", "Motor1", "MOTOR_T", NodeKind::UDT),
                       {node("Run", "Motor1.Run", "BOOL"),
                        with_children(node("Speed", "Motor1.Speed", "REAL[2]", NodeKind::ARRAY),
                                      {node("[0]", "Motor1.Speed[0]", "REAL", NodeKind::ARRAY_ELEMENT),
                                       node("[1]", "Motor1.Speed[1]", "REAL", NodeKind::ARRAY_ELEMENT)}),
                        node("Mode", "Motor1.Mode", "DINT")});
}

TEST(TagNode, WalkIsDepthFirstParentFirstAndYieldsTheNodesThemselves) {
  const TagNode tree = sample_tree();
  std::vector<const TagNode*> visited;
  for (const TagNode& n : tree.walk()) visited.push_back(&n);
  const std::vector<const TagNode*> expected = {&tree,
                                                &tree.children[0],
                                                &tree.children[1],
                                                &tree.children[1].children[0],
                                                &tree.children[1].children[1],
                                                &tree.children[2]};
  EXPECT_EQ(visited, expected);  // same addresses: no node is copied

  const TagNode leaf = node("X", "X", "BOOL");
  std::vector<const TagNode*> alone;
  leaf.visit([&](const TagNode& n) { alone.push_back(&n); });
  EXPECT_EQ(alone, std::vector<const TagNode*>{&leaf});

  // A forest is walked root by root.
  const std::vector<TagNode> forest = {sample_tree(), node("B", "B", "INT")};
  std::vector<std::string> paths;
  walk_forest(forest, [&](const TagNode& n) { paths.push_back(n.full_path); });
  EXPECT_EQ(paths, (std::vector<std::string>{"Motor1", "Motor1.Run", "Motor1.Speed", "Motor1.Speed[0]",
                                             "Motor1.Speed[1]", "Motor1.Mode", "B"}));
  // Post-increment hands back the position before the step.
  auto it = tree.walk().begin();
  const auto before = it++;
  EXPECT_EQ(&*before, &tree);
  EXPECT_EQ(it->full_path, "Motor1.Run");
}

TEST(TagNode, SearchMatchesNamePathOrTypeInAnyCaseInWalkOrder) {
  const TagNode tree = with_children(node("Line", "Line", "LINE_T", NodeKind::UDT),
                                     {node("Motor1_Run", "Line.Motor1_Run", "BOOL"),
                                      with_children(node("Drive", "Line.Drive", "MOTOR_T", NodeKind::UDT),
                                                    {node("Speed", "Line.Drive.Speed", "REAL")}),
                                      node("Fault", "Line.Fault", "DINT")});
  const auto paths = [](const std::vector<const TagNode*>& found) {
    std::vector<std::string> out;
    for (const TagNode* n : found) out.push_back(n->full_path);
    return out;
  };
  const std::vector<std::string> all = {"Line", "Line.Motor1_Run", "Line.Drive", "Line.Drive.Speed", "Line.Fault"};
  struct Case {
    const char* query;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"", all},
      {" \t ", all},
      {"motor", {"Line.Motor1_Run", "Line.Drive"}},  // by name, and by type MOTOR_T
      {"  MOTOR1  ", {"Line.Motor1_Run"}},
      {"drive.sp", {"Line.Drive.Speed"}},  // by path
      {"dint", {"Line.Fault"}},
      {"line", all},
      {"pump", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths(tree.search(c.query)), c.paths) << '"' << c.query << '"';
  const auto found = tree.search("speed");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0], &tree.children[1].children[0]);
}

TEST(TagNode, MetadataRendersEachShapeInItsKeyOrder) {
  TagNode root = node("Motor1", "Motor1", "MOTOR_T", NodeKind::UDT);
  root.meta.shape = NodeMetadata::Shape::NODE;
  root.meta.raw_type = "MOTOR_T";
  EXPECT_EQ(models::metadata_json(root).dump(), R"({"raw_type":"MOTOR_T","type_class":"","parent_type":"","parent_path":""})");
  EXPECT_EQ(root.parent_type(), "");
  EXPECT_EQ(root.parent_path(), "");

  TagNode member = node("Speed", "Program:Main.Motor1.Speed", "REAL");
  member.meta.shape = NodeMetadata::Shape::NODE;
  member.meta.has_parent = true;
  member.meta.raw_type = " REAL ";
  member.meta.type_class = "0xC4";
  member.meta.parent_type = "MOTOR_T";
  EXPECT_EQ(models::metadata_json(member).dump(),
            R"({"raw_type":" REAL ","type_class":"0xC4","parent_type":"MOTOR_T","parent_path":"Program:Main.Motor1"})");

  TagNode array = node("Faults", "Faults", "BOOL[64]", NodeKind::ARRAY);
  array.meta.shape = NodeMetadata::Shape::ARRAY_ROOT;
  array.meta.raw_type = "BOOL";
  array.meta.element_count = 64;
  EXPECT_EQ(models::metadata_json(array).dump(), R"({"base_type":"BOOL","element_count":64})");
  array.meta.truncated = true;
  array.meta.shown_elements = 10;
  EXPECT_EQ(models::metadata_json(array).dump(), R"({"base_type":"BOOL","element_count":64,"truncated":true,"shown_elements":10})");
  EXPECT_EQ(array.parent_type(), "");

  TagNode bit = node(".17", "Cells[1,2].17", "BOOL");
  bit.bit = 17;
  bit.meta.shape = NodeMetadata::Shape::DINT_BIT;
  bit.meta.parent_type = "DINT";
  EXPECT_EQ(models::metadata_json(bit).dump(), R"({"parent_type":"DINT","bit_number":17,"parent_path":"Cells[1,2]"})");
  EXPECT_EQ(bit.parent_type(), "DINT");
  EXPECT_EQ(bit.parent_path(), "Cells[1,2]");
}

struct DefinitionCase {
  const char* name;
  const char* definition;
  ControllerTag expected;
};

// A DINT keeps its bits as a flag; every way of looking at its children must show the same 32 nodes
// a stored set of bit children shows.
TEST(TagNode, BitsKeptOnTheirDintLookLikeStoredBitChildren) {
  TagNode light = node("Motor", "Program:Main.Motor", "DINT");
  light.scope = "Program";
  light.external_access = "Read Only";
  light.dint_bits = true;
  TagNode stored = dint_with_bits("Program:Main.Motor");
  for (TagNode& bit : stored.children) {
    bit.scope = "Program";
    bit.external_access = "Read Only";
    bit.meta.shape = NodeMetadata::Shape::DINT_BIT;
    bit.meta.parent_type = "DINT";
  }
  const TagNode parent = with_children(node("Line", "Line", "LINE_T", NodeKind::UDT), {light});

  ASSERT_EQ(light.child_count(), stored.child_count());
  EXPECT_FALSE(light.is_leaf());
  EXPECT_TRUE(light.is_monitorable());
  const auto same = [](const TagNode& a, const TagNode& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.full_path, b.full_path);
    EXPECT_EQ(a.data_type, b.data_type);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.scope, b.scope);
    EXPECT_EQ(a.external_access, b.external_access);
    EXPECT_EQ(a.bit, b.bit);
    EXPECT_EQ(models::metadata_json(a), models::metadata_json(b));
    EXPECT_EQ(a.is_monitorable(), b.is_monitorable());
    EXPECT_TRUE(a.is_leaf());
  };
  std::vector<std::string> walked;
  std::size_t i = 0;
  for (const TagNode& n : light.walk()) {
    if (i > 0) same(n, stored.children[i - 1]);
    walked.push_back(n.full_path);
    ++i;
  }
  EXPECT_EQ(walked.size(), 33U);
  light.for_each_child([&, k = std::size_t{0}](const TagNode& bit) mutable { same(bit, stored.children[k++]); });

  // A bit asked for by reference stays put, and a search hands out such bits.
  const TagNode* fifth = &light.child(5);
  same(*fifth, stored.children[5]);
  EXPECT_EQ(&light.child(5), fifth);
  const auto found = parent.search("motor.1");
  std::vector<std::string> paths;
  for (const TagNode* f : found) paths.push_back(f->full_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Program:Main.Motor.1", "Program:Main.Motor.10", "Program:Main.Motor.11",
                                             "Program:Main.Motor.12", "Program:Main.Motor.13", "Program:Main.Motor.14",
                                             "Program:Main.Motor.15", "Program:Main.Motor.16", "Program:Main.Motor.17",
                                             "Program:Main.Motor.18", "Program:Main.Motor.19"}));
  EXPECT_EQ(found.front(), &parent.children[0].child(1));

  // Copies and moves keep the bits; a walk without bits passes over them.
  const TagNode copy = light;
  EXPECT_EQ(copy.child_count(), 32U);
  EXPECT_EQ(copy.child(31).full_path, "Program:Main.Motor.31");
  TagNode moved = std::move(TagNode(light));
  EXPECT_EQ(moved.child(0).full_path, "Program:Main.Motor.0");
  std::size_t without = 0;
  for (const TagNode& n : parent.walk_without_bits()) {
    EXPECT_FALSE(n.bit.has_value());
    ++without;
  }
  EXPECT_EQ(without, 2U);

  // A walk iterator copied while it stands on a bit yields the same bit.
  auto it = light.walk().begin();
  ++it;
  ++it;
  const auto copied = it;
  EXPECT_EQ(copied->full_path, "Program:Main.Motor.1");
  EXPECT_TRUE(copied == it);
  ++it;
  EXPECT_EQ(copied->full_path, "Program:Main.Motor.1");
  EXPECT_FALSE(copied == it);
}

TEST(ControllerTag, FromDefinition) {
  const std::vector<DefinitionCase> cases = {
      {"Count", R"({"data_type_name": "DINT", "dimensions": [10, 0, 0], "external_access": "Read/Write"})",
       {"Count", "DINT", "Controller", "10", "Read/Write"}},
      {"Grid", R"({"data_type_name": "REAL", "dimensions": [2, 3, 0]})", {"Grid", "REAL", "Controller", "2 \u00d7 3", ""}},
      {"Scalar", R"({"data_type_name": "BOOL", "dimensions": [0, 0, 0], "dim": 1})", {"Scalar", "BOOL", "Controller", "", ""}},
      {"Dim", R"({"data_type_name": "INT", "dim": [5, 0, 0]})", {"Dim", "INT", "Controller", "5", ""}},
      {"Single", R"({"data_type_name": "INT", "dimensions": 4})", {"Single", "INT", "Controller", "4", ""}},
      {"EmptyText", R"({"data_type_name": "INT", "dimensions": "", "dim": [7]})", {"EmptyText", "INT", "Controller", "7", ""}},
      {"Fallback", R"({"data_type_name": "", "data_type": "REAL"})", {"Fallback", "REAL", "Controller", "", ""}},
      {"Program:MainProgram.Count", R"({"data_type_name": "DINT"})",
       {"Program:MainProgram.Count", "DINT", "Program", "", ""}},
      {"Nothing", "{}", {"Nothing", "", "Controller", "", ""}},
      {"NotAMap", "[1, 2]", {"NotAMap", "", "Controller", "", ""}},
  };
  for (const DefinitionCase& c : cases)
    EXPECT_EQ(models::controller_tag_from_definition(c.name, Json::parse(c.definition)), c.expected) << c.name;
}

}  // namespace
}  // namespace kelmora::models
