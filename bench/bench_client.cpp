// SPDX-License-Identifier: Apache-2.0
// End-to-end figures of the EtherNet/IP client against the simulator on loopback:
//   (a) upload, tree and fault discovery of a generated controller of 10,000 tags and 300 structure types;
//   (b) one batch read of 1,000, 10,000 and 20,000 mixed atomic tags, with the requests used and the lower
//       bound of requests at the negotiated connection size;
//   (c) the tag-list requests of that upload with replies cut at 20 entries and filling the connection;
//   (d) a read of 1,000 tags by name and by Symbol instance: requests and time.
// Run: build/bench/bench_client [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/upload_json.hpp"
#include "kelmora/plc/tag_tree_json.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int TYPES = 300;
constexpr int TAGS = 10'000;
const char* ATOMICS[] = {"BOOL", "SINT", "INT", "DINT", "LINT", "REAL", "LREAL", "UDINT"};
const char* WORDS[] = {"Motor", "Valve", "Conveyor", "Fault", "Alarm", "Jam", "Interlock", "Speed", "Temp", "Pressure"};

// A plant-like controller: structure types that nest earlier ones, atomic and structure tags, arrays,
// program tags, names that fault discovery will score.
json generate_image(std::vector<std::string>& atomic_names) {
  json doc;
  doc["identity"] = {{"name", "Bench_Controller"}, {"product_name", "1756-L85E/B"}, {"revision", "33.11"},
                     {"serial", 12345}, {"slot", 0}};
  json types = json::object();
  for (int t = 0; t < TYPES; ++t) {
    json members = json::array();
    members.push_back({{"name", "Run"}, {"type", "BOOL"}});
    members.push_back({{"name", "Faulted"}, {"type", "BOOL"}});
    members.push_back({{"name", "Speed"}, {"type", "REAL"}});
    members.push_back({{"name", "Code"}, {"type", "DINT"}});
    members.push_back({{"name", "History"}, {"type", "INT"}, {"dims", {4}}});
    members.push_back({{"name", "Delay"}, {"type", "TIMER"}});
    if (t > 0 && t % 3 == 0) members.push_back({{"name", "Child"}, {"type", "TYPE_" + std::to_string(t - 1)}});
    if (t % 4 == 1) {
      // More than eight BOOLs (a second hidden host byte), a BOOL array member and the other built-ins.
      for (int b = 0; b < 10; ++b) members.push_back({{"name", "Flag" + std::to_string(b)}, {"type", "BOOL"}});
      members.push_back({{"name", "Bits"}, {"type", "BOOL"}, {"dims", {64}}});
      members.push_back({{"name", "Count"}, {"type", "COUNTER"}});
      members.push_back({{"name", "Seq"}, {"type", "CONTROL"}});
    }
    types["TYPE_" + std::to_string(t)] = {{"members", members}};
  }
  doc["data_types"] = types;
  json tags = json::array();
  json program = json::array();
  int structures = 0;
  for (int i = 0; i < TAGS; ++i) {
    const std::string name = std::string(WORDS[i % 10]) + "_" + std::to_string(i);
    json tag;
    if (i % 10 < 7) {
      tag = {{"name", name}, {"type", ATOMICS[i % 8]}};
      if (i % 97 == 0) tag["dims"] = {16};
      if (i % 89 == 0) tag = {{"name", name}, {"type", "BOOL"}, {"dims", {128}}};
      if (i % 83 == 0) tag = {{"name", name}, {"type", i % 2 == 0 ? "TIMER" : "COUNTER"}};
    } else {
      tag = {{"name", name}, {"type", "TYPE_" + std::to_string(structures++ % TYPES)}};
    }
    if (i % 5 == 4) program.push_back(tag);
    else tags.push_back(tag);
  }
  doc["controller_tags"] = tags;
  doc["programs"] = {{"MainProgram", program}};
  const auto atomic = [](const json& t) {
    const std::string type = t["type"].get<std::string>();
    return !t.contains("dims") && type.rfind("TYPE_", 0) != 0 && type != "TIMER" && type != "COUNTER";
  };
  for (const auto& t : tags)
    if (atomic(t)) atomic_names.push_back(t["name"]);
  for (const auto& t : program)
    if (atomic(t)) atomic_names.push_back("Program:MainProgram." + t["name"].get<std::string>());
  // Members of structure tags are atomic reads too; they fill the 10,000.
  for (const auto& t : tags) {
    if (t["type"].get<std::string>().rfind("TYPE_", 0) != 0) continue;
    for (const char* m : {"Speed", "Code", "Run", "Delay.ACC"}) atomic_names.push_back(t["name"].get<std::string>() + "." + m);
  }
  // More members after those, for a batch of 20,000 (the first 10,000 names stay as they were).
  for (const auto& t : tags) {
    if (t["type"].get<std::string>().rfind("TYPE_", 0) != 0) continue;
    for (const char* m : {"Faulted", "History[1]", "Delay.PRE"}) atomic_names.push_back(t["name"].get<std::string>() + "." + m);
  }
  return doc;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> atomic_names;
  const json doc = generate_image(atomic_names);
  auto image = std::make_shared<const kelmora::image::ControllerImage>(kelmora::image::ControllerImage::from_json(doc, "bench"));
  kelmora::plcsim::Simulator sim(image);
  sim.start();
  const std::string path = sim.path();
  std::printf("controller: %zu tags, %zu structure types used, simulator on %s\n", image->tags().size(),
              image->to_definitions().data_types.size(), path.c_str());

  // (a) upload, tree, discovery.
  std::vector<double> upload_ms;
  std::size_t requests = 0, nodes = 0, candidates = 0;
  for (int r = 0; r < repetitions; ++r) {
    sim.clear_record();
    const auto start = Clock::now();
    const kelmora::connection::ControllerSnapshot snap = kelmora::connection::ControllerConnection(path).load_snapshot();
    upload_ms.push_back(ms(Clock::now() - start));
    requests = sim.record().encapsulation_requests;
    nodes = 0;
    kelmora::models::walk_forest(snap.tag_tree(), [&](const kelmora::models::TagNode&) { ++nodes; });
    candidates = snap.diagnostics().size();
  }
  std::printf("(a) upload + tree + discovery: median %.1f ms (min %.1f) over %d runs; %zu encapsulated requests; "
              "%zu tree nodes, %zu candidates; target < 1500 ms\n",
              median(upload_ms), *std::min_element(upload_ms.begin(), upload_ms.end()), repetitions, requests, nodes,
              candidates);

  // (b) batch reads on one open, uploaded connection; the upload alone is timed on the way.
  eip::Client client(path);
  const auto upload_start = Clock::now();
  client.upload();
  std::printf("    the client's upload alone: %.1f ms, %zu CIP requests\n", ms(Clock::now() - upload_start),
              client.stats().requests);
  {
    auto t0 = Clock::now();
    const kelmora::plc::UploadedDefinitions defs = kelmora::plc::definitions_from_upload(*client.uploaded());
    auto t1 = Clock::now();
    auto roots = std::make_shared<const std::vector<kelmora::models::TagNode>>(
        kelmora::plc::JsonTagTreeBuilder(defs.tags, defs.data_types).build());
    auto t2 = Clock::now();
    const auto found = kelmora::diagnostics::FaultDiscoveryEngine().discover(roots);
    auto t3 = Clock::now();
    std::printf("    definition maps %.1f ms, tree %.1f ms, discovery %.1f ms (%zu candidates)\n", ms(t1 - t0), ms(t2 - t1),
                ms(t3 - t2), found.size());
  }
  for (std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{20000}}) {
    if (atomic_names.size() < count) {
      std::printf("(b) only %zu atomic names generated\n", atomic_names.size());
      return 1;
    }
    std::vector<std::string> names(atomic_names.begin(), atomic_names.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<double> times;
    std::size_t used = 0, errors = 0;
    for (int r = 0; r < repetitions * 4; ++r) {
      const std::size_t before = client.stats().requests;
      const auto start = Clock::now();
      const auto results = client.read(names);
      times.push_back(ms(Clock::now() - start));
      used = client.stats().requests - before;
      errors = static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& x) { return !x.error.empty(); }));
    }
    std::printf("(b) batch read of %zu tags: median %.2f ms (min %.2f); %zu requests, lower bound %zu at %u bytes; "
                "%zu errors%s\n",
                count, median(times), *std::min_element(times.begin(), times.end()), used, client.packing_bound(names),
                client.connection_size(), errors, count == 1000 ? "; target < 10 ms" : "");
  }
  // (d) by name and by instance, 1,000 tags on the uploaded connection.
  {
    std::vector<std::string> names(atomic_names.begin(), atomic_names.begin() + 1000);
    for (bool instances : {false, true}) {
      eip::ClientOptions o;
      o.instance_paths = instances;
      eip::Client c(path, o);
      c.upload();
      std::vector<double> times;
      std::size_t used = 0, errors = 0;
      for (int r = 0; r < repetitions * 4; ++r) {
        const std::size_t before = c.stats().requests;
        const auto start = Clock::now();
        const auto results = c.read(names);
        times.push_back(ms(Clock::now() - start));
        used = c.stats().requests - before;
        errors = static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& x) { return !x.error.empty(); }));
      }
      std::printf("(d) read of 1000 tags %s: median %.2f ms (min %.2f); %zu requests, %zu errors\n",
                  instances ? "by Symbol instance" : "by name           ", median(times),
                  *std::min_element(times.begin(), times.end()), used, errors);
    }
  }
  client.close();
  sim.stop();

  // (c) tag-list requests of the whole upload: replies of 20 entries against replies that fill 4002 bytes.
  for (std::size_t chunk : {std::size_t{20}, std::size_t{0}}) {
    kelmora::plcsim::SimulatorOptions so;
    so.tag_list_chunk = chunk;
    kelmora::plcsim::Simulator s(image, so);
    s.start();
    eip::Client c(s.path());
    c.upload();
    std::size_t lists = 0;
    for (const auto& svc : s.record().services)
      if (svc.service == eip::service::GET_INSTANCE_ATTRIBUTE_LIST) lists += svc.count;
    std::printf("(c) upload of %zu tags, tag-list replies %s: %zu tag-list requests, %zu CIP requests in all\n",
                c.uploaded()->tags.size(), chunk == 0 ? "filling the connection" : "of 20 entries         ", lists,
                c.stats().requests);
    c.close();
    s.stop();
  }
  return 0;
}
