// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/start_up_options.hpp"

#include "kelmora/models/errors.hpp"

namespace kelmora::ui {

std::string start_up_usage() {
  return "Usage: kelmora-ovrin [--open-all] [--connect] [--start]\n"
         "\n"
         "Starts the Kelmora Ovrin plant monitor, which watches Logix controllers over EtherNet/IP\n"
         "and never writes to, forces or changes one.\n"
         "\n"
         "Without options the plant monitor starts empty and waits for you. The options do at start-up\n"
         "what the buttons do, and report errors the same way:\n"
         "  --open-all   opens every saved machine profile (\"Open All Profiles\")\n"
         "  --connect    also connects each opened machine read-only (\"Connect & Load Tags\"); implies --open-all\n"
         "  --start      also starts live monitoring on each connected machine whose profile has tags\n"
         "               (\"Start Live Monitoring\"); implies --connect\n"
         "  -h, --help   shows this text\n"
         "  --version    shows the program's version\n"
         "\n"
         "The plant monitor stays in front; a machine window is minimised once its machine is connected\n"
         "(and monitoring, with --start), and stays open where anything went wrong.\n";
}

bool asks_for_help(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments)
    if (argument == "--help" || argument == "-h") return true;
  return false;
}

StartUpArguments parse_start_up_arguments(const std::vector<std::string>& arguments) {
  StartUpArguments parsed;
  for (const auto& argument : arguments) {
    if (argument == "--open-all") {
      parsed.actions.open_all = true;
    } else if (argument == "--connect") {
      parsed.actions.connect = true;
    } else if (argument == "--start") {
      parsed.actions.start = true;
    } else if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else {
      throw InvalidArgument("Unknown option '" + argument + "' (try --help).");
    }
  }
  parsed.actions.connect = parsed.actions.connect || parsed.actions.start;
  parsed.actions.open_all = parsed.actions.open_all || parsed.actions.connect;
  return parsed;
}

}  // namespace kelmora::ui
