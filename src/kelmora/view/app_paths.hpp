// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelmora::ui {

inline constexpr const char* APP_FOLDER_NAME = "Kelmora Ovrin";

struct AppPaths {
  std::filesystem::path root;
  std::filesystem::path profiles;
  std::filesystem::path logs;
};

// The folder named by LOCALAPPDATA, or the home folder when it is not set, plus "Kelmora Ovrin".
// `local_app_data` and `home` stand in for the environment; empty optionals mean "not set".
std::filesystem::path application_folder(const std::optional<std::string>& local_app_data,
                                         const std::optional<std::string>& home);
// The same, read from this process's environment.
std::filesystem::path application_folder();

// Creates the folder with its "profiles" and "logs" folders when missing. Throws
// std::filesystem::filesystem_error when they cannot be created.
AppPaths ensure_application_folders(const std::filesystem::path& root);
AppPaths ensure_application_folders();

}  // namespace kelmora::ui
