// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <iterator>
#include <random>
#include <tuple>

#ifndef _WIN32
#include "decimal_comma_locale.hpp"
#endif
#include "kelmora/models/errors.hpp"
#include "kelmora/profiles/profile_store.hpp"

namespace fs = std::filesystem;
using kelmora::InvalidArgument;
using kelmora::profiles::is_unicode_alnum;
using kelmora::profiles::MachineProfile;
using kelmora::profiles::ProfileError;
using kelmora::profiles::ProfileStore;
using kelmora::profiles::poll_seconds_text;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path u8path(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelmora-profiles-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().u8string();
      out.emplace_back(name.begin(), name.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

MachineProfile fixture_profile() {
  MachineProfile p{.name = "  Presse Gr\u00f6\u00dfe 3 \U0001D400 ",
                   .plc_path = "127.0.0.1/1,0",
                   .poll_seconds = 0.5,
                   .tags = {"Program:Main.Cell.Running", "Line\"1\"\\Quote", "Tab\there"}};
  p.dashboard_tags = {"Cell.Running"};
  p.running_tag = "Cell.Running";
  p.state_rules = kelmora::profiles::parse_state_rules(
      R"([{"type": "cycle_age", "tags": ["SecondsSinceLastCycle", "Cell.CycleAge"], "threshold": 60.0, "combine": "any"},
          {"type": "shift", "tags": [], "options": {}, "count": 3, "big": 1e16, "tiny": 0.00001, "ok": true}])");
  return p;
}

}  // namespace

TEST_F(ProfileStoreTest, FileBytesMatchTheExpectedLayout) {
  const ProfileStore store(dir_);
  ASSERT_TRUE(fs::is_directory(dir_));
  MachineProfile profile = fixture_profile();
  store.save(profile);
  EXPECT_EQ(profile.name, "Presse Gr\u00f6\u00dfe 3 \U0001D400");
  const std::string expected = read_file(fs::path(KELMORA_FIXTURES_DIR) / "profiles" / "presse.json");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_file(dir_ / u8path("Presse Gr\u00f6\u00dfe 3 \U0001D400.json")), expected);
  EXPECT_EQ(files().size(), 1u);  // no temporary left behind
}

#ifndef _WIN32
// A profile is the same file, and reads back the same, in a decimal-comma locale.
TEST_F(ProfileStoreTest, FileBytesDoNotDependOnTheLocale) {
  kelmora::test::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.active()) << "localedef could not make " << kelmora::test::DecimalCommaLocale::NAME;
  const ProfileStore store(dir_);
  MachineProfile profile = fixture_profile();
  store.save(profile);
  EXPECT_EQ(read_file(dir_ / u8path("Presse Gr\u00f6\u00dfe 3 \U0001D400.json")),
            read_file(fs::path(KELMORA_FIXTURES_DIR) / "profiles" / "presse.json"));
  const MachineProfile loaded = store.load(profile.name);
  EXPECT_EQ(loaded.poll_seconds, 0.5);
  EXPECT_EQ(loaded, profile);
}
#endif

TEST_F(ProfileStoreTest, EmptyProfileAndNumberForms) {
  const ProfileStore store(dir_);
  struct Case {
    double poll;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{1.0, "1.0"}, {0.5, "0.5"}, {0.1, "0.1"}, {2.25, "2.25"}, {60, "60.0"}}) {
    MachineProfile p{.name = "Empty", .plc_path = "10.0.0.5", .poll_seconds = c.poll, .tags = {}};
    store.save(p);
    EXPECT_EQ(read_file(dir_ / "Empty.json"),
              "{\n  \"name\": \"Empty\",\n  \"plc_path\": \"10.0.0.5\",\n  \"poll_seconds\": " + c.text +
                  ",\n  \"tags\": [],\n  \"favorites\": [],\n  \"dashboard_tags\": [],\n  \"running_tag\": null,\n"
                  "  \"ready_tag\": null,\n  \"state_rules\": [],\n  \"read_only\": true\n}");
  }
}

