// SPDX-License-Identifier: Apache-2.0
#include <random>

#include <gtest/gtest.h>

#include "plcsim/plcsim_wire.hpp"
#include "plcsim/small_line.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/fault_injector.hpp"
#include "tools/plcsim/responder.hpp"

namespace kelmora::plcsim {
namespace {

using testing::small_line;

eip::Bytes frame(std::uint16_t command, std::uint32_t session, const eip::Bytes& data) {
  eip::EncapHeader h;
  h.command = command;
  h.session = session;
  return eip::encode_encap(h, data);
}

// Valid requests of every kind the simulator serves, as seeds for mutation.
std::vector<eip::Bytes> seeds(std::uint32_t session, std::uint32_t connection) {
  using namespace eip;
  std::vector<Request> requests = {
      {service::GET_ATTRIBUTES_ALL, logical_path(cip_class::IDENTITY, 1), {}},
      {service::GET_INSTANCE_ATTRIBUTE_LIST, logical_path(cip_class::SYMBOL, 0), encode_attribute_ids(std::vector<std::uint16_t>{1, 2, 8})},
      {service::GET_ATTRIBUTE_LIST, logical_path(cip_class::TEMPLATE, 0x100), encode_attribute_ids(TEMPLATE_ATTRIBUTE_IDS)},
      {service::READ_TEMPLATE, logical_path(cip_class::TEMPLATE, 0x100), encode_read_template({0, 200})},
      testing::read_request("Motor1.OnDelay.PRE"),
      testing::read_request("Grid[1,2]"),
      testing::fragmented_request("Counts", 10, 8),
      {service::MULTIPLE_SERVICE_PACKET, logical_path(cip_class::MESSAGE_ROUTER, 1),
       encode_multiple_service({encode_request(testing::read_request("Counts[1]")),
                                encode_request(testing::read_request("Alarm[1]"))})},
  };
  std::vector<Bytes> out;
  for (const auto& r : requests) {
    out.push_back(frame(command::SEND_RR_DATA, session, unconnected_command_data(encode_request(r))));
    out.push_back(frame(command::SEND_UNIT_DATA, session, connected_command_data(connection, 1, encode_request(r))));
  }
  ForwardOpen fo;
  fo.ot_parameters = connection_parameters(4002, true);
  fo.to_parameters = connection_parameters(4002, true);
  fo.connection_path = {backplane_port(0), ClassSegment{cip_class::MESSAGE_ROUTER}, InstanceSegment{1}};
  out.push_back(frame(command::SEND_RR_DATA, session,
                      unconnected_command_data(encode_request(
                          {service::LARGE_FORWARD_OPEN, logical_path(cip_class::CONNECTION_MANAGER, 1),
                           encode_forward_open(fo, true)}))));
  out.push_back(frame(command::REGISTER_SESSION, 0, encode_register_session_data()));
  out.push_back(frame(command::LIST_IDENTITY, 0, {}));
  return out;
}

// Whatever arrives, the responder answers or hangs up; it never throws, and every reply it sends is a
// whole encapsulation frame. The same holds with faults put on in front of it.
TEST(SimulatorRobustness, MutatedRequestsNeverEscapeTheResponder) {
  SimulatorOptions options;
  Responder responder(small_line(), options);
  SimulatorOptions faulty = options;
  faulty.faults.tag_errors["Counts"] = TagFault{0xFF, 0x2105};
  faulty.faults.tag_errors["Motor1"] = TagFault{};
  faulty.faults.refuse_connections = true;
  FaultInjector injector(responder, faulty);
  LinkState link;
  responder.link_opened(link);
  auto reg = responder.handle(link, frame(eip::command::REGISTER_SESSION, 0, eip::encode_register_session_data()));
  ASSERT_FALSE(reg.reply.empty());
  const std::uint32_t session = link.session;

  std::mt19937 rng(20261220);
  std::size_t replies = 0;
  for (int round = 0; round < 3000; ++round) {
    LinkState fuzz = link;
    auto base = seeds(session, 0);
    // Give the link a connection so connected seeds reach the CIP layer.
    responder.handle(fuzz, base[base.size() - 3]);
    const std::uint32_t connection = fuzz.connections.empty() ? 0 : fuzz.connections.back().o_t_id;
    auto corpus = seeds(session, connection);
    for (auto bytes : corpus) {
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && bytes.size() > eip::ENCAP_HEADER_SIZE; ++e) {
        const std::size_t at = eip::ENCAP_HEADER_SIZE + rng() % (bytes.size() - eip::ENCAP_HEADER_SIZE);
        switch (rng() % 3) {
          case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
      // Keep the header's length true to the frame, as the transport guarantees.
      const auto length = static_cast<std::uint16_t>(bytes.size() - eip::ENCAP_HEADER_SIZE);
      bytes[2] = static_cast<std::uint8_t>(length);
      bytes[3] = static_cast<std::uint8_t>(length >> 8);
      LinkState faulted = fuzz;
      for (const bool with_faults : {false, true}) {
        Outcome outcome;
        ASSERT_NO_THROW(outcome = with_faults ? injector.handle(faulted, bytes) : responder.handle(fuzz, bytes))
            << "round " << round << (with_faults ? " with faults" : "");
        if (!outcome.reply.empty()) {
          ++replies;
          ASSERT_GE(outcome.reply.size(), 24u);
          EXPECT_EQ(eip::decode_encap_header(outcome.reply).length, outcome.reply.size() - 24u);
        }
      }
    }
  }
  EXPECT_GT(replies, 20000u);
  // Still serving properly afterwards.
  auto good = responder.handle(link, seeds(session, 0)[8]);
  auto reply = eip::decode_reply(eip::decode_unconnected(eip::ByteView(good.reply).subspan(24)).cip);
  EXPECT_TRUE(reply.ok()) << reply.status_text();
}

}  // namespace
}  // namespace kelmora::plcsim
