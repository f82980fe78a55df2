// SPDX-License-Identifier: Apache-2.0
#include "kelmora/image/controller_image.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelmora::image {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string FIXTURE = std::string(KELMORA_FIXTURES_DIR) + "/small_line.json";

ControllerImage image_with(const std::string& data_types, const std::string& tags, const std::string& extra = "") {
  return ControllerImage::parse(R"({"identity": {"name": "T"}, "data_types": )" + data_types +
                                R"(, "controller_tags": )" + tags + extra + "}");
}

struct Expected {
  std::string name;
  std::uint32_t offset;
  std::uint16_t info;
  std::uint16_t type_word;
  bool hidden;
};

void expect_members(const DataType& type, const std::vector<Expected>& expected) {
  ASSERT_EQ(type.members.size(), expected.size()) << type.name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(type.name + "." + expected[i].name);
    const Member& m = type.members[i];
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.offset, expected[i].offset);
    EXPECT_EQ(m.template_info, expected[i].info);
    EXPECT_EQ(m.template_type, expected[i].type_word);
    EXPECT_EQ(m.hidden, expected[i].hidden);
  }
}

TEST(ImageLayout, PacksBoolsIntoHiddenHostsAndAlignsMembers) {
  auto image = image_with(R"({"MIX_T": {"members": [
      {"name": "A", "type": "BOOL"}, {"name": "B", "type": "BOOL"}, {"name": "D", "type": "DINT"},
      {"name": "R", "type": "REAL"}, {"name": "S", "type": "SINT"}]}})",
                          R"([{"name": "M", "type": "MIX_T"}])");
  const DataType& t = *image.find_type("MIX_T");
  expect_members(t, {{"ZZZZZZZZZZMIX_T0", 0, 0, 0xC2, true},
                     {"A", 0, 0, 0xC1, false},
                     {"B", 0, 1, 0xC1, false},
                     {"D", 4, 0, 0xC4, false},
                     {"R", 8, 0, 0xCA, false},
                     {"S", 12, 0, 0xC2, false}});
  EXPECT_EQ(t.size, 16u);
  EXPECT_EQ(t.template_id, 0x0100);

  // Read Template data: six 8-byte entries, then "MIX_T;n" and the member names, each NUL-terminated.
  const auto& def = t.template_definition;
  ASSERT_GE(def.size(), 48u);
  EXPECT_EQ(def[8 * 2 + 0], 1);     // B's info: bit 1
  EXPECT_EQ(def[8 * 3 + 2], 0xC4);  // D's type word
  EXPECT_EQ(def[8 * 4 + 4], 8);     // R's offset
  std::string names(def.begin() + 48, def.end());
  EXPECT_EQ(names, std::string("MIX_T;nHAEAEAEAEAEA\0ZZZZZZZZZZMIX_T0\0A\0B\0D\0R\0S\0", 47));
  // The definition size is the data plus 23 bytes in words, rounded up: 95 bytes -> 118 / 4 -> 30.
  EXPECT_EQ(def.size(), 95u);
  EXPECT_EQ(t.definition_size_words, 30u);
  EXPECT_EQ(symbol_type(t, 0), 0x8100);
  EXPECT_EQ(symbol_type(t, 2), 0xC100);
}

TEST(ImageLayout, HostsEndAtEightBitsOrAnyOtherMemberAndWideMembersAlign) {
  auto image = image_with(R"({
      "INNER_T": {"members": [{"name": "L", "type": "LINT"}, {"name": "Flag", "type": "BOOL"}]},
      "OUTER_T": {"members": [
        {"name": "B0", "type": "BOOL"}, {"name": "B1", "type": "BOOL"}, {"name": "B2", "type": "BOOL"},
        {"name": "B3", "type": "BOOL"}, {"name": "B4", "type": "BOOL"}, {"name": "B5", "type": "BOOL"},
        {"name": "B6", "type": "BOOL"}, {"name": "B7", "type": "BOOL"}, {"name": "B8", "type": "BOOL"},
        {"name": "I", "type": "INT"}, {"name": "After", "type": "BOOL"},
        {"name": "Bits", "type": "BOOL", "dims": [40]},
        {"name": "Inner", "type": "INNER_T"},
        {"name": "Codes", "type": "SINT", "dims": [3]}]}})",
                          R"([{"name": "O", "type": "OUTER_T"}])");
  const DataType& inner = *image.find_type("INNER_T");
  EXPECT_EQ(inner.alignment, 8u);
  EXPECT_EQ(inner.size, 16u);
  const DataType& t = *image.find_type("OUTER_T");
  auto at = [&](const char* n) { return t.member(n); };
  EXPECT_EQ(at("B7")->offset, 0u);
  EXPECT_EQ(*at("B7")->bit, 7);
  EXPECT_EQ(at("ZZZZZZZZZZOUTER_T1")->offset, 1u);
  EXPECT_EQ(at("B8")->offset, 1u);
  EXPECT_EQ(*at("B8")->bit, 0);
  EXPECT_EQ(at("I")->offset, 2u);
  EXPECT_EQ(at("ZZZZZZZZZZOUTER_T2")->offset, 4u);  // a non-BOOL ended the second host
  EXPECT_EQ(at("Bits")->offset, 8u);
  EXPECT_EQ(at("Bits")->array_length, 64u);  // rounded up to whole 32-bit words
  EXPECT_EQ(at("Bits")->template_type, 0x20D3);
  EXPECT_EQ(at("Bits")->template_info, 2);  // the template counts 32-bit words
  EXPECT_EQ(at("Inner")->offset, 16u);
  EXPECT_EQ(at("Codes")->offset, 32u);
  EXPECT_EQ(at("Codes")->template_type, 0x20C2);
  EXPECT_EQ(at("Codes")->template_info, 3);
  EXPECT_EQ(t.size, 40u);
}

