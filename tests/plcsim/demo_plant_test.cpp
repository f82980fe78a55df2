// SPDX-License-Identifier: Apache-2.0
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kelmora/models/errors.hpp"
#include "tools/plcsim/demo_plant.hpp"

namespace kelmora::plcsim {
namespace {

namespace fs = std::filesystem;

class DemoPlantFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("kelmora_demo_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "profiles");
  }
  void TearDown() override { fs::remove_all(root_); }
  void profile(const std::string& name, const std::string& plc_path, bool with_image = true) {
    std::ofstream(root_ / "profiles" / (name + ".json"), std::ios::binary)
        << R"({"name": ")" << name << R"(", "plc_path": ")" << plc_path << R"("})";
    std::string image = name;
    for (char& c : image) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (with_image) std::ofstream(root_ / (image + ".json")) << "{}";
  }
  fs::path root_;
};

TEST(DemoPlant, TheShippedPlantServesEachProfileOnItsAddress) {
  const auto controllers = demo_controllers(fs::path(KELMORA_SOURCE_DIR) / "examples" / "demo-plant");
  ASSERT_EQ(controllers.size(), 3U);
  EXPECT_EQ(controllers[0].profile, "Line3 Filler");
  EXPECT_EQ(controllers[0].image.filename(), "line3_filler.json");
  EXPECT_EQ(controllers[2].profile, "Line3 Press");
  EXPECT_EQ(controllers[2].image.filename(), "line3_press.json");
  EXPECT_EQ(controllers[2].host, "127.0.0.2");
  EXPECT_EQ(controllers[2].port, 44818);
}

TEST_F(DemoPlantFolder, PortsRoutesAndRefusals) {
  profile("Cell A", "127.0.0.9:44819/1,0");
  const auto controllers = demo_controllers(root_);
  ASSERT_EQ(controllers.size(), 1U);
  EXPECT_EQ(controllers[0].host, "127.0.0.9");
  EXPECT_EQ(controllers[0].port, 44819);

  struct Case {
    const char* plc_path;
    bool with_image;
    const char* message_part;
  };
  for (const Case& c : {Case{"10.0.0.5", true, "loopback addresses only"}, Case{"127.0.0.9:port", true, "port"},
                        Case{"127.0.0.9:0", true, "port"}, Case{"127.0.0.9", false, "has no image"}}) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "profiles");
    profile("Cell B", c.plc_path, c.with_image);
    try {
      demo_controllers(root_);
      ADD_FAILURE() << c.plc_path << " was accepted";
    } catch (const InvalidArgument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

TEST_F(DemoPlantFolder, FoundBesideTheProgramsOnceInstalled) {
  const fs::path prefix = root_ / "usr";
  fs::create_directories(prefix / "bin");
  EXPECT_FALSE(find_demo_plant(prefix / "bin"));
  fs::create_directories(prefix / "share" / "kelmora-ovrin" / "demo-plant" / "profiles");
  const auto found = find_demo_plant(prefix / "bin");
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, prefix / "share" / "kelmora-ovrin" / "demo-plant"));
}

}  // namespace
}  // namespace kelmora::plcsim
