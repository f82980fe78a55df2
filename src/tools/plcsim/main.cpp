// kelmora-plcsim: serves controller images over EtherNet/IP on this machine, for tests and demos.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

#include "image/controller_image.hpp"
#include "image/project_file.hpp"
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
    "  --help           this text\n"
    "\n"
    "Several controllers in one process, e.g. a demo plant of three machines:\n"
    "  kelmora-plcsim --image press.json --port 44818 --image oven.json --port 44819 \\\n"
    "                 --image wrapper.json --port 44820\n"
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

std::vector<Serve> parse_arguments(int argc, char** argv) {
  std::vector<Serve> serves;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      std::exit(0);
    }
    if (arg == "--demo") {
      const auto plant = kelmora::plcsim::find_demo_plant(kelmora::plcsim::running_program_folder());
      if (!plant) fail("no demo plant was installed with this program.");
      try {
        for (const auto& controller : kelmora::plcsim::demo_controllers(*plant))
          serves.push_back({controller.image.string(), false, controller.host, controller.port});
      } catch (const std::exception& e) {
        fail(e.what());
      }
      std::cout << "demo plant: " << plant->string() << "\n";
      continue;
    }
    if (arg != "--image" && arg != "--l5x" && arg != "--host" && arg != "--port") fail("unknown argument \"" + arg + "\"; see --help.");
    if (i + 1 >= argc) fail(arg + " needs a value; see --help.");
    const std::string value = argv[++i];
    if (arg == "--image" || arg == "--l5x") {
      serves.push_back({value});
      serves.back().project = arg == "--l5x";
      continue;
    }
    if (serves.empty()) fail(arg + " must follow the --image or --l5x it belongs to.");
    if (arg == "--host") {
      serves.back().host = value;
    } else {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        fail("--port must be a number from 0 to 65535, not \"" + value + "\".");
      }
      serves.back().port = static_cast<std::uint16_t>(port);
    }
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
