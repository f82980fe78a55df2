// SPDX-License-Identifier: Apache-2.0
#include "command.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/models/json_limits.hpp"
#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/models/regular_file.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "text/wrap_text.hpp"

namespace kelmora::cli {

namespace {

std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Help texts are wrapped at 80 columns as they are printed.
void print_overview(std::ostream& wrapped) {
  std::ostringstream out;
  out << "kelmora-cli: the Kelmora Ovrin command-line tool. It never writes to a controller.\n\n"
         "Usage: kelmora-cli COMMAND [OPTIONS]\n"
         "       kelmora-cli COMMAND --help   (help for one command)\n"
         "       kelmora-cli --version\n\n"
         "Commands:\n";
  std::size_t width = 0;
  for (const auto& [name, command] : commands()) width = std::max(width, name.size());
  for (const auto& [name, command] : commands())
    out << "  " << name << std::string(width - name.size() + 2, ' ') << command.summary << "\n";
  out << "\n" << EXIT_CODES_HELP;
  for (const auto& [name, command] : commands()) out << "\n" << "kelmora-cli " << command.usage << "\n" << command.help;
  wrapped << text::wrap_text(out.str());
}

void print_command_help(const Command& command, std::ostream& wrapped) {
  std::ostringstream out;
  out << "Usage: kelmora-cli " << command.usage << "\n\n" << command.summary << "\n\n" << command.help << "\n"
      << EXIT_CODES_HELP;
  wrapped << text::wrap_text(out.str());
}

// The exit code of a command that failed with `error`.
int failure_code(const std::exception& error) {
  if (dynamic_cast<const plc::ClientError*>(&error) != nullptr) return EXIT_CONTROLLER;
  if (dynamic_cast<const models::FileReadError*>(&error) != nullptr ||
      dynamic_cast<const image::ImageError*>(&error) != nullptr ||
      dynamic_cast<const profiles::ProfileError*>(&error) != nullptr ||
      dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr ||
      dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr ||
      dynamic_cast<const OutputError*>(&error) != nullptr)
    return EXIT_FILE;
  if (dynamic_cast<const InvalidArgument*>(&error) != nullptr) return EXIT_USAGE;
  return EXIT_BAD_INPUT;
}

// Everything a command printed reaches its reader, or the user learns that it did not (a full disk,
// a closed terminal); a closed pipe ends the program quietly by SIGPIPE before this.
int checked_output(std::ostream& out, std::ostream& err, const std::string& who, int code) {
  errno = 0;
  out.flush();
  if (out) return code;
  const int error = errno;
  err << who << ": The output could not be written" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
      << ".\n";
  return EXIT_FILE;
}

}  // namespace

// The short forms of the common options, where a command has them.
const std::map<std::string, std::string, std::less<>>& short_forms() {
  static const std::map<std::string, std::string, std::less<>> forms = {
      {"--image", "-i"}, {"--poll", "-p"}, {"--seconds", "-s"}, {"--quiet", "-q"}};
  return forms;
}

std::string option_names(const std::string& name) {
  const auto found = short_forms().find(name);
  return found == short_forms().end() ? name : found->second + "," + name;
}

Args::Args(const std::vector<std::string>& words, const std::vector<std::string>& options,
           const std::vector<std::string>& flags) {
  CLI::App app;
  app.set_help_flag();  // --help is answered before a command's words are parsed
  app.allow_extras(true);
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, CLI::Option*, std::less<>> given_flags;
  for (const std::string& name : options)
    app.add_option(option_names(name), values[name])
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_size(1)
        ->expected(1)
        ->allow_extra_args(false);
  for (const std::string& name : flags) given_flags[name] = app.add_flag(option_names(name));
  // "--" ends the options: every word after it is positional.
  const auto end_of_options = std::find(words.begin(), words.end(), "--");
  for (auto word = words.begin(); word != end_of_options; ++word)
    for (const std::string& name : flags)
      if (word->rfind(name + "=", 0) == 0) throw UsageError(name + " takes no value");
  // CLI11 takes the words in reverse order.
  std::vector<std::string> reversed(std::make_reverse_iterator(end_of_options), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    // An option without its value.
    for (const std::string& name : options)
      if (std::string(e.what()).find(name) != std::string::npos) throw UsageError(name + " needs a value");
    throw UsageError(e.what());
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  for (const std::string& word : app.remaining()) {
    if (word.size() > 1 && word[0] == '-') throw UsageError("unknown option " + word.substr(0, word.find('=')));
    positional_.push_back(word);
  }
  if (end_of_options != words.end()) positional_.insert(positional_.end(), end_of_options + 1, words.end());
  for (auto& [name, given] : values) {
    if (given.size() > 1) throw UsageError(name + " is given twice");
    if (!given.empty()) options_.emplace(name, given.front());
  }
  for (const auto& [name, option] : given_flags)
    if (option->count() > 0) flags_.push_back(name);
}

std::optional<std::string> Args::option(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::string Args::required(std::string_view name, std::string_view what) const {
  auto value = option(name);
  if (!value || value->empty()) throw UsageError("missing " + std::string(name) + " " + std::string(what));
  return *value;
}

bool Args::flag(std::string_view name) const { return contains(flags_, name); }

bool register_command(Command command) {
  std::string name = command.name;
  registry().insert_or_assign(std::move(name), std::move(command));
  return true;
}

const std::map<std::string, Command>& commands() { return registry(); }

namespace {
// Never destroyed: what it holds is reachable from here until the process ends.
std::vector<std::shared_ptr<const void>>* kept_results = nullptr;
}  // namespace

void keep_results_until_exit() {
  if (kept_results == nullptr) kept_results = new std::vector<std::shared_ptr<const void>>();
}

void release_or_keep(std::shared_ptr<const void> result) {
  if (kept_results != nullptr && result) kept_results->push_back(std::move(result));
}

int run_cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.empty()) {
    err << "kelmora-cli: no command given.\nRun 'kelmora-cli --help' for the commands.\n";
    return EXIT_USAGE;
  }
  const std::string& first = argv[0];
  if (first == "--version") {
    out << "kelmora-cli " << KELMORA_VERSION << "\n";
    return checked_output(out, err, "kelmora-cli", EXIT_OK);
  }
  if (first == "--help" || first == "-h" || first == "help") {
    if (argv.size() > 1) {
      auto it = commands().find(argv[1]);
      if (it == commands().end()) {
        err << "kelmora-cli: unknown command '" << argv[1] << "'.\nRun 'kelmora-cli --help' for the commands.\n";
        return EXIT_USAGE;
      }
      print_command_help(it->second, out);
      return checked_output(out, err, "kelmora-cli", EXIT_OK);
    }
    print_overview(out);
    return checked_output(out, err, "kelmora-cli", EXIT_OK);
  }
  auto it = commands().find(first);
  if (it == commands().end()) {
    err << "kelmora-cli: unknown command '" << first << "'.\nRun 'kelmora-cli --help' for the commands.\n";
    return EXIT_USAGE;
  }
  const Command& command = it->second;
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end() || std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
    print_command_help(command, out);
    return checked_output(out, err, "kelmora-cli " + command.name, EXIT_OK);
  }
  try {
    Args args(rest, command.options, command.flags);
    if (!command.positional_allowed && !args.positional().empty())
      throw UsageError("unexpected argument '" + args.positional().front() + "'");
    const int code = command.run(args, out, err);
    return checked_output(out, err, "kelmora-cli " + command.name, code);
  } catch (const UsageError& e) {
    std::string message = e.what();
    if (message.empty() || message.back() != '.') message += '.';
    err << "kelmora-cli " << command.name << ": " << message << "\nUsage: kelmora-cli " << command.usage
        << "\nRun 'kelmora-cli " << command.name << " --help' for more.\n";
    return EXIT_USAGE;
  } catch (const std::bad_alloc&) {
    // Everything the command held is freed by now, so the message itself has room.
    models::rearm_memory_reserve();
    err << "kelmora-cli " << command.name << ": Not enough memory to finish the command.\n";
    return EXIT_BAD_INPUT;
  } catch (const std::exception& e) {
    const bool library = dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr;
    err << "kelmora-cli " << command.name << ": " << (library ? models::brief_parse_error(e.what()) : e.what()) << "\n";
    // A refusal by the controller: what its status means and where to look, under the message.
    std::istringstream advice(plc::status_advice(e));
    for (std::string line; std::getline(advice, line);) err << "  " << line << "\n";
    return failure_code(e);
  }
}

}  // namespace kelmora::cli
