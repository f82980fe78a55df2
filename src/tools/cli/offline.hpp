#pragma once

#include <string>
#include <vector>

#include "image/controller_image.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::cli {

// A controller read from an image file instead of a network: the image, the definitions an upload of
// it would give, and the tag tree built from them with the connection's default limits.
struct OfflineController {
  image::ControllerImage image;
  image::Definitions definitions;
  std::vector<models::TagNode> roots;
};

// Throws image::ImageError for an unreadable or invalid image.
OfflineController load_offline(const std::string& image_path);

}  // namespace kelmora::cli
