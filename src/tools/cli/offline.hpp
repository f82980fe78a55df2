#pragma once

#include <string>
#include <vector>

#include "image/controller_image.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/definitions.hpp"

namespace kelmora::cli {

// A controller read from an image file instead of a network: the image, the definitions an upload of
// it would give, and the tag tree built from them with the connection's default limits.
struct OfflineController {
  image::ControllerImage image;
  plc::Definitions definitions;
  std::vector<models::TagNode> roots;
};

// Throws image::ImageError for an unreadable or invalid image.
OfflineController load_offline(const std::string& image_path);

// "1,234,567": the grouping every count in the program's texts uses.
std::string grouped(std::size_t count);

}  // namespace kelmora::cli