TEST(ImageLayout, PredefinedStructures) {
  auto image = ControllerImage::load_file(FIXTURE);
  const DataType& str = *image.find_type("STRING");
  EXPECT_EQ(str.template_name, "ASCIISTRING82");
  EXPECT_EQ(str.size, 88u);
  expect_members(str, {{"LEN", 0, 0, 0xC4, false}, {"DATA", 4, 82, 0x20C2, false}});
  const DataType& timer = *image.find_type("TIMER");
  expect_members(timer, {{"CTL", 0, 0, 0xD3, false},
                         {"PRE", 4, 0, 0xC4, false},
                         {"ACC", 8, 0, 0xC4, false},
                         {"EN", 3, 7, 0xC1, false},
                         {"TT", 3, 6, 0xC1, false},
                         {"DN", 3, 5, 0xC1, false}});
  EXPECT_EQ(timer.size, 12u);
  // The template entries as a controller sends them: EN is {bit 7, BOOL, byte 3}.
  const std::vector<std::uint8_t> en(timer.template_definition.begin() + 24, timer.template_definition.begin() + 32);
  EXPECT_EQ(en, (std::vector<std::uint8_t>{7, 0, 0xC1, 0, 3, 0, 0, 0}));
  struct Bit {
    const char* type;
    const char* member;
    std::uint8_t bit;
  };
  for (const Bit& b : {Bit{"COUNTER", "CU", 7}, Bit{"COUNTER", "UN", 3}, Bit{"CONTROL", "EN", 7},
                       Bit{"CONTROL", "UL", 2}, Bit{"CONTROL", "FD", 0}}) {
    const Member* m = image.find_type(b.type)->member(b.member);
    EXPECT_EQ(m->offset, 3u) << b.type << "." << b.member;
    EXPECT_EQ(m->bit, b.bit) << b.type << "." << b.member;
  }
  EXPECT_EQ(image.find_template(0x0F83), &timer);
}

// A product name without a product code gets a code of its family, never the 1756 default for a
// CompactLogix; a code given stands.
TEST(ImageReader, AProductNameWithoutACodeGetsItsFamilysCode) {
  struct Case {
    const char* identity;
    std::uint16_t code;
  };
  for (const Case& c : {Case{R"("product_name": "1769-L33ER/A")", 153}, Case{R"("product_name": "1769-L36ERM")", 153},
                        Case{R"("product_name": "1756-L85E/B")", 168}, Case{R"("product_name": "1756-L73")", 166},
                        Case{R"("product_name": "5069-L320ER")", 212}, Case{R"("product_name": "Bench")", 166},
                        Case{R"("product_name": "1769-L33ER", "product_code": 99)", 99}, Case{"", 166}}) {
    SCOPED_TRACE(c.identity);
    const std::string extra = *c.identity != 0 ? std::string(", ") + c.identity : std::string();
    auto image = ControllerImage::parse(R"({"identity": {"name": "T")" + extra + R"(}, "controller_tags": []})");
    EXPECT_EQ(image.identity().product_code, c.code);
  }
}

