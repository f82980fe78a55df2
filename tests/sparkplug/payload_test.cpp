// SPDX-License-Identifier: Apache-2.0
// The Sparkplug B payload: every scalar type through encode and decode, the wire checked by protoc's
// schema-free decoder, topics, the broker settings and the bounded buffer.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kelmora/models/errors.hpp"
#include "kelmora/sparkplug/broker.hpp"
#include "kelmora/sparkplug/message_buffer.hpp"
#include "kelmora/sparkplug/plant_view.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"

namespace kelmora::sparkplug {
namespace {

TEST(SparkplugPayload, EveryScalarTypeSurvivesEncodeAndDecode) {
  const struct {
    DataType type;
    Scalar value;
  } cases[] = {
      {DataType::Int8, std::int64_t{-128}},       {DataType::Int8, std::int64_t{127}},
      {DataType::Int16, std::int64_t{-32768}},    {DataType::Int32, std::int64_t{-2}},
      {DataType::Int32, std::int64_t{std::numeric_limits<std::int32_t>::max()}},
      {DataType::Int64, std::int64_t{std::numeric_limits<std::int64_t>::min()}},
      {DataType::UInt8, std::uint64_t{255}},      {DataType::UInt16, std::uint64_t{65535}},
      {DataType::UInt32, std::uint64_t{4294967295u}},
      {DataType::UInt64, std::uint64_t{std::numeric_limits<std::uint64_t>::max()}},
      {DataType::Float, 1.5f},                    {DataType::Double, -2.25e300},
      {DataType::Boolean, true},                  {DataType::Boolean, false},
      {DataType::String, std::string("Blue 12oz \xE2\x80\x94")},  {DataType::String, std::string()},
      {DataType::Int32, std::monostate{}},
  };
  for (const auto& c : cases) {
    Payload p{.timestamp = 1700000000123, .seq = 255};
    p.metrics.push_back(Metric{.name = "Tags/X", .timestamp = 1700000000000, .datatype = c.type, .value = c.value,
                               .properties = {{"Quality", {DataType::String, std::string("GOOD")}}}});
    const Payload back = decode(encode(p));
    EXPECT_EQ(back, p) << type_name(c.type) << " " << to_json(c.value).dump();
  }
}

TEST(SparkplugPayload, ForeignOrBrokenBytesAreRefused) {
  EXPECT_THROW(decode("\xFF\xFF\xFF"), DecodeError);
  // A metric that says Int32 but carries its value in the string field.
  const std::string wrong_field = std::string("\x12\x07\x20\x03\x7A\x02", 6) + "hi";
  EXPECT_THROW(decode(wrong_field), DecodeError);
  EXPECT_THROW(encode(Payload{.metrics = {Metric{.name = "x", .datatype = DataType::Boolean, .value = std::string("no")}}}),
               std::invalid_argument);
}

// protoc's schema-free decoder reads the bytes as field numbers and raw values, so it checks the
// field numbers and encodings against a reader this project did not write.
TEST(SparkplugPayload, ProtocDecodeRawSeesTheSparkplugFieldNumbers) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelmora-spb-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  Payload p{.timestamp = 1234, .seq = 7};
  p.metrics.push_back(Metric{.name = "Tags/Count", .timestamp = 99, .datatype = DataType::Int32, .is_historical = true,
                             .value = std::int64_t{-2}});
  p.metrics.push_back(Metric{.name = "Tags/Speed", .datatype = DataType::Double, .value = std::monostate{},
                             .properties = {{"Quality", {DataType::String, std::string("BAD")}}}});
  {
    std::ofstream out(dir / "payload.bin", std::ios::binary);
    out << encode(p);
  }
  const std::string command = std::string(KELMORA_PROTOC) + " --decode_raw < \"" + (dir / "payload.bin").string() + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[512];
  while (const std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << text;
  std::filesystem::remove_all(dir);
  const std::string expected =
      "1: 1234\n"
      "2 {\n  1: \"Tags/Count\"\n  3: 99\n  4: 3\n  5: 1\n  10: 4294967294\n}\n"
      "2 {\n  1: \"Tags/Speed\"\n  4: 10\n  7: 1\n  9 {\n    1: \"Quality\"\n    2 {\n      1: 12\n      8: \"BAD\"\n    }\n  }\n}\n"
      "3: 7\n";
  EXPECT_EQ(text, expected);
}

TEST(SparkplugTopic, NamespaceAndDeviceNames) {
  const Topic t{"Plant", "DDATA", "Edge1", "Press 3"};
  EXPECT_EQ(t.str(), "spBv1.0/Plant/DDATA/Edge1/Press 3");
  const auto back = parse_topic(t.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, "Press 3");
  EXPECT_TRUE(parse_topic("spBv1.0/Plant/NBIRTH/Edge1"));
  for (const char* bad : {"spBv1.0/Plant/DDATA/Edge1", "spBv1.0/Plant/NDATA/Edge1/Dev", "spAv1.0/Plant/NBIRTH/Edge1",
                          "spBv1.0/Plant/STATE/Edge1", "spBv1.0//NBIRTH/Edge1", "spBv1.0/P/DDATA/E/D/extra"})
    EXPECT_FALSE(parse_topic(bad)) << bad;
  EXPECT_EQ(topic_safe("Line/3 +#\x01"), "Line_3 ___");
  EXPECT_EQ(topic_safe(""), "_");
  EXPECT_FALSE(valid_id("a/b"));
  EXPECT_TRUE(valid_id("Plant-1"));
}

TEST(SparkplugTopic, ControllerTypesAndValues) {
  EXPECT_EQ(data_type_for("dint"), DataType::Int32);
  EXPECT_EQ(data_type_for("LREAL"), DataType::Double);
  EXPECT_EQ(data_type_for("MOTOR_T"), DataType::String);
  EXPECT_EQ(scalar_for(DataType::Int32, plc::Value(std::int64_t{-5})), Scalar(std::int64_t{-5}));
  EXPECT_EQ(scalar_for(DataType::Float, plc::Value(2.5)), Scalar(2.5f));
  EXPECT_EQ(scalar_for(DataType::String, plc::Value(std::string("x"))), Scalar(std::string("x")));
  EXPECT_EQ(scalar_for(DataType::Boolean, plc::Value()), Scalar());
}

TEST(SparkplugBroker, AddressesAndWhatIsSafe) {
  BrokerSettings s;
  parse_host_port("127.0.0.9:1883", s);
  EXPECT_EQ(s.host, "127.0.0.9");
  EXPECT_EQ(s.port, 1883);
  parse_host_port("[::1]:8883", s);
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.server_uri(), "tcp://[::1]:8883");
  for (const char* bad : {"host", "host:", "host:0", "host:65536", ":1883", "a:b:1", "h:12x"})
    EXPECT_THROW(parse_host_port(bad, s), InvalidArgument) << bad;
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(is_loopback(yes)) << yes;
  for (const char* no : {"127.evil.example", "10.0.0.1", "127.0.0", "broker.plant"}) EXPECT_FALSE(is_loopback(no)) << no;

