// SPDX-License-Identifier: Apache-2.0
#include <array>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

#include "cli/cli_runner.hpp"

namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string CLI = kelmora::test::built_program("kelmora-cli");
const std::string FIXTURE = std::string(KELMORA_FIXTURES_DIR) + "/small_line.json";

using kelmora::test::CliRun;
using kelmora::test::slurp;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "/kelmora_cli_" + std::to_string(kelmora::test::process_id()) + "_" + name;
}

CliRun run(const std::string& arguments) { return kelmora::test::run_cli(arguments); }

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

TEST(CliTree, PrintsEveryNodeInWalkOrderWithAllKeys) {
  CliRun r = run("tree --image " + FIXTURE);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<json> lines = lines_of(r.out);

  // The same forest built in-process: the output must follow it node for node.
  auto image = kelmora::image::ControllerImage::load_file(FIXTURE);
  auto defs = image.to_definitions();
  auto roots = kelmora::plc::JsonTagTreeBuilder(defs.tags, defs.data_types).build();
  std::vector<std::string> paths;
  kelmora::models::walk_forest(roots, [&](const kelmora::models::TagNode& n) { paths.push_back(n.full_path); });
  ASSERT_EQ(lines.size(), paths.size());

  const std::vector<std::string> keys = {"depth", "name", "full_path", "data_type", "kind", "tag_type", "scope",
                                         "dimensions", "external_access", "bit", "offset", "metadata", "monitorable"};
  std::map<std::string, json> by_path;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> got;
    for (const auto& [k, v] : lines[i].items()) got.push_back(k);
    ASSERT_EQ(got, keys) << lines[i].dump();
    EXPECT_EQ(lines[i]["full_path"], paths[i]);
    by_path[lines[i]["full_path"].get<std::string>()] = lines[i];
  }
  EXPECT_EQ(lines.front()["full_path"], "Alarm");

  const json& faulted = by_path.at("Motor1.Faulted");
  EXPECT_EQ(faulted["depth"], 1);
  EXPECT_EQ(faulted["bit"], 1);
  EXPECT_EQ(faulted["offset"], 0);
  EXPECT_EQ(faulted["kind"], "atomic");
  EXPECT_EQ(faulted["metadata"]["parent_type"], "MOTOR_T");
  EXPECT_EQ(faulted["monitorable"], true);
  const json& dn = by_path.at("Motor1.OnDelay.DN");
  EXPECT_EQ(dn["depth"], 2);
  EXPECT_EQ(dn["bit"], 5);  // bit 29 of the status DINT: byte 3, bit 5
  EXPECT_EQ(dn["offset"], 3);
  EXPECT_EQ(by_path.at("Motor1.OnDelay")["kind"], "builtin");
  EXPECT_EQ(by_path.at("Motor1")["monitorable"], false);
  EXPECT_EQ(by_path.at("Motor1")["bit"], nullptr);
  EXPECT_EQ(by_path.at("Counts")["dimensions"], json::parse("[10]"));
  EXPECT_EQ(by_path.at("Counts[3].7")["depth"], 2);
  EXPECT_EQ(by_path.at("Program:MainProgram.Step")["scope"], "Program");
  EXPECT_EQ(by_path.at("Cycle_Running")["external_access"], "Read Only");
  EXPECT_EQ(by_path.count("Motor1.ZZZZZZZZZZMOTOR_T0"), 0u);
}

TEST(CliSummary, DescribesTheController) {
  CliRun r = run("summary --image " + FIXTURE);
  ASSERT_EQ(r.code, 0) << r.err;
  // The serial as the machine window shows it.
  EXPECT_THAT(r.out, HasSubstr("Controller: Cell7_Test (1756-L83E/B, revision 33.11, serial 305441741, slot 0)"));
  EXPECT_THAT(r.out, HasSubstr("Tags: 10 (controller 8, program 2 in 1 program)"));
  EXPECT_THAT(r.out, HasSubstr("Structure types used: 5 (DRIVE_T, MOTOR_T, COUNTER, TIMER, STRING)"));
  EXPECT_THAT(r.out, HasSubstr("  Motor1  MOTOR_T  udt  (7 children)"));
}