TEST(ImageReader, ReadsTheFixture) {
  auto image = ControllerImage::load_file(FIXTURE);
  EXPECT_EQ(image.identity().name, "Cell7_Test");
  EXPECT_EQ(image.identity().revision(), "33.11");
  EXPECT_EQ(image.identity().serial, 305441741u);
  EXPECT_THAT(image.programs(), ElementsAre("MainProgram"));
  ASSERT_EQ(image.tags().size(), 10u);
  EXPECT_EQ(image.tags()[8].full_name(), "Program:MainProgram.Step");
  EXPECT_EQ(image.tags()[8].instance_id, 1u);
  EXPECT_EQ(image.find_tag("Cycle_Running")->external_access, ExternalAccess::READ_ONLY);
  EXPECT_EQ(image.find_tag("Alarm")->symbol_type, 0x20D3);
  EXPECT_EQ(image.find_tag("Grid")->symbol_type, 0x40C3);
  EXPECT_EQ(image.behaviors().size(), 4u);
  EXPECT_EQ(image.behaviors()[1].kind, BehaviorKind::SINE);
  EXPECT_EQ(image.behaviors()[1].amplitude, 10.0);
  EXPECT_EQ(image.simulator(), json({{"delay_ms", 5}}));

  const DataType& motor = *image.find_type("MOTOR_T");
  EXPECT_EQ(motor.size, 72u);
  EXPECT_EQ(motor.member("Speed")->offset, 4u);
  EXPECT_EQ(motor.member("History")->offset, 12u);
  EXPECT_EQ(motor.member("OnDelay")->offset, 52u);
  EXPECT_EQ(motor.member("Drive")->offset, 64u);
  EXPECT_EQ(image.find_type("DRIVE_T")->size, 8u);
}

TEST(ImageReader, LaysOutStartingValuesAsTheControllerHoldsThem) {
  auto image = ControllerImage::load_file(FIXTURE);
  const auto& motor = image.find_tag("Motor1")->initial;
  ASSERT_EQ(motor.size(), 72u);
  EXPECT_EQ(motor[0], 0x01);  // Run, bit 0 of the host
  float speed = 0;
  std::memcpy(&speed, motor.data() + 4, 4);
  EXPECT_EQ(speed, 12.5f);
  std::int32_t pre = 0;
  std::memcpy(&pre, motor.data() + 56, 4);
  EXPECT_EQ(pre, 5000);
  EXPECT_EQ(motor[55], 0x20);  // DN: bit 29 of the timer's status DINT

  EXPECT_THAT(image.find_tag("Alarm")->initial, ElementsAre(0x02, 0, 0, 0, 0, 0, 0, 0));
  const auto& counts = image.find_tag("Counts")->initial;
  ASSERT_EQ(counts.size(), 40u);
  EXPECT_EQ(counts[8], 3);
  EXPECT_EQ(counts[12], 0);
  const auto& recipe = image.find_tag("Recipe")->initial;
  ASSERT_EQ(recipe.size(), 88u);
  EXPECT_EQ(recipe[0], 9);
  EXPECT_EQ(std::string(recipe.begin() + 4, recipe.begin() + 13), "Blue 12oz");
  EXPECT_EQ(decode_value(*image.find_type("STRING"), recipe), plc::Value("Blue 12oz"));
}

TEST(ImageDefinitions, MatchTheUploadShape) {
  auto image = ControllerImage::load_file(FIXTURE);
  Definitions defs = image.to_definitions();
  std::vector<std::string> names;
  for (const auto& [k, v] : defs.tags.items()) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("Machine_Faulted", "Cycle_Running", "Motor1", "Counts", "Alarm", "Grid", "Recipe",
                                 "Local:1:I", "Program:MainProgram.Step", "Program:MainProgram.Part_Count"));
  EXPECT_EQ(defs.tags["Cycle_Running"], json::parse(R"({"data_type_name": "BOOL", "data_type": "BOOL",
      "tag_type": "atomic", "external_access": "Read Only", "dimensions": [0, 0, 0]})"));
  EXPECT_EQ(defs.tags["Grid"]["dimensions"], json::parse("[2, 3, 0]"));
  EXPECT_EQ(defs.tags["Alarm"]["dimensions"], json::parse("[64, 0, 0]"));
  EXPECT_EQ(defs.tags["Recipe"]["tag_type"], "struct");
  EXPECT_EQ(defs.tags["Recipe"]["data_type_name"], "STRING");

  const json& motor = defs.tags["Motor1"];
  EXPECT_EQ(motor["data_type_name"], "MOTOR_T");
  EXPECT_EQ(motor["tag_type"], "struct");
  const json& members = motor["data_type"]["internal_tags"];
  std::vector<std::string> member_names;
  for (const auto& [k, v] : members.items()) member_names.push_back(k);
  EXPECT_THAT(member_names,
              ElementsAre("ZZZZZZZZZZMOTOR_T0", "Run", "Faulted", "Speed", "FaultCode", "History", "OnDelay", "Drive"));
  EXPECT_EQ(members["Faulted"], json::parse(R"({"data_type_name": "BOOL", "data_type": "BOOL", "tag_type": "atomic",
      "offset": 0, "bit": 1, "dimensions": [0, 0, 0]})"));
  EXPECT_FALSE(members["Speed"].contains("bit"));
  EXPECT_EQ(members["History"]["dimensions"], json::parse("[10, 0, 0]"));
  EXPECT_EQ(members["OnDelay"]["data_type"]["name"], "TIMER");
  // DN is bit 29 of the TIMER's status DINT: bit 5 of its byte 3.
  EXPECT_EQ(members["OnDelay"]["data_type"]["internal_tags"]["DN"]["offset"], 3);
  EXPECT_EQ(members["OnDelay"]["data_type"]["internal_tags"]["DN"]["bit"], 5);
  EXPECT_EQ(members["Drive"]["data_type"]["internal_tags"]["Fault"]["offset"], 4);
  EXPECT_EQ(members["Drive"]["tag_type"], "struct");

  std::vector<std::string> types;
  for (const auto& [k, v] : defs.data_types.items()) types.push_back(k);
  EXPECT_THAT(types, ElementsAre("DRIVE_T", "MOTOR_T", "COUNTER", "TIMER", "STRING"));  // UNUSED_T is never uploaded
  EXPECT_EQ(defs.data_types["MOTOR_T"], motor["data_type"]);
  EXPECT_EQ(defs.data_types["MOTOR_T"]["structure_size"], 72);
}

