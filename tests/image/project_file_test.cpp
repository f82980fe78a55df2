// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/tag_node_json.hpp"
#include "kelmora/image/project_file.hpp"
#include "kelmora/image/image_internal.hpp"

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/plc/tag_tree_json.hpp"

namespace kelmora::image {
namespace {

const std::string PROJECT = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.L5X";
const std::string FIELD = std::string(KELMORA_FIXTURES_DIR) + "/project_field.L5X";
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.json";

std::vector<models::TagNode> tree_of(const ControllerImage& image) {
  const Definitions d = image.to_definitions();
  return plc::JsonTagTreeBuilder(d.tags, d.data_types).build();
}

// Every field of every node, in walk order.
std::vector<std::string> rendered(const std::vector<models::TagNode>& roots) {
  std::vector<std::string> out;
  models::walk_forest(roots, [&](const models::TagNode& n) {
    out.push_back(n.full_path + "|" + n.name + "|" + n.data_type.str() + "|" + std::string(models::text(n.kind)) + "|" +
                  n.tag_type.str() + "|" + n.scope.str() + "|" + n.external_access.str() + "|" +
                  std::to_string(n.bit.value_or(-1)) + "|" + std::to_string(n.offset.value_or(-1)) + "|" + models::metadata_json(n).dump());
  });
  return out;
}

TEST(ProjectFile, ReadsAsTheEquivalentImage) {
  const Project project = read_project_file(PROJECT);
  const ControllerImage image = ControllerImage::load_file(IMAGE);

  EXPECT_EQ(project.image.identity_map(), image.identity_map());
  const Definitions from_project = project.image.to_definitions();
  const Definitions from_image = image.to_definitions();
  EXPECT_EQ(from_project.tags, from_image.tags);
  EXPECT_EQ(from_project.data_types, from_image.data_types);
  EXPECT_EQ(rendered(tree_of(project.image)), rendered(tree_of(image)));

  // Starting values, alias tags included, byte for byte.
  ASSERT_EQ(project.image.tags().size(), image.tags().size());
  for (std::size_t i = 0; i < image.tags().size(); ++i) {
    SCOPED_TRACE(image.tags()[i].full_name());
    EXPECT_EQ(project.image.tags()[i].full_name(), image.tags()[i].full_name());
    EXPECT_EQ(project.image.tags()[i].initial, image.tags()[i].initial);
  }
  // A MESSAGE tag has no layout here: it is kept for the tree without members. A loose number leaves
  // its tag out, and says so.
  ASSERT_EQ(project.undescribed.size(), 1u);
  EXPECT_EQ(project.undescribed[0].name, "Report_Msg");
  EXPECT_EQ(project.warnings, (std::vector<std::string>{"line 217: <Tag Name=\"Spare_Words\"> is left out: it has the "
                                                        "Dimensions \"1e3\", which are not whole numbers"}));
  EXPECT_EQ(project.partial, "");
}

TEST(ProjectFile, DemoPlantProjectsAreTheirImagesWithDescriptions) {
  for (const char* machine : {"line3_press", "line3_filler", "line3_palletiser"}) {
    SCOPED_TRACE(machine);
    const std::string base = std::string(KELMORA_SOURCE_DIR) + "/examples/demo-plant/" + machine;
    const Project project = read_project_file(base + ".L5X");
    const ControllerImage image = ControllerImage::load_file(base + ".json");
    EXPECT_TRUE(project.warnings.empty());
    EXPECT_EQ(project.image.identity_map()["name"], image.identity_map()["name"]);
    EXPECT_EQ(rendered(tree_of(project.image)), rendered(tree_of(image)));
    std::map<std::string, const ImageTag*> by_name;
    for (const ImageTag& tag : project.image.tags()) by_name[tag.full_name()] = &tag;
    ASSERT_EQ(by_name.size(), image.tags().size());
    for (const ImageTag& tag : image.tags()) {
      ASSERT_TRUE(by_name.count(tag.full_name())) << tag.full_name();
      EXPECT_EQ(by_name[tag.full_name()]->initial, tag.initial) << tag.full_name();
    }
    EXPECT_FALSE(project.notes->empty());
  }
}

TEST(ProjectFile, NotesReachTheNodesTheyDescribe) {
  const Project project = read_project_file(PROJECT);
  std::vector<models::TagNode> roots = tree_of(project.image);
  project.notes->attach(roots);
  std::map<std::string, const models::TagNode*> by_path;
  // A walk's DINT bits are transient; child() gives ones that last.
  models::walk_forest_without_bits(roots, [&](const models::TagNode& n) {
    by_path[n.full_path] = &n;
    for (std::size_t i = n.children.size(); i < n.child_count(); ++i) by_path[n.child(i).full_path] = &n.child(i);
  });

  struct Case {
    const char* path;
    const char* description;
    const char* alias_for;
  };
  const Case cases[] = {
      {"Machine_Fault", "Any fault stops the cell", ""},
      {"Motor1", "Infeed conveyor", ""},
      {"Motor1.Run", "Motor running feedback", ""},                 // the type's member description
      {"Motor1.FaultCode", "Infeed drive fault code", ""},          // the tag's comment, operand upper-cased
      {"Motor1.History", "", ""},
      {"Flags[4]", "Guard door open", ""},                           // an element
      {"Flags[3]", "", ""},
      {"Program:MainProgram.Step", "Sequence step", ""},
      {"Program:MainProgram.Step.31", "Sequence aborted", ""},      // a DINT bit
      {"Local:1:I.Data.3", "Infeed photo-eye", ""},                  // a module tag's comment
      {"Valve1.Travel_Fault", "Valve did not reach its position in time", ""},  // an add-on parameter
      {"Valve1.TravelTimer", "Travel time limit", ""},               // an add-on local tag
      {"Valve1.TravelTimer.PRE", "", ""},
      {"Infeed_Jam", "Infeed jammed: photo-eye blocked", "Local:1:I.Data.3"},
      {"Motor1_Speed", "", "Motor1.Speed"},
      {"Program:MainProgram.Current_Step", "", "Step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(by_path.count(c.path));
    const models::TagNode& node = *by_path[c.path];
    EXPECT_EQ(node.description(), c.description);
    EXPECT_EQ(node.meta.notes ? node.meta.notes->alias_for : "", c.alias_for);
    if (*c.alias_for != 0) {
      EXPECT_EQ(models::metadata_json(node).value("alias_for", ""), c.alias_for);
    }
  }
  // An InOut parameter is a reference, not a member.
  EXPECT_FALSE(by_path.count("Valve1.Solenoid"));
}

std::string project_with(const std::string& tags, const std::string& types = "") {
  return "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetType=\"Controller\">\n<Controller Name=\"C\">\n<DataTypes>" +
         types + "</DataTypes>\n<Tags>\n" + tags + "</Tags>\n</Controller>\n</RSLogix5000Content>\n";
}

TEST(ProjectFile, DecoratedValuesInEveryRadix) {
  struct Case {
    const char* type;
    const char* text;
    plc::Value expected;
  };
  const Case cases[] = {
      {"SINT", "16#FF", std::int64_t{-1}},
      {"INT", "2#1000_0000_0000_0000", std::int64_t{-32768}},
      {"DINT", "8#17", std::int64_t{15}},
      {"DINT", "-2147483648", std::int64_t{-2147483648LL}},
      {"SINT", "-128", std::int64_t{-128}},
      {"UDINT", "4294967295", std::uint64_t{4294967295u}},
      {"LINT", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"UINT", "-0", std::uint64_t{0}},
      {"DINT", "'$00$00AB'", std::int64_t{0x4142}},
      {"USINT", "16#FF", std::uint64_t{255}},
      {"LINT", "16#FFFF_FFFF_FFFF_FFFF", std::int64_t{-1}},
      {"REAL", "1.50000000e+000", 1.5},
      {"REAL", "-2.5E-1", -0.25},
      {"REAL", ".5", 0.5},
      {"LREAL", "3", 3.0},
      {"REAL", "-1.#INF", -std::numeric_limits<double>::infinity()},
      {"BOOL", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    const Project p = parse_project(project_with("<Tag Name=\"T\" DataType=\"" + std::string(c.type) +
                                                 "\"><Data Format=\"Decorated\"><DataValue DataType=\"" + c.type +
                                                 "\" Value=\"" + c.text + "\"/></Data></Tag>\n"));
    const ImageTag& tag = p.image.tags().at(0);
    EXPECT_EQ(decode_value(*tag.type, tag.initial), c.expected);
  }
  const Project nan = parse_project(project_with(
      "<Tag Name=\"T\" DataType=\"REAL\"><Data Format=\"Decorated\"><DataValue DataType=\"REAL\" Value=\"1.#QNAN\"/></Data></Tag>\n"));
  EXPECT_TRUE(std::isnan(decode_value(*nan.image.tags()[0].type, nan.image.tags()[0].initial).as_double()));
}

TEST(ProjectFile, OnlyAFileThatIsNoExportFails) {
  struct Case {
    std::string xml;
    std::string message;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<RSLogix5000Content>\n<Controller Name=\"C\">\n</Contr>\n",
       "f: line 4: not well-formed XML: Start-end tags mismatch."},
      {"<html><body/></html>", "f: not an L5X project export: the root element is <html> (line 1), not <RSLogix5000Content>."},
      {"<RSLogix5000Content>\n<DataTypes/>\n</RSLogix5000Content>",
       "f: line 1: <RSLogix5000Content> holds no <Controller>, so it is not an export of a Logix project."},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\">\n<Data Format=\"Decorated\">\n<DataValue DataType=\"DINT\" Value=\"1\">\n"
                    "</Data></Tag>\n"),
       "f: line 9: not well-formed XML: Start-end tags mismatch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_project(c.xml, "f");
      ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// One bad tag, member, type or number never sinks the file: that element is left out with a warning that
// names it, its line and why, and the tag Keep beside it loads.
TEST(ProjectFile, WhatCannotBeBuiltIsLeftOutWithAWarning) {
  const std::string keep = "<Tag Name=\"Keep\" DataType=\"DINT\"/>\n";
  const std::string good_type =
      "<DataType Name=\"U\"><Members><Member Name=\"A\" DataType=\"DINT\" Dimension=\"0\"/></Members></DataType>";
  auto member_type = [](const std::string& member) {
    return "<DataType Name=\"U\"><Members>\n<Member Name=\"A\" DataType=\"DINT\" Dimension=\"0\"/>\n" + member +
           "\n</Members></DataType>";
  };
  struct Case {
    std::string xml;
    std::string warning;
    std::size_t warnings = 1;
  };
  const Case cases[] = {
      {project_with("<Tag Name=\"A\" TagType=\"Base\"/>\n" + keep), "line 6: <Tag Name=\"A\"> is left out: it has no DataType"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\">\n<Data Format=\"Decorated\">\n<DataValue DataType=\"DINT\" Value=\"12x\"/>\n"
                    "</Data></Tag>\n" + keep),
       "line 8: <Tag Name=\"A\"> is left out: <DataValue> holds the value \"12x\", which is not a DINT"},
      {project_with("<Tag Name=\"A\" DataType=\"SINT\"><Data Format=\"Decorated\"><DataValue DataType=\"SINT\" Value=\"300\"/>"
                    "</Data></Tag>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: <DataValue> holds the value \"300\", which does not fit a SINT"},
      {project_with("<Tag Name=\"A\" DataType=\"UINT\"><Data Format=\"Decorated\"><DataValue DataType=\"UINT\" Value=\"-1\"/>"
                    "</Data></Tag>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: <DataValue> holds the value \"-1\", which does not fit a UINT"},
      {project_with("<Tag Name=\"A\" DataType=\"STRING\"><Data Format=\"String\" Length=\"90\">'" + std::string(90, 'x') +
                    "'</Data></Tag>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: text of 90 bytes does not fit STRING (82 bytes) in controller_tags[0] (A)"},
      {project_with(keep + "<Tag Name=\"keep\" DataType=\"DINT\"/>\n"),
       "line 7: <Tag Name=\"keep\"> is left out: it names a tag that is already defined"},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"Nope.1\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it aliases Nope.1, which is not a tag of the project"},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"B\"/>\n<Tag Name=\"B\" TagType=\"Alias\" AliasFor=\"A\"/>\n" + keep),
       "line 7: <Tag Name=\"B\"> is left out: it aliases A, which is in a loop of aliases", 2},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"X.Nope\"/>\n<Tag Name=\"X\" DataType=\"U\"/>\n" + keep, good_type),
       "line 6: <Tag Name=\"A\"> is left out: it aliases X.Nope, which cannot be read: path \"X.Nope\": U has no member \"Nope\""},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"-1\"/>\n<Tag Name=\"B\" TagType=\"Alias\" AliasFor=\"A\"/>\n" + keep),
       "line 7: <Tag Name=\"B\"> is left out: it aliases A, which was left out", 2},
      {project_with(keep, good_type + good_type), "line 4: <DataType Name=\"U\"> is left out: it defines the type U a second time"},
      {project_with("<Tag Name=\"X\" DataType=\"B\"/>\n" + keep,
                    "<DataType Name=\"A\"><Members><Member Name=\"M\" DataType=\"B\"/></Members></DataType>"
                    "<DataType Name=\"B\"><Members><Member Name=\"M\" DataType=\"A\"/></Members></DataType>"),
       "line 6: <Tag Name=\"X\"> is left out: its type B was left out", 4},
      // Loose numbers are not numbers.
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"-5\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"-5\", which are not whole numbers"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"5abc\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"5abc\", which are not whole numbers"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"+5\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"+5\", which are not whole numbers"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"1e3\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"1e3\", which are not whole numbers"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"70000 70000\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"70000 70000\", more elements than a tag of 64 MiB holds"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"4294967296 4294967296 4294967296\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: it has the Dimensions \"4294967296 4294967296 4294967296\", more elements than a "
       "tag of 64 MiB holds"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"20000000\"/>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: tag controller_tags[0] (A) is larger than 64 MiB"},
      {project_with(keep, member_type("<Member Name=\"B\" DataType=\"BIT\" Target=\"ZZZZZZZZZZU0\" BitNumber=\"-1\"/>")),
       "line 6: <Member Name=\"B\"> of <DataType Name=\"U\"> is left out: it has the BitNumber \"-1\", which is not a bit number "
       "from 0 to 31"},
      {project_with(keep, member_type("<Member Name=\"B\" DataType=\"BIT\" Target=\"ZZZZZZZZZZU0\" BitNumber=\"x\"/>")),
       "line 6: <Member Name=\"B\"> of <DataType Name=\"U\"> is left out: it has the BitNumber \"x\", which is not a bit number "
       "from 0 to 31"},
      {project_with(keep, member_type("<Member Name=\"B\" DataType=\"DINT\" Dimension=\"2x\"/>")),
       "line 6: <Member Name=\"B\"> of <DataType Name=\"U\"> is left out: it has the Dimension \"2x\", which is not a whole number"},
      {project_with("<Tag Name=\"A\" DataType=\"REAL\"><Data Format=\"Decorated\"><DataValue DataType=\"REAL\" Value=\"0x1p3\"/>"
                    "</Data></Tag>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: <DataValue> holds the value \"0x1p3\", which is not a REAL"},
      {project_with("<Tag Name=\"A\" DataType=\"REAL\"><Data Format=\"Decorated\"><DataValue DataType=\"REAL\" Value=\"nan\"/>"
                    "</Data></Tag>\n" + keep),
       "line 6: <Tag Name=\"A\"> is left out: <DataValue> holds the value \"nan\", which is not a REAL"},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\" Dimensions=\"2\"><Data Format=\"Decorated\"><Array DataType=\"DINT\" "
                    "Dimensions=\"2\">\n<Element Index=\"[-1]\" Value=\"1\"/></Array></Data></Tag>\n" + keep),
       "line 7: <Tag Name=\"A\"> is left out: <Element> has the Index \"[-1]\", which is not an index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const Project p = parse_project(c.xml, "f");
    ASSERT_EQ(p.warnings.size(), c.warnings) << ::testing::PrintToString(p.warnings);
    EXPECT_EQ(p.warnings.back(), c.warning);
    EXPECT_NE(p.image.find_tag("Keep"), nullptr);
  }
}

