// SPDX-License-Identifier: Apache-2.0
// kelmora-plcsim: serves controller images over EtherNet/IP on this machine, for tests and demos.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

#include <CLI/CLI.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/image/project_file.hpp"
#include "text/wrap_text.hpp"
#include "tools/plcsim/demo_plant.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: kelmora-plcsim --image FILE | --l5x FILE [--host ADDRESS] [--port N] [--image FILE ...]\n"
    "       kelmora-plcsim --demo\n"
    "\n"
#ifdef _WIN32
    "Serves each controller image as a read-only Logix controller over EtherNet/IP until Ctrl+C.\n"
#else
    "Serves each controller image as a read-only Logix controller over EtherNet/IP until SIGINT or SIGTERM.\n"
    "SIGHUP restarts every controller: all sessions and connections are lost and values start over.\n"
#endif
    "\n"
    "  --image FILE     a controller image (JSON); starts a new controller\n"
    "  --l5x FILE       a project file (.L5X) exported from the programming software; starts a new\n"
    "                   controller that holds the project's tags with the values of its data\n"
    "  --host ADDRESS   the IP address to listen on for the controller before it (default 127.0.0.1);\n"
    "                   nothing else is ever bound\n"
    "  --port N         its TCP port (default 44818; 0 picks a free one)\n"
    "  --demo           serves the demo plant installed with the program, each controller on the\n"
    "                   loopback address its profile names (the profiles are in its \"profiles\" folder)\n"
    "  --demo-hosts A,B,C\n"
    "                   serves the demo's controllers on these loopback addresses instead, one for\n"
    "                   each machine in the order of their profiles' names\n"
    "  --help           this text\n"
    "  --version        the program's version\n"
    "\n"
    "Several controllers in one process, e.g. a demo plant of three machines:\n"
    "  kelmora-plcsim --image press.json --port 44818 --image oven.json \\\n"
    "                 --port 44819 --image wrapper.json --port 44820\n"
    "An image's \"simulator\" key selects fault injection and serving options for that controller.\n"
    "As a controller does, each closes a connection idle for 60 s (\"idle_timeout_s\") and refuses\n"
    "sessions past 128 at once (\"max_sessions\").\n"
    "Each controller prints one line \"serving NAME (FILE) on HOST:PORT\" once it listens.\n";

struct Serve {
  std::string image;
  bool project = false;  // an .L5X project file rather than an image
  std::string host = "127.0.0.1";
  std::uint16_t port = 44818;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kelmora-plcsim: " << message << "\n";
  std::exit(2);
}

// "127.0.0.12,127.0.0.13": loopback IPv4 addresses only, as the demo never listens elsewhere.
std::vector<std::string> demo_hosts(const std::string& list) {
  std::vector<std::string> hosts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    std::string host = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    unsigned parts[4] = {};
    char end = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4 ||
        parts[0] != 127 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255)
      fail("--demo-hosts takes loopback addresses such as 127.0.0.12, not \"" + host + "\".");
    hosts.push_back(std::move(host));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return hosts;
}