TEST(ImageReader, RejectsBadImagesWithAClearMessage) {
  const std::string types = R"({"A_T": {"members": [{"name": "X", "type": "DINT"}]}})";
  struct Case {
    std::string data_types;
    std::string tags;
    std::string extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {types, "[]", R"(, "extra": 1)", "unknown key \"extra\" at the top level"},
      {types, R"([{"name": "T1", "type": "DINT", "valu": 1}])", "", "unknown key \"valu\" in controller_tags[0]"},
      {R"({"A_T": {"members": [{"name": "X", "type": "DINT", "size": 4}]}})", "[]", "",
       "unknown key \"size\" in data_types.A_T.members[0]"},
      {types, R"([{"name": "T1", "type": "DUNT"}])", "", "unknown type \"DUNT\" in controller_tags[0] (T1)"},
      {R"({"A_T": {"members": [{"name": "X", "type": "B_T"}]}})", "[]", "", "unknown type \"B_T\" in data_types.A_T.members[0] (X)"},
      {R"({"A_T": {"members": [{"name": "X", "type": "B_T"}]}, "B_T": {"members": [{"name": "Y", "type": "A_T"}]}})", "[]",
       "", "contain each other by value: A_T -> B_T -> A_T"},
      {R"({"A_T": {"members": [{"name": "Self", "type": "A_T", "dims": [2]}]}})", "[]", "", "A_T -> A_T"},
      {types, R"([{"name": "T1", "type": "SINT", "value": 128}])", "", "value 128 does not fit SINT in controller_tags[0] (T1)"},
      {types, R"([{"name": "T1", "type": "UINT", "value": -1}])", "", "value -1 does not fit UINT"},
      {types, R"([{"name": "T1", "type": "DINT", "value": "x"}])", "", "is not a number for DINT"},
      {types, R"([{"name": "T1", "type": "BOOL", "value": 2}])", "", "value 2 does not fit BOOL"},
      {types, R"([{"name": "T1", "type": "DINT", "dims": [2], "value": [1, 2, 3]}])", "", "lists 3 elements for an array of 2"},
      {types, R"([{"name": "T1", "type": "A_T", "value": {"Y": 1}}])", "", "unknown member \"Y\" of A_T"},
      {types, R"([{"name": "T1", "type": "A_T", "value": {"X": 1.5e12}}])", "", "member X: value"},
      {types, R"([{"name": "T1", "type": "STRING", "value": ")" + std::string(83, 'x') + "\"}]", "",
       "does not fit STRING (82 bytes)"},
      {types, R"([{"name": "T1", "type": "DINT", "dims": [0]}])", "", "\"dims\" in controller_tags[0] (T1) must list"},
      {types, R"([{"name": "T1", "type": "DINT", "dims": [1, 2, 3, 4]}])", "", "one to three"},
      {types, R"([{"name": "T1", "type": "DINT", "dims": 5}])", "", "one to three"},
      {types, R"([{"name": "T1", "type": "DINT", "dims": [100000, 100000]}])", "", "larger than 64 MiB"},
      {types, R"([{"name": "T1", "type": "LINT", "dims": [2147483647, 2147483647, 2147483647]}])", "", "larger than 64 MiB"},
      {types, R"([{"name": "T1", "type": "BOOL", "dims": [2147483647]}])", "", "tag controller_tags[0] (T1) is larger than 64 MiB"},
      {types, R"([{"name": "T1", "type": "A_T", "dims": [65536, 65536]}])", "", "larger than 64 MiB"},
      {R"({"A_T": {"members": [{"name": "X", "type": "DINT", "dims": [2, 2]}]}})", "[]", "", "member arrays have one dimension"},
      {types, R"([{"name": "T1", "type": "DINT"}, {"name": "t1", "type": "DINT"}])", "", "duplicate tag \"t1\""},
      {types, R"([{"name": "T1", "type": "DINT", "external_access": "Write"}])", "", "\"external_access\" in controller_tags[0]"},
      {types, R"([{"name": "T.1", "type": "DINT"}])", "", "tag name \"T.1\""},
      {R"({"DINT": {"members": [{"name": "X", "type": "DINT"}]}})", "[]", "", "redefines a built-in type"},
      {R"({"A_T": {"members": [{"name": "ZZZZZZZZZZA_T0", "type": "BOOL"}]}})", "[]", "", "reserved for hidden members"},
      {types, R"([{"name": "T1", "type": "REAL"}])", R"(, "behaviors": [{"tag": "T1", "kind": "toggle", "period_s": 1}])",
       "a toggle needs a BOOL, but \"T1\" is REAL in behaviors[0] (T1)"},
      {types, "[]", R"(, "behaviors": [{"tag": "Nope", "kind": "toggle", "period_s": 1}])", "no tag \"Nope\""},
      {types, R"([{"name": "T1", "type": "DINT"}])", R"(, "behaviors": [{"tag": "T1", "kind": "wobble", "period_s": 1}])",
       "unknown behaviour kind \"wobble\""},
      {types, R"([{"name": "T1", "type": "DINT"}])", R"(, "behaviors": [{"tag": "T1", "kind": "counter", "period_s": 0}])",
       "\"period_s\" in behaviors[0] (T1) must be more than 0"},
      {types, R"([{"name": "T1", "type": "DINT"}])", R"(, "behaviors": [{"tag": "T1", "kind": "sine", "period_s": 1, "amp": 2}])",
       "unknown key \"amp\" in behaviors[0]"},
      {types, R"([{"name": "T1", "type": "SINT"}])",
       R"(, "behaviors": [{"tag": "T1", "kind": "sine", "period_s": 1, "offset": 100, "amplitude": 50}])",
       "the highest value of behaviors[0] (T1): value 150.0 does not fit SINT"},
      {types, R"([{"name": "T1", "type": "A_T"}])", R"(, "behaviors": [{"tag": "T1", "kind": "counter", "period_s": 1}])",
       "is not a single value"},
      {R"({"A_T": {"members": []}})", "[]", "", "data_types.A_T has an empty \"members\" list; a structure needs at least one member"},
      {R"({"A_T": {"members": {"X": "DINT"}}})", "[]", "", "\"members\" of data_types.A_T is not a list"},
      {R"({"A_T": {}})", "[]", "", "data_types.A_T has no \"members\" list"},
      {types, R"([{"name": "M\u00f6tor", "type": "DINT"}])", "", "is not a valid Logix name (a Logix name holds only the ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      image_with(c.data_types, c.tags, c.extra);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(ImageReader, RefusesARepeatedKeyNamingItAndItsLine) {
  const std::string text = "{\"identity\": {\"name\": \"T\"},\n"
                           "\"programs\": {\"Main\": [{\"name\": \"A\", \"type\": \"DINT\"}]},\n"
                           "\"programs\": {\"Other\": []}}";
  try {
    ControllerImage::parse(text, "plant.json");
    ADD_FAILURE() << "accepted";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "plant.json: line 3: the key \"programs\" appears a second time in the same object.");
  }
}

