#include "image/project_file.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::image {
namespace {

const std::string PROJECT = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.L5X";
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/project_cell.json";

std::vector<models::TagNode> tree_of(const ControllerImage& image) {
  const Definitions d = image.to_definitions();
  return plc::TagTreeBuilder(d.tags, d.data_types).build();
}

// Every field of every node, in walk order.
std::vector<std::string> rendered(const std::vector<models::TagNode>& roots) {
  std::vector<std::string> out;
  models::walk_forest(roots, [&](const models::TagNode& n) {
    out.push_back(n.full_path + "|" + n.name + "|" + n.data_type.str() + "|" + std::string(models::text(n.kind)) + "|" +
                  n.tag_type.str() + "|" + n.scope.str() + "|" + n.external_access.str() + "|" +
                  std::to_string(n.bit.value_or(-1)) + "|" + std::to_string(n.offset.value_or(-1)) + "|" + n.metadata().dump());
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
  // A MESSAGE tag has no layout here: it is reported, not silently dropped.
  ASSERT_EQ(project.warnings.size(), 1u);
  EXPECT_EQ(project.warnings[0], "line 212: <Tag Name=\"Report_Msg\"> is left out: the file does not define its type MESSAGE");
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
      EXPECT_EQ(node.metadata().value("alias_for", ""), c.alias_for);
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
      {"DINT", "'$00$00AB'", std::int64_t{0x4142}},
      {"USINT", "16#FF", std::uint64_t{255}},
      {"LINT", "16#FFFF_FFFF_FFFF_FFFF", std::int64_t{-1}},
      {"REAL", "1.50000000e+000", 1.5},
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

TEST(ProjectFile, DamagedOrForeignFilesNameTheElementAndLine) {
  const std::string good_type =
      "<DataType Name=\"U\"><Members><Member Name=\"A\" DataType=\"DINT\" Dimension=\"0\"/></Members></DataType>";
  struct Case {
    std::string xml;
    std::string message;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<RSLogix5000Content>\n<Controller Name=\"C\">\n</Contr>\n",
       "f: line 4: not well-formed XML: Start-end tags mismatch."},
      {"<html><body/></html>", "f: not an L5X project export: the root element is <html> (line 1), not <RSLogix5000Content>."},
      {"<RSLogix5000Content>\n<DataTypes/>\n</RSLogix5000Content>",
       "f: line 1: <RSLogix5000Content> holds no <Controller>; export the whole controller project, not a part of it."},
      {project_with("<Tag Name=\"A\" TagType=\"Base\"/>\n"), "f: line 6: <Tag Name=\"A\"> has no DataType."},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\">\n<Data Format=\"Decorated\">\n<DataValue DataType=\"DINT\" Value=\"12x\"/>\n"
                    "</Data></Tag>\n"),
       "f: line 8: <DataValue> holds the value \"12x\", which is not a DINT."},
      {project_with("<Tag Name=\"A\" DataType=\"SINT\"><Data Format=\"Decorated\"><DataValue DataType=\"SINT\" Value=\"300\"/>"
                    "</Data></Tag>\n<Tag Name=\"B\" DataType=\"DINT\"/>\n"),
       "f: line 6: <Tag Name=\"A\">: value 300 does not fit SINT in controller_tags[0] (A)."},
      {project_with("<Tag Name=\"A\" DataType=\"DINT\"/>\n<Tag Name=\"a\" DataType=\"DINT\"/>\n"),
       "f: line 7: <Tag Name=\"a\"> names a tag that is already defined."},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"Nope.1\"/>\n"),
       "f: line 6: <Tag Name=\"A\"> aliases Nope.1, which is not a tag of the project."},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"B\"/>\n<Tag Name=\"B\" TagType=\"Alias\" AliasFor=\"A\"/>\n"),
       "f: line 6: <Tag Name=\"A\"> is an alias in a loop of aliases."},
      {project_with("<Tag Name=\"A\" TagType=\"Alias\" AliasFor=\"X.Nope\"/>\n<Tag Name=\"X\" DataType=\"U\"/>\n", good_type),
       "f: line 6: <Tag Name=\"A\"> aliases X.Nope, which cannot be read: path \"X.Nope\": U has no member \"Nope\"."},
      {project_with("", good_type + good_type), "f: line 4: <DataType Name=\"U\"> defines the type U a second time."},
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
