// SPDX-License-Identifier: Apache-2.0
#include "kelmora/profiles/app_folder.hpp"

#include <cstdlib>

namespace kelmora::profiles {

std::filesystem::path application_folder(const Environment& environment) {
  for (const char* name : {"LOCALAPPDATA", "HOME", "USERPROFILE"}) {
    // An empty value would put the folder in the working folder.
    const std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return std::filesystem::path(*value) / APP_FOLDER_NAME;
  }
  throw ApplicationFolderError(
      "The application folder cannot be placed: none of LOCALAPPDATA, HOME and USERPROFILE is set.");
}

std::filesystem::path application_folder() {
  return application_folder([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

AppPaths ensure_application_folders(const std::filesystem::path& root) {
  AppPaths paths{root, root / "profiles", root / "logs"};
  std::filesystem::create_directories(paths.profiles);
  std::filesystem::create_directories(paths.logs);
  return paths;
}

}  // namespace kelmora::profiles
