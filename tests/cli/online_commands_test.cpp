// kelmora-cli upload and read against a kelmora-plcsim process on loopback, as a user runs them.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "image/controller_image.hpp"

#include "cli/cli_runner.hpp"

namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string BIN = std::string(KELMORA_BINARY_DIR);
const std::string DEMO = std::string(KELMORA_SOURCE_DIR) + "/examples/demo-plant/line3_press.json";

using CliResult = kelmora::test::CliRun;
using kelmora::test::slurp;

CliResult cli(const std::string& arguments) { return kelmora::test::run_cli(arguments); }

// The simulator as a child process on a free loopback port; stopped with the fixture.
class SimulatorProcess : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const std::filesystem::path program = std::filesystem::path(kelmora::test::built_program("kelmora-plcsim"));
    std::wstring command = L"\"" + program.lexically_normal().make_preferred().wstring() + L"\" --image \"" +
                           std::filesystem::path(DEMO).make_preferred().wstring() +
                           L"\" --host 127.0.0.1 --port 0";
    PROCESS_INFORMATION started{};
    const BOOL ok =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
    CloseHandle(write_end);
    if (!ok) CloseHandle(read_end);
    ASSERT_TRUE(ok) << "cannot start " << program.string() << ": error " << GetLastError();
    CloseHandle(started.hThread);
    process_ = started.hProcess;
    std::string text;
    char c = 0;
    DWORD got = 0;
    while (text.size() < 512 && ReadFile(read_end, &c, 1, &got, nullptr) && got == 1 && c != '\n') text += c;
    CloseHandle(read_end);
    const auto at = text.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << "the simulator printed: " << text;
    path_ = text.substr(at, text.find_first_of(" \r\n", at) - at);
  }
  void TearDown() override {
    if (process_ != nullptr) {
      TerminateProcess(process_, 0);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
    }
  }
  HANDLE process_ = nullptr;
#else
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      const std::string program = BIN + "/kelmora-plcsim";
      ::execl(program.c_str(), program.c_str(), "--image", DEMO.c_str(), "--host", "127.0.0.1", "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr) << "the simulator printed nothing";
    std::fclose(out);
    const std::string text = line;
    const auto at = text.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    path_ = text.substr(at, text.find_first_of(" \n", at) - at);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid_ = -1;
#endif
  std::string path_;
};

TEST_F(SimulatorProcess, UploadPrintsTheDemoMachinesSnapshot) {
  const CliResult r = cli("upload " + path_);
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "information", "tags", "node_count", "diagnostics"}));
  EXPECT_EQ(doc["path"], path_);

  const auto image = kelmora::image::ControllerImage::load_file(DEMO);
  EXPECT_EQ(doc["information"]["name"], image.identity().name);
  EXPECT_EQ(doc["information"]["product_name"], image.identity().product_name);
  EXPECT_EQ(doc["tags"].size(), image.tags().size());
  EXPECT_GT(doc["node_count"].get<std::size_t>(), image.tags().size());
  ASSERT_FALSE(doc["diagnostics"].empty());
  EXPECT_TRUE(doc["diagnostics"][0].contains("full_path"));
  for (std::size_t i = 1; i < doc["tags"].size(); ++i) {
    std::string a = doc["tags"][i - 1]["name"], b = doc["tags"][i]["name"];
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LE(a, b);
  }

  const CliResult with = cli("upload " + path_ + " --definitions");
  ASSERT_EQ(with.code, 0) << with.err;
  const json defs = json::parse(with.out)["definitions"];
  const auto offline = image.to_definitions();
  EXPECT_EQ(defs["tags"], offline.tags);
  EXPECT_EQ(defs["data_types"], offline.data_types);
}

TEST_F(SimulatorProcess, ReadPrintsOneLinePerResultAndFailsForABadTag) {
  const auto image = kelmora::image::ControllerImage::load_file(DEMO);
  std::string dint;
  for (const auto& t : image.tags())
    if (t.type->name == "DINT" && t.dims.empty()) dint = t.full_name();
  ASSERT_FALSE(dint.empty());

  CliResult r = cli("read " + path_ + " '" + dint + "' '" + dint + ".0' No_Such_Tag");
  EXPECT_EQ(r.code, 1);
  std::istringstream lines(r.out);
  std::vector<json> results;
  for (std::string line; std::getline(lines, line);) results.push_back(json::parse(line));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["tag"], dint);
  EXPECT_EQ(results[0]["error"], "");
  EXPECT_THAT(results[1]["value"].get<std::string>(), ::testing::AnyOf("True", "False"));
  EXPECT_EQ(results[2]["value"], "None");
  EXPECT_EQ(results[2]["error"], "Path destination unknown");
  EXPECT_THAT(r.err, HasSubstr("No_Such_Tag: Path destination unknown"));

  r = cli("read " + path_ + " '" + dint + "' --no-upload");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"tag\":\"" + dint + "\""));
}

TEST(OnlineCommands, BadPathsAndMissingArgumentsAreClearErrors) {
  CliResult r = cli("upload 10.0.0");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("expected an IPv4 address such as 192.168.1.10"));
  r = cli("read 127.0.0.1");
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("at least one TAG"));
  r = cli("upload '   '");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("PLC path cannot be empty."));
}

}  // namespace
