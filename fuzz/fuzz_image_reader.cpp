// SPDX-License-Identifier: Apache-2.0
// Controller image files as a user may hand them to the simulator or the offline tools.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelmora/image/controller_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto image = kelmora::image::ControllerImage::parse(text, "fuzz");
    (void)image.to_definitions();
    for (const auto& tag : image.tags()) (void)image.resolve(tag.full_name());
  } catch (const kelmora::image::ImageError&) {
  }
  return 0;
}
