// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "kelmora/image/controller_image.hpp"

namespace kelmora::plcsim::testing {

// The small production line the simulator tests serve, loaded once.
inline std::shared_ptr<const image::ControllerImage> small_line() {
  static auto image = std::make_shared<const image::ControllerImage>(
      image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json"));
  return image;
}

}  // namespace kelmora::plcsim::testing