TEST_F(ProfileStoreTest, RoundTripsNonAsciiAndRules) {
  const ProfileStore store(dir_);
  MachineProfile saved = fixture_profile();
  saved.favorites = {"\u6771\u4eac.\u0421\u0442\u0430\u043d\u043e\u043a", "\U0001F600"};
  saved.read_only = false;
  store.save(saved);
  const MachineProfile loaded = ProfileStore(dir_).load(saved.name);
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(store.list_names(), std::vector<std::string>{saved.name});
}

// Loading reads every record of "state_rules" into its typed rule once; saving what was loaded gives the
// file's bytes back, whatever the records hold: keys in any order, keys of no meaning here, ill-typed
// values, other types and entries that are not records.
TEST_F(ProfileStoreTest, StateRulesOfEveryKindAreTypedAtLoadAndWrittenBackByteForByte) {
  namespace monitoring = kelmora::monitoring;
  const fs::path fixture = fs::path(KELMORA_FIXTURES_DIR) / "profiles" / "every_rule.json";
  const std::string bytes = read_file(fixture);
  ASSERT_FALSE(bytes.empty());
  fs::create_directories(dir_);
  fs::copy_file(fixture, dir_ / "Every Rule.json");
  const ProfileStore store(dir_);
  MachineProfile profile = store.load("Every Rule");

  const monitoring::StateRules& rules = profile.state_rules;
  ASSERT_EQ(rules.size(), 12u);
  using Form = monitoring::ThresholdForm;
  struct CycleAge {
    std::size_t index;
    std::vector<std::string> tags;
    std::optional<double> threshold;
    Form form;
    monitoring::Combine combine;
  };
  for (const CycleAge& c : std::vector<CycleAge>{
           {0, {"SecondsSinceLastCycle", "Cell.CycleAge"}, 60.0, Form::REAL, monitoring::Combine::ANY},
           {1, {"Line1.CycleAge"}, 45.0, Form::INTEGER, monitoring::Combine::ALL},
           {2, {}, std::nullopt, Form::NOT_A_NUMBER, monitoring::Combine::ANY},
           {3, {"Line3.CycleAge"}, std::nullopt, Form::MISSING, monitoring::Combine::ANY}}) {
    SCOPED_TRACE(c.index);
    const monitoring::CycleAgeRule* rule = rules[c.index].cycle_age();
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->tags, c.tags);
    EXPECT_EQ(rule->threshold, c.threshold);
    EXPECT_EQ(rule->threshold_form, c.form);
    EXPECT_EQ(rule->combine, c.combine);
  }
  for (const auto& [index, type, tags] : std::vector<std::tuple<std::size_t, std::string, std::vector<std::string>>>{
           {4, "Cycle_Age", {"Line4.CycleAge"}},
           {5, "shift", {"Shift.Active", "Gr\u00f6\u00dfe \U0001F600"}},
           {6, "", {"NoType.Tag"}},
           {7, "", {}}}) {
    SCOPED_TRACE(index);
    const auto* rule = std::get_if<monitoring::OtherRule>(&rules[index].kind());
    ASSERT_NE(rule, nullptr) << "a type that differs in letter case is another type";
    EXPECT_EQ(rule->type, type);
    EXPECT_EQ(rule->tags, tags);
    EXPECT_EQ(rules[index].tags(), tags);
  }
  for (std::size_t index = 8; index < rules.size(); ++index) {
    EXPECT_FALSE(rules[index].is_record()) << index;
    EXPECT_TRUE(rules[index].tags().empty()) << index;
  }

  EXPECT_EQ(ProfileStore::render(profile), bytes);
  store.save(profile);
  EXPECT_EQ(read_file(dir_ / "Every Rule.json"), bytes);
  EXPECT_EQ(store.load("Every Rule"), profile);
}