TEST(ImageReader, AcceptsModuleTypesAndTags) {
  auto image = image_with(R"({"AB:1756_DI:I:0": {"members": [{"name": "Fault", "type": "DINT"}, {"name": "Data", "type": "DINT"}]}})",
                          R"([{"name": "Local:1:I", "type": "AB:1756_DI:I:0", "value": {"Data": 8}}])");
  ResolvedPath input3 = image.resolve("Local:1:I.Data.3");
  EXPECT_EQ(input3.offset, 4u);
  EXPECT_EQ(input3.bit, 3);
  EXPECT_EQ(decode_value(*input3.type, std::span(input3.tag->initial).subspan(input3.offset), input3.bit), plc::Value(true));
  EXPECT_EQ(image.to_definitions().data_types.begin().key(), "AB:1756_DI:I:0");
}

TEST(ImageReader, ReportsUnreadableInput) {
  EXPECT_THROW(ControllerImage::load_file("/nonexistent/image.json"), ImageError);
  try {
    ControllerImage::parse("{\"identity\": ", "broken.json");
    ADD_FAILURE();
  } catch (const ImageError& e) {
    EXPECT_THAT(e.what(), HasSubstr("broken.json: not valid JSON"));
  }
  EXPECT_THROW(ControllerImage::parse(R"({"identity": {"name": "X", "revision": "33"}})"), ImageError);
  EXPECT_THROW(ControllerImage::parse(R"({"controller_tags": []})"), ImageError);
}

