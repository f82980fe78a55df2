// SPDX-License-Identifier: Apache-2.0
#pragma once

// The small fixture controller the session and upload tests talk to, served in-process on loopback.

#include <memory>
#include <string>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "plcsim/small_line.hpp"
#include "tools/plcsim/simulator.hpp"

namespace eip::detail::testing {

using kelmora::plcsim::testing::small_line;

inline ControllerPath path_to(const kelmora::plcsim::Simulator& sim) {
  return parse_controller_path(std::string("127.0.0.1:").append(std::to_string(sim.port())));
}

}  // namespace eip::detail::testing
