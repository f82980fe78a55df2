// SPDX-License-Identifier: Apache-2.0
#include <ostream>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "kelmora/monitoring/state_discovery.hpp"
#include "offline.hpp"

namespace kelmora::cli {
namespace {

int run_state_discover(const Args& args, std::ostream& out, std::ostream& err) {
  const OfflineController controller = load_offline(args, err);
  const monitoring::MachineStateDiscovery discovery = monitoring::MachineStateDiscoveryEngine().discover(controller.roots);
  out << monitoring::to_json(discovery).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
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
