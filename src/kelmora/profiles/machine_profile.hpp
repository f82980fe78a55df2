// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelmora/monitoring/machine_state.hpp"

namespace kelmora::profiles {

// Everything kept about one machine. The field order is the key order of the profile file. The first
// four fields have no default: leaving one out of a designated initialiser is a compile error.
struct MachineProfile {
  std::string name;
  std::string plc_path;
  double poll_seconds;
  std::vector<std::string> tags;
  std::vector<std::string> favorites = {};
  std::vector<std::string> dashboard_tags = {};
  std::optional<std::string> running_tag = std::nullopt;
  std::optional<std::string> ready_tag = std::nullopt;
  monitoring::StateRules state_rules = {};  // stored exactly as built
  bool read_only = true;
  // The file held poll_seconds as a whole number without a fraction ("1", not "1.0"); it is shown and
  // written back in that form. Not a key of its own.
  bool poll_seconds_integer = false;

  friend bool operator==(const MachineProfile&, const MachineProfile&) = default;
};

}  // namespace kelmora::profiles