  BrokerSettings remote;
  parse_host_port("10.1.2.3:1883", remote);
  EXPECT_THROW(remote.check(), InvalidArgument);  // plain TCP off this machine
  remote.tls = true;
  EXPECT_THROW(remote.check(), InvalidArgument);  // TLS without a CA
  remote.ca_file = "/etc/ca.pem";
  EXPECT_NO_THROW(remote.check());
  remote.cert_file = "/etc/client.pem";
  EXPECT_THROW(remote.check(), InvalidArgument);  // certificate without its key
  remote.password = "secret";
  remote.key_file = "/etc/client.key";
  EXPECT_THROW(remote.check(), InvalidArgument);  // password without a user
  remote.username = "collector";
  EXPECT_NO_THROW(remote.check());
  EXPECT_EQ(remote.describe().find("secret"), std::string::npos);
  EXPECT_EQ(remote.describe().find("collector"), std::string::npos);
}

TEST(SparkplugBroker, ConfigFileGivesCredentialsAndRefusesUnknownKeys) {
  const auto dir = std::filesystem::temp_directory_path() / "kelmora-spb-config";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "good.json") << R"({"broker": {"tls": true, "ca_file": "ca.pem", "username": "u", "password": "p"}})";
    std::ofstream(dir / "bad.json") << R"({"broker": {"passwd": "p"}})";
  }
  BrokerSettings s;
  apply_broker_config(dir / "good.json", s);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.ca_file, dir / "ca.pem");
  EXPECT_EQ(s.username, "u");
  EXPECT_EQ(s.password, "p");
  EXPECT_THROW(apply_broker_config(dir / "bad.json", s), InvalidArgument);
  std::filesystem::remove_all(dir);
}

