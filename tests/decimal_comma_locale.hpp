// SPDX-License-Identifier: Apache-2.0
#pragma once

// A decimal-comma locale for tests, whatever locales the machine has: de_DE.UTF-8 is compiled with
// localedef (from the locales package's sources) into a temporary folder once per test program, and
// found there through LOCPATH, so nothing system-wide changes.

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kelmora::test {

class DecimalCommaLocale {
 public:
  static constexpr const char* NAME = "de_DE.UTF-8";

  // The folder holding the compiled locale; an empty path when localedef failed.
  static const std::filesystem::path& folder() {
    static const std::filesystem::path made = make();
    return made;
  }

  // Switches every category of the process to the locale, as a program does from LC_ALL; back to
  // "C" at the end of the scope.
  DecimalCommaLocale() {
    if (folder().empty()) return;
    ::setenv("LOCPATH", folder().c_str(), 1);
    active_ = std::setlocale(LC_ALL, NAME) != nullptr;
  }
  ~DecimalCommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // True when the locale is in force and its decimal point is a comma.
  bool active() const { return active_ && std::string(std::localeconv()->decimal_point) == ","; }

 private:
  static std::filesystem::path make() {
    std::error_code ignored;
    const auto base = std::filesystem::temp_directory_path(ignored) /
                      ("kelmora-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base, ignored);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (base / NAME).string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (!std::filesystem::exists(base / NAME / "LC_NUMERIC", ignored)) {
      (void)status;
      std::filesystem::remove_all(base, ignored);
      return {};
    }
    // Removed when the test program ends.
    static const struct Cleanup {
      std::filesystem::path path;
      ~Cleanup() {
        std::error_code e;
        std::filesystem::remove_all(path, e);
      }
    } cleanup{base};
    return base;
  }

  bool active_ = false;
};

}  // namespace kelmora::test
