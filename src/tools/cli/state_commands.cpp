// SPDX-License-Identifier: Apache-2.0
#include <ostream>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "kelmora/monitoring/state_discovery.hpp"
#include "offline.hpp"

namespace kelmora::cli {
namespace {

// The discovery as a JSON object: every candidate field (enumerations as their text values) and the
// selection, in record order, followed by "monitor_tags".
nlohmann::ordered_json discovery_json(const monitoring::MachineStateDiscovery& discovery) {
  using nlohmann::ordered_json;
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json candidates = ordered_json::array();
  for (const monitoring::StateSignalCandidate& c : discovery.candidates) {
    ordered_json item = ordered_json::object();
    item["tag"] = c.tag;
    item["leaf_name"] = c.leaf_name;
    item["data_type"] = c.data_type;
    item["concept"] = monitoring::text(c.concept_);
    item["semantic_score"] = c.semantic_score;
    item["relevance_score"] = c.relevance_score;
    item["control_penalties"] = c.control_penalties;
    item["score"] = c.score;
    item["confidence"] = monitoring::text(c.confidence);
    item["accepted"] = c.accepted;
    item["reasons"] = c.reasons;
    candidates.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  out["candidates"] = std::move(candidates);
  out["running_tag"] = optional_text(discovery.running_tag);
  out["ready_tag"] = optional_text(discovery.ready_tag);
  out["ready_concept"] =
      discovery.ready_concept ? ordered_json(monitoring::text(*discovery.ready_concept)) : ordered_json(nullptr);
  out["stopped_tag"] = optional_text(discovery.stopped_tag);
  out["running_tags"] = discovery.running_tags;
  out["ready_tags"] = discovery.ready_tags;
  out["stopped_tags"] = discovery.stopped_tags;
  out["reasons"] = discovery.reasons;
  out["monitor_tags"] = discovery.monitor_tags();
  return out;
}

int run_state_discover(const Args& args, std::ostream& out, std::ostream& err) {
  const OfflineController controller = load_offline(args, err);
  const monitoring::MachineStateDiscovery discovery = monitoring::MachineStateDiscoveryEngine().discover(controller.roots);
  out << discovery_json(discovery).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return EXIT_OK;
}

const bool state_discover_registered = register_command({
    .name = "state-discover",
    .usage = "state-discover --image FILE | --l5x FILE",
    .summary = "Find the machine's running, ready/idle and stopped signals in a controller image or project file.",
    .help = "  Reads the controller image FILE (or the .L5X project file), builds its tag tree and runs machine-state discovery over it,\n"
            "  from names, paths and types alone. Prints one JSON object: \"candidates\" (every scored tag in\n"
            "  walk order with \"tag\", \"leaf_name\", \"data_type\", \"concept\", \"semantic_score\",\n"
            "  \"relevance_score\", \"control_penalties\", \"score\", \"confidence\", \"accepted\", \"reasons\"),\n"
            "  the selection \"running_tag\", \"ready_tag\", \"ready_concept\", \"stopped_tag\", \"running_tags\",\n"
            "  \"ready_tags\", \"stopped_tags\", the three selection \"reasons\" and the \"monitor_tags\" to poll.\n",
    .options = {"--image", "--l5x"},
    .flags = {},
    .run = run_state_discover,
});

}  // namespace
}  // namespace kelmora::cli
