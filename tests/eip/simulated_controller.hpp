#pragma once

// The small fixture controller the session and upload tests talk to, served in-process on loopback.

#include <memory>
#include <string>

#include "eip/client.hpp"
#include "image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

namespace eip::detail::testing {

inline std::shared_ptr<const kelmora::image::ControllerImage> small_line() {
  static auto image = std::make_shared<const kelmora::image::ControllerImage>(
      kelmora::image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json"));
  return image;
}

inline ControllerPath path_to(const kelmora::plcsim::Simulator& sim) {
  return parse_controller_path(std::string("127.0.0.1:").append(std::to_string(sim.port())));
}

}  // namespace eip::detail::testing
