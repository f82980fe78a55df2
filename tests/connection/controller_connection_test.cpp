// SPDX-License-Identifier: Apache-2.0
#include "kelmora/connection/controller_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/models/errors.hpp"
#include "kelmora/plc/json_connection.hpp"

namespace kelmora::connection {
namespace {

using Json = nlohmann::ordered_json;

// A scripted client: what it answers, and a record of what was asked of it.
struct Script {
  std::optional<Json> info;
  std::optional<Json> tags = Json::object();
  std::optional<Json> data_types = Json::object();
  plc::ReadResults response;
  std::string fail_in;  // "open", "tags", "read" or "close"
  int opened = 0;
  int closed = 0;
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> reads;
  std::vector<plc::UploadLimits> limits;
};

class FakeConnection : public plc::JsonConnection {
 public:
  explicit FakeConnection(Script& s) : s_(s) {}
  std::optional<Json> json_info() override { return s_.info; }
  std::optional<Json> json_tags() override {
    if (s_.fail_in == "tags") throw plc::ClientError("Tag list refused.");
    if (s_.fail_in == "memory") throw std::bad_alloc();
    return s_.tags;
  }
  std::optional<Json> json_data_types() override { return s_.data_types; }
  void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
    s_.reads.push_back(names);
    if (s_.fail_in == "read") throw plc::ClientError("Read timed out.");
    if (s_.fail_in == "memory") throw std::bad_alloc();
    results = s_.response;
  }
  void close() override {
    ++s_.closed;
    if (s_.fail_in == "close") throw plc::ClientError("Close failed.");
  }

 private:
  Script& s_;
};

plc::DriverFactory factory(Script& s) {
  return [&s](const std::string& path, const plc::ConnectOptions& options) -> std::unique_ptr<plc::ClientConnection> {
    EXPECT_TRUE(options.upload_controller_tags);
    EXPECT_TRUE(options.upload_program_tags);
    s.paths.push_back(path);
    s.limits.push_back(options.limits);
    if (s.fail_in == "open") throw plc::ClientError("Connection refused.");
    ++s.opened;
    return std::make_unique<FakeConnection>(s);
  };
}

Json atomic(const char* type) {
  return Json{{"data_type_name", type}, {"data_type", type}, {"tag_type", "atomic"}, {"dimensions", {0, 0, 0}}};
}

TEST(ControllerConnection, PathIsTrimmedAndMustNotBeEmpty) {
  Script s;
  EXPECT_EQ(ControllerConnection("  10.0.0.5/2 \t", factory(s)).path(), "10.0.0.5/2");
  for (const char* blank : {"", "   ", "\t\n"}) {
    try {
      ControllerConnection c(blank, factory(s));
      ADD_FAILURE() << "accepted a blank path";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "PLC path cannot be empty.");
    }
  }
  EXPECT_EQ(s.opened, 0);
}

