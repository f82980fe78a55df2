// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/errors.hpp"
#include "eip/client.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::plcsim {
namespace {

using testing::RawPeer;

using testing::small_line;

class SimulatorSession : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(SimulatorOptions options) {
    if (sim) sim->stop();
    sim = std::make_unique<Simulator>(small_line(), std::move(options));
    sim->start();
  }
  std::unique_ptr<Simulator> sim;
};

TEST_F(SimulatorSession, ListensOnLoopbackAtAFreePortAndStopsCleanly) {
  EXPECT_EQ(sim->host(), "127.0.0.1");
  ASSERT_NE(sim->port(), 0);
  EXPECT_EQ(sim->path(), "127.0.0.1:" + std::to_string(sim->port()));
  RawPeer peer(sim->port());
  ASSERT_EQ(peer.register_session(), 0u);
  sim->stop();
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_THROW(RawPeer again(sim->port()), std::system_error);
  sim->stop();  // idempotent
}

TEST_F(SimulatorSession, StopsWhileClientsKeepArrivingAndStartsAgain) {
  SimulatorOptions options;
  options.port = sim->port();
  sim->stop();
  sim = std::make_unique<Simulator>(small_line(), options);
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  std::thread client([&] {
    while (!done) {
      try {
        RawPeer peer(options.port);
        if (peer.register_session() == 0) ++sessions;
      } catch (const std::exception&) {
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    sim->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim->stop();
  }
  done = true;
  client.join();
  EXPECT_GT(sessions.load(), 0);
  EXPECT_FALSE(sim->running());
}

TEST_F(SimulatorSession, RefusesAnAddressThatIsNotAnIpAddress) {
  SimulatorOptions options;
  options.host = "plc.example";
  Simulator bad(small_line(), options);
  EXPECT_THROW(bad.start(), InvalidArgument);
}

TEST_F(SimulatorSession, RegistersAndUnregistersSessions) {
  RawPeer peer(sim->port());
  ASSERT_EQ(peer.register_session(), 0u);
  EXPECT_NE(peer.session(), 0u);
  auto reply = peer.exchange(peer.frame(eip::command::REGISTER_SESSION, eip::encode_register_session_data(2)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(eip::decode_encap_header(*reply).status, 0x69u);  // unsupported protocol version

  peer.send(peer.frame(eip::command::UNREGISTER_SESSION, {}));
  EXPECT_TRUE(peer.closed_by_peer());
  const Record record = sim->record();
  EXPECT_EQ(record.sessions, 1u);
  EXPECT_EQ(record.unregistered, 1u);
}

TEST_F(SimulatorSession, MessagesNeedTheSessionOfTheirOwnSocket) {
  RawPeer first(sim->port());
  RawPeer second(sim->port());
  ASSERT_EQ(first.register_session(), 0u);
  const eip::Request identity{eip::service::GET_ATTRIBUTES_ALL, eip::logical_path(eip::cip_class::IDENTITY, 1), {}};
  // No session yet, then a session that belongs to another socket.
  for (std::uint32_t session : {0u, first.session()}) {
    second.set_session(session);
    auto reply = second.exchange(second.frame(eip::command::SEND_RR_DATA,
                                              eip::unconnected_command_data(eip::encode_request(identity))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(eip::decode_encap_header(*reply).status, 0x64u) << session;
  }
}

TEST_F(SimulatorSession, AnswersListIdentityAndIdentityWithTheImageIdentity) {
  const auto& id = small_line()->identity();
  RawPeer peer(sim->port());
  auto reply = peer.exchange(peer.frame(eip::command::LIST_IDENTITY, {}));
  ASSERT_TRUE(reply);
  // ListIdentity data is the item count and the items.
  eip::Reader r(eip::ByteView(*reply).subspan(eip::ENCAP_HEADER_SIZE));
  ASSERT_EQ(r.u16(), 1);
  ASSERT_EQ(r.u16(), 0x000C /* list identity */);
  auto listed = eip::decode_list_identity_item(r.bytes(r.u16()));
  EXPECT_EQ(listed.product_name, id.product_name);
  EXPECT_EQ(listed.serial, id.serial);

  ASSERT_EQ(peer.register_session(), 0u);
  auto direct = peer.unconnected({eip::service::GET_ATTRIBUTES_ALL, eip::logical_path(eip::cip_class::IDENTITY, 1), {}});
  ASSERT_TRUE(direct.ok()) << direct.status_text();
  auto identity = eip::decode_identity(direct.data);
  EXPECT_EQ(identity.vendor_id, id.vendor_id);
  EXPECT_EQ(identity.product_code, id.product_code);
  EXPECT_EQ(identity.revision_major, 33);
  EXPECT_EQ(identity.revision_minor, 11);
  EXPECT_EQ(identity.serial, id.serial);
  EXPECT_EQ(identity.product_name, "1756-L83E/B");
}

// Unconnected Send: the identity request routed through the backplane to the CPU's slot.
eip::Request routed(const eip::Request& inner, std::uint8_t port, std::uint8_t slot) {
  eip::Writer w;
  w.u8(0x0A);
  w.u8(0x0E);
  const eip::Bytes message = eip::encode_request(inner);
  w.u16(static_cast<std::uint16_t>(message.size()));
  w.bytes(message);
  if (message.size() % 2) w.u8(0);
  w.u8(1);
  w.u8(0);
  w.u8(port);
  w.u8(slot);
  return {eip::service::UNCONNECTED_SEND, eip::logical_path(eip::cip_class::CONNECTION_MANAGER, 1), w.take()};
}

TEST_F(SimulatorSession, RoutesUnconnectedSendToItsOwnSlotOnly) {
  RawPeer peer(sim->port());
  ASSERT_EQ(peer.register_session(), 0u);
  const eip::Request identity{eip::service::GET_ATTRIBUTES_ALL, eip::logical_path(eip::cip_class::IDENTITY, 1), {}};
  auto ok = peer.unconnected(routed(identity, 1, 0));
  ASSERT_TRUE(ok.ok()) << ok.status_text();
  EXPECT_EQ(ok.service, 0x01 /* get attributes all */);
  EXPECT_EQ(eip::decode_identity(ok.data).serial, small_line()->identity().serial);
  auto wrong_slot = peer.unconnected(routed(identity, 1, 3));
  EXPECT_EQ(wrong_slot.general_status, 0x01 /* connection failure */);

  // A packet of reads travels routed too; a connection cannot be opened from inside a packet.
  const eip::Request packet{eip::service::MULTIPLE_SERVICE_PACKET, eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                            eip::encode_multiple_service({eip::encode_request(testing::read_request("Counts[2]")),
                                                          eip::encode_request(identity)})};
  auto packed = peer.unconnected(routed(packet, 1, 0));
  ASSERT_TRUE(packed.ok()) << packed.status_text();
  EXPECT_EQ(eip::decode_multiple_service(packed.data).size(), 2u);
  eip::ForwardOpen fo;
  fo.ot_parameters = fo.to_parameters = eip::connection_parameters(504, false);
  fo.connection_path = {eip::ClassSegment{eip::cip_class::MESSAGE_ROUTER}, eip::InstanceSegment{1}};
  const eip::Request open{eip::service::FORWARD_OPEN, eip::logical_path(eip::cip_class::CONNECTION_MANAGER, 1),
                          eip::encode_forward_open(fo, false)};
  auto inside = peer.unconnected({eip::service::MULTIPLE_SERVICE_PACKET, eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1),
                                  eip::encode_multiple_service({eip::encode_request(open)})});
  EXPECT_EQ(eip::decode_reply(eip::decode_multiple_service(inside.data).at(0)).general_status,
            0x08 /* service not supported */);
  EXPECT_TRUE(sim->record().connections.empty());
}

struct OpenCase {
  const char* name;
  bool large;
  std::uint16_t size;
  bool allow_large;
  std::uint8_t slot;
  std::uint8_t status;
  std::optional<std::uint16_t> extended;
};

TEST_F(SimulatorSession, ForwardOpensGrantOrRefuseAsAControllerDoes) {
  const std::vector<OpenCase> cases = {
      {"large", true, 4002, true, 0, 0x00, {}},
      {"small", false, 504, true, 0, 0x00, {}},
      {"large switched off", true, 4002, false, 0, 0x08, {}},
      {"small still served", false, 504, false, 0, 0x00, {}},
      {"too large", true, 4100, true, 0, 0x01, 0x0109},
      {"another slot", false, 504, true, 2, 0x01, 0x0312},
  };
  for (const auto& c : cases) {
    SimulatorOptions options;
    options.large_forward_open = c.allow_large;
    start(options);
    RawPeer peer(sim->port());
    ASSERT_EQ(peer.register_session(), 0u);
    auto reply = peer.open(c.large, c.size, c.slot);
    EXPECT_EQ(reply.general_status, c.status) << c.name;
    if (c.extended) {
      ASSERT_FALSE(reply.additional_status.empty()) << c.name;
      EXPECT_EQ(reply.additional_status[0], *c.extended) << c.name;
    }
    const auto record = sim->record();
    if (c.status == 0) {
      ASSERT_EQ(record.connections.size(), 1u) << c.name;
      EXPECT_EQ(record.connections[0].large, c.large) << c.name;
      EXPECT_EQ(record.connections[0].size, c.size) << c.name;
    } else {
      EXPECT_TRUE(record.connections.empty()) << c.name;
      EXPECT_EQ(record.forward_open_refused, 1u) << c.name;
    }
  }
}

TEST_F(SimulatorSession, ConnectedMessagingNeedsAnOpenConnectionAndForwardCloseEndsIt) {
  RawPeer peer(sim->port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  auto reply = peer.connected(testing::read_request("Counts"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok()) << reply->status_text();

  auto closed = peer.close_connection();
  EXPECT_TRUE(closed.ok()) << closed.status_text();
  EXPECT_TRUE(sim->record().connections.at(0).closed);
  // The id is gone: the encapsulation layer says the data is wrong.
  EXPECT_FALSE(peer.connected(testing::read_request("Counts")));
  EXPECT_EQ(peer.last_header().status, 0x03u);
  // Closing twice finds nothing.
  EXPECT_EQ(peer.close_connection().general_status, 0x01 /* connection failure */);
}

TEST_F(SimulatorSession, ServesSeveralClientsAtOnce) {
  constexpr int CLIENTS = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&] {
      RawPeer peer(sim->port());
      if (peer.register_session() != 0 || !peer.open(true, 4002).ok()) return;
      int ok = 0;
      for (int n = 0; n < 50; ++n) {
        auto reply = peer.connected(testing::read_request("Counts[2]"));
        if (reply && reply->ok() && eip::decode_tag_data(reply->data).value == eip::Bytes{3, 0, 0, 0}) ++ok;
      }
      if (ok == 50 && peer.close_connection().ok()) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), CLIENTS);
  const auto record = sim->record();
  EXPECT_EQ(record.tcp_connections, static_cast<std::size_t>(CLIENTS));
  EXPECT_EQ(record.count(0x4C /* read tag */, "Counts[2]"), 50u * CLIENTS);
}

TEST_F(SimulatorSession, DropsAConnectionThatStaysSilentForTheIdleTime) {
  SimulatorOptions options;
  options.idle_timeout_s = 0.3;
  start(options);
  RawPeer silent(sim->port());
  RawPeer talking(sim->port());
  ASSERT_EQ(talking.register_session(), 0u);
  // Each request starts the idle time afresh: a peer that keeps talking keeps its connection.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(talking.exchange(talking.frame(eip::command::LIST_IDENTITY, {})).has_value()) << "request " << i;
  }
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(talking.closed_by_peer(std::chrono::milliseconds(5000)));
}

TEST_F(SimulatorSession, RefusesSessionsPastItsCapUntilOneEnds) {
  SimulatorOptions options;
  options.max_sessions = 2;
  start(options);
  RawPeer first(sim->port());
  RawPeer second(sim->port());
  RawPeer third(sim->port());
  ASSERT_EQ(first.register_session(), 0u);
  ASSERT_EQ(second.register_session(), 0u);
  EXPECT_EQ(third.register_session(), eip::encap_status::NO_RESOURCES);
  EXPECT_TRUE(third.closed_by_peer());
  // The client's own words for the refusal.
  try {
    eip::Client client(sim->path());
    ADD_FAILURE() << "a third session was granted";
  } catch (const eip::Error& e) {
    EXPECT_STREQ(e.what(), "The controller refused the request: Insufficient memory in the target.");
  }
  // Unregistering frees its place.
  first.send(first.frame(eip::command::UNREGISTER_SESSION, {}));
  EXPECT_TRUE(first.closed_by_peer());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint32_t status = 1;
  while (status != 0 && std::chrono::steady_clock::now() < until) {
    RawPeer next(sim->port());
    status = next.register_session();
  }
  EXPECT_EQ(status, 0u);
  // Sockets that never register are closed past twice the cap.
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawPeer>(sim->port()));
  // Closed at once; the wait is long only for a machine busy with other work.
  EXPECT_TRUE(idle.back()->closed_by_peer(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kelmora::plcsim
