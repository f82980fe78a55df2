// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/app_icon.hpp"

#include <filesystem>

#include <QIcon>
#include <gtest/gtest.h>

namespace kelmora::ui {
namespace {

// The program finds its icons as the package installs them, under any prefix.
TEST(ApplicationIcon, ComesFromTheIconsInstalledBesideTheProgram) {
  const auto prefix = std::filesystem::temp_directory_path() / ("kelmora_icon_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(prefix);
  std::filesystem::create_directories(prefix / "bin");
  for (const int size : {16, 48, 256}) {
    const auto apps = prefix / "share" / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(apps);
    std::filesystem::copy_file(std::filesystem::path(KELMORA_SOURCE_DIR) / "packaging" / "icons" /
                                   ("kelmora-ovrin-" + std::to_string(size) + ".png"),
                               apps / "kelmora-ovrin.png");
  }
  const QIcon icon = application_icon(prefix / "bin");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{16, 16}, {48, 48}, {256, 256}}));
  EXPECT_EQ(icon.pixmap(48, 48).size(), QSize(48, 48));
  std::filesystem::remove_all(prefix);
}

}  // namespace
}  // namespace kelmora::ui
