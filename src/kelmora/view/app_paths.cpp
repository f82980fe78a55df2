// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/app_paths.hpp"

#include <cstdlib>

namespace kelmora::ui {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_folder(const std::optional<std::string>& home) {
  if (home && !home->empty()) return *home;
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : current;
}

}  // namespace

std::filesystem::path application_folder(const std::optional<std::string>& local_app_data,
                                         const std::optional<std::string>& home) {
  // An empty LOCALAPPDATA counts as not set: joining onto it would put the folder in the working folder.
  if (local_app_data && !local_app_data->empty())
    return std::filesystem::path(*local_app_data) / APP_FOLDER_NAME;
  return home_folder(home) / APP_FOLDER_NAME;
}

std::filesystem::path application_folder() {
  auto home = environment("HOME");
  if (!home) home = environment("USERPROFILE");
  return application_folder(environment("LOCALAPPDATA"), home);
}

AppPaths ensure_application_folders(const std::filesystem::path& root) {
  AppPaths paths{root, root / "profiles", root / "logs"};
  std::filesystem::create_directories(paths.profiles);
  std::filesystem::create_directories(paths.logs);
  return paths;
}

AppPaths ensure_application_folders() { return ensure_application_folders(application_folder()); }

}  // namespace kelmora::ui