// Folder and file names are UTF-8 on every platform (on Windows through the program's code page).
TEST(CliSummary, ReadsAnImageInAFolderWithANonAsciiName) {
  const std::filesystem::path folder =
      std::filesystem::path(temp_path("images")) / std::filesystem::path(u8"Pr\u00fcfstand Gr\u00f6\u00dfe");
  std::filesystem::create_directories(folder);
  const std::filesystem::path image = folder / std::filesystem::path(u8"Zelle \u00c4.json");
  std::filesystem::copy_file(FIXTURE, image, std::filesystem::copy_options::overwrite_existing);
  const std::u8string name = image.u8string();
  CliRun r = run("summary --image '" + std::string(name.begin(), name.end()) + "'");
  std::filesystem::remove_all(folder.parent_path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The serial as the machine window shows it.
  EXPECT_THAT(r.out, HasSubstr("Controller: Cell7_Test (1756-L83E/B, revision 33.11, serial 305441741, slot 0)"));
}

TEST(CliErrors, UseExitCodeTwoForUsageAndFourForAFileThatCannotBeRead) {
  const std::string bad = temp_path("bad.json");
  std::ofstream(bad) << R"({"identity": {"name": "X"}, "controller_tags": [{"name": "T", "type": "DINT", "valu": 1}]})";
  const std::string broken = temp_path("broken.json");
  std::ofstream(broken) << "{\"identity\": \n";
  struct Case {
    std::string arguments;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", 2, "no command given"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"tree", 2, "missing --image FILE"},
      {"tree --image", 2, "--image needs a value"},
      {"tree --image " + FIXTURE + " --depth 3", 2, "unknown option --depth"},
      {"tree --image " + FIXTURE + " extra", 2, "unexpected argument 'extra'"},
      {"tree --image /nonexistent/plant.json", 4, "cannot open the image file"},
      {"tree --image " + bad, 4, "unknown key \"valu\" in controller_tags[0]"},
      {"summary --image " + bad, 4, "unknown key \"valu\""},
      {"summary --image " + broken, 4, broken + ": not valid JSON: at line 2, column 1: syntax error while parsing value"},
#ifndef _WIN32
      {"summary --image /dev/zero", 4, "/dev/zero: the image file is a device, not a regular file."},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CliRun r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("json.exception")));
    EXPECT_EQ(r.out, "");
  }
  std::remove(bad.c_str());
  std::remove(broken.c_str());
}

#ifndef _WIN32
// A full disk under standard output is an error the caller sees; a closed pipe is the usual quiet end.
TEST(CliOutput, AnOutputThatCannotBeWrittenIsAnError) {
  const std::string err = temp_path("full.err");
  for (const std::string& arguments : {"tree --image " + FIXTURE, "summary --image " + FIXTURE, std::string("--help")}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(kelmora::test::run_shell(CLI + " " + arguments + " >/dev/full 2>" + err), 4);
    EXPECT_THAT(slurp(err), HasSubstr(": The output could not be written"));
  }
  std::remove(err.c_str());
  // SIGPIPE ends it without a message.
  EXPECT_EQ(kelmora::test::run_shell("sh -c '" + CLI + " tree --image " + FIXTURE + " 2>" + err +
                                     "; echo $? >" + err + ".code' | head -c 1 >/dev/null"), 0);
  EXPECT_EQ(slurp(err + ".code"), "141\n");
  EXPECT_EQ(slurp(err), "");
  std::remove(err.c_str());
  std::remove((err + ".code").c_str());
}
#endif