// A rule list that cannot be read fails the load that reads it, with the message the user is shown.
TEST_F(ProfileStoreTest, UnreadableStateRulesFailTheLoadWithTheirMessage) {
  const ProfileStore store(dir_);
  const std::string ok = R"("name": "n", "plc_path": "p", "poll_seconds": 1.0, "tags": [])";
  const std::string shown = (dir_ / "Rules.json").string();  // the temporary folder's name is ASCII
  for (const char* rules : {R"({"type": "cycle_age", "tags": ["A"], "threshold": 60})", R"("cycle_age")", "60"}) {
    SCOPED_TRACE(rules);
    write_file(dir_ / "Rules.json", "{" + ok + R"(, "state_rules": )" + rules + "}");
    try {
      store.load("Rules");
      ADD_FAILURE() << "loaded";
    } catch (const ProfileError& e) {
      EXPECT_EQ(std::string(e.what()), "Profile file " + shown + ": \"state_rules\" must be a list.");
    }
  }
  // Records the engine cannot use are no load error: they give no answer and stay in the file.
  write_file(dir_ / "Rules.json",
             "{" + ok + R"(, "state_rules": [{"type": "cycle_age", "tags": "A", "threshold": "60"}, 5]})");
  EXPECT_EQ(store.load("Rules").state_rules.size(), 2u);
}

TEST_F(ProfileStoreTest, Sanitising) {
  struct Case {
    std::string given;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"Line 3 / Press!", "Line 3  Press"},
      {"  Filler_2-a  ", "Filler_2-a"},
      {"Stra\u00dfe \u00d6fen", "Stra\u00dfe \u00d6fen"},
      {"\u0393\u03c1\u03b1\u03bc\u03bc\u03ae \u041b\u0438\u043d\u0438\u044f \u6771\u4eac\u5de5\u5834",
       "\u0393\u03c1\u03b1\u03bc\u03bc\u03ae \u041b\u0438\u043d\u0438\u044f \u6771\u4eac\u5de5\u5834"},
      {"../../etc/passwd", "etcpasswd"},
      {". .", ""},
      {"a\tb\nc", "abc"},
      {"!!! ///", ""},
      {"\xff\xfe bad \xc3", "bad"},
      {"CON", ""},
      {"lpt1", ""},
      {"Console", "Console"},
      {"COM10", "COM10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.stored.empty()) {
      try {
        ProfileStore::sanitize_name(c.given);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Profile name is invalid.");
      }
    } else {
      EXPECT_EQ(ProfileStore::sanitize_name(c.given), c.stored);
    }
  }
  EXPECT_TRUE(is_unicode_alnum(U'\u00e9'));
  EXPECT_TRUE(is_unicode_alnum(U'\u0660'));  // Arabic-Indic digit zero
  EXPECT_FALSE(is_unicode_alnum(U'\u00d7'));
  EXPECT_FALSE(is_unicode_alnum(U'\u0301'));  // a combining mark is no letter
}

TEST_F(ProfileStoreTest, SaveReplacesAndInvalidNameWritesNothing) {
  const ProfileStore store(dir_);
  MachineProfile p{.name = "Line 3 / Press!", .plc_path = "a", .poll_seconds = 1.0, .tags = {}};
  store.save(p);
  EXPECT_EQ(p.name, "Line 3  Press");
  p.plc_path = "b";
  store.save(p);
  EXPECT_EQ(files(), std::vector<std::string>{"Line 3  Press.json"});
  EXPECT_EQ(store.load("Line 3  Press").plc_path, "b");

  MachineProfile bad{.name = "?!", .plc_path = "c", .poll_seconds = 1.0, .tags = {}};
  EXPECT_THROW(store.save(bad), InvalidArgument);
  EXPECT_EQ(bad.name, "?!");
  MachineProfile infinite{.name = "Inf", .plc_path = "c", .poll_seconds = 1.0 / 0.0, .tags = {}};
  EXPECT_THROW(store.save(infinite), InvalidArgument);
  EXPECT_EQ(files(), std::vector<std::string>{"Line 3  Press.json"});
}

