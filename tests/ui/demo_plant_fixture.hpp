// SPDX-License-Identifier: Apache-2.0
#pragma once

// The demo plant of examples/demo-plant, each machine served by its own simulator on 127.0.0.1 and a
// port of its own, with its profile saved in a store of the test's so that it names that simulator.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::ui::testing {

inline std::filesystem::path demo_plant_folder() {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "examples" / "demo-plant";
}

class DemoPlant {
 public:
  // Profile name and image file of each machine, in the order the store lists them.
  static std::vector<std::pair<std::string, std::string>> machines() {
    return {{"Line3 Filler", "line3_filler.json"},
            {"Line3 Palletiser", "line3_palletiser.json"},
            {"Line3 Press", "line3_press.json"}};
  }

  // Serves every machine and saves its profile into `store`; `unserved` names a machine whose
  // profile points at a port where nothing listens any more.
  explicit DemoPlant(const profiles::ProfileStore& store, const std::string& unserved = {}) {
    const profiles::ProfileStore demo_profiles(demo_plant_folder() / "profiles");
    for (const auto& [name, image] : machines()) {
      auto sim = std::make_unique<plcsim::Simulator>(std::make_shared<const image::ControllerImage>(
          image::ControllerImage::load_file(demo_plant_folder() / image)));
      sim->start();
      auto profile = demo_profiles.load(name);
      profile.plc_path = sim->path();
      store.save(profile);
      if (name == unserved) sim->stop();
      sims_.push_back(std::move(sim));
    }
  }
  ~DemoPlant() {
    for (auto& sim : sims_) sim->stop();
  }
  DemoPlant(const DemoPlant&) = delete;
  DemoPlant& operator=(const DemoPlant&) = delete;

 private:
  std::vector<std::unique_ptr<plcsim::Simulator>> sims_;
};

}  // namespace kelmora::ui::testing
