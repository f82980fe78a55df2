// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "eip/client.hpp"

namespace kelmora::plc {

// An upload in the JSON shape the offline image reader also prints.
struct UploadedDefinitions {
  nlohmann::ordered_json information = nlohmann::ordered_json::object();
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_types = nlohmann::ordered_json::object();
};

UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot = {});

}  // namespace kelmora::plc
