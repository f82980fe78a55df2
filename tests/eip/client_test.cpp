// SPDX-License-Identifier: Apache-2.0
#include "eip/client.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace eip {
namespace {

using ::testing::HasSubstr;

TEST(ControllerPath, AcceptsWhatUsersType) {
  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
    Path route;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", "192.168.1.10", 44818, {backplane_port(0)}},
      {" 192.168.1.10/3 ", "192.168.1.10", 44818, {backplane_port(3)}},
      {"192.168.1.10:44819/3", "192.168.1.10", 44819, {backplane_port(3)}},
      {"127.0.0.1:5000", "127.0.0.1", 5000, {backplane_port(0)}},
      {"192.168.1.10/bp/2/enet/10.1.1.5/bp/0", "192.168.1.10", 44818,
       {backplane_port(2), ethernet_port("10.1.1.5"), backplane_port(0)}},
      {"10.0.0.1/BP/1", "10.0.0.1", 44818, {backplane_port(1)}},
  };
  for (const Case& c : cases) {
    const ControllerPath p = parse_controller_path(c.text);
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
    EXPECT_EQ(p.route, c.route) << c.text;
  }
  EXPECT_EQ(parse_controller_path("192.168.1.10/bp/2/enet/10.1.1.5/bp/4").slot(), 4);
}

TEST(ControllerPath, RefusesWhatItCannotReadAndSaysWhatWasExpected) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "it is empty"},
      {"plc.example", "not an IPv4 address"},
      {"192.168.1", "not an IPv4 address"},
      {"192.168.1.256", "not an IPv4 address"},
      {"192.168.1.10:0", "TCP port"},
      {"192.168.1.10:70000/1", "TCP port"},
      {"192.168.1.10:x", "TCP port"},
      {"192.168.1.10/300", "slot number"},
      {"192.168.1.10/bp", "slot number"},
      {"192.168.1.10/bp/2/enet", "pairs"},
      {"192.168.1.10/bp/2/enet/10.1.1", "not an IPv4 address"},
      {"192.168.1.10/xx/2", "not a port"},
      {"192.168.1.10/", "slot number"},
  };
  for (const auto& [text, why] : cases) {
    try {
      parse_controller_path(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(why)) << text;
      EXPECT_THAT(e.what(), HasSubstr("expected an IPv4 address such as 192.168.1.10")) << text;
    }
  }
}

TEST(RequestBuilders, EveryRequestTheClientCanBuildIsOnTheReadOnlyList) {
  ForwardOpen fo;
  fo.connection_path = {backplane_port(0), ClassSegment{2}, InstanceSegment{1}};
  ForwardClose fc;
  fc.connection_path = fo.connection_path;
  const std::uint16_t ids[] = {1, 2, 8, 10};
  const Path tag = tag_path("Program:Main.Motor[3].Speed");
  const std::vector<std::pair<const char*, Request>> built = {
      {"identity", request::identity()},
      {"controller name", request::controller_name()},
      {"large forward open", request::forward_open(fo, true)},
      {"forward open", request::forward_open(fo, false)},
      {"forward close", request::forward_close(fc)},
      {"controller tag list", request::tag_list(std::nullopt, 0, ids)},
      {"program tag list", request::tag_list("Program:Main", 17, ids)},
      {"template attributes", request::template_attributes(0x0FCE)},
      {"read template", request::read_template(0x100, 0, 400)},
      {"read tag", request::read_tag(tag, 1)},
      {"read tag fragmented", request::read_tag_fragmented(tag, 10, 496)},
      {"packed reads", request::multiple_service({request::read_tag(tag, 1), request::read_tag(tag_path("B"), 5)})},
  };
  for (const auto& [name, req] : built) {
    const auto violation = read_only_violation(req);
    EXPECT_FALSE(violation.has_value()) << name << ": " << violation.value_or("");
  }
}