TEST(ControllerConnection, SnapshotSortsTagsBuildsTheTreeAndDiscoversFaults) {
  Script s;
  s.tags = Json::object();
  (*s.tags)["beta"] = atomic("DINT");
  (*s.tags)["Alpha"] = atomic("REAL");
  (*s.tags)["Program:Main.Machine_Fault"] = atomic("BOOL");
  (*s.tags)["ALPHA"] = atomic("INT");  // equal apart from case: keeps its upload order after "Alpha"
  (*s.tags)["odd"] = "not a map";
  const ControllerSnapshot snap = ControllerConnection(" 10.0.0.5 ", factory(s)).load_snapshot();

  EXPECT_EQ(snap.path(), "10.0.0.5");
  EXPECT_EQ(s.paths, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(snap.information().is_object());
  EXPECT_TRUE(snap.information().empty());  // the client reported no identity
  std::vector<std::string> names;
  for (const auto& t : snap.tags()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ALPHA", "beta", "odd", "Program:Main.Machine_Fault"}));
  EXPECT_EQ(snap.tags()[0].data_type, "REAL");
  EXPECT_EQ(snap.tags()[4].scope, "Program");
  EXPECT_EQ(snap.tags()[3].data_type, "");

  ASSERT_EQ(snap.tag_tree().size(), 5u);
  EXPECT_EQ(snap.tag_tree()[2].name, "beta");
  EXPECT_EQ(snap.tag_tree()[2].child_count(), 32u);  // DINT bits come from the builder
  ASSERT_FALSE(snap.diagnostics().empty());
  EXPECT_EQ(snap.diagnostics()[0].full_path(), "Program:Main.Machine_Fault");
  EXPECT_EQ(s.closed, 1);
}

TEST(ControllerConnection, SnapshotKeepsTheIdentityAndTheCandidatesOutliveTheConnection) {
  Script s;
  s.info = Json{{"name", "Line3_Press"}, {"product_name", "1756-L83E/B"}, {"revision", "33.11"}, {"serial", 7}};
  s.tags = Json{{"Jam_Detected", atomic("BOOL")}};
  std::optional<ControllerSnapshot> kept;
  {
    ControllerConnection c("10.0.0.5", factory(s));
    kept = c.load_snapshot();
  }
  EXPECT_EQ(kept->information(), *s.info);
  ASSERT_FALSE(kept->diagnostics().empty());
  EXPECT_EQ(kept->diagnostics()[0].node.get(), &kept->tag_tree()[0]);
}

TEST(ControllerConnection, FailuresReachTheCallerUnchangedAndTheConnectionIsClosed) {
  struct Case {
    const char* fail_in;
    const char* message;
    int closes;
  };
  const Case cases[] = {{"open", "Connection refused.", 0}, {"tags", "Tag list refused.", 1}, {"close", "Close failed.", 1}};
  for (const Case& c : cases) {
    Script s;
    s.fail_in = c.fail_in;
    try {
      ControllerConnection("10.0.0.5", factory(s)).load_snapshot();
      ADD_FAILURE() << c.fail_in;
    } catch (const plc::ClientError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(s.closed, c.closes) << c.fail_in;
  }
}

TEST(ControllerConnection, ReadPairsEachResultWithTheNameAtItsPosition) {
  Script s;
  s.response = plc::ReadResults{plc::ReadResult{plc::Value(2), "", "DINT"},
                                plc::ReadResult{plc::Value(), "Path destination unknown"},
                                plc::ReadResult{plc::Value(true)}};
  const auto triples = ControllerConnection("10.0.0.5", factory(s)).read({"A", "B", "C"});
  EXPECT_EQ(triples, (std::vector<ReadTriple>{{"A", plc::Value(2), "", "DINT"},
                                              {"B", plc::Value(), "Path destination unknown"},
                                              {"C", plc::Value(true), ""}}));
  EXPECT_EQ(s.reads, (std::vector<std::vector<std::string>>{{"A", "B", "C"}}));
  EXPECT_EQ(s.closed, 1);
}

TEST(ControllerConnection, ReadOfNoNamesOpensNothing) {
  Script s;
  EXPECT_TRUE(ControllerConnection("10.0.0.5", factory(s)).read({}).empty());
  EXPECT_EQ(s.opened, 0);
}

TEST(ControllerConnection, ReadFailuresAreErrorsAndCloseTheConnection) {
  Script nothing;  // no result for the one name: the connection itself refuses the answer
  try {
    ControllerConnection("10.0.0.5", factory(nothing)).read({"A"});
    ADD_FAILURE();
  } catch (const plc::ClientError& e) {
    EXPECT_STREQ(e.what(), "PLC read returned 0 result(s); 1 were expected.");
  }
  EXPECT_EQ(nothing.closed, 1);

  Script failing;
  failing.fail_in = "read";
  try {
    ControllerConnection("10.0.0.5", factory(failing)).read({"A"});
    ADD_FAILURE();
  } catch (const plc::ClientError& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_EQ(failing.closed, 1);
}

TEST(ControllerConnection, RunningOutOfMemoryEndsTheOperationWithAClearErrorAndClosesTheConnection) {
  Script s;
  s.fail_in = "memory";
  const ControllerConnection connection("10.0.0.5", factory(s));
  try {
    connection.load_snapshot();
    ADD_FAILURE();
  } catch (const plc::ClientError& e) {
    EXPECT_STREQ(e.what(), "Not enough memory to upload the tags and types of 10.0.0.5; the upload was given up.");
  }
  try {
    connection.read({"A"});
    ADD_FAILURE();
  } catch (const plc::ClientError& e) {
    EXPECT_STREQ(e.what(), "Not enough memory to read the tags of 10.0.0.5.");
  }
  EXPECT_EQ(s.closed, 2);
}

TEST(ControllerConnection, EveryUploadIsBoundByTheConnectionsLimits) {
  Script s;
  s.response = plc::ReadResults{plc::ReadResult{plc::Value(1)}};
  const plc::UploadLimits limits{.max_tags = 10, .max_types = 2, .timeout = std::chrono::milliseconds(1234)};
  const ControllerConnection connection("10.0.0.5", factory(s), limits);
  connection.load_snapshot();
  connection.read({"A"});
  ControllerConnection("10.0.0.5", factory(s)).load_snapshot();
  EXPECT_EQ(s.limits, (std::vector<plc::UploadLimits>{limits, limits, plc::UploadLimits{}}));
}

}  // namespace
}  // namespace kelmora::connection
