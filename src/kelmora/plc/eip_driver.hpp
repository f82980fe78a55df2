// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include "eip/client.hpp"
#include "kelmora/plc/definitions.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::plc {

// The identity map of an upload; `slot` is the CPU's backplane slot from the controller path, when the
// path names one.
nlohmann::ordered_json information_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot = {});
// The tags and the structure types they reach, in the typed form the tree builder reads.
Definitions typed_definitions_from_upload(const eip::Upload& upload);

// The same in the JSON shape the offline image reader also prints.
struct UploadedDefinitions {
  nlohmann::ordered_json information = nlohmann::ordered_json::object();
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_types = nlohmann::ordered_json::object();
};

UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot = {});

Value to_value(const eip::Value& value);

}  // namespace kelmora::plc
