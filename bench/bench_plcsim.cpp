// SPDX-License-Identifier: Apache-2.0
// The simulator's own cost, apart from any client: what one request costs inside the responder and what
// a round trip over loopback costs, for a generated controller of 10,000 tags.
// Run: build/bench/bench_plcsim
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/plcsim/plcsim_wire.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/responder.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

using namespace kelmora;

// `moving` of the REAL tags get a sine behaviour, as a plant image moves its values.
nlohmann::ordered_json generated_doc(int moving) {
  {
    nlohmann::ordered_json doc;
    doc["identity"] = {{"name", "Bench"}, {"product_name", "1756-L83E/B"}, {"revision", "33.11"}, {"serial", 1}, {"slot", 0}};
    doc["data_types"] = nlohmann::ordered_json::object();
    for (int t = 0; t < 50; ++t) {
      doc["data_types"]["UDT_" + std::to_string(t)] = {
          {"members", {{{"name", "Run"}, {"type", "BOOL"}}, {{"name", "Speed"}, {"type", "REAL"}},
                       {{"name", "Code"}, {"type", "DINT"}}, {{"name", "Delay"}, {"type", "TIMER"}}}}};
      if (t % 5 == 0) {
        // More than eight BOOLs, and a BOOL array member.
        auto& members = doc["data_types"]["UDT_" + std::to_string(t)]["members"];
        for (int b = 0; b < 9; ++b) members.push_back({{"name", "Flag" + std::to_string(b)}, {"type", "BOOL"}});
        members.push_back({{"name", "Bits"}, {"type", "BOOL"}, {"dims", {32}}});
      }
    }
    auto tags = nlohmann::ordered_json::array();
    const char* atomics[] = {"BOOL", "DINT", "REAL", "INT"};
    for (int i = 0; i < 10000; ++i) {
      std::string type = i % 10 == 0 ? "UDT_" + std::to_string(i % 50) : atomics[i % 4];
      nlohmann::ordered_json tag = {{"name", "Tag_" + std::to_string(i)}, {"type", type}};
      if (i % 100 == 1) tag = {{"name", "Tag_" + std::to_string(i)}, {"type", "BOOL"}, {"dims", {64}}};
      if (i % 100 == 3) tag = {{"name", "Tag_" + std::to_string(i)}, {"type", i % 200 == 3 ? "COUNTER" : "CONTROL"}};
      tags.push_back(tag);
    }
    doc["controller_tags"] = tags;
    auto behaviors = nlohmann::ordered_json::array();
    for (int i = 2, n = 0; i < 10000 && n < moving; i += 4) {
      if (i % 10 == 0) continue;
      behaviors.push_back({{"tag", "Tag_" + std::to_string(i)}, {"kind", "sine"}, {"offset", 50.0}, {"amplitude", 10.0},
                           {"period_s", 7.0}});
      ++n;
    }
    doc["behaviors"] = behaviors;
    return doc;
  }
}

std::shared_ptr<const image::ControllerImage> generated() {
  static auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::from_json(generated_doc(0)));
  return image;
}

std::shared_ptr<const image::ControllerImage> generated_moving() {
  static auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::from_json(generated_doc(1000)));
  return image;
}

eip::Bytes frame(std::uint16_t command, std::uint32_t session, const eip::Bytes& data) {
  eip::EncapHeader h;
  h.command = command;
  h.session = session;
  return eip::encode_encap(h, data);
}

struct Served {
  plcsim::Responder responder;
  plcsim::LinkState link;
  std::uint32_t connection = 0;
  explicit Served(std::shared_ptr<const image::ControllerImage> image = generated())
      : responder(std::move(image), plcsim::SimulatorOptions{}) {
    responder.link_opened(link);
    responder.handle(link, frame(eip::command::REGISTER_SESSION, 0, eip::encode_register_session_data()));
    eip::ForwardOpen fo;
    fo.ot_parameters = eip::connection_parameters(4002, true);
    fo.to_parameters = eip::connection_parameters(4002, true);
    fo.connection_path = {eip::backplane_port(0), eip::ClassSegment{eip::cip_class::MESSAGE_ROUTER}, eip::InstanceSegment{1}};
    responder.handle(link, frame(eip::command::SEND_RR_DATA, link.session,
                                 eip::unconnected_command_data(eip::encode_request(
                                     {eip::service::LARGE_FORWARD_OPEN, eip::logical_path(eip::cip_class::CONNECTION_MANAGER, 1),
                                      eip::encode_forward_open(fo, true)}))));
    connection = link.connections.at(0).o_t_id;
  }
  eip::Bytes connected(const eip::Request& r) {
    return frame(eip::command::SEND_UNIT_DATA, link.session, eip::connected_command_data(connection, 1, eip::encode_request(r)));
  }
};

// One page of the tag list (as many entries as a reply carries).
void BM_TagListPage(benchmark::State& state) {
  Served s;
  const std::uint16_t ids[] = {1, 2, 8, 10};
  const auto request = s.connected({eip::service::GET_INSTANCE_ATTRIBUTE_LIST,
                                    eip::logical_path(eip::cip_class::SYMBOL, 5000), eip::encode_attribute_ids(ids)});
  for (auto _ : state) benchmark::DoNotOptimize(s.responder.handle(s.link, request));
}
BENCHMARK(BM_TagListPage);

// One packet of reads filling a 4002-byte connection: the unit a batch read is made of.
// Arg 0: no moving values; arg 1: 1,000 behaviours on the image, which a packet refreshes once.
void BM_PackedReads(benchmark::State& state) {
  Served s(state.range(0) == 0 ? generated() : generated_moving());
  std::vector<eip::Bytes> reads;
  std::size_t size = 2;
  for (int i = 0; i < 10000 && size < 3600; ++i) {
    if (i % 10 == 0) continue;
    reads.push_back(eip::encode_request(plcsim::testing::read_request("Tag_" + std::to_string(i))));
    size += reads.back().size() + 2;
  }
  const auto request = s.connected({eip::service::MULTIPLE_SERVICE_PACKET,
                                    eip::logical_path(eip::cip_class::MESSAGE_ROUTER, 1), eip::encode_multiple_service(reads)});
  for (auto _ : state) benchmark::DoNotOptimize(s.responder.handle(s.link, request));
  state.counters["reads"] = static_cast<double>(reads.size());
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(reads.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PackedReads)->Arg(0)->Arg(1);

// A small connected read over loopback TCP: the latency every request pays.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  plcsim::SimulatorOptions options;
  options.threads = static_cast<std::size_t>(state.range(0));
  plcsim::Simulator sim(generated(), options);
  sim.start();
  plcsim::testing::RawPeer peer(sim.port());
  peer.register_session();
  peer.open(true, 4002);
  const auto request = plcsim::testing::read_request("Tag_1");
  for (auto _ : state) benchmark::DoNotOptimize(peer.connected(request));
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
