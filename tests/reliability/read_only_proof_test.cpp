// SPDX-License-Identifier: Apache-2.0
// Every action of the command-line tool, run as a user would run it, against a simulator that records
// each CIP service it receives: nothing outside the read allowlist may ever reach the controller.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_runner.hpp"
#include "eip/cip.hpp"
#include "kelmora/image/controller_image.hpp"
#include "plcsim/plcsim_wire.hpp"
#include "reliability/read_allowlist.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::reliability {
namespace {

const std::string CLI = kelmora::test::built_program("kelmora-cli");
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/small_line.json";

int run(const std::string& arguments) {
#ifdef _WIN32
  const std::string quiet = " >NUL 2>&1";
#else
  const std::string quiet = " >/dev/null 2>&1";
#endif
  return kelmora::test::run_shell(CLI + " " + arguments + quiet);
}

TEST(ReadOnlyProof, NoActionOfTheCommandLineToolSendsAnythingButReads) {
  ASSERT_TRUE(std::filesystem::exists(CLI)) << CLI;
  plcsim::SimulatorOptions options;
  options.max_connection_size = 504;  // small packets: fragmented reads and several packets per batch
  plcsim::Simulator sim(image::ControllerImage::load_file(IMAGE), options);
  sim.start();
  const auto logs = std::filesystem::temp_directory_path() / ("kelmora-readonly-" + std::to_string(kelmora::test::process_id()));

  // Offline actions read the image, not the controller; they run while it listens all the same.
  for (const std::string& offline : {"summary --image " + IMAGE, "tree --image " + IMAGE, "discover --image " + IMAGE,
                                     "state-discover --image " + IMAGE, "evaluate --image " + IMAGE + " Machine_Faulted",
                                     std::string("--help")})
    EXPECT_EQ(run(offline), 0) << offline;

  // Live monitoring of every kind of path: atomic, member, element, bit, BOOL array element, whole
  // structure, whole array, string, program tag, I/O tag, and one that does not exist.
  const std::string tags =
      "Machine_Faulted Motor1.Speed Motor1.OnDelay.DN Counts[2] Counts Motor1 Alarm[33] Grid[1,2] Recipe "
      "Program:MainProgram.Step Program:MainProgram.Part_Count.ACC 'Local:1:I' Counts[2].5 No_Such_Tag";
  // Exit code 1: the tag that does not exist failed.
  EXPECT_EQ(run("monitor " + sim.path() + " " + tags + " --poll 0.1 --seconds 2 --log-dir " + logs.string()), 1);
  // A wrong command line must not send anything either.
  EXPECT_NE(run("monitor " + sim.path() + " --poll 0.01 --seconds 1 Machine_Faulted"), 0);

  const plcsim::Record record = sim.record();
  EXPECT_GT(record.sessions, 0u);
  EXPECT_GT(record.count(0x4C /* read tag */), 0u);
  EXPECT_EQ(outside_allowlist(record), std::vector<std::string>{});
  std::filesystem::remove_all(logs);
}

// The proof is only as good as its check: a peer that does write is caught.
TEST(ReadOnlyProof, TheCheckSeesWritesAndReadModifyWrites) {
  plcsim::Simulator sim(image::ControllerImage::load_file(IMAGE));
  sim.start();
  plcsim::testing::RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  const eip::Path tag = eip::tag_path("Machine_Faulted");
  for (const std::uint8_t service : {eip::service::WRITE_TAG, eip::service::READ_MODIFY_WRITE, eip::service::SET_ATTRIBUTE_SINGLE}) {
    peer.connected({service, service == eip::service::SET_ATTRIBUTE_SINGLE ? eip::logical_path(eip::cip_class::IDENTITY, 1, 7) : tag,
                    {0xC1, 0, 1, 0, 1}});
  }
  const std::vector<std::string> seen = outside_allowlist(sim.record());
  for (const char* code : {"(0x4D)", "(0x4E)", "(0x10)"}) {
    bool found = false;
    for (const auto& line : seen) found = found || line.find(code) != std::string::npos;
    EXPECT_TRUE(found) << code;
  }
}

}  // namespace
}  // namespace kelmora::reliability