TEST(ProjectFile, BitsPlacedOtherwiseThanTheControllerWouldAreReported) {
  const std::string type =
      "<DataType Name=\"U\"><Members>\n"
      "<Member Name=\"ZZZZZZZZZZU0\" DataType=\"SINT\" Hidden=\"true\"/>\n"
      "<Member Name=\"A\" DataType=\"BIT\" Target=\"ZZZZZZZZZZU0\" BitNumber=\"0\"/>\n"
      "<Member Name=\"B\" DataType=\"BIT\" Target=\"ZZZZZZZZZZU0\" BitNumber=\"5\"/>\n"
      "</Members></DataType>";
  const Project p = parse_project(project_with("<Tag Name=\"X\" DataType=\"U\"/>\n", type));
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0], "line 7: member B of U is bit 5 of its host in the file but bit 1 in the controller's layout, which is used");
}

TEST(ProjectFile, AliasesOfAliasesAndOfProgramTagsTakeTheirTargetsValue) {
  const Project p = parse_project(project_with(
      "<Tag Name=\"Word\" DataType=\"DINT\"><Data Format=\"Decorated\"><DataValue DataType=\"DINT\" Value=\"16#0000_0010\"/></Data></Tag>\n"
      "<Tag Name=\"Second\" TagType=\"Alias\" AliasFor=\"First\"/>\n"
      "<Tag Name=\"First\" TagType=\"Alias\" AliasFor=\"Word.4\"/>\n"
      "<Tag Name=\"Whole\" TagType=\"Alias\" AliasFor=\"Word\"/>\n"));
  const ImageTag* second = p.image.find_tag("Second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type->name, "BOOL");
  EXPECT_EQ(decode_value(*second->type, second->initial), plc::Value(true));
  const ImageTag* whole = p.image.find_tag("Whole");
  EXPECT_EQ(decode_value(*whole->type, whole->initial), plc::Value(std::int64_t{16}));
  EXPECT_EQ(p.notes->find("second")->alias_for, "First");
}

plc::Value value_at(const ControllerImage& image, const std::string& path) {
  const ResolvedPath r = image.resolve(path);
  std::span<const std::uint8_t> bytes = std::span<const std::uint8_t>(r.tag->initial).subspan(r.offset);
  if (!r.dims.empty()) return decode_elements(*r.type, static_cast<std::uint32_t>(r.element_count()), bytes);
  return decode_value(*r.type, bytes, r.bit);
}

// A whole-controller export as the field writes it: modules in the local chassis, over Ethernet, on an
// adapter's backplane and in a remote chassis; built-in types and an encrypted add-on instruction known
// only by their decorated data; string-family types; the elementary types and radixes of current versions.
TEST(ProjectFile, AFieldExportLoadsWithTheValuesItHolds) {
  const Project p = read_project_file(FIELD);
  EXPECT_EQ(p.partial, "");
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "line 408: <Tag Name=\"Ghost\"> is left out: it aliases Old_Sensor, which is not a tag of the project",
                        }));
  // A MESSAGE and an ALARM_DIGITAL come with their parameters only, not their members.
  ASSERT_EQ(p.undescribed.size(), 2u);
  EXPECT_EQ(p.undescribed[0].name, "ReadMsg");
  EXPECT_EQ(p.undescribed[1].name, "HighLevel");
  using I = std::int64_t;
  using U = std::uint64_t;
  const std::pair<const char*, plc::Value> cases[] = {
      {"Local:3:I.Data", I{5}},
      {"Local:3:I.Data.0", true},
      {"Local:3:C.FilterOffOn_0_7", I{1}},
      {"Remote_IO:I.SlotStatusBits", I{2}},
      {"Remote_IO:I.Data[1]", I{9}},
      {"Remote_IO:O.Data[2]", I{3}},
      {"Remote_IO:1:I.Data", I{4}},
      {"Remote_IO:1:I.Fault", false},
      {"Rack2:3:I.RollingTimestamp", I{12}},
      {"Rack2:3:I.Ch[0].Data", 4.25},
      {"Rack2:3:I.Ch[1].Data", 2.5},
      {"Rack2:3:I.Ch[1].Fault", true},
      {"Rack2:3:I.Ch[1].Status.Overrange", true},
      {"Rack2:3:I.Ch[0].Status.Overrange", false},
      {"TIC101.SP", 50.0},
      {"TIC101.OUT", 37.5},
      {"TIC101.EN", true},
      {"TIC101.SWM", true},
      {"TIC101.CT", false},
      {"Delay.PRE", I{1000}},
      {"Delay.ACC", I{250}},
      {"Delay.EnableIn", true},
      {"Valve7.Position", 12.5},
      {"Valve7.Opened", true},
      {"Loop1.PV", 48.5},
      {"Loop1.Ctrl.SP", 60.0},
      {"Loop1.Ctrl.KP", 2.0},
      {"Loop1.Alarm", true},
      {"Loop1.Word", I{8}},
      {"Recipe_Name.LEN", I{5}},
      {"Recipe_Name.DATA[0]", I{'D'}},
      {"Recipe_Name.DATA[4]", I{'h'}},
      {"Recipe_Name.DATA[5]", I{0}},
      {"Operator", std::string("Ann")},
      {"Lines[0].LEN", I{3}},
      {"Lines[1].LEN", I{6}},
      {"Lines[1].DATA[5]", I{'m'}},
      {"Messages[0]", std::string("OK")},
      {"Messages[1]", std::string("Hot!")},
      {"Started", I{1'000'500}},
      {"Stamp_ns", I{1'641'016'800'100'100'100}},
      {"Batch_Start", I{951'910'200'000'000}},
      {"Batch_End", I{86'400'000'000'001}},
      {"Mix_Time", I{90'250'000}},
      {"Pulse", I{2'000'005}},
      {"Short_Time", I{250'000}},
      {"Ratio", 0.125},
      {"Big_Count", U{18'446'744'073'709'551'615u}},
      {"Mask", U{0x8000'0000'0000'0001u}},
      {"Flags16", U{65535}},
      {"Door_Status", I{8}},
      {"Infeed_Eye", true},
      {"Eye_Copy", true},
      {"Channel_1", 2.5},
      {"Program:MainProgram.Step", I{3}},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(value_at(p.image, path), expected);
  }

  // Every module tag the routines name is in the image.
  std::ifstream in(FIELD);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  const std::regex operand(R"([A-Za-z_]\w*(:\w+)+((\.\w+)|(\[[0-9,]+\]))*)");
  std::size_t references = 0;
  for (std::size_t at = file.find("<Text>"); at != std::string::npos; at = file.find("<Text>", at + 1)) {
    const std::string rung = file.substr(at, file.find("</Text>", at) - at);
    for (std::sregex_iterator m(rung.begin(), rung.end(), operand), end; m != end; ++m) {
      SCOPED_TRACE(m->str());
      EXPECT_NO_THROW(p.image.resolve(m->str()));
      ++references;
    }
  }
  EXPECT_EQ(references, 8u);

  // The tree shows the built-in and module types with their members; bits of SINT and INT keep their comments.
  const std::vector<models::TagNode> roots = tree_of(p.image);
  std::map<std::string, const models::TagNode*> by_path;
  models::walk_forest_without_bits(roots, [&](const models::TagNode& n) { by_path[n.full_path] = &n; });
  const std::pair<const char*, const char*> types[] = {
      {"TIC101", "PID"},          {"Delay", "FBD_TIMER"},         {"Valve7", "SecretValve"},
      {"Loop1.Ctrl", "PID"},      {"Rack2:3:I", "AB:1756_IF8I:I:0"}, {"Rack2:3:I.Ch[1]", "AB:1756_IF8I_Channel:I:0"},
      {"Started", "LINT"},        {"Short_Time", "DINT"},         {"Recipe_Name", "STRING20"},
  };
  for (const auto& [path, type] : types) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.count(path));
    EXPECT_EQ(by_path[path]->data_type.str(), type);
  }
  EXPECT_EQ(by_path["TIC101"]->child_count(), 9u);
  EXPECT_EQ(p.notes->find("Door_Status.3")->description, "Door closed");
  EXPECT_EQ(p.notes->find("Loop1.Word.3")->description, "Heater contactor");
}

// One of every kind of trouble: each is left out with one warning, everything else loads.
TEST(ProjectFile, AFileWithEveryKindOfTroubleLoadsTheRest) {
  const Project p = read_project_file(std::string(KELMORA_FIXTURES_DIR) + "/project_trouble.L5X");
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
      "line 9: <Member Name=\"Down\"> of <DataType Name=\"RAM_T\"> is left out: it has the BitNumber \"x\", which is not a "
      "bit number from 0 to 31",
      "line 11: <Member Name=\"Spare\"> of <DataType Name=\"RAM_T\"> is left out: it has the Dimension \"+4\", which is not a "
      "whole number",
      "line 14: <DataType Name=\"RAM_T\"> is left out: it defines the type RAM_T a second time",
      "line 55: <InputTag> of module \"Drive_1\" is left out: it holds no decorated data of Drive_1:I",
      "line 83: <Tag Name=\"strokes\"> is left out: it names a tag that is already defined",
      "line 86: <Tag Name=\"Last_Stroke\"> is left out: <DataValue> holds the value \"DT#2024-13-01-00:00:00.000_000Z\", which "
      "is not a LINT",
      "line 91: <Tag Name=\"Tonnage\"> is left out: <DataValue> holds the value \"200\", which does not fit a SINT",
      "line 94: <Tag Name=\"History\"> is left out: it has the Dimensions \"1e3\", which are not whole numbers",
      "line 95: <Tag Name=\"Huge\"> is left out: it has the Dimensions \"9000 9000\", more elements than a tag of 64 MiB holds",
      "line 96: <Tag Name=\"Old_Link\"> is left out: it aliases Removed_Tag, which is not a tag of the project",
      "line 107: <Tag Name=\"Pattern\"> is left out: <Element> has an index outside its array",
  }));
  std::vector<std::string> names;
  for (const ImageTag& t : p.image.tags()) names.push_back(t.full_name());
  EXPECT_EQ(names, (std::vector<std::string>{"Local:1:I", "Ram", "Strokes", "Eye", "Program:Main.Step"}));
  EXPECT_EQ(value_at(p.image, "Ram.Position"), plc::Value(101.5));
  EXPECT_EQ(value_at(p.image, "Ram.Up"), plc::Value(true));
  // Its decorated data still names the members left out of its type; they go, the tag stays.
  EXPECT_THROW(p.image.resolve("Ram.Down"), PathError);
  EXPECT_THROW(p.image.resolve("Ram.Spare"), PathError);
  EXPECT_EQ(value_at(p.image, "Eye"), plc::Value(true));
  EXPECT_EQ(value_at(p.image, "Program:Main.Step"), plc::Value(std::int64_t{7}));
  // A tag whose type the file shows nothing of is kept, without members, for the tree.
  ASSERT_EQ(p.undescribed.size(), 1u);
  EXPECT_EQ(p.undescribed[0].name, "Recipe_Msg");
  const plc::Definitions d = p.typed_definitions();
  const auto msg = std::find_if(d.tags.begin(), d.tags.end(), [](const plc::TagDefinition& t) { return t.name == "Recipe_Msg"; });
  ASSERT_NE(msg, d.tags.end());
  EXPECT_EQ(msg->value.type_name, "MESSAGE");
  EXPECT_EQ(d.structures.at(*msg->value.structure).unavailable,
            "the file holds neither a definition of the type MESSAGE nor decorated data that shows its members");
  const std::vector<models::TagNode> roots = plc::TagTreeBuilder(d).build();
  const auto node = std::find_if(roots.begin(), roots.end(), [](const models::TagNode& n) { return n.name == "Recipe_Msg"; });
  ASSERT_NE(node, roots.end());
  EXPECT_EQ(node->data_type.str(), "MESSAGE");
  EXPECT_EQ(node->child_count(), 0u);
  EXPECT_EQ(models::metadata_json(*node).value("type_class", ""), msg->value.type_class);
}

