// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include "kelmora/plc/controller_info.hpp"

namespace kelmora::plc {

// The identity map snapshots hold and the command line prints: the fields that are set, in the order
// of ControllerInfo, under their own names ("optional_queries" as a map).
nlohmann::ordered_json to_json(const ControllerInfo& info);

// Reads such a map: fields of the wrong JSON type, and anything but a map, count as not told.
ControllerInfo controller_info_from_json(const nlohmann::ordered_json& map);

}  // namespace kelmora::plc
