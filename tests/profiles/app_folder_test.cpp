// SPDX-License-Identifier: Apache-2.0
#include "kelmora/profiles/app_folder.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelmora::profiles {
namespace {

TEST(ApplicationFolder, LocalAppDataThenTheHomeFolderOrAClearError) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Variables variables;
    std::optional<std::filesystem::path> expected;  // nothing: ApplicationFolderError
  };
  const std::filesystem::path local = "/data/local", home = "/home/op", profile = "/users/op";
  const Case cases[] = {
      {{{"LOCALAPPDATA", local.string()}, {"HOME", home.string()}, {"USERPROFILE", profile.string()}}, local / "Kelmora Ovrin"},
      {{{"HOME", home.string()}, {"USERPROFILE", profile.string()}}, home / "Kelmora Ovrin"},
      // Set to the empty text is not set: the folder would land in the working folder.
      {{{"LOCALAPPDATA", ""}, {"HOME", home.string()}}, home / "Kelmora Ovrin"},
      {{{"USERPROFILE", profile.string()}}, profile / "Kelmora Ovrin"},
      {{{"HOME", ""}, {"USERPROFILE", profile.string()}}, profile / "Kelmora Ovrin"},
      {{}, std::nullopt},
      {{{"LOCALAPPDATA", ""}, {"HOME", ""}, {"USERPROFILE", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Environment environment = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.variables.find(name);
      if (it == c.variables.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [name, value] : c.variables) shown += name + "='" + value + "' ";
    if (c.expected) {
      EXPECT_EQ(application_folder(environment), *c.expected) << shown;
    } else {
      try {
        application_folder(environment);
        ADD_FAILURE() << "no folder should have been found for " << shown;
      } catch (const ApplicationFolderError& e) {
        EXPECT_STREQ(e.what(), "The application folder cannot be placed: none of LOCALAPPDATA, HOME and USERPROFILE is set.");
      }
    }
  }
}

TEST(ApplicationFolder, FoldersAreCreatedWhenMissingAndKeptWhenPresent) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("kelmora_app_paths_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(root);
  const AppPaths paths = ensure_application_folders(root / "Kelmora Ovrin");
  EXPECT_TRUE(std::filesystem::is_directory(paths.profiles));
  EXPECT_TRUE(std::filesystem::is_directory(paths.logs));
  EXPECT_EQ(paths.profiles, root / "Kelmora Ovrin" / "profiles");
  // A profile already there survives a second start.
  { std::ofstream(paths.profiles / "Line 1.json") << "{}"; }
  ensure_application_folders(root / "Kelmora Ovrin");
  EXPECT_TRUE(std::filesystem::exists(paths.profiles / "Line 1.json"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelmora::profiles