TEST(SparkplugBuffer, DropsTheOldestByCountAndBytes) {
  MessageBuffer buffer(3, 100);
  auto message = [](std::uint64_t n, std::size_t bytes) {
    return BufferedMessage{"D", Payload{.timestamp = n}, bytes};
  };
  for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_EQ(buffer.push(message(n, 10)), 0u);
  EXPECT_EQ(buffer.push(message(4, 10)), 1u);  // count limit
  EXPECT_EQ(buffer.front().payload.timestamp, 2u);
  EXPECT_EQ(buffer.push(message(5, 90)), 2u);  // byte limit: 30 + 90 > 100 drops the two oldest
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.bytes(), 100u);
  EXPECT_EQ(buffer.push(message(6, 101)), 1u);  // larger than the whole buffer
  EXPECT_EQ(buffer.dropped(), 4u);
  EXPECT_EQ(buffer.front().payload.timestamp, 4u);
  EXPECT_THROW(MessageBuffer(0, 1), InvalidArgument);
}

}  // namespace
}  // namespace kelmora::sparkplug

namespace kelmora::sparkplug {
namespace {

TEST(SparkplugPlantView, BirthsDataAndDeathsMakeTheLiveView) {
  PlantView view;
  auto metric = [](const char* name, Scalar value, bool historical = false) {
    return Metric{.name = name, .datatype = DataType::Int32, .is_historical = historical, .value = std::move(value)};
  };
  view.apply({"G", "NBIRTH", "E", ""}, Payload{.metrics = {Metric{.name = "bdSeq", .datatype = DataType::UInt64, .value = std::uint64_t{5}}}});
  view.apply({"G", "DBIRTH", "E", "M1"}, Payload{.metrics = {metric("Tags/A", std::int64_t{1})}});
  view.apply({"G", "DBIRTH", "E", "M2"}, Payload{.metrics = {metric("Tags/A", std::int64_t{7})}});
  view.apply({"G", "DDATA", "E", "M1"}, Payload{.metrics = {metric("Tags/A", std::int64_t{2})}});
  view.apply({"G", "DDATA", "E", "M1"}, Payload{.metrics = {metric("Tags/A", std::int64_t{0}, true)}});  // history
  const auto& m1 = view.machines().at({"E", "M1"});
  EXPECT_TRUE(m1.online);
  EXPECT_EQ(m1.text("Tags/A"), "2");
  EXPECT_EQ(m1.text("Tags/None"), "—");
  // The will of an older session is stale; the current one takes every device of the node down.
  view.apply({"G", "NDEATH", "E", ""}, Payload{.metrics = {Metric{.name = "bdSeq", .datatype = DataType::UInt64, .value = std::uint64_t{4}}}});
  EXPECT_TRUE(view.machines().at({"E", "M2"}).online);
  view.apply({"G", "NDEATH", "E", ""}, Payload{.metrics = {Metric{.name = "bdSeq", .datatype = DataType::UInt64, .value = std::uint64_t{5}}}});
  EXPECT_FALSE(view.machines().at({"E", "M1"}).online);
  EXPECT_FALSE(view.machines().at({"E", "M2"}).online);
  view.apply({"G", "DBIRTH", "E", "M1"}, Payload{.metrics = {metric("Tags/B", std::int64_t{3})}});
  EXPECT_TRUE(view.machines().at({"E", "M1"}).online);
  EXPECT_EQ(view.machines().at({"E", "M1"}).text("Tags/A"), "—");  // a birth states everything anew
}

}  // namespace
}  // namespace kelmora::sparkplug
