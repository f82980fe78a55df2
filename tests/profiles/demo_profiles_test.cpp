// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "kelmora/profiles/profile_store.hpp"

namespace {

namespace fs = std::filesystem;

// Names of the controller-scoped tags of a demo image.
std::set<std::string> image_tags(const fs::path& image) {
  std::ifstream in(image);
  const auto json = nlohmann::ordered_json::parse(in);
  std::set<std::string> names;
  for (const auto& tag : json.at("controller_tags")) names.insert(tag.at("name").get<std::string>());
  return names;
}

std::string root_of(const std::string& path) { return path.substr(0, path.find_first_of(".[")); }

}  // namespace

// The demo profiles load with the store and name only tags their machine's image has.
TEST(DemoProfiles, LoadAndMatchTheirImages) {
  const fs::path plant = fs::path(KELMORA_SOURCE_DIR) / "examples" / "demo-plant";
  const kelmora::profiles::ProfileStore store(plant / "profiles");
  const std::vector<std::pair<std::string, std::string>> machines = {
      {"Line3 Filler", "line3_filler.json"}, {"Line3 Palletiser", "line3_palletiser.json"},
      {"Line3 Press", "line3_press.json"}};
  std::vector<std::string> expected_names;
  for (const auto& machine : machines) expected_names.push_back(machine.first);
  ASSERT_EQ(store.list_names(), expected_names);

  for (const auto& [name, image] : machines) {
    SCOPED_TRACE(name);
    const auto profile = store.load(name);
    EXPECT_EQ(profile.name, name);
    EXPECT_TRUE(profile.read_only);
    const std::set<std::string> tags = image_tags(plant / image);
    std::vector<std::string> referenced = profile.tags;
    referenced.insert(referenced.end(), profile.favorites.begin(), profile.favorites.end());
    referenced.insert(referenced.end(), profile.dashboard_tags.begin(), profile.dashboard_tags.end());
    if (profile.running_tag) referenced.push_back(*profile.running_tag);
    if (profile.ready_tag) referenced.push_back(*profile.ready_tag);
    for (const auto& rule : profile.state_rules)
      for (const auto& tag : rule.tags()) referenced.push_back(tag);
    for (const std::string& tag : referenced) EXPECT_TRUE(tags.contains(root_of(tag))) << tag;
    // Saving what was loaded reproduces the file byte for byte.
    std::ifstream in(plant / "profiles" / (name + ".json"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kelmora::profiles::ProfileStore::render(profile), bytes);
  }
}