// An add-on instruction's alias and InOut parameters have no storage of their own; an instance's decorated
// data that shows them loads with the members that have.
TEST(ProjectFile, AddOnInstanceDataShowingParametersWithoutStorageLoads) {
  const std::string aoi =
      "<AddOnInstructionDefinitions><AddOnInstructionDefinition Name=\"Pump\"><Parameters>\n"
      "<Parameter Name=\"EnableIn\" TagType=\"Base\" DataType=\"BOOL\" Usage=\"Input\"/>\n"
      "<Parameter Name=\"EnableOut\" TagType=\"Base\" DataType=\"BOOL\" Usage=\"Output\"/>\n"
      "<Parameter Name=\"Speed\" TagType=\"Base\" DataType=\"REAL\" Usage=\"Input\"/>\n"
      "<Parameter Name=\"Running\" TagType=\"Alias\" DataType=\"BOOL\" Usage=\"Output\" AliasFor=\"State.0\"/>\n"
      "<Parameter Name=\"Motor\" TagType=\"Base\" DataType=\"DINT\" Usage=\"InOut\"/>\n"
      "</Parameters><LocalTags><LocalTag Name=\"State\" DataType=\"DINT\"/></LocalTags></AddOnInstructionDefinition>"
      "</AddOnInstructionDefinitions>\n";
  const Project p = parse_project(
      "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetType=\"Controller\">\n<Controller Name=\"C\">\n" + aoi +
      "<Tags>\n<Tag Name=\"P1\" DataType=\"Pump\"><Data Format=\"Decorated\"><Structure DataType=\"Pump\">"
      "<DataValueMember Name=\"EnableIn\" DataType=\"BOOL\" Value=\"1\"/><DataValueMember Name=\"EnableOut\" DataType=\"BOOL\" Value=\"1\"/>"
      "<DataValueMember Name=\"Speed\" DataType=\"REAL\" Value=\"7.5\"/><DataValueMember Name=\"Running\" DataType=\"BOOL\" Value=\"1\"/>"
      "<DataValueMember Name=\"State\" DataType=\"DINT\" Value=\"1\"/></Structure></Data></Tag>\n</Tags>\n</Controller>\n"
      "</RSLogix5000Content>\n");
  EXPECT_TRUE(p.warnings.empty()) << ::testing::PrintToString(p.warnings);
  EXPECT_EQ(value_at(p.image, "P1.Speed"), plc::Value(7.5));
  EXPECT_EQ(value_at(p.image, "P1.State"), plc::Value(std::int64_t{1}));
}

