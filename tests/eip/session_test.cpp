// SPDX-License-Identifier: Apache-2.0
#include "eip/session.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "eip/simulated_controller.hpp"

namespace eip::detail {
namespace {

using kelmora::plcsim::Simulator;
using kelmora::plcsim::SimulatorOptions;
using testing::path_to;
using testing::small_line;

TEST(Session, OpensTheConnectionTheControllerGrantsAndFallsBackTo504) {
  struct Case {
    const char* name;
    bool client_large;
    bool sim_large;
    bool expect_large;
    std::uint16_t expect_size;
    std::size_t expect_refused;
  };
  for (const Case& c : {Case{"large granted", true, true, true, 4002, 0},
                        Case{"large refused, falls back", true, false, false, 504, 1},
                        Case{"large not asked for", false, true, false, 504, 0}}) {
    SCOPED_TRACE(c.name);
    SimulatorOptions sim_options;
    sim_options.large_forward_open = c.sim_large;
    Simulator sim(small_line(), sim_options);
    sim.start();
    ClientOptions options;
    options.large_forward_open = c.client_large;
    Session session(path_to(sim), options);
    session.open();
    EXPECT_TRUE(session.is_open());
    EXPECT_EQ(session.large_connection(), c.expect_large);
    EXPECT_EQ(session.connection_size(), c.expect_size);
    EXPECT_EQ(session.capacity(), c.expect_size - 2u);
    const auto record = sim.record();
    EXPECT_EQ(record.sessions, 1u);
    EXPECT_EQ(record.forward_open_refused, c.expect_refused);
    ASSERT_EQ(record.connections.size(), 1u);
    EXPECT_EQ(record.connections[0].large, c.expect_large);
    EXPECT_EQ(record.connections[0].size, c.expect_size);
    // The connection carries a read.
    const Reply reply = session.send(request::read_tag(tag_path("Counts"), 1), true);
    EXPECT_TRUE(reply.ok());
    session.close();
  }
}

TEST(Session, RefusedConnectionsLeaveNothingOpen) {
  SimulatorOptions sim_options;
  sim_options.faults.refuse_connections = true;
  Simulator sim(small_line(), sim_options);
  sim.start();
  ClientOptions options;
  Session session(path_to(sim), options);
  EXPECT_THROW(session.open(), Error);
  EXPECT_FALSE(session.is_open());
  EXPECT_TRUE(sim.record().connections.empty());
}

TEST(Session, SendPointRefusesWritesWithoutSendingAnything) {
  Simulator sim(small_line());
  sim.start();
  ClientOptions options;
  Session session(path_to(sim), options);
  session.open();
  const Path counts = tag_path("Counts");
  // A DINT element with the value 7: what a write would carry.
  const Bytes dint_write{0xC4, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00};
  const Bytes rmw{0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    Request request;
  };
  const Case cases[] = {
      {"Write Tag", Request{service::WRITE_TAG, counts, dint_write}},
      {"Read-Modify-Write", Request{service::READ_MODIFY_WRITE, counts, rmw}},
      {"Write Tag Fragmented", Request{service::WRITE_TAG_FRAGMENTED, counts, dint_write}},
      {"write inside a Multiple Service Packet",
       request::multiple_service({request::read_tag(counts, 1), Request{service::WRITE_TAG, counts, dint_write}})},
  };
  for (const Case& c : cases) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(c.name).append(connected ? " connected" : " unconnected"));
      const std::size_t before = sim.record().encapsulation_requests;
      const std::size_t requests_before = session.stats.requests;
      EXPECT_THROW(session.send(c.request, connected), Error);
      EXPECT_THROW(CheckedRequest{c.request}, Error);
      EXPECT_EQ(session.stats.requests, requests_before);
      // A read afterwards is the one request the controller sees.
      EXPECT_TRUE(session.send(request::read_tag(counts, 1), connected).ok());
      EXPECT_EQ(sim.record().encapsulation_requests, before + 1);
    }
  }
  const auto record = sim.record();
  EXPECT_EQ(record.count(0x4D /* write tag */), 0u);
  EXPECT_EQ(record.count(0x53 /* write tag fragmented */), 0u);
  EXPECT_TRUE(record.refused.empty());
  session.close();
}

// A checked request is sent only as the bytes that were checked: a fault elsewhere in the process that
// changes them afterwards (here into a write, or into another read) is refused at the send point.
TEST(Session, SendPointRefusesACheckedRequestChangedAfterItsCheck) {
  Simulator sim(small_line());
  sim.start();
  ClientOptions options;
  Session session(path_to(sim), options);
  session.open();
  const Path counts = tag_path("Counts");
  const auto into_write = [](Bytes& b) { b[0] = service::WRITE_TAG; };
  const auto other_element = [](Bytes& b) { b.back() ^= 0x01; };
  const auto longer = [](Bytes& b) { b.insert(b.end(), {0x00, 0x00, 0x00, 0x00}); };
  struct Case {
    const char* name;
    Request request;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"read turned into a write", request::read_tag(counts, 1), into_write},
      {"read of another element count", request::read_tag(counts, 1), other_element},
      {"packet grown", request::multiple_service({request::read_tag(counts, 1), request::read_tag(counts, 1)}), longer},
  };
  for (const Case& c : cases) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(c.name).append(connected ? " connected" : " unconnected"));
      CheckedRequest checked(c.request);
      EXPECT_TRUE(checked.intact());
      EXPECT_TRUE(session.send(checked, connected).ok());
      const std::size_t before = sim.record().encapsulation_requests;
      const std::size_t requests_before = session.stats.requests;
      // What a stray write through a dangling pointer would do; the bytes are not otherwise reachable.
      c.change(const_cast<Bytes&>(checked.bytes()));
      EXPECT_FALSE(checked.intact());
      EXPECT_THROW(session.send(checked, connected), Error);
      if (connected) {
        EXPECT_THROW(session.post(checked), Error);
      }
      EXPECT_EQ(session.stats.requests, requests_before);
      EXPECT_EQ(sim.record().encapsulation_requests, before);
      // The session is still in step: the next read goes out and is answered.
      EXPECT_TRUE(session.send(request::read_tag(counts, 1), connected).ok());
    }
  }
  EXPECT_EQ(sim.record().count(0x4D /* write tag */), 0u);
  EXPECT_TRUE(sim.record().refused.empty());
  session.close();
}

TEST(Session, CloseIsIdempotentAndEndsSessionAndConnection) {
  Simulator sim(small_line());
  sim.start();
  ClientOptions options;
  Session session(path_to(sim), options);
  session.open();
  session.close();
  EXPECT_FALSE(session.is_open());
  EXPECT_NO_THROW(session.close());
  EXPECT_FALSE(session.is_open());
  const auto record = sim.record();
  ASSERT_EQ(record.connections.size(), 1u);
  EXPECT_TRUE(record.connections[0].closed);
  EXPECT_EQ(record.count(0x4E /* forward close */), 1u);
  EXPECT_THROW(session.send(request::read_tag(tag_path("Counts"), 1), true), Error);
}

TEST(Session, CloseOfANeverOpenedSessionDoesNothing) {
  Simulator sim(small_line());
  sim.start();
  ClientOptions options;
  Session session(path_to(sim), options);
  EXPECT_NO_THROW(session.close());
  EXPECT_NO_THROW(session.close());
  EXPECT_FALSE(session.is_open());
  EXPECT_EQ(sim.record().tcp_connections, 0u);
}

}  // namespace
}  // namespace eip::detail
