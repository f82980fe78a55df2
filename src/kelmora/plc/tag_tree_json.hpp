// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "kelmora/plc/definitions_json.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::plc {

namespace detail {
struct OwnedDefinitions {
  Definitions definitions;
};
}  // namespace detail

// The tree builder over maps in the JSON shape (definitions_json.hpp), read once into the typed form
// and held for as long as the builder lives: for tools and tests whose definitions come as JSON.
class JsonTagTreeBuilder : private detail::OwnedDefinitions, public TagTreeBuilder {
 public:
  using Json = nlohmann::ordered_json;

  JsonTagTreeBuilder(const Json& tags, const Json& data_types, int max_array_elements = 100, int max_depth = 20,
                     std::size_t max_nodes = DEFAULT_MAX_NODES)
      : detail::OwnedDefinitions{from_json(tags, data_types)},
        TagTreeBuilder(definitions, max_array_elements, max_depth, max_nodes) {}
  // The builder points into the definitions it holds.
  JsonTagTreeBuilder(const JsonTagTreeBuilder&) = delete;
  JsonTagTreeBuilder& operator=(const JsonTagTreeBuilder&) = delete;
};

}  // namespace kelmora::plc