std::vector<Serve> parse_arguments(int argc, char** argv) {
  std::vector<Serve> serves;
  std::optional<std::vector<std::string>> hosts;  // --demo-hosts
  std::size_t demo_first = 0, demo_count = 0;
  // The options act in the order given: --host and --port belong to the --image or --l5x before them.
  CLI::App app;
  app.set_help_flag();
  app.allow_extras(true);
  const auto in_order = [](CLI::Option* option) {
    option->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  in_order(app.add_flag_function("-h,--help", [](std::int64_t) {
    std::cout << kelmora::text::wrap_text(USAGE);
    std::exit(0);
  }));
  in_order(app.add_flag_function("--version", [](std::int64_t) {
    std::cout << "kelmora-plcsim " << KELMORA_VERSION << "\n";
    std::exit(0);
  }));
  in_order(app.add_flag_function("--demo", [&](std::int64_t) {
    const auto plant = kelmora::plcsim::find_demo_plant(kelmora::plcsim::running_program_folder());
    if (!plant) fail("no demo plant was installed with this program.");
    try {
      demo_first = serves.size();
      for (const auto& controller : kelmora::plcsim::demo_controllers(*plant))
        serves.push_back({controller.image.string(), false, controller.host, controller.port});
      demo_count = serves.size() - demo_first;
    } catch (const std::exception& e) {
      fail(e.what());
    }
    std::cout << "demo plant: " << plant->string() << "\n";
  }));
  in_order(app.add_option_function<std::string>("--demo-hosts", [&](const std::string& value) {
    if (hosts) fail("--demo-hosts is given twice.");
    hosts = demo_hosts(value);
  }));
  for (const char* source : {"--image", "--l5x"})
    in_order(app.add_option_function<std::string>(source, [&serves, source](const std::string& value) {
      serves.push_back({value});
      serves.back().project = std::string_view(source) == "--l5x";
    }));
  in_order(app.add_option_function<std::string>("--host", [&](const std::string& value) {
    if (serves.empty()) fail("--host must follow the --image or --l5x it belongs to.");
    serves.back().host = value;
  }));
  in_order(app.add_option_function<std::string>("--port", [&](const std::string& value) {
    if (serves.empty()) fail("--port must follow the --image or --l5x it belongs to.");
    char* end = nullptr;
    const long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 0 || port > 65535)
      fail("--port must be a number from 0 to 65535, not \"" + value + "\".");
    serves.back().port = static_cast<std::uint16_t>(port);
  }));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    for (const char* name : {"--image", "--l5x", "--host", "--port", "--demo-hosts"})
      if (std::string(e.what()).find(name) != std::string::npos) fail(std::string(name) + " needs a value; see --help.");
    fail(std::string(e.what()) + "; see --help.");
  } catch (const CLI::ParseError& e) {
    fail(std::string(e.what()) + "; see --help.");
  }
  if (!app.remaining().empty()) fail("unknown argument \"" + app.remaining().front() + "\"; see --help.");
  if (hosts) {
    if (demo_count == 0) fail("--demo-hosts belongs to --demo.");
    if (hosts->size() != demo_count)
      fail("--demo-hosts names " + std::to_string(hosts->size()) + " addresses for the demo's " +
           std::to_string(demo_count) + " controllers.");
    for (std::size_t k = 0; k < demo_count; ++k) serves[demo_first + k].host = (*hosts)[k];
  }
  if (serves.empty()) fail("give at least one --image FILE or --l5x FILE; see --help.");
  return serves;
}

#ifdef _WIN32
// Windows has no stop signals to wait for: Ctrl+C, Ctrl+Break and closing the console all end it.
std::mutex stop_mutex;
std::condition_variable stop_changed;
bool stop_requested = false;

BOOL WINAPI on_console_event(DWORD) {
  {
    const std::lock_guard lock(stop_mutex);
    stop_requested = true;
  }
  stop_changed.notify_all();
  return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);  // image and controller names are UTF-8
#endif
  const auto serves = parse_arguments(argc, argv);

#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  // Block the stop signals in every thread; the main thread waits for them below. A shell starts
  // background jobs with SIGINT ignored, and an ignored signal never reaches sigwait: restore it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

  std::vector<std::unique_ptr<kelmora::plcsim::Simulator>> simulators;
  for (const auto& serve : serves) {
    try {
      kelmora::plcsim::SimulatorOptions options;
      options.host = serve.host;
      options.port = serve.port;
      std::unique_ptr<kelmora::plcsim::Simulator> simulator;
      if (serve.project) {
        kelmora::image::Project project = kelmora::image::read_project_file(serve.image);
        // A part of a project names no controller: serving it as one would invent one.
        if (!project.partial.empty())
          throw std::runtime_error(project.partial + ": only the export of a whole controller can be served as a controller.");
        for (const std::string& warning : project.warnings) std::cerr << "kelmora-plcsim: " << serve.image << ": " << warning << ".\n";
        for (const auto& tag : project.undescribed)
          std::cerr << "kelmora-plcsim: " << serve.image << ": tag " << tag.name << " is not served: " << tag.reason << ".\n";
        simulator = std::make_unique<kelmora::plcsim::Simulator>(std::move(project.image), options);
      } else {
        simulator = kelmora::plcsim::Simulator::from_file(serve.image, options);
      }
      simulator->start();
      std::cout << "serving " << simulator->name() << " (" << serve.image << ") on " << simulator->path() << std::endl;
      simulators.push_back(std::move(simulator));
    } catch (const std::exception& e) {
      std::cerr << "kelmora-plcsim: " << serve.image << ": " << e.what() << "\n";
      for (auto& s : simulators) s->stop();
      return 1;
    }
  }

#ifdef _WIN32
  {
    std::unique_lock lock(stop_mutex);
    stop_changed.wait(lock, [] { return stop_requested; });
  }
#else
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGHUP) break;
    for (auto& s : simulators) s->restart();
    std::cout << "restarted" << std::endl;
  }
#endif
  for (auto& s : simulators) s->stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
