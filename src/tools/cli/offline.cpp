#include "offline.hpp"

#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

OfflineController load_offline(const std::string& image_path) {
  OfflineController controller{image::ControllerImage::load_file(image_path), {}, {}};
  controller.definitions = controller.image.to_definitions();
  plc::TagTreeBuilder builder(controller.definitions.tags, controller.definitions.data_types);
  controller.roots = builder.build();
  return controller;
}

}  // namespace kelmora::cli
