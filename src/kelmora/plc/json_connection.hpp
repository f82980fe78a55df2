// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "kelmora/plc/client.hpp"

namespace kelmora::plc {

// A connection that answers in the JSON shapes files use (controller_info_json.hpp,
// definitions_json.hpp) and is read through the typed interface: for stand-in controllers in tests and
// tools. The identity is read from `json_info()`; the definitions from `json_tags()` and
// `json_data_types()`, a missing map counting as an empty one.
class JsonConnection : public ClientConnection {
 public:
  std::optional<ControllerInfo> info() final;
  std::optional<Definitions> definitions() final;

 protected:
  // The identity map ("name", "product_name", "revision", "serial", ...), or nothing.
  virtual std::optional<nlohmann::ordered_json> json_info() = 0;
  // Tag name -> tag definition, both scopes ("Program:" names for program tags), or nothing.
  virtual std::optional<nlohmann::ordered_json> json_tags() = 0;
  // Data-type name -> data-type definition, or nothing.
  virtual std::optional<nlohmann::ordered_json> json_data_types() = 0;
};

}  // namespace kelmora::plc