// A module's own name may take all of a Logix name's 40 characters; its tags add the connection.
TEST(ProjectFile, ModulesWithLongNamesKeepTheirTags) {
  const std::string name = "Packaging_Line_North_Remote_Adapter_0001";
  ASSERT_EQ(name.size(), 40u);
  const Project p = parse_project(
      "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetType=\"Controller\">\n<Controller Name=\"C\">\n<Modules>\n"
      "<Module Name=\"Local\" ParentModule=\"Local\" ParentModPortId=\"1\"><Ports><Port Id=\"1\" Address=\"0\" Type=\"ICP\" "
      "Upstream=\"false\"/></Ports></Module>\n<Module Name=\"" + name + "\" ParentModule=\"Local\" ParentModPortId=\"2\"><Ports>"
      "<Port Id=\"2\" Address=\"10.0.0.9\" Type=\"Ethernet\" Upstream=\"true\"/></Ports><Communications><Connections><Connection>"
      "<InputTag><Data Format=\"Decorated\"><Structure DataType=\"AB:ETHERNET_MODULE_SINT_4Bytes:I:0\">"
      "<ArrayMember Name=\"Data\" DataType=\"SINT\" Dimensions=\"4\"><Element Index=\"[2]\" Value=\"7\"/></ArrayMember>"
      "</Structure></Data></InputTag></Connection></Connections></Communications></Module>\n</Modules>\n</Controller>\n"
      "</RSLogix5000Content>\n");
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  EXPECT_EQ(value_at(p.image, name + ":I.Data[2]"), plc::Value(std::int64_t{7}));
}

