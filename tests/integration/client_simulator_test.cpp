// SPDX-License-Identifier: Apache-2.0
// The project's client against the project's simulator on loopback: uploads equal the offline reader's
// definitions, reads equal the image's values, packing meets its bound, and misbehaving peers give errors.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmora/models/tag_node_json.hpp"
#include "eip/client.hpp"
#include "eip/status.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/plc/definitions_json.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/tag_tree_json.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::shared_ptr<const image::ControllerImage> load(const fs::path& file) {
  return std::make_shared<const image::ControllerImage>(image::ControllerImage::load_file(file.string()));
}

fs::path fixture(const char* name) { return fs::path(KELMORA_FIXTURES_DIR) / name; }

std::vector<fs::path> every_image() {
  std::vector<fs::path> out;
  for (const fs::path& dir : {fs::path(KELMORA_FIXTURES_DIR), fs::path(KELMORA_SOURCE_DIR) / "examples/demo-plant"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Sim {
  std::shared_ptr<const image::ControllerImage> image;
  plcsim::Simulator simulator;
  explicit Sim(const fs::path& file, plcsim::SimulatorOptions options = {})
      : image(load(file)), simulator(image, std::move(options)) {
    simulator.start();
  }
  // The CPU sits in the image's slot; the route must say so.
  std::string path() const { return simulator.path() + "/" + std::to_string(image->identity().slot); }
};

std::vector<std::string> tree_paths(const std::vector<models::TagNode>& roots) {
  std::vector<std::string> out;
  models::walk_forest(roots, [&](const models::TagNode& n) {
    out.push_back(n.full_path + " " + n.data_type.str() + " " + std::string(models::text(n.kind)) + " " +
                  models::metadata_json(n).dump());
  });
  return out;
}

TEST(ClientAgainstSimulator, UploadOfEveryImageEqualsTheOfflineTree) {
  const auto images = every_image();
  ASSERT_FALSE(images.empty());
  for (const fs::path& file : images) {
    SCOPED_TRACE(file.filename().string());
    plcsim::SimulatorOptions options;
    options.tag_list_chunk = 7;  // many partial transfers
    options.template_chunk = 50;
    Sim sim(file, options);
    const image::Definitions offline = sim.image->to_definitions();

    auto connection = plc::default_driver_factory()(sim.path(), plc::ConnectOptions());
    const auto definitions = connection->definitions();
    ASSERT_TRUE(definitions.has_value());
    const plc::JsonDefinitions online = plc::to_json(*definitions);
    EXPECT_EQ(online.tags, offline.tags);
    EXPECT_EQ(online.data_types, offline.data_types);
    const auto info = connection->info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, sim.image->identity().name);
    EXPECT_EQ(info->product_name, sim.image->identity().product_name);
    EXPECT_EQ(info->revision, sim.image->identity().revision());
    EXPECT_EQ(info->serial, sim.image->identity().serial);
    connection->close();

    const connection::ControllerSnapshot snap = connection::ControllerConnection(sim.path()).load_snapshot();
    EXPECT_EQ(tree_paths(snap.tag_tree()), tree_paths(plc::JsonTagTreeBuilder(offline.tags, offline.data_types).build()));
    EXPECT_EQ(snap.tags().size(), sim.image->tags().size());

    // The simulator may still be handling the last UnRegisterSession when the client has returned.
    plcsim::Record record = sim.simulator.record();
    for (int i = 0; i < 200 && record.unregistered < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      record = sim.simulator.record();
    }
    EXPECT_EQ(record.sessions, 2u);
    EXPECT_EQ(record.unregistered, 2u);
    for (const plcsim::ConnectionRecord& c : record.connections) EXPECT_TRUE(c.closed);
    EXPECT_TRUE(record.refused.empty());
    EXPECT_GT(record.count(0x55 /* get instance attribute list */), sim.image->tags().size() / 7);
  }
}

// REALs are shown as their shortest single-precision decimal (0.1, not 0.10000000149011612).
plc::Value as_shown(const plc::Value& v, bool real) {
  if (v.is_real() && real) return plc::Value(eip::real_value(static_cast<float>(v.as_double())));
  if (v.is_list()) {
    plc::Value::List out;
    for (const auto& e : v.as_list()) out.push_back(as_shown(e, real));
    return out;
  }
  if (v.is_map()) {
    plc::Value::Map out;
    for (const auto& [k, e] : v.as_map()) out.emplace_back(k, as_shown(e, real));
    return out;
  }
  return v;
}

// The value the image holds at `path`, decoded by the image reader.
plc::Value expected(const image::ControllerImage& img, const std::string& path) {
  const image::ResolvedPath r = img.resolve(path);
  const std::span<const std::uint8_t> bytes = std::span(r.tag->initial).subspan(r.offset);
  // Structures mix REAL and LREAL members; the fixture's LREALs hold values a float shows the same.
  const bool real = r.type->name != "LREAL";
  if (r.dims.empty()) return as_shown(image::decode_value(*r.type, bytes, r.bit), real);
  plc::Value::List list;
  for (std::size_t i = 0; i < r.element_count(); ++i) {
    if (r.type->name == "BOOL")
      list.push_back(image::decode_value(*r.type, bytes.subspan(i / 8), static_cast<std::uint8_t>(i % 8)));
    else
      list.push_back(image::decode_value(*r.type, bytes.subspan(i * r.type->size)));
  }
  return as_shown(list, real);
}

TEST(ClientAgainstSimulator, EveryNodeReadsAsTheImageHoldsIt) {
  Sim sim(fixture("all_types.json"));
  const image::Definitions defs = sim.image->to_definitions();
  std::vector<std::string> names;
  models::walk_forest(plc::JsonTagTreeBuilder(defs.tags, defs.data_types).build(),
                      [&](const models::TagNode& n) { names.push_back(n.full_path); });
  ASSERT_GT(names.size(), 500u);

  eip::Client client(sim.path());
  client.upload();
  const std::vector<eip::ReadResult> results = client.read(names);
  ASSERT_EQ(results.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(results[i].error, "") << names[i];
    EXPECT_EQ(plc::value_text(plc::to_value(results[i].value)), plc::value_text(expected(*sim.image, names[i])))
        << names[i];
  }
  client.close();
}

TEST(ClientAgainstSimulator, ValuesAsTheUserSeesThem) {
  Sim sim(fixture("all_types.json"));
  connection::ControllerConnection c(sim.path());
  const std::vector<std::string> names = {"R", "Text", "Flags[37]", "Flags[1]", "Status.5", "Status.1", "UL",
                                          "Program:MainProgram.Step", "Cube[1,0,1]", "Valve.Delay.DN", "Nope",
                                          "Grid", "Valve.Trend[1]"};
  std::vector<std::string> shown;
  for (const auto& t : c.read(names)) shown.push_back(t.tag + "=" + plc::value_text(t.value) + "|" + t.error);
  EXPECT_EQ(shown, (std::vector<std::string>{"R=0.1|", "Text='Blue 12oz'|", "Flags[37]=True|", "Flags[1]=False|",
                                             "Status.5=True|", "Status.1=False|", "UL=18000000000000000000|",
                                             "Program:MainProgram.Step=3|", "Cube[1,0,1]=6|", "Valve.Delay.DN=True|",
                                             "Nope=None|Path destination unknown", "Grid=[0, 1, 2, 10, 11, 12]|",
                                             "Valve.Trend[1]=-2|"}));
}

TEST(ClientAgainstSimulator, LargeValuesAreReadInFragments) {
  Sim sim(fixture("all_types.json"));
  eip::Client client(sim.path());
  client.upload();
  const auto results = client.read({"Big", "R"});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0].error, "");
  const auto& list = std::get<eip::ValueList>(results[0].value.data);
  ASSERT_EQ(list.size(), 2000u);
  EXPECT_EQ(list[1], eip::Value(2.5));
  EXPECT_EQ(list[1999], eip::Value(0.0));
  EXPECT_EQ(results[1].value, eip::Value(0.1));
  EXPECT_GE(sim.simulator.record().count(0x52 /* read tag fragmented */, "Big"), 2u);
}

