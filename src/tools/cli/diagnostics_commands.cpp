// SPDX-License-Identifier: Apache-2.0
#include <ostream>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "offline.hpp"

namespace kelmora::cli {
namespace {

using json = nlohmann::ordered_json;

std::string dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

int run_discover(const Args& args, std::ostream& out, std::ostream& err) {
  const OfflineController controller = load_offline(args, err);
  const diagnostics::FaultDiscoveryEngine engine;
  json list = json::array();
  for (const diagnostics::DiagnosticCandidate& candidate : engine.discover(controller.roots)) {
    json entry = diagnostics::to_dict(candidate);
    if (!candidate.node->description().empty()) entry["description"] = std::string(candidate.node->description());
    list.push_back(std::move(entry));
  }
  out << dump(list, 2) << '\n';
  return EXIT_OK;
}

int run_evaluate(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string image_path = offline_source(args);
  if (args.positional().empty()) throw UsageError("evaluate needs at least one tag PATH.");
  const OfflineController controller = load_offline(args, err);

  // Stored nodes by path; a DINT's bit is looked up through its DINT, which makes it to last.
  std::unordered_map<std::string_view, const models::TagNode*> by_path;
  models::walk_forest_without_bits(controller.roots,
                                   [&](const models::TagNode& node) { by_path.emplace(node.full_path, &node); });
  const auto find = [&](const std::string& path) -> const models::TagNode* {
    if (const auto it = by_path.find(path); it != by_path.end()) return it->second;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const auto owner = by_path.find(std::string_view(path).substr(0, dot));
    if (owner == by_path.end() || !owner->second->dint_bits) return nullptr;
    const models::TagNode& dint = *owner->second;
    for (std::size_t i = dint.children.size(); i < dint.child_count(); ++i)
      if (dint.child(i).full_path == path) return &dint.child(i);
    return nullptr;
  };

  const diagnostics::FaultDiscoveryEngine engine;
  int code = EXIT_OK;
  for (const std::string& path : args.positional()) {
    const models::TagNode* found = find(path);
    if (found == nullptr) {
      const std::string message = "Tag " + path + " is not in the tag tree of " + image_path + ".";
      out << dump(json{{"full_path", path}, {"error", message}}) << '\n';
      err << message << '\n';
      code = EXIT_BAD_INPUT;
      continue;
    }
    const diagnostics::DiagnosticDecision decision = engine.evaluate(*found);
    json line = json::object();
    line["full_path"] = found->full_path;
    line["auto_monitor_eligibility"] = diagnostics::text(decision.auto_monitor_eligibility);
    line["reasons"] = decision.reasons;
    line["candidate"] = decision.candidate ? diagnostics::to_dict(*decision.candidate) : json(nullptr);
    out << dump(line) << '\n';
  }
  return code;
}

const bool discover_registered = register_command({
    .name = "discover",
    .usage = "discover --image FILE | --l5x FILE",
    .summary = "List the diagnostic candidates fault discovery finds in a controller image or project file.",
    .help =
        "  Reads the controller image FILE (or the .L5X project file), builds its tag tree and runs fault discovery over it, as a\n"
        "  connection does after an upload. Prints a JSON array of the candidates in discovery order\n"
        "  (score high to low, then path), each with \"full_path\", \"data_type\", \"category\",\n"
        "  \"confidence\", \"score\", \"reasons\", \"auto_monitor_eligibility\", \"eligibility_reasons\",\n"
        "  \"polarity\", \"scope\", \"incident_eligible\" and \"machine_fault_driving\", and from a project\n"
        "  file the tag's \"description\" when it has one (descriptions are shown, never scored).\n",
    .options = {"--image", "--l5x"},
    .flags = {},
    .run = run_discover,
});

const bool evaluate_registered = register_command({
    .name = "evaluate",
    .usage = "evaluate --image FILE | --l5x FILE PATH...",
    .summary = "Explain the fault discovery verdict on the given tags of a controller image or project file.",
    .help =
        "  Reads the controller image FILE (or the .L5X project file) and prints one JSON object per line for each tag PATH (full\n"
        "  path, exactly as the tree names it): \"full_path\", \"auto_monitor_eligibility\" (\"rejected\"\n"
        "  when the tag is no diagnostic), \"reasons\" and \"candidate\" (the object discover prints, or\n"
        "  null). A path that is not in the tree gives a line with \"full_path\" and \"error\" and the\n"
        "  exit code 1.\n",
    .options = {"--image", "--l5x"},
    .flags = {},
    .run = run_evaluate,
    .positional_allowed = true,
});

}  // namespace
}  // namespace kelmora::cli
