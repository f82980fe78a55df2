// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmora::plcsim {

// One controller of the demo plant: its image and the loopback address its profile names.
struct DemoController {
  std::string profile;             // "Line3 Press"
  std::filesystem::path image;     // .../line3_press.json
  std::string host;                // "127.0.0.2"
  std::uint16_t port = 44818;
};

// The demo plant beside a program: <bin>/../share/kelmora-ovrin/demo-plant once installed, or
// <build>/../examples/demo-plant for a build folder inside the source tree. Nothing when neither holds
// a "profiles" folder.
std::optional<std::filesystem::path> find_demo_plant(const std::filesystem::path& program_folder);

// The folder of the running program (empty when the system does not say).
std::filesystem::path running_program_folder();

// Pairs every profile in `folder`/profiles with its image: "Line3 Press.json" serves line3_press.json
// on the address of its "plc_path". Throws kelmora::InvalidArgument for a profile without an image or
// one that names anything but a loopback address, since the demo never listens elsewhere.
std::vector<DemoController> demo_controllers(const std::filesystem::path& folder);

}  // namespace kelmora::plcsim