// An image of arrays longer than one read's 16-bit element count: a DINT[70000] counting up and a
// BOOL array of 70,000 words with a bit set in every seventh one, across the join of the ranges.
fs::path long_arrays_image() {
  const fs::path file = fs::path(::testing::TempDir()) / ("kelmora_long_arrays_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".json");
  nlohmann::ordered_json counts = nlohmann::ordered_json::array();
  for (int i = 0; i < 70000; ++i) counts.push_back(i * 3 - 1000);
  nlohmann::ordered_json bits = nlohmann::ordered_json::array();
  for (int i = 0; i < 70000 * 32; ++i) bits.push_back(i % (7 * 32) == i / (7 * 32) % 32);
  nlohmann::ordered_json doc = {
      {"identity", {{"name", "LongArrays"}, {"revision", "33.11"}}},
      {"controller_tags",
       {{{"name", "Counts"}, {"type", "DINT"}, {"dims", {70000}}, {"value", counts}},
        {{"name", "Bits"}, {"type", "BOOL"}, {"dims", {70000 * 32}}, {"value", bits}},
        {{"name", "Grid"}, {"type", "REAL"}, {"dims", {300, 300}}, {"value", {1.5, 2.5}}},
        {{"name", "Huge"}, {"type", "LINT"}, {"dims", {600000}}},
        {{"name", "Names"}, {"type", "STRING"}, {"dims", {60000}}}}}};
  std::ofstream(file) << doc.dump();
  return file;
}

TEST(ClientAgainstSimulator, ArraysLongerThanOneReadAreReadInRangesAndJoined) {
  static const fs::path file = long_arrays_image();
  Sim sim(file);
  const std::vector<std::string> names = {"Counts", "Bits", "Grid"};
  // The client as the CLI uses it, and the connection the tag browser and trends read through.
  eip::Client client(sim.path());
  client.upload();
  const auto results = client.read(names);
  const auto triples = connection::ControllerConnection(sim.path()).read(names);
  ASSERT_EQ(results.size(), names.size());
  ASSERT_EQ(triples.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(results[i].error, "");
    const plc::Value want = expected(*sim.image, names[i]);
    const plc::Value got = plc::to_value(results[i].value);
    ASSERT_TRUE(got.is_list());
    EXPECT_EQ(got.as_list().size(), want.as_list().size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(triples[i].error, "");
    EXPECT_TRUE(triples[i].value == want);
  }
  // The second range begins at element 65,535; the BOOL array is read by words.
  EXPECT_EQ(std::get<eip::ValueList>(results[0].value.data).back(), eip::Value(std::int64_t{69999 * 3 - 1000}));
  EXPECT_GE(sim.simulator.record().count(0x52 /* read tag fragmented */, "Counts[65535]"), 1u);
  EXPECT_GE(sim.simulator.record().count(0x52, "Bits[65535]"), 1u);
  EXPECT_GE(sim.simulator.record().count(0x52, "Grid[218,135]"), 1u);

  // More than one read may hold: an error that says so, never a part of the value.
  const auto huge = client.read({"Huge", "Names"});
  EXPECT_EQ(huge.at(0).error,
            "'Huge' holds 4,800,000 bytes, more than the 4,194,304 bytes one read takes; read parts of it by their elements.");
  EXPECT_EQ(huge.at(1).error,
            "'Names' holds 5,280,000 bytes, more than the 4,194,304 bytes one read takes; read parts of it by their elements.");
  client.close();
}

TEST(ClientAgainstSimulator, AFailedRangeFailsTheWholeArray) {
  static const fs::path file = long_arrays_image();
  plcsim::SimulatorOptions options;
  options.faults.tag_errors["Counts[65535]"] = plcsim::TagFault{0xFF, 0x2105};
  Sim sim(file, options);
  eip::Client client(sim.path());
  client.upload();
  const auto results = client.read({"Counts", "Bits"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error,
            "The read of elements 65,535 to 69,999 of Counts failed: General error (extended status 0x2105: Index out of range)");
  EXPECT_EQ(results[0].value, eip::Value());
  EXPECT_EQ(results[1].error, "");
  client.close();
}

TEST(ClientAgainstSimulator, ManyTagsGoInAsFewPacketsAsTheConnectionSizeAllows) {
  for (bool large : {true, false}) {
    SCOPED_TRACE(large ? "Large Forward Open" : "Forward Open only");
    plcsim::SimulatorOptions options;
    options.large_forward_open = large;
    Sim sim(fixture("all_types.json"), options);
    eip::Client client(sim.path());
    EXPECT_EQ(client.connection_size(), large ? 4002 : 504);
    client.upload();
    std::vector<std::string> names;
    const char* scalars[] = {"B", "S", "I", "D", "L", "US", "UI", "UD", "UL", "R", "LR", "BY", "W", "DW", "LW", "Status"};
    for (int i = 0; i < 1000; ++i) names.push_back(scalars[i % std::size(scalars)]);
    const std::size_t before = client.stats().requests;
    const auto results = client.read(names);
    const std::size_t used = client.stats().requests - before;
    ASSERT_EQ(results.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i].error, "") << names[i];
    // The bound counts bytes only; whole reads cannot always fill the last bytes of every packet.
    const std::size_t bound = client.packing_bound(names);
    if (large) EXPECT_EQ(used, bound);
    else EXPECT_LE(used, bound + 1);
    EXPECT_LE(used, large ? 6u : 50u);
    EXPECT_GT(sim.simulator.record().count(0x0A /* multiple service packet */), 0u);
    EXPECT_EQ(sim.simulator.record().forward_open_refused, large ? 0u : 1u);
  }
}

// The monitor reads the same list every cycle: it is planned once, and the same bytes go out again.
// A new list, or a new upload, is planned anew.
TEST(ClientAgainstSimulator, ARepeatedListReusesItsPlanUntilTheListOrTheUploadChanges) {
  Sim sim(fixture("all_types.json"));
  eip::Client client(sim.path());
  const std::vector<std::string> names = {"D", "R", "Status", "B", "LR"};
  const auto before = client.read(names);
  EXPECT_EQ(client.stats().batches_planned, 1u);
  client.upload();
  const std::size_t planned = client.stats().batches_planned;
  std::vector<std::size_t> sent;
  std::vector<std::vector<eip::ReadResult>> results;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const std::size_t bytes = client.stats().bytes_sent;
    results.push_back(client.read(names));
    sent.push_back(client.stats().bytes_sent - bytes);
  }
  EXPECT_EQ(client.stats().batches_planned, planned + 1);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);
  for (const auto& cycle : results) {
    ASSERT_EQ(cycle.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(cycle[i].error, "") << names[i];
      EXPECT_EQ(cycle[i].value, results[0][i].value) << names[i];
    }
  }
  client.read({"D", "R"});
  EXPECT_EQ(client.stats().batches_planned, planned + 2);
  client.read(names);
  EXPECT_EQ(client.stats().batches_planned, planned + 3);
  client.upload();
  client.read(names);
  EXPECT_EQ(client.stats().batches_planned, planned + 4);
}