TEST_F(ProfileStoreTest, FailedSaveLeavesNoTemporaryFile) {
  const ProfileStore store(dir_);
  MachineProfile p{.name = "Keep", .plc_path = "old", .poll_seconds = 1.0, .tags = {}};
  // A folder in the way of the rename makes the save fail after the temporary file was written.
  fs::create_directory(dir_ / "Keep.json");
  fs::create_directory(dir_ / "Keep.json" / "inside");
  p.plc_path = "new";
  EXPECT_THROW(store.save(p), ProfileError);
  EXPECT_EQ(files(), std::vector<std::string>{"Keep.json"});  // the temporary file is gone
  EXPECT_TRUE(fs::is_directory(dir_ / "Keep.json" / "inside"));
  EXPECT_EQ(p.name, "Keep");
}

TEST_F(ProfileStoreTest, ListingOrder) {
  const ProfileStore store(dir_);
  for (const char* name : {"Zeta.json", "alpha.json", "Beta.json", "notes.txt", "x.json.tmp", "\xc3\x96l.json"})
    write_file(dir_ / fs::path(reinterpret_cast<const char8_t*>(name)), "{}");  // the names are UTF-8
  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(store.list_names(), (std::vector<std::string>{"Beta", "Zeta", "alpha", "\xc3\x96l"}));
}

