#include "offline.hpp"

#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

OfflineController load_offline(const std::string& image_path) {
  OfflineController controller{image::ControllerImage::load_file(image_path), {}, {}};
  controller.definitions = controller.image.typed_definitions();
  plc::TagTreeBuilder builder(controller.definitions);
  controller.roots = builder.build();
  return controller;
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