// Hostile files: nesting that would exhaust the stack, a device or a pipe in place of a file, a
// token of megabytes in the error. Each is refused at once with a short, clear message.
TEST(ImageReader, RefusesHostileFilesQuicklyAndQuotesLittleOfThem) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes made with mkfifo are POSIX only";
#else
  const std::string dir = ::testing::TempDir() + "/kelmora_image_hostile_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0600), 0);
  std::ofstream(dir + "/big.json").close();
  std::filesystem::resize_file(dir + "/big.json", ControllerImage::MAX_FILE_BYTES + 1);
  std::ofstream(dir + "/deep.json")
      << R"({"identity": {"name": "T"}, "controller_tags": [{"name": "A", "type": "DINT", "value": )"
      << std::string(100000, '[') << std::string(100000, ']') << "}]}";
  std::ofstream(dir + "/token.json") << R"({"identity": {"name": "T"}, "controller_tags": )" << std::string(1 << 20, 'z');
  std::ofstream(dir + "/key.json") << R"({"identity": {"name": "T"}, ")" << std::string(1 << 20, 'k') << R"(": 1})";
  struct Case {
    std::string path;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "/dev/zero: the image file is a device, not a regular file."},
      {dir + "/pipe.json", "the image file is a pipe, not a regular file."},
      {dir, "the image file is a folder, not a file."},
      {dir + "/big.json", "the image file holds 268,435,457 bytes, more than the 268,435,456 bytes"},
      {dir + "/deep.json", "nests arrays and objects more than 200 levels deep (at byte 284)."},
      {dir + "/token.json", "not valid JSON"},
      {dir + "/key.json", "unknown key \"kkkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ControllerImage::load_file(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      EXPECT_LT(std::strlen(e.what()), c.path.size() + 300);
    }
  }
  std::filesystem::remove_all(dir);
#endif
}

