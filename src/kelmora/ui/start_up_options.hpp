// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace kelmora::ui {

// What the plant monitor does by itself right after it starts. All off: it waits for the user.
struct StartUpActions {
  bool open_all = false;  // "Open All Profiles"
  bool connect = false;   // then "Connect & Load Tags" in each opened machine
  bool start = false;     // then "Start Live Monitoring" in each connected machine that has tags

  bool any() const { return open_all || connect || start; }
  friend bool operator==(const StartUpActions&, const StartUpActions&) = default;
};

struct StartUpArguments {
  StartUpActions actions;
  bool help = false;
};

// The usage text of the desktop program, for --help.
std::string start_up_usage();

// True when the arguments ask for the usage text; looked at before the windowing system is reached,
// so that --help works without a display.
bool asks_for_help(const std::vector<std::string>& arguments);

// Reads the program's arguments (without the program's name and without the toolkit's own options).
// --start implies --connect, which implies --open-all. Throws kelmora::InvalidArgument for anything
// else.
StartUpArguments parse_start_up_arguments(const std::vector<std::string>& arguments);

}  // namespace kelmora::ui
