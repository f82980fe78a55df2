// SPDX-License-Identifier: Apache-2.0
#include "offline.hpp"

#include <new>
#include <ostream>

#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::cli {

OfflineController load_offline(const std::string& image_path) {
  try {
    OfflineController controller{image::ControllerImage::load_file(image_path), {}, {}, {}, {}, {}, 0};
    controller.definitions = controller.image.typed_definitions();
    plc::TagTreeBuilder builder(controller.definitions);
    controller.roots = builder.build();
    return controller;
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw image::ImageError("Not enough memory to build the tag tree of the image " + image_path + ".");
  }
}

OfflineController load_project(const std::string& project_path) {
  try {
    image::Project project = image::read_project_file(project_path);
    plc::Definitions definitions = project.typed_definitions();
    OfflineController controller{std::move(project.image), std::move(definitions), {}, std::move(project.notes),
                                 std::move(project.warnings), std::move(project.partial), project.undescribed.size()};
    plc::TagTreeBuilder builder(controller.definitions);
    controller.roots = builder.build();
    controller.notes->attach(controller.roots);
    return controller;
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw image::ImageError("Not enough memory to build the tag tree of the project file " + project_path + ".");
  }
}

std::string offline_source(const Args& args) {
  const auto image = args.option("--image");
  const auto project = args.option("--l5x");
  if (image && project) throw UsageError("give either --image FILE or --l5x FILE, not both.");
  if (!image && !project) throw UsageError("missing --image FILE or --l5x FILE.");
  return image ? *image : *project;
}

OfflineController load_offline(const Args& args, std::ostream& err) {
  const std::string source = offline_source(args);
  if (args.option("--image")) return load_offline(source);
  OfflineController controller = load_project(source);
  for (const std::string& warning : controller.warnings) err << source << ": " << warning << ".\n";
  return controller;
}

}  // namespace kelmora::cli