// Older firmware lacks the controller name object: the product name stands in and the upload goes on.
TEST(ClientAgainstSimulator, ControllerNameFallsBackToTheProductNameWhenRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "answered");
    plcsim::SimulatorOptions options;
    options.controller_name = !refused;
    Sim sim(fixture("small_line.json"), options);
    const std::string expected_name = refused ? sim.image->identity().product_name : sim.image->identity().name;

    eip::Client client(sim.path());
    EXPECT_EQ(client.controller_name(), refused ? std::nullopt : std::optional(sim.image->identity().name));
    const eip::Upload& up = client.upload();
    EXPECT_EQ(up.tags.size(), sim.image->tags().size());
    client.close();

    auto connection = plc::default_driver_factory()(sim.path(), plc::ConnectOptions());
    const auto info = connection->info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, expected_name);
    EXPECT_EQ(info->product_name, sim.image->identity().product_name);
    const auto definitions = connection->definitions();
    ASSERT_TRUE(definitions.has_value());
    EXPECT_EQ(plc::to_json(*definitions).tags, sim.image->to_definitions().tags);
    connection->close();
    EXPECT_EQ(sim.simulator.record().refused_count(0x01 /* get attributes all */, "Controller Name"),
              refused ? 3u : 0u);
  }
}

TEST(ClientAgainstSimulator, ChosenTagErrorsStayWithTheirTags) {
  plcsim::SimulatorOptions options;
  options.faults.tag_errors["D"] = plcsim::TagFault{0xFF, 0x2107};
  Sim sim(fixture("all_types.json"), options);
  connection::ControllerConnection c(sim.path());
  const auto triples = c.read({"I", "D", "Valve.Position"});
  ASSERT_EQ(triples.size(), 3u);
  EXPECT_EQ(triples[0].error, "");
  EXPECT_EQ(triples[1].error, "General error (extended status 0x2107: Type mismatch)");
  EXPECT_EQ(triples[2].value, plc::Value(42.25));
}

