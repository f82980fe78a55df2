// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/image/project_file.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/plc/tag_tree_json.hpp"
#include "plcsim/plcsim_wire.hpp"

extern char** environ;

namespace kelmora::plcsim {
namespace {

// kelmora-plcsim as a child process, with its standard output and error on one pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    args.insert(args.begin(), KELMORA_BINARY_DIR "/kelmora-plcsim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Output until `enough` says so, or all of it once the program ends or 5 s pass.
  std::string read_until(const std::function<bool(const std::string&)>& enough) {
    for (int waited = 0; waited < 5000 && !enough(text_);) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

  void signal(int number) { kill(pid_, number); }
  int stop(int signal) {
    kill(pid_, signal);
    return wait_exit();
  }
  // The exit code, or -1 when the program is still running after 5 s (it is then killed).
  int wait_exit() {
    int status = 0;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
      if (waited >= 5000) return -1;  // the destructor kills it
      usleep(10'000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The ports of the "serving NAME (FILE) on 127.0.0.1:PORT" lines.
std::vector<std::uint16_t> ports(const std::string& text) {
  std::vector<std::uint16_t> out;
  const std::string marker = " on 127.0.0.1:";
  for (std::size_t at = text.find("serving "); at != std::string::npos; at = text.find("serving ", at + 1)) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::size_t on = text.rfind(marker, end);
    if (on == std::string::npos || on < at) continue;
    out.push_back(static_cast<std::uint16_t>(std::stoi(text.substr(on + marker.size(), end - on - marker.size()))));
  }
  return out;
}

std::size_t lines_served(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("serving "); at != std::string::npos; at = text.find("serving ", at + 1)) {
    if (text.find('\n', at) != std::string::npos) ++n;
  }
  return n;
}

const std::string FIXTURE = KELMORA_FIXTURES_DIR "/small_line.json";

TEST(PlcsimProgram, ServesSeveralImagesAndStopsOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    Program program({"--image", FIXTURE, "--port", "0", "--image", FIXTURE, "--host", "127.0.0.1", "--port", "0"});
    const auto text = program.read_until([](const std::string& t) {
      return lines_served(t) == 2 || t.find("kelmora-plcsim:") != std::string::npos;
    });
    const auto served = ports(text);
    ASSERT_EQ(served.size(), 2u) << text;
    EXPECT_NE(served[0], served[1]);
    for (auto port : served) {
      testing::RawPeer peer(port);
      ASSERT_EQ(peer.register_session(), 0u);
      auto identity =
          peer.unconnected({eip::service::GET_ATTRIBUTES_ALL, eip::logical_path(eip::cip_class::IDENTITY, 1), {}});
      ASSERT_TRUE(identity.ok());
      EXPECT_EQ(eip::decode_identity(identity.data).serial, 305441741u);
    }
    EXPECT_EQ(program.stop(signal), 0) << signal;
  }
}

TEST(PlcsimProgram, ServesAProjectFileAsItsController) {
  const std::string project = KELMORA_FIXTURES_DIR "/project_cell.L5X";
  Program program({"--l5x", project, "--port", "0"});
  const auto served = ports(program.read_until([](const std::string& t) { return lines_served(t) == 1; }));
  ASSERT_EQ(served.size(), 1u);
  const connection::ControllerConnection controller("127.0.0.1:" + std::to_string(served[0]) + "/0");

  // The upload is what reading the file offline gives, alias and module tags included.
  const image::Project offline = image::read_project_file(project);
  const image::Definitions definitions = offline.image.to_definitions();
  std::vector<std::string> expected, uploaded;
  models::walk_forest(plc::JsonTagTreeBuilder(definitions.tags, definitions.data_types).build(),
                      [&](const models::TagNode& n) { expected.push_back(n.full_path + " " + n.data_type.str()); });
  const connection::ControllerSnapshot snapshot = controller.load_snapshot();
  models::walk_forest(snapshot.tag_tree(), [&](const models::TagNode& n) { uploaded.push_back(n.full_path + " " + n.data_type.str()); });
  EXPECT_EQ(uploaded, expected);
  EXPECT_EQ(snapshot.information().value("name", ""), "Cell7_Packer");

  // Values come from the file's data.
  std::vector<std::string> shown;
  for (const auto& t : controller.read({"Motor1.Speed", "Motor1.FaultCode", "Infeed_Jam", "Recipe", "Counts[2]",
                                        "Program:MainProgram.Current_Step", "Local:1:I.Data", "Flags[4]"}))
    shown.push_back(t.tag + "=" + plc::value_text(t.value) + t.error);
  EXPECT_EQ(shown, (std::vector<std::string>{"Motor1.Speed=12.5", "Motor1.FaultCode=-2", "Infeed_Jam=True",
                                             "Recipe='Blue 12oz'", "Counts[2]=-3", "Program:MainProgram.Current_Step=3",
                                             "Local:1:I.Data=9", "Flags[4]=True"}));
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A field export served: module tags by their logic names, built-in and string-family types with the
// file's values, as a read of the controller gives them.
TEST(PlcsimProgram, ServesAFieldExportsValues) {
  const std::string project = KELMORA_FIXTURES_DIR "/project_field.L5X";
  Program program({"--l5x", project, "--port", "0"});
  const std::string output = program.read_until([](const std::string& t) { return lines_served(t) == 1; });
  const auto served = ports(output);
  ASSERT_EQ(served.size(), 1u) << output;
  // Tags whose type the file shows no members of are named, not served silently.
  EXPECT_NE(output.find("tag ReadMsg is not served: the file holds neither a definition of the type MESSAGE"), std::string::npos)
      << output;
  const connection::ControllerConnection controller("127.0.0.1:" + std::to_string(served[0]) + "/0");
  std::vector<std::string> shown;
  for (const auto& t : controller.read({"Local:3:I.Data", "Remote_IO:1:I.Data", "Remote_IO:O.Data[2]", "Rack2:3:I.Ch[1].Data",
                                        "Rack2:3:I.Ch[1].Status.Overrange", "TIC101.SP", "TIC101.EN", "Loop1.Ctrl.SP",
                                        "Valve7.Position", "Recipe_Name.LEN", "Recipe_Name.DATA[1]", "Messages[1]", "Started",
                                        "Mix_Time", "Channel_1"}))
    shown.push_back(t.tag + "=" + plc::value_text(t.value) + t.error);
  EXPECT_EQ(shown, (std::vector<std::string>{"Local:3:I.Data=5", "Remote_IO:1:I.Data=4", "Remote_IO:O.Data[2]=3",
                                             "Rack2:3:I.Ch[1].Data=2.5", "Rack2:3:I.Ch[1].Status.Overrange=True",
                                             "TIC101.SP=50.0", "TIC101.EN=True", "Loop1.Ctrl.SP=60.0", "Valve7.Position=12.5",
                                             "Recipe_Name.LEN=5", "Recipe_Name.DATA[1]=111", "Messages[1]='Hot!'",
                                             "Started=1000500", "Mix_Time=90250000", "Channel_1=2.5"}));
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

TEST(PlcsimProgram, RefusesToServeAPartialExportAsAController) {
  const std::string partial = ::testing::TempDir() + "/partial_program.L5X";
  {
    std::ofstream out(partial);
    out << "<?xml version=\"1.0\"?>\n<RSLogix5000Content TargetName=\"Filling\" TargetType=\"Program\">\n"
           "<Controller Use=\"Context\" Name=\"Mixer_4\">\n<Programs><Program Use=\"Target\" Name=\"Filling\"><Tags>"
           "<Tag Name=\"Step\" DataType=\"DINT\"/></Tags></Program></Programs>\n</Controller>\n</RSLogix5000Content>\n";
  }
  Program program({"--l5x", partial, "--port", "0"});
  EXPECT_EQ(program.wait_exit(), 1);
  const std::string output = program.read_until([](const std::string&) { return false; });
  EXPECT_NE(output.find(partial + ": Partial export: program Filling (no controller): only the export of a whole controller can be "
                                  "served as a controller."),
            std::string::npos)
      << output;
}

TEST(PlcsimProgram, RestartsItsControllersOnSighup) {
  Program program({"--image", FIXTURE, "--port", "0"});
  const auto served = ports(program.read_until([](const std::string& t) { return lines_served(t) == 1; }));
  ASSERT_EQ(served.size(), 1u);
  testing::RawPeer before(served[0]);
  ASSERT_EQ(before.register_session(), 0u);
  program.signal(SIGHUP);
  EXPECT_TRUE(before.closed_by_peer());
  EXPECT_NE(program.read_until([](const std::string& t) { return t.find("restarted") != std::string::npos; })
                .find("restarted"),
            std::string::npos);
  testing::RawPeer after(served[0]);
  EXPECT_EQ(after.register_session(), 0u);
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

TEST(PlcsimProgram, ExplainsBadUsageAndBadImages) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "--image"},
      {{"--port", "1"}, 2, "must follow the --image"},
      {{"--image", FIXTURE, "--port", "70000"}, 2, "--port must be a number"},
      {{"--image", FIXTURE, "--bogus"}, 2, "unknown argument"},
      {{"--image", FIXTURE, "--host", "localhost", "--port", "0"}, 1, "not an IP address"},
      {{"--image", KELMORA_FIXTURES_DIR "/does_not_exist.json", "--port", "0"}, 1, "does_not_exist.json"},
      {{"--help"}, 0, "SIGINT or SIGTERM"},
  };
  for (const auto& c : cases) {
    Program program(c.args);
    const auto text = program.read_until([](const std::string&) { return false; });  // all, until it ends
    EXPECT_EQ(program.wait_exit(), c.exit_code) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelmora::plcsim