// Damaged files (a flipped byte, a cut-off tail) are refused with an ImageError and never crash.
TEST(ImageReader, DamagedImagesFailCleanly) {
  std::ifstream in(FIXTURE);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string replacements = "0123456789-.,:[]{}\"aZ_ tfn";
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = text;
    if (i % 10 == 0)
      damaged.resize(next() % damaged.size());
    else
      damaged[next() % damaged.size()] = replacements[next() % replacements.size()];
    try {
      auto image = ControllerImage::parse(damaged);
      image.to_definitions();
    } catch (const ImageError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ValueCodec, RoundTripsEveryKindOfValue) {
  auto image = ControllerImage::load_file(FIXTURE);
  struct Case {
    std::string type;
    plc::Value value;
  };
  const std::vector<Case> cases = {
      {"BOOL", true},
      {"SINT", -128},
      {"INT", -32768},
      {"DINT", 2147483647},
      {"LINT", static_cast<std::int64_t>(-9223372036854775807LL - 1)},
      {"USINT", 255u},
      {"UINT", 65535u},
      {"UDINT", 4294967295u},
      {"ULINT", static_cast<std::uint64_t>(18446744073709551615ULL)},
      {"WORD", 0xBEEFu},
      {"REAL", 12.5},
      {"LREAL", -1.0e300},
      {"STRING", ""},
      {"STRING", std::string(82, 'z')},
      {"DRIVE_T", plc::Value::Map{{"Current", 3.25}, {"Ready", false}, {"Fault", true}}},
      // CTL holds the status bits: EN and TT are its bits 31 and 30.
      {"TIMER", plc::Value::Map{{"CTL", 0xC0000000u}, {"PRE", 100}, {"ACC", 42}, {"EN", true}, {"TT", true}, {"DN", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + plc::value_text(c.value));
    const DataType& type = *image.find_type(c.type);
    std::vector<std::uint8_t> bytes(type.size, 0);
    encode_value(type, c.value, bytes);
    EXPECT_EQ(decode_value(type, bytes), c.value);
  }
  // A bit in a shared byte leaves its neighbours alone.
  const DataType& boolean = *image.find_type("BOOL");
  std::vector<std::uint8_t> byte{0xF0};
  encode_value(boolean, true, byte, 2);
  encode_value(boolean, false, byte, 5);
  EXPECT_EQ(byte[0], 0xD4);
  EXPECT_EQ(decode_value(boolean, byte, 2), plc::Value(true));
  EXPECT_EQ(decode_value(boolean, byte, 5), plc::Value(false));
  // Reals into integer types round; out of range is refused.
  std::vector<std::uint8_t> four(4, 0);
  encode_value(*image.find_type("DINT"), 41.6, four);
  EXPECT_EQ(decode_value(*image.find_type("DINT"), four), plc::Value(42));
  EXPECT_THROW(encode_value(*image.find_type("INT"), 32768, four), ImageError);
  EXPECT_THROW(encode_value(*image.find_type("DINT"), four.size(), std::span<std::uint8_t>(four.data(), 2)), ImageError);
}

TEST(ValueCodec, DecodesCorruptStringLengthWithoutOverrun) {
  auto image = ControllerImage::load_file(FIXTURE);
  const DataType& str = *image.find_type("STRING");
  std::vector<std::uint8_t> bytes(88, 'a');
  bytes[0] = 0xFF;
  bytes[1] = 0x00;
  bytes[2] = 0x00;
  bytes[3] = 0x00;  // LEN 255
  EXPECT_EQ(decode_value(str, bytes), plc::Value(std::string(82, 'a')));
  bytes[3] = 0x80;  // negative LEN
  EXPECT_EQ(decode_value(str, bytes), plc::Value(""));
}

TEST(PathResolution, FindsTagOffsetTypeAndBit) {
  auto image = ControllerImage::load_file(FIXTURE);
  struct Case {
    std::string path;
    std::string tag;
    std::size_t offset;
    std::string type;
    std::optional<std::uint8_t> bit;
    std::vector<std::uint32_t> dims;
  };
  const std::vector<Case> cases = {
      {"Motor1", "Motor1", 0, "MOTOR_T", {}, {}},
      {"Motor1.Speed", "Motor1", 4, "REAL", {}, {}},
      {"Motor1.Faulted", "Motor1", 0, "BOOL", 1, {}},
      {"Motor1.OnDelay.DN", "Motor1", 55, "BOOL", 5, {}},
      {"Motor1.OnDelay.PRE", "Motor1", 56, "DINT", {}, {}},
      {"Motor1.Drive.Fault", "Motor1", 68, "BOOL", 1, {}},
      {"Motor1.History", "Motor1", 12, "REAL", {}, {10}},
      {"Motor1.History[3]", "Motor1", 24, "REAL", {}, {}},
      {"motor1.speed", "Motor1", 4, "REAL", {}, {}},
      {"Counts", "Counts", 0, "DINT", {}, {10}},
      {"Counts[3]", "Counts", 12, "DINT", {}, {}},
      {"Counts[3].5", "Counts", 12, "BOOL", 5, {}},
      {"Counts[9].31", "Counts", 39, "BOOL", 7, {}},
      {"Alarm[37]", "Alarm", 4, "BOOL", 5, {}},
      {"Grid[1,2]", "Grid", 10, "INT", {}, {}},
      {"Grid[0, 1]", "Grid", 2, "INT", {}, {}},
      {"Program:MainProgram.Step", "Program:MainProgram.Step", 0, "DINT", {}, {}},
      {"program:mainprogram.STEP", "Program:MainProgram.Step", 0, "DINT", {}, {}},
      {"Program:MainProgram.Part_Count.ACC", "Program:MainProgram.Part_Count", 8, "DINT", {}, {}},
      {"Local:1:I.9", "Local:1:I", 1, "BOOL", 1, {}},
      {"Recipe", "Recipe", 0, "STRING", {}, {}},
      {"Recipe.LEN", "Recipe", 0, "DINT", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResolvedPath r = image.resolve(c.path);
    EXPECT_EQ(r.tag->full_name(), c.tag);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.type->name, c.type);
    EXPECT_EQ(r.bit, c.bit);
    EXPECT_EQ(r.dims, c.dims);
  }
  EXPECT_EQ(image.resolve("Alarm").byte_size(), 8u);
  EXPECT_EQ(image.resolve("Motor1.History").byte_size(), 40u);
  EXPECT_EQ(image.resolve("Motor1.Run").byte_size(), 1u);
}

TEST(PathResolution, RefusesWhatTheControllerWouldRefuse) {
  auto image = ControllerImage::load_file(FIXTURE);
  const std::vector<std::pair<std::string, PathErrorKind>> cases = {
      {"Nope", PathErrorKind::UNKNOWN_TAG},
      {"Program:Other.Step", PathErrorKind::UNKNOWN_TAG},
      {"Motor1.Nope", PathErrorKind::UNKNOWN_MEMBER},
      {"Motor1.Speed.Lo", PathErrorKind::UNKNOWN_MEMBER},
      {"Counts[10]", PathErrorKind::INDEX_OUT_OF_RANGE},
      {"Grid[2,0]", PathErrorKind::INDEX_OUT_OF_RANGE},
      {"Machine_Faulted[0]", PathErrorKind::NOT_AN_ARRAY},
      {"Motor1.Speed.3", PathErrorKind::BAD_BIT},
      {"Counts[3].32", PathErrorKind::BAD_BIT},
      {"Grid[1]", PathErrorKind::SYNTAX},
      {"Counts.3", PathErrorKind::SYNTAX},
      {"Counts[", PathErrorKind::SYNTAX},
      {"Counts[-1]", PathErrorKind::SYNTAX},
      {"Program:MainProgram", PathErrorKind::SYNTAX},
      {"Motor1..Speed", PathErrorKind::SYNTAX},
      {"Counts[3].5.1", PathErrorKind::SYNTAX},
  };
  for (const auto& [path, kind] : cases) {
    SCOPED_TRACE(path);
    try {
      image.resolve(path);
      ADD_FAILURE() << "resolved";
    } catch (const PathError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
  }
}

TEST(Behaviors, GiveTheirValueOverTime) {
  auto image = ControllerImage::load_file(FIXTURE);
  const DataType& boolean = *image.find_type("BOOL");
  const DataType& sint = *image.find_type("SINT");
  const DataType& real = *image.find_type("REAL");
  Behavior toggle{.tag = "X", .kind = BehaviorKind::TOGGLE, .period_s = 5.0, .values = {}};
  EXPECT_EQ(behavior_value(toggle, boolean, false, 4.9), plc::Value(false));
  EXPECT_EQ(behavior_value(toggle, boolean, false, 5.1), plc::Value(true));
  EXPECT_EQ(behavior_value(toggle, boolean, true, 10.2), plc::Value(true));

  Behavior counter{.tag = "X", .kind = BehaviorKind::COUNTER, .period_s = 2.0, .step = 10, .values = {}};
  EXPECT_EQ(behavior_value(counter, sint, 3, 5.0), plc::Value(23));
  EXPECT_EQ(behavior_value(counter, sint, 120, 2.0), plc::Value(-126));  // wraps like the controller's SINT

  Behavior saw{.tag = "X", .kind = BehaviorKind::SAWTOOTH, .period_s = 30.0, .min = 0, .max = 30, .values = {}};
  EXPECT_DOUBLE_EQ(behavior_value(saw, real, 0.0, 45.0).as_double(), 15.0);
  Behavior ramp{.tag = "X", .kind = BehaviorKind::RAMP, .period_s = 10.0, .min = 0, .max = 100, .values = {}};
  EXPECT_DOUBLE_EQ(behavior_value(ramp, real, 0.0, 5.0).as_double(), 50.0);
  EXPECT_DOUBLE_EQ(behavior_value(ramp, real, 0.0, 15.0).as_double(), 50.0);
  EXPECT_DOUBLE_EQ(behavior_value(ramp, real, 0.0, 12.0).as_double(), 80.0);
  Behavior sine{.tag = "X", .kind = BehaviorKind::SINE, .period_s = 20.0, .offset = 50, .amplitude = 10, .values = {}};
  EXPECT_NEAR(behavior_value(sine, real, 0.0, 5.0).as_double(), 60.0, 1e-9);

  Behavior seq = image.behaviors()[3];
  EXPECT_EQ(behavior_value(seq, boolean, false, 1.0), plc::Value(true));
  EXPECT_EQ(behavior_value(seq, boolean, false, 4.0), plc::Value(false));
  EXPECT_EQ(behavior_value(seq, boolean, false, 10.0), plc::Value(true));
}

}  // namespace
}  // namespace kelmora::image

namespace kelmora::image {
namespace {

TEST(DemoPlant, EveryImageLoadsWithProgramsAndBehaviours) {
  for (const char* file : {"line3_press.json", "line3_filler.json", "line3_palletiser.json"}) {
    SCOPED_TRACE(file);
    auto image = ControllerImage::load_file(std::string(KELMORA_SOURCE_DIR) + "/examples/demo-plant/" + file);
    EXPECT_GE(image.tags().size(), 200u);
    EXPECT_GE(image.programs().size(), 3u);
    EXPECT_GE(image.behaviors().size(), 20u);
    EXPECT_NE(image.find_tag("Local:1:I"), nullptr);
    EXPECT_EQ(image.resolve("Machine_Faulted").type->name, "BOOL");
    EXPECT_EQ(image.resolve("Seconds_Since_Last_Cycle").type->name, "REAL");
  }
}

}  // namespace
}  // namespace kelmora::image