// A partial export loads what it holds, says what it is and names no controller it does not hold.
TEST(ProjectFile, PartialExportsSayWhatTheyAre) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<RSLogix5000Content SchemaRevision=\"1.0\" "
                           "SoftwareRevision=\"33.01\" ";
  const std::string udt =
      "<DataType Name=\"MY_UDT\" Family=\"NoFamily\" Class=\"User\" Use=\"Target\">\n<Members>\n"
      "<Member Name=\"Count\" DataType=\"DINT\" Dimension=\"0\" Radix=\"Decimal\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\n"
      "</Members>\n</DataType>\n";
  const Project type = parse_project(head + "TargetName=\"MY_UDT\" TargetType=\"DataType\" ContainsContext=\"true\">\n"
                                     "<Controller Use=\"Context\" Name=\"Mixer_4\">\n<DataTypes Use=\"Context\">\n" + udt +
                                     "</DataTypes>\n</Controller>\n</RSLogix5000Content>\n");
  EXPECT_EQ(type.partial, "Partial export: data type MY_UDT (no controller)");
  EXPECT_NE(type.image.find_type("MY_UDT"), nullptr);
  EXPECT_TRUE(type.image.tags().empty());
  EXPECT_EQ(type.image.identity().product_name, "");
  EXPECT_EQ(type.image.identity().serial, 0u);
  EXPECT_TRUE(type.warnings.empty());

  const Project program = parse_project(
      head + "TargetName=\"Filling\" TargetType=\"Program\" ContainsContext=\"true\">\n<Controller Use=\"Context\" Name=\"Mixer_4\">\n"
             "<DataTypes Use=\"Context\">\n" + udt + "</DataTypes>\n<Programs Use=\"Context\">\n"
             "<Program Use=\"Target\" Name=\"Filling\" TestEdits=\"false\" MainRoutineName=\"Main\">\n<Tags>\n"
             "<Tag Name=\"Counter\" TagType=\"Base\" DataType=\"MY_UDT\"><Data Format=\"Decorated\"><Structure DataType=\"MY_UDT\">"
             "<DataValueMember Name=\"Count\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"41\"/></Structure></Data></Tag>\n"
             "<Tag Name=\"Level\" TagType=\"Alias\" AliasFor=\"Tank_Level\"/>\n"
             "</Tags>\n<Routines>\n<Routine Name=\"Main\" Type=\"RLL\"/>\n</Routines>\n</Program>\n</Programs>\n</Controller>\n"
             "</RSLogix5000Content>\n");
  EXPECT_EQ(program.partial, "Partial export: program Filling (no controller)");
  EXPECT_EQ(value_at(program.image, "Program:Filling.Counter.Count"), plc::Value(std::int64_t{41}));
  EXPECT_EQ(program.warnings, (std::vector<std::string>{
                                  "line 15: <Tag Name=\"Level\"> is left out: it aliases Tank_Level, which is not a tag of the export"}));

  const Project rungs = parse_project(head + "TargetType=\"Rung\" TargetCount=\"2\" ContainsContext=\"true\">\n"
                                      "<Controller Use=\"Context\" Name=\"Mixer_4\">\n<Tags Use=\"Context\">\n"
                                      "<Tag Name=\"Start\" TagType=\"Base\" DataType=\"BOOL\" Use=\"Context\"/>\n</Tags>\n"
                                      "</Controller>\n</RSLogix5000Content>\n");
  EXPECT_EQ(rungs.partial, "Partial export: rungs (no controller)");
  EXPECT_NE(rungs.image.find_tag("Start"), nullptr);
}

TEST(ProjectFile, OnlyRegularFilesAreRead) {
  const std::string missing = ::testing::TempDir() + "/no_such_project.L5X";
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "/dev/zero: the project file is a device, not a regular file."},
      {::testing::TempDir(), ::testing::TempDir() + ": the project file is a folder, not a file."},
      {missing, missing + ": cannot open the project file (No such file or directory)."},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    try {
      read_project_file(path);
      ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace kelmora::image