template <class T>
Bytes raw(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

TEST(Values, EveryAtomicTypeDecodes) {
  const std::map<std::uint16_t, Template> none;
  struct Case {
    const char* name;
    Bytes bytes;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"BOOL", {1}, Value(true)},
      {"BOOL", {0}, Value(false)},
      {"SINT", {0xFE}, Value(std::int64_t{-2})},
      {"INT", raw<std::int16_t>(-300), Value(std::int64_t{-300})},
      {"DINT", raw<std::int32_t>(-70000), Value(std::int64_t{-70000})},
      {"LINT", raw<std::int64_t>(-5'000'000'000), Value(std::int64_t{-5'000'000'000})},
      {"USINT", {0xFE}, Value(std::uint64_t{254})},
      {"UINT", raw<std::uint16_t>(65000), Value(std::uint64_t{65000})},
      {"UDINT", raw<std::uint32_t>(4'000'000'000u), Value(std::uint64_t{4'000'000'000u})},
      {"ULINT", raw<std::uint64_t>(18'000'000'000'000'000'000u), Value(std::uint64_t{18'000'000'000'000'000'000u})},
      {"REAL", raw<float>(0.1f), Value(0.1)},
      {"REAL", raw<float>(12.5f), Value(12.5)},
      {"REAL", raw<float>(-3.4028235e38f), Value(-3.4028235e38)},
      {"LREAL", raw<double>(0.1), Value(0.1)},
      {"BYTE", {0xAB}, Value(std::uint64_t{0xAB})},
      {"WORD", raw<std::uint16_t>(0xBEEF), Value(std::uint64_t{0xBEEF})},
      {"DWORD", raw<std::uint32_t>(0xDEADBEEF), Value(std::uint64_t{0xDEADBEEF})},
      {"LWORD", raw<std::uint64_t>(0x0123456789ABCDEF), Value(std::uint64_t{0x0123456789ABCDEF})},
  };
  for (const Case& c : cases) {
    const AtomicType* t = atomic_type(std::string_view(c.name));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(decode_value(SymbolType::atomic(t->code), c.bytes, none), c.expected) << c.name;
    if (c.bytes.size() > 1) {
      EXPECT_THROW(decode_value(SymbolType::atomic(t->code), ByteView(c.bytes).first(c.bytes.size() - 1), none), Error)
          << c.name;
    }
  }
  EXPECT_EQ(real_value(0.1f), 0.1);
  EXPECT_EQ(real_value(1.0f / 3.0f), 0.33333334);
}

std::map<std::uint16_t, Template> motor_templates() {
  std::map<std::uint16_t, Template> t;
  Template str;
  str.id = 0x0FCE;
  str.name = "STRING";
  str.attributes = {0, 88, 2, 0x0FCE};
  str.members = {{"LEN", 0, SymbolType::atomic(type_code::DINT), 0},
                 {"DATA", 82, SymbolType::atomic(type_code::SINT, 1), 4}};
  t[str.id] = str;
  Template timer;
  timer.id = 0x0F83;
  timer.name = "TIMER";
  timer.attributes = {0, 12, 6, 0x0F83};
  timer.members = {{"ZZZZZZZZZZTIMER0", 0, SymbolType::atomic(type_code::DINT), 0},
                   {"PRE", 0, SymbolType::atomic(type_code::DINT), 4},
                   {"ACC", 0, SymbolType::atomic(type_code::DINT), 8},
                   {"EN", 31, SymbolType::atomic(type_code::BOOL), 0},
                   {"TT", 30, SymbolType::atomic(type_code::BOOL), 0},
                   {"DN", 29, SymbolType::atomic(type_code::BOOL), 0}};
  t[timer.id] = timer;
  Template motor;
  motor.id = 0x100;
  motor.name = "MOTOR_T";
  motor.attributes = {0, 36, 7, 0x1234};
  motor.members = {{"ZZZZZZZZZZMOTOR_T0", 0, SymbolType::atomic(type_code::SINT), 0},
                   {"Run", 0, SymbolType::atomic(type_code::BOOL), 0},
                   {"Faulted", 1, SymbolType::atomic(type_code::BOOL), 0},
                   {"Speed", 0, SymbolType::atomic(type_code::REAL), 4},
                   {"History", 2, SymbolType::atomic(type_code::INT, 1), 8},
                   {"Flags", 32, SymbolType::atomic(type_code::DWORD, 1), 12},
                   {"OnDelay", 0, SymbolType::structure(0x0F83), 16},
                   {"Name", 0, SymbolType::structure(0x0FCE), 28}};
  motor.attributes.structure_size = 28 + 88;
  t[motor.id] = motor;
  return t;
}

