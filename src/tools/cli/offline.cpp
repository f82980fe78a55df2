#include "offline.hpp"

#include <new>

#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

OfflineController load_offline(const std::string& image_path) {
  try {
    OfflineController controller{image::ControllerImage::load_file(image_path), {}, {}};
    controller.definitions = controller.image.to_definitions();
    plc::TagTreeBuilder builder(controller.definitions.tags, controller.definitions.data_types);
    controller.roots = builder.build();
    return controller;
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw image::ImageError("Not enough memory to build the tag tree of the image " + image_path + ".");
  }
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