// A profile edited on Windows has CRLF line ends, also inside a value's surroundings but never in it.
TEST_F(ProfileStoreTest, LoadsAFileWithCrlfLineEnds) {
  const ProfileStore store(dir_);
  write_file(dir_ / "Edited.json",
             "{\r\n  \"name\": \"Edited\",\r\n  \"plc_path\": \"10.0.0.7/1\",\r\n  \"poll_seconds\": 1.5,\r\n"
             "  \"tags\": [\r\n    \"A\",\r\n    \"B\"\r\n  ]\r\n}\r\n");
  const MachineProfile edited = store.load("Edited");
  EXPECT_EQ(edited.plc_path, "10.0.0.7/1");
  EXPECT_EQ(edited.poll_seconds, 1.5);
  EXPECT_EQ(edited.tags, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ProfileStoreTest, LoadDefaultsAndFailures) {
  const ProfileStore store(dir_);
  write_file(dir_ / "Minimal.json", R"({"name": "Other Name", "plc_path": "p", "poll_seconds": 2, "tags": ["T"]})");
  const MachineProfile minimal = store.load("Minimal");
  EXPECT_EQ(minimal.name, "Other Name");  // from the file, not the file name
  EXPECT_EQ(minimal.poll_seconds, 2.0);
  // A whole number without a fraction keeps that form on screen and in the file; 2.0 keeps its ".0".
  EXPECT_EQ(poll_seconds_text(minimal), "2");
  EXPECT_NE(ProfileStore::render(minimal).find("\"poll_seconds\": 2,"), std::string::npos);
  write_file(dir_ / "Fraction.json", R"({"name": "F", "plc_path": "p", "poll_seconds": 2.0, "tags": []})");
  const MachineProfile fraction = store.load("Fraction");
  EXPECT_EQ(poll_seconds_text(fraction), "2.0");
  EXPECT_NE(ProfileStore::render(fraction).find("\"poll_seconds\": 2.0,"), std::string::npos);
  MachineProfile changed = minimal;
  changed.poll_seconds = 0.5;  // no longer whole: written as the real it is
  EXPECT_EQ(poll_seconds_text(changed), "0.5");
  EXPECT_TRUE(minimal.favorites.empty() && minimal.dashboard_tags.empty() && minimal.state_rules.empty());
  EXPECT_FALSE(minimal.running_tag || minimal.ready_tag);
  EXPECT_TRUE(minimal.read_only);

  struct Case {
    const char* label;
    std::string bytes;
    std::string message_part;
  };
  const std::string ok = R"("name": "n", "plc_path": "p", "poll_seconds": 1.0, "tags": [])";
  const std::vector<Case> cases = {
      {"extra key", "{" + ok + R"(, "colour": "red"})", "unexpected key \"colour\""},
      {"no tags", R"({"name": "n", "plc_path": "p", "poll_seconds": 1.0})", "lacks the key \"tags\""},
      {"byte-order mark", "\xEF\xBB\xBF{" + ok + "}", "byte-order mark"},
      {"malformed JSON", "{" + ok, "is not valid JSON"},
      {"not an object", "[1, 2]", "does not hold a JSON object"},
      {"tags not texts", R"({"name": "n", "plc_path": "p", "poll_seconds": 1.0, "tags": [1]})",
       "\"tags\" must be a list of texts"},
      {"poll as text", R"({"name": "n", "plc_path": "p", "poll_seconds": "1", "tags": []})",
       "\"poll_seconds\" must be a number"},
      {"invalid UTF-8", "{" + ok + ", \"favorites\": [\"\xff\"]}", "is not valid JSON"},
      {"repeated key", "{" + ok + ",\n\"tags\": [\"B\"]}", "has the key \"tags\" a second time in the same object, on line 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir_ / "Broken.json", c.bytes);
    try {
      store.load("Broken");
      ADD_FAILURE() << "loaded";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(store.load("Missing"), ProfileError);
}

// Files a user may be handed: rules nested until the stack runs out, a pipe or a huge file under a
// profile's name, megabytes in a key. Each is refused at once, with a message of reasonable size.
TEST_F(ProfileStoreTest, HostileFilesAreRefusedQuicklyWithShortMessages) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes made with mkfifo are POSIX only";
#else
  const ProfileStore store(dir_);
  const std::string ok = R"("name": "n", "plc_path": "p", "poll_seconds": 1.0, "tags": [])";
  write_file(dir_ / "Deep.json",
             "{" + ok + R"(, "state_rules": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  write_file(dir_ / "Key.json", "{" + ok + ", \"" + std::string(1 << 20, 'k') + "\": 1}");
  write_file(dir_ / "Token.json", "{" + ok + ", \"favorites\": " + std::string(1 << 20, 't') + "}");
  ASSERT_EQ(::mkfifo((dir_ / "Pipe.json").c_str(), 0600), 0);
  write_file(dir_ / "Big.json", "");
  fs::resize_file(dir_ / "Big.json", ProfileStore::MAX_FILE_BYTES + 1);
  struct Case {
    const char* name;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"Deep", "nests lists and objects more than 200 levels deep (at byte 278)."},
      {"Key", "has the unexpected key \"kkkkkkkkkk"},
      {"Token", "is not valid JSON"},
      {"Pipe", "Pipe.json is a pipe, not a regular file."},
      {"Big", "Big.json holds 67,108,865 bytes, more than the 67,108,864 bytes such a file may hold."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      store.load(c.name);
      ADD_FAILURE() << "loaded";
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), dir_.string().size() + 300) << e.what();
    }
  }
  // Nesting within the limit still loads, and its rules come back whole.
  const std::string nested = std::string(150, '[') + std::string(150, ']');
  write_file(dir_ / "Nested.json", "{" + ok + R"(, "state_rules": [)" + nested + "]}");
  EXPECT_EQ(store.load("Nested").state_rules.size(), 1u);
#endif
}

TEST_F(ProfileStoreTest, DeleteAndNamesOutsideTheFolder) {
  const ProfileStore store(dir_);
  MachineProfile p{.name = "Gone", .plc_path = "p", .poll_seconds = 1.0, .tags = {}};
  store.save(p);
  store.delete_profile("Gone");
  EXPECT_TRUE(store.list_names().empty());
  EXPECT_NO_THROW(store.delete_profile("Never There"));

  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside.json");
  write_file(outside, "{}");
  const std::string escape = "../" + dir_.filename().string() + "-outside";
  for (const std::string& name : {escape, std::string(".."), std::string(""), std::string("a\\b"), std::string("C:x")}) {
    EXPECT_THROW(store.delete_profile(name), InvalidArgument) << name;
    EXPECT_THROW(store.load(name), InvalidArgument) << name;
  }
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(outside);
}
