// SPDX-License-Identifier: Apache-2.0
// A controller that lists more tags than any real one: --programs programs of --tags-each DINT tags
// each, every listing complete and quick. Prints "serving on 127.0.0.1:PORT" and serves until killed,
// so that an upload by kelmora-cli (or the desktop program) can be measured against it:
//
//   build/bench/bench_hostile_controller --programs 1000 --tags-each 2000 &
//   /usr/bin/time -v build/kelmora-cli upload 127.0.0.1:PORT
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/reliability/fake_controller.hpp"

namespace {

using kelmora::reliability::FakeController;

std::uint32_t instance_of(const eip::Request& r) {
  for (const auto& seg : r.path)
    if (const auto* i = std::get_if<eip::InstanceSegment>(&seg)) return i->id;
  return 0;
}

volatile std::sig_atomic_t stop = 0;
extern "C" void on_stop(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t programs = 1000;
  std::uint32_t tags_each = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const auto value = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (option == "--programs") programs = value;
    else if (option == "--tags-each") tags_each = value;
  }
  static constexpr std::uint16_t ids[] = {1, 2, 8, 10};
  FakeController plc([=](const eip::Request& r) -> std::optional<eip::Bytes> {
    if (r.service == eip::service::GET_ATTRIBUTES_ALL) {
      eip::Identity id;
      id.vendor_id = 1;
      id.device_type = 14;
      id.product_name = "Endless";
      return FakeController::reply(r.service, 0, eip::encode_identity(id));
    }
    if (r.service != eip::service::GET_INSTANCE_ATTRIBUTE_LIST)
      return FakeController::reply(r.service, eip::status::SERVICE_NOT_SUPPORTED);
    const std::uint32_t start = std::max<std::uint32_t>(instance_of(r), 1);
    const bool program_scope = !r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front());
    const std::uint32_t total = program_scope ? tags_each : programs;
    std::vector<eip::SymbolEntry> entries;
    for (std::uint32_t i = start; i <= total && entries.size() < 100; ++i) {
      eip::SymbolEntry e;
      e.instance = i;
      e.name = program_scope ? "Tag" + std::to_string(i) : "Program:P" + std::to_string(i);
      e.type = eip::SymbolType::atomic(eip::type_code::DINT);
      entries.push_back(e);
    }
    const bool last = entries.empty() || entries.back().instance >= total;
    return FakeController::reply(r.service, last ? 0 : eip::status::PARTIAL_TRANSFER, eip::encode_tag_list(entries, ids));
  });
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  std::printf("serving on %s\n", plc.path().c_str());
  std::fflush(stdout);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
