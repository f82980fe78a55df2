// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/json_connection.hpp"

#include "kelmora/plc/controller_info_json.hpp"
#include "kelmora/plc/definitions_json.hpp"

namespace kelmora::plc {

std::optional<ControllerInfo> JsonConnection::info() {
  const std::optional<nlohmann::ordered_json> map = json_info();
  if (!map) return std::nullopt;
  return controller_info_from_json(*map);
}

std::optional<Definitions> JsonConnection::definitions() {
  const std::optional<nlohmann::ordered_json> tags = json_tags();
  const std::optional<nlohmann::ordered_json> data_types = json_data_types();
  const nlohmann::ordered_json none = nlohmann::ordered_json::object();
  return from_json(tags ? *tags : none, data_types ? *data_types : none);
}

}  // namespace kelmora::plc
