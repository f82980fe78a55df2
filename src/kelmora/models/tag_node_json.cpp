// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/tag_node_json.hpp"

namespace kelmora::models {
namespace {

// A definition entry as the text a user would read.
std::string entry_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// "Set": present, not zero and not empty; a list of zeros counts as set.
bool is_set(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  // json::empty() is false for every string, so texts are measured themselves.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_boolean()) return value.get<bool>();
  return true;
}

}  // namespace

nlohmann::ordered_json metadata_json(const TagNode& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (node.meta.shape) {
    case NodeMetadata::Shape::NONE:
      break;
    case NodeMetadata::Shape::NODE:
      out["raw_type"] = node.meta.raw_type.str();
      out["type_class"] = node.meta.type_class.str();
      out["parent_type"] = node.parent_type().str();
      out["parent_path"] = node.parent_path();
      break;
    case NodeMetadata::Shape::ARRAY_ROOT:
      out["base_type"] = node.meta.raw_type.str();
      out["element_count"] = node.meta.element_count;
      if (node.meta.truncated) {
        out["truncated"] = true;
        out["shown_elements"] = node.meta.shown_elements;
      }
      break;
    case NodeMetadata::Shape::DINT_BIT:
      out["parent_type"] = node.meta.parent_type.str();
      out["bit_number"] = node.bit.value_or(0);
      out["parent_path"] = node.parent_path();
      break;
  }
  if (node.meta.notes != nullptr) {
    if (!node.meta.notes->description.empty()) out["description"] = node.meta.notes->description;
    if (!node.meta.notes->alias_for.empty()) out["alias_for"] = node.meta.notes->alias_for;
  }
  return out;
}

ControllerTag controller_tag_from_definition(const std::string& name, const nlohmann::ordered_json& definition) {
  ControllerTag tag;
  tag.name = name;
  tag.scope = name.starts_with("Program:") ? "Program" : "Controller";
  if (!definition.is_object()) return tag;

  const auto entry = [&](const char* key) -> const nlohmann::ordered_json& {
    static const nlohmann::ordered_json null;
    auto it = definition.find(key);
    return it == definition.end() ? null : *it;
  };
  const std::string type_name = entry_text(entry("data_type_name"));
  tag.data_type = !type_name.empty() ? type_name : entry_text(entry("data_type"));

  const nlohmann::ordered_json* dims = nullptr;
  if (is_set(entry("dimensions"))) dims = &entry("dimensions");
  else if (is_set(entry("dim"))) dims = &entry("dim");
  if (dims != nullptr) {
    if (dims->is_array()) {
      std::string joined;
      for (const auto& d : *dims) {
        const std::string part = entry_text(d);
        if (part.empty() || (d.is_number() && d.get<double>() == 0.0) || part == "0") continue;
        if (!joined.empty()) joined += " \u00d7 ";
        joined += part;
      }
      tag.dimensions = joined;
    } else {
      tag.dimensions = entry_text(*dims);
    }
  }
  tag.external_access = entry_text(entry("external_access"));
  return tag;
}

}  // namespace kelmora::models
