#pragma once

#include <string>
#include <vector>

#include "image/controller_image.hpp"
#include "kelmora/models/tag_node.hpp"
#include "command.hpp"
#include "kelmora/plc/definitions.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

// A controller read from an image file instead of a network: the image, the definitions an upload of
// it would give, and the tag tree built from them with the connection's default limits.
struct OfflineController {
  image::ControllerImage image;
  plc::Definitions definitions;
  std::vector<models::TagNode> roots;
};

// Throws image::ImageError for an unreadable or invalid image, plc::TreeLimitError for a tree over
// `max_tree_nodes`.
OfflineController load_offline(const std::string& image_path,
                               std::size_t max_tree_nodes = plc::TagTreeBuilder::DEFAULT_MAX_NODES);
// The --max-tree-nodes option, or the default; a UsageError for anything but a positive number.
std::size_t max_tree_nodes(const Args& args);

// "1,234,567": the grouping every count in the program's texts uses.
std::string grouped(std::size_t count);

}  // namespace kelmora::cli
