// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command registry of kelmora-cli. Each command lives in its own .cpp file and registers itself:
//
//   namespace { const bool registered = kelmora::cli::register_command({
//       .name = "tree", .usage = "tree --image FILE", .summary = "...", .help = "...",
//       .options = {"--image"}, .flags = {}, .run = run_tree}); }
//
// main.cpp dispatches on the first word and prints the help of every registered command.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::cli {

// The exit codes, one meaning each (listed by --help):
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_TAGS_FAILED = 1;  // some tags failed (read, monitor), or another operation failed
inline constexpr int EXIT_BAD_INPUT = EXIT_TAGS_FAILED;
inline constexpr int EXIT_USAGE = 2;       // wrong command line
inline constexpr int EXIT_CONTROLLER = 3;  // the controller cannot be reached or talked to
inline constexpr int EXIT_FILE = 4;        // a file, or the output, cannot be read or written
inline constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 success; 1 some tags failed (read, monitor); 2 wrong usage; 3 the controller cannot\n"
    "be reached or talked to; 4 a file, or the output, cannot be read or written.\n";

// A wrong command line; main prints it with a pointer to --help and exits with EXIT_USAGE.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Standard output failed part-way through a command, which stopped there; main prints the message,
// with the reason and what was kept, and exits with EXIT_FILE.
class OutputError : public std::runtime_error {
 public:
  explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// A command's words after its name: "--name value" (or "--name=value") options, "--flag" flags and
// positional words. Unknown options, a missing value and repeated options are usage errors.
class Args {
 public:
  Args(const std::vector<std::string>& words, const std::vector<std::string>& options, const std::vector<std::string>& flags);

  std::optional<std::string> option(std::string_view name) const;
  // The option's value; a UsageError naming it when it is missing.
  std::string required(std::string_view name, std::string_view what = "VALUE") const;
  bool flag(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string, std::less<>> options_;
  std::vector<std::string> flags_;
  std::vector<std::string> positional_;
};

struct Command {
  std::string name;
  std::string usage;    // "tree --image FILE"
  std::string summary;  // one line for the command list
  std::string help;     // what it does, its options and its output
  std::vector<std::string> options;  // options taking a value, e.g. "--image"
  std::vector<std::string> flags;    // options without one
  // Output to `out`, messages to `err`; returns the exit code. Throw UsageError for a wrong command
  // line and any other exception for bad input: main turns them into exit codes 2 and 1.
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> run;
  bool positional_allowed = false;
};

// Adds a command; returns true so that it can initialise a file-scope constant.
bool register_command(Command command);
// Every registered command, by name.
const std::map<std::string, Command>& commands();

// What a command built and no longer needs is normally freed when the command returns. The program
// (main) asks instead to keep it until the process exits, which frees it all at once: freeing a
// plant-size snapshot node by node costs a tenth of a second the user waits for. What is kept stays
// reachable (a leak checker does not count it); tests, which run many commands in one process, free it.
void keep_results_until_exit();
void release_or_keep(std::shared_ptr<const void> result);

// The whole program, for main and for tests: argv without the program name.
int run_cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace kelmora::cli
