#include "offline.hpp"

#include <charconv>

#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

OfflineController load_offline(const std::string& image_path, std::size_t max_tree_nodes) {
  OfflineController controller{image::ControllerImage::load_file(image_path), {}, {}};
  controller.definitions = controller.image.typed_definitions();
  plc::TagTreeBuilder builder(controller.definitions, 100, 20, max_tree_nodes);
  controller.roots = builder.build();
  return controller;
}

std::size_t max_tree_nodes(const Args& args) {
  const std::optional<std::string> text = args.option("--max-tree-nodes");
  if (!text) return plc::TagTreeBuilder::DEFAULT_MAX_NODES;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || value == 0)
    throw UsageError("--max-tree-nodes needs a whole number of at least 1, not '" + *text + "'");
  return value;
}

std::string grouped(std::size_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace kelmora::cli
