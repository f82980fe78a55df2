// SPDX-License-Identifier: Apache-2.0
// The tree builder over definitions as an upload or an image could hand them over: any JSON,
// {"tags": ..., "data_types": ...} when it is an object holding those keys.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kelmora/models/errors.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Json = nlohmann::ordered_json;
  const Json doc = Json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  const Json empty = Json::object();
  const bool split = doc.is_object() && doc.contains("tags");
  const Json& tags = split ? doc["tags"] : doc;
  const Json& types = split && doc.contains("data_types") ? doc["data_types"] : empty;
  try {
    kelmora::plc::JsonTagTreeBuilder builder(tags, types, 100, 20);
    std::size_t nodes = 0;
    kelmora::models::walk_forest(builder.build(), [&](const kelmora::models::TagNode&) { ++nodes; });
    (void)nodes;
  } catch (const kelmora::InvalidArgument&) {
  }
  return 0;
}