TEST(ClientAgainstSimulator, ARefusalCarriesItsCodesAndWhatToCheckUpToTheConnection) {
  Sim sim(fixture("all_types.json"));
  // No CPU in the slot the route names: the Connection Manager refuses with 0x01 / 0x0312.
  const std::string wrong_slot = sim.simulator.path() + "/" + std::to_string((sim.image->identity().slot + 1) % 10);
  const eip::StatusCodes expected{std::nullopt, eip::status::CONNECTION_FAILURE, eip::extended::INVALID_LINK_ADDRESS};
  const std::string check(eip::find_extended_status(eip::status::CONNECTION_FAILURE, eip::extended::INVALID_LINK_ADDRESS)->check);
  try {
    eip::Client client(wrong_slot);
    ADD_FAILURE() << "connected through a wrong slot";
  } catch (const eip::Error& e) {
    EXPECT_EQ(e.codes(), expected);
    EXPECT_STREQ(e.what(), "The controller refused the connection: Connection failure (extended status 0x0312: "
                           "Invalid link address in the route path).");
  }
  // Through the driver and the connection layer, the way the windows and the command-line tool connect.
  try {
    (void)connection::ControllerConnection(wrong_slot).load_snapshot();
    ADD_FAILURE() << "loaded through a wrong slot";
  } catch (const plc::ClientError& e) {
    EXPECT_EQ(e.codes(), expected);
    EXPECT_THAT(e.what(), HasSubstr("extended status 0x0312"));
    EXPECT_THAT(plc::status_advice(e), HasSubstr("\nWhat to check: " + check));
  }
  // A tag the controller does not have: the read's own codes, the connection stays usable.
  eip::Client client(sim.path());
  const std::vector<eip::ReadResult> results = client.read({"NoSuchTag", "D"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].codes.general, eip::status::PATH_DESTINATION_UNKNOWN) << results[0].error;
  EXPECT_EQ(results[0].error, eip::general_status_text(eip::status::PATH_DESTINATION_UNKNOWN));
  EXPECT_TRUE(results[1].error.empty());
  EXPECT_TRUE(results[1].codes.empty());
}

