// Every action of the command-line tool, run as a user would run it, against a simulator that records
// each CIP service it receives: nothing outside the read allowlist may ever reach the controller.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eip/cip.hpp"
#include "image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::reliability {
namespace {

const std::string CLI = std::string(KELMORA_BINARY_DIR) + "/kelmora-cli";
const std::string IMAGE = std::string(KELMORA_FIXTURES_DIR) + "/small_line.json";

// The (service, target) pairs a read-only client may send. Targets are objects by name; "tag" stands
// for any tag path.
const std::set<std::pair<std::uint8_t, std::string>> ALLOWED = {
    {eip::service::GET_ATTRIBUTES_ALL, "Identity"},
    {eip::service::FORWARD_OPEN, "Connection Manager"},
    {eip::service::LARGE_FORWARD_OPEN, "Connection Manager"},
    {eip::service::FORWARD_CLOSE, "Connection Manager"},
    {eip::service::GET_INSTANCE_ATTRIBUTE_LIST, "Symbol"},
    {eip::service::GET_ATTRIBUTE_LIST, "Template"},
    {eip::service::READ_TEMPLATE, "Template"},
    {eip::service::MULTIPLE_SERVICE_PACKET, "Message Router"},
    {eip::service::READ_TAG, "tag"},
    {eip::service::READ_TAG_FRAGMENTED, "tag"},
};

bool is_object(const std::string& target) {
  static const std::set<std::string> objects = {"Identity", "Connection Manager", "Symbol", "Template", "Message Router"};
  return objects.count(target) != 0 || target.rfind("class 0x", 0) == 0;
}

int run(const std::string& arguments) {
  const std::string quiet = " >/dev/null 2>&1";
  const int status = std::system((CLI + " " + arguments + quiet).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReadOnlyProof, NoActionOfTheCommandLineToolSendsAnythingButReads) {
  ASSERT_TRUE(std::filesystem::exists(CLI)) << CLI;
  plcsim::SimulatorOptions options;
  options.max_connection_size = 504;  // small packets: fragmented reads and several packets per batch
  plcsim::Simulator sim(image::ControllerImage::load_file(IMAGE), options);
  sim.start();
  const auto logs = std::filesystem::temp_directory_path() / ("kelmora-readonly-" + std::to_string(::getpid()));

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
  EXPECT_EQ(run("monitor " + sim.path() + " " + tags + " --poll 0.1 --seconds 1 --log-dir " + logs.string()), 0);
  // A wrong command line must not send anything either.
  EXPECT_NE(run("monitor " + sim.path() + " --poll 0.01 --seconds 1 Machine_Faulted"), 0);

  const plcsim::Record record = sim.record();
  EXPECT_GT(record.sessions, 0u);
  EXPECT_GT(record.count(eip::service::READ_TAG), 0u);
  EXPECT_TRUE(record.refused.empty()) << "refused service " << eip::hex(record.refused.front().service) << " to "
                                      << record.refused.front().target;
  for (const plcsim::ServiceCount& s : record.services) {
    const std::string target = is_object(s.target) ? s.target : "tag";
    EXPECT_EQ(ALLOWED.count({s.service, target}), 1u)
        << eip::service_name(s.service) << " (" << eip::hex(s.service) << ") reached " << s.target;
  }
  std::filesystem::remove_all(logs);
}

}  // namespace
}  // namespace kelmora::reliability