TEST(Values, StructuresDecodeMemberByMemberWithHiddenHostsLeftOut) {
  const auto templates = motor_templates();
  Bytes b(116, 0);
  b[0] = 0b10;  // Faulted
  const Bytes speed = raw<float>(0.1f);
  std::copy(speed.begin(), speed.end(), b.begin() + 4);
  b[8] = 7;
  b[10] = 0xFF;
  b[11] = 0xFF;  // History[1] = -1
  b[12] = 0b101;  // Flags[0], Flags[2]
  b[19] = 0xA0;   // EN and DN
  b[20] = 5;      // PRE
  b[28] = 4;      // LEN of Name
  std::memcpy(b.data() + 32, "Blue-and-more", 13);

  const Value v = decode_value(SymbolType::structure(0x100), b, templates);
  const auto& map = std::get<ValueMap>(v.data);
  std::vector<std::string> names;
  for (const auto& [n, _] : map) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Run", "Faulted", "Speed", "History", "Flags", "OnDelay", "Name"}));
  EXPECT_EQ(map[0].second, Value(false));
  EXPECT_EQ(map[1].second, Value(true));
  EXPECT_EQ(map[2].second, Value(0.1));
  EXPECT_EQ(map[3].second, Value(ValueList{Value(std::int64_t{7}), Value(std::int64_t{-1})}));
  const auto& flags = std::get<ValueList>(map[4].second.data);
  ASSERT_EQ(flags.size(), 32u);
  EXPECT_EQ(flags[0], Value(true));
  EXPECT_EQ(flags[1], Value(false));
  EXPECT_EQ(flags[2], Value(true));
  const auto& timer = std::get<ValueMap>(map[5].second.data);
  ASSERT_EQ(timer.size(), 5u);
  EXPECT_EQ(timer[0], (std::pair<std::string, Value>{"PRE", Value(std::int64_t{5})}));
  EXPECT_EQ(timer[2].second, Value(true));   // EN
  EXPECT_EQ(timer[3].second, Value(false));  // TT
  EXPECT_EQ(timer[4].second, Value(true));   // DN
  EXPECT_EQ(map[6].second, Value(std::string("Blue")));

  // A length beyond the characters is clamped to the DATA array, a negative one reads as empty.
  Bytes s(88, 'x');
  s[0] = 200;
  s[1] = s[2] = s[3] = 0;
  EXPECT_EQ(std::get<std::string>(decode_value(SymbolType::structure(0x0FCE), s, templates).data).size(), 82u);
  s[3] = 0x80;
  EXPECT_EQ(decode_value(SymbolType::structure(0x0FCE), s, templates), Value(std::string()));

  EXPECT_THROW(decode_value(SymbolType::structure(0x100), ByteView(b).first(40), templates), Error);
  EXPECT_THROW(decode_value(SymbolType::structure(0x200), b, templates), Error);
  EXPECT_EQ(type_name(SymbolType::structure(0x0FCE), templates), "STRING");
  EXPECT_EQ(type_name(SymbolType::atomic(type_code::DWORD, 1), templates), "BOOL");
}

// A peer that accepts the connection and then never says a word.
TEST(Client, SilentPeerGivesAnErrorWithinTheDeadline) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::ip::tcp::socket peer(io);
  std::thread server([&] { acceptor.accept(peer); });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  try {
    Client client("127.0.0.1:" + std::to_string(port), options);
    ADD_FAILURE() << "connected to a silent peer";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No answer from 127.0.0.1:" + std::to_string(port) + " within 0.2 s"));
  }
  server.join();
}

// A peer that answers RegisterSession with the given bytes and then closes.
std::string error_against(const Bytes& answer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::array<std::uint8_t, 28> request{};
    asio::read(peer, asio::buffer(request));
    Bytes reply = answer;
    // Echo the sender context, as a peer must, so that only the lie under test remains.
    if (reply.size() >= 20) std::copy(request.begin() + 12, request.begin() + 20, reply.begin() + 12);
    asio::write(peer, asio::buffer(reply));
    std::error_code ec;
    peer.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(500);
  std::string message;
  try {
    Client client("127.0.0.1:" + std::to_string(port), options);
  } catch (const Error& e) {
    message = e.what();
  }
  server.join();
  return message;
}

TEST(Client, LyingEncapsulationRepliesAreErrorsThatSayWhat) {
  const auto header = [](std::uint16_t command, std::uint16_t length, std::uint32_t session, std::uint32_t status) {
    EncapHeader h;
    h.command = command;
    h.session = session;
    h.status = status;
    Bytes b = encode_encap(h, {});
    b[2] = static_cast<std::uint8_t>(length);
    b[3] = static_cast<std::uint8_t>(length >> 8);
    return b;
  };
  const auto with_body = [](Bytes b, Bytes body) {
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes answer;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"length beyond any reply", header(command::REGISTER_SESSION, 60000, 1, 0), "announced a reply of 60000 bytes"},
      {"length longer than sent", with_body(header(command::REGISTER_SESSION, 4, 1, 0), {1, 0}), "closed the connection"},
      {"another command", with_body(header(command::LIST_IDENTITY, 4, 1, 0), {1, 0, 0, 0}), "answered encapsulation command"},
      {"refused", header(command::REGISTER_SESSION, 0, 0, 0x69), "Unsupported encapsulation protocol revision"},
      {"no session handle", with_body(header(command::REGISTER_SESSION, 4, 0, 0), {1, 0, 0, 0}), "no session handle"},
      {"body too short", with_body(header(command::REGISTER_SESSION, 2, 7, 0), {1, 0}), "RegisterSession reply is malformed"},
      {"half a header", Bytes(10, 0), "closed the connection"},
  };
  for (const Case& c : cases) EXPECT_THAT(error_against(c.answer), HasSubstr(c.message)) << c.name;
}

TEST(Client, RefusedConnectionIsAnError) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  EXPECT_THROW(Client("127.0.0.1:" + std::to_string(port)), Error);
}

}  // namespace
}  // namespace eip
