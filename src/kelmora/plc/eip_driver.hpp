#pragma once

#include <nlohmann/json.hpp>

#include "eip/client.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::plc {

// The maps an upload hands to the tree builder, in the same shape the offline image reader produces.
struct UploadedDefinitions {
  nlohmann::ordered_json information = nlohmann::ordered_json::object();
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_types = nlohmann::ordered_json::object();
};

// `slot` is the CPU's backplane slot from the controller path, when the path names one.
UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot = {});

Value to_value(const eip::Value& value);

}  // namespace kelmora::plc
