// SPDX-License-Identifier: Apache-2.0
// Project files (.L5X) as a user may open them in the machine window, the offline tools or the simulator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelmora/image/project_file.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kelmora::image::Project project = kelmora::image::parse_project(text, "fuzz");
    // The typed definitions hold the tags kept without members too.
    const auto definitions = project.typed_definitions();
    auto roots = kelmora::plc::TagTreeBuilder(definitions).build();
    project.notes->attach(roots);
  } catch (const kelmora::image::ImageError&) {
  }
  return 0;
}