// One version, the build's, told by every program.
TEST(CliVersion, EveryProgramTellsTheBuildsVersion) {
  EXPECT_STREQ(KELMORA_VERSION, "1.3.0");
  const std::string out = temp_path("version.out");
  for (const std::string program : {"kelmora-cli", "kelmora-plcsim", "kelmora-ovrin"}) {
    const std::string path = kelmora::test::built_program(program);
    if (program == "kelmora-ovrin" && !std::filesystem::exists(path)) continue;  // a build without the UI
    SCOPED_TRACE(program);
    EXPECT_EQ(kelmora::test::run_shell("'" + path + "' --version >" + out), 0);
    EXPECT_EQ(kelmora::test::unix_lines(slurp(out)), program + " " + KELMORA_VERSION + "\n");
  }
  std::remove(out.c_str());
}

#ifndef _WIN32
// --demo-hosts moves the demo only to other loopback addresses, one for each machine.
TEST(PlcsimDemoHosts, RefusesAddressesOutsideLoopbackAndWrongCounts) {
  const std::string plcsim = kelmora::test::built_program("kelmora-plcsim");
  const std::string err = temp_path("demo_hosts.err");
  const std::pair<std::string, std::string> cases[] = {
      {"--demo --demo-hosts 10.0.0.1,127.0.0.3,127.0.0.4", "takes loopback addresses such as 127.0.0.12, not \"10.0.0.1\""},
      {"--demo --demo-hosts 127.0.0.2,127.0.0.3", "names 2 addresses for the demo's 3 controllers"},
      {"--demo-hosts 127.0.0.2 --image x.json", "--demo-hosts belongs to --demo"},
      {"--demo --demo-hosts 127.0.0.256,127.0.0.3,127.0.0.4", "not \"127.0.0.256\""},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(kelmora::test::run_shell("'" + plcsim + "' " + arguments + " >/dev/null 2>" + err), 2);
    EXPECT_THAT(slurp(err), HasSubstr(message));
  }
  std::remove(err.c_str());
}
#endif

// Short forms of the common options; "--" ends the options.
TEST(CliOptions, ShortFormsAndTheEndOfOptions) {
  const CliRun long_form = run("tree --image " + FIXTURE);
  ASSERT_EQ(long_form.code, 0) << long_form.err;
  EXPECT_EQ(run("tree -i " + FIXTURE).out, long_form.out);
  EXPECT_EQ(run("tree --image=" + FIXTURE).out, long_form.out);
  const CliRun ended = run("evaluate -i " + FIXTURE + " -- Motor1 --not-an-option");
  EXPECT_EQ(ended.code, 1);  // the second path is not in the tree
  const auto lines = lines_of(ended.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["full_path"], "Motor1");
  EXPECT_EQ(lines[1]["full_path"], "--not-an-option");
  const CliRun flag = run("upload 127.0.0.1 --definitions=yes");
  EXPECT_EQ(flag.code, 2);
  EXPECT_THAT(flag.err, HasSubstr("kelmora-cli upload: --definitions takes no value."));
}

// The words of a text with single blanks between them, as a wrapped help text reads.
std::string words_of(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(CliHelp, ExplainsEveryCommand) {
  CliRun all = run("--help");
  ASSERT_EQ(all.code, 0);
  const std::string words = words_of(all.out);
  EXPECT_THAT(all.out, HasSubstr("kelmora-cli tree --image FILE"));
  EXPECT_THAT(all.out, HasSubstr("kelmora-cli summary --image FILE"));
  EXPECT_THAT(words, HasSubstr("never writes to a controller"));
  CliRun one = run("tree --help");
  ASSERT_EQ(one.code, 0);
  EXPECT_THAT(one.out, HasSubstr("\"monitorable\""));
  // Exit codes documented, every line within 80 columns.
  EXPECT_THAT(words, HasSubstr("3 the controller cannot be reached or talked to"));
  EXPECT_THAT(words_of(one.out), HasSubstr("4 a file, or the output, cannot be read or written."));
  std::istringstream lines(kelmora::test::unix_lines(all.out));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
