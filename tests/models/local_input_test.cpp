// SPDX-License-Identifier: Apache-2.0
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/models/json_limits.hpp"
#include "kelmora/models/regular_file.hpp"

namespace kelmora::models {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Problem = FileReadError::Problem;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelmora-regular-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegularFile, ReadsAWholeFileUpToTheLimit) {
  std::string bytes(70000, 'x');
  bytes[12] = '\0';  // binary content survives
  std::ofstream(dir_ / "a.json", std::ios::binary) << bytes;
  EXPECT_EQ(read_regular_file(dir_ / "a.json", bytes.size()), bytes);
  std::ofstream(dir_ / "empty.json", std::ios::binary).close();
  EXPECT_EQ(read_regular_file(dir_ / "empty.json", 0), "");
}

TEST_F(RegularFile, RefusesWhatIsNotARegularFileOrTooLargeWithoutReadingIt) {
  // A pipe nobody writes to: opening it the ordinary way would wait for ever.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // A sparse file far beyond the limit: refused by its size, not read into memory.
  std::ofstream(dir_ / "big.json").close();
  fs::resize_file(dir_ / "big.json", 3u << 30);
  // A socket.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "sock").string();
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::ofstream(dir_ / "small.json") << std::string(1025, 'x');

  struct Case {
    fs::path path;
    Problem problem;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", Problem::NOT_REGULAR, "is a device, not a regular file"},
      {dir_ / "pipe", Problem::NOT_REGULAR, "is a pipe, not a regular file"},
      {dir_, Problem::NOT_REGULAR, "is a folder, not a file"},
      {dir_ / "sock", Problem::CANNOT_OPEN, "cannot be opened"},  // sockets cannot be opened as files
      {dir_ / "big.json", Problem::TOO_LARGE, "holds 3,221,225,472 bytes, more than the 1,024 bytes"},
      {dir_ / "small.json", Problem::TOO_LARGE, "holds 1,025 bytes, more than the 1,024 bytes"},
      {dir_ / "missing.json", Problem::CANNOT_OPEN, "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      read_regular_file(c.path, 1024);
      ADD_FAILURE() << "read";
    } catch (const FileReadError& e) {
      EXPECT_EQ(e.problem(), c.problem);
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.path.string() + " "));
    }
  }
  ::close(sock);
}

TEST(JsonLimits, NestingIsMeasuredOutsideStringsOnly) {
  const std::string deep_array = std::string(201, '[') + std::string(201, ']');
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::optional<std::size_t> at;
  };
  const std::vector<Case> cases = {
      {"{\"a\": [1, {\"b\": []}]}", 4, std::nullopt},
      {"{\"a\": [1, {\"b\": []}]}", 2, 10},
      {std::string(200, '[') + std::string(200, ']'), MAX_JSON_DEPTH, std::nullopt},
      {deep_array, MAX_JSON_DEPTH, 200},
      {std::string("{\"x\": \"").append(500, '[').append("\"}"), 1, std::nullopt},  // brackets inside a string
      {"[\"\\\"[[[\", [[[]]]]", 3, 12},                                 // an escaped quote does not end it
      {std::string("[").append(300, ']').append("[[["), 3, std::nullopt},     // closing more than opened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json_nesting_too_deep(c.text, c.max_depth), c.at);
  }
}

TEST(JsonLimits, ARepeatedKeyIsFoundWithItsLine) {
  struct Case {
    std::string text;
    std::optional<std::string> key;  // nothing: no key repeats
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": 2})", std::nullopt, 0},
      {"{\"programs\": {},\n \"tags\": [],\n \"programs\": {}}", "programs", 3},
      // The same key in different objects, as a value, or in an array of objects is no repeat.
      {R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}], "c": "a", "d": ["a", "a"]})", std::nullopt, 0},
      {"{\"o\": {\"x\": 1,\n\n \"x\": 2}}", "x", 3},
      // Quotes and braces inside strings are text.
      {R"({"k\"}": "{\"k\": 1", "k": 2})", std::nullopt, 0},
      {R"({"k\"": 1, "k\"": 2})", "k\\\"", 1},
      // Keys of an object after a closed inner one are still that object's.
      {"{\"a\": {\"b\": 1}, \"c\": [1, {}],\n\"a\": 3}", "a", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = json_duplicate_key(c.text);
    ASSERT_EQ(found.has_value(), c.key.has_value());
    if (!found) continue;
    EXPECT_EQ(found->key, *c.key);
    EXPECT_EQ(found->line, c.line);
  }
}

TEST(JsonLimits, MessagesQuoteOnlyAnExcerptOfTheInput) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(100, 'a'), 10), "aaaaaaaaaa...");
  // "ö" is two bytes; a cut never splits it.
  EXPECT_EQ(excerpt("aaaaaaaaa\xC3\xB6zz", 10), "aaaaaaaaa...");

  const std::string huge = "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
                           "parsing value - invalid literal; last read: '" + std::string(1'000'000, 'q') + "'";
  const std::string brief = brief_parse_error(huge);
  EXPECT_LT(brief.size(), 250u);
  EXPECT_THAT(brief, ::testing::StartsWith("at line 1, column 9: syntax error"));  // no library tag
  EXPECT_THAT(brief, ::testing::EndsWith("qqq...'"));
  EXPECT_LE(brief_parse_error(std::string(100'000, 'm')).size(), 303u);
}

}  // namespace
}  // namespace kelmora::models
