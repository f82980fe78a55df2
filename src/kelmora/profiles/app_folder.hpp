// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmora::profiles {

// The folder every program of the tool keeps its "profiles" and "logs" in: the desktop application,
// kelmora-cli (monitor's poll logs) and kelmora-collector.
inline constexpr const char* APP_FOLDER_NAME = "Kelmora Ovrin";

// No folder to put the application folder in: neither LOCALAPPDATA nor a home folder is set.
class ApplicationFolderError : public std::runtime_error {
 public:
  explicit ApplicationFolderError(const std::string& message) : std::runtime_error(message) {}
};

// Reads one environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The folder named by LOCALAPPDATA plus "Kelmora Ovrin"; without it the home folder (HOME, or
// USERPROFILE on Windows) plus "Kelmora Ovrin". A variable set to the empty text counts as not set.
// With none of them set it throws ApplicationFolderError rather than falling back on the working
// folder, where profiles and poll logs would be scattered over wherever a program was started.
std::filesystem::path application_folder(const Environment& environment);
// The same, read from this process's environment.
std::filesystem::path application_folder();

struct AppPaths {
  std::filesystem::path root;
  std::filesystem::path profiles;
  std::filesystem::path logs;
};

// Creates the folder with its "profiles" and "logs" folders when missing. Throws
// std::filesystem::filesystem_error when they cannot be created.
AppPaths ensure_application_folders(const std::filesystem::path& root);

}  // namespace kelmora::profiles