TEST(ClientAgainstSimulator, MisbehavingPeersGiveErrorsAndNothingStaysOpen) {
  struct Case {
    const char* name;
    plcsim::Faults faults;
    const char* message;
  };
  std::vector<Case> cases(5);
  cases[0] = {"refused session", {}, "refused"};
  cases[0].faults.refuse_sessions = true;
  cases[1] = {"refused connection", {}, "The controller refused the connection: Connection failure"};
  cases[1].faults.refuse_connections = true;
  cases[2] = {"stalled replies", {}, "No answer from"};
  cases[2].faults.stall_seconds = 2.0;
  cases[3] = {"malformed replies", {}, ""};
  cases[3].faults.malformed_replies = true;
  cases[4] = {"dropped socket", {}, "closed the connection"};
  cases[4].faults.drop_after_requests = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plcsim::SimulatorOptions options;
    options.faults = c.faults;
    Sim sim(fixture("all_types.json"), options);
    eip::ClientOptions client_options;
    client_options.timeout = std::chrono::milliseconds(300);
    try {
      eip::Client client(sim.path(), client_options);
      client.upload();
      client.read({"D", "Valve"});
      ADD_FAILURE() << "no error";
    } catch (const eip::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    if (c.faults.refuse_connections) {
      // The session was granted before the connection was refused: it must still be unregistered.
      plcsim::Record record = sim.simulator.record();
      for (int i = 0; i < 200 && record.unregistered < record.sessions; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        record = sim.simulator.record();
      }
      EXPECT_EQ(record.sessions, 1u);
      EXPECT_EQ(record.unregistered, 1u);
    }
  }
}

TEST(ClientAgainstSimulator, RestartedControllerFailsTheOperationNotTheProgram) {
  Sim sim(fixture("all_types.json"));
  auto client = std::make_unique<eip::Client>(sim.path());
  client->upload();
  sim.simulator.restart();
  EXPECT_THROW(client->read({"D"}), eip::Error);
  EXPECT_NO_THROW(client.reset());
  client = std::make_unique<eip::Client>(sim.path());
  EXPECT_EQ(client->read({"D"})[0].value, eip::Value(std::int64_t{-70000}));
}

}  // namespace
}  // namespace kelmora
