// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON forms of the tag model, for the command-line tool's output and for tests.

#include <string>

#include <nlohmann/json.hpp>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::models {

// The builder's annotations of a node as an ordered map ("raw_type", "parent_type", "parent_path", ...).
nlohmann::ordered_json metadata_json(const TagNode& node);

// The flat summary of a tag from its definition as an upload map holds it.
ControllerTag controller_tag_from_definition(const std::string& name, const nlohmann::ordered_json& definition);

}  // namespace kelmora::models
