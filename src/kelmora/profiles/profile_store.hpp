// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/profiles/machine_profile.hpp"

namespace kelmora::profiles {

// A profile file that cannot be read, parsed or written; the message says which file and why.
class ProfileError : public std::runtime_error {
 public:
  explicit ProfileError(const std::string& message) : std::runtime_error(message) {}
};

// Machine profiles, one JSON file each, in one folder. Keeps nothing but the folder path: every call
// goes to the disk, so several stores on one folder always agree (the last save wins).
class ProfileStore {
 public:
  // A profile of even 100,000 tags stays far below this; a larger file is refused unread.
  static constexpr std::uintmax_t MAX_FILE_BYTES = 64ull << 20;

  // Creates the folder, with missing parents, when it does not exist.
  explicit ProfileStore(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  // Names of the "*.json" files, without the ending, in code-point order.
  std::vector<std::string> list_names() const;
  // Sanitises the name (kelmora::InvalidArgument "Profile name is invalid." when nothing usable is
  // left), writes the file whole through a temporary file renamed over it, then sets profile.name.
  void save(MachineProfile& profile) const;
  // Reads the file of a listed name; ProfileError on a missing, malformed or foreign file, on anything
  // that is not a regular file, a file above MAX_FILE_BYTES, nesting too deep and a lack of memory.
  MachineProfile load(std::string_view name) const;
  // Removes the file of `name`; a missing file is not an error.
  void delete_profile(std::string_view name) const;

  // The name a profile is saved under; throws kelmora::InvalidArgument when none is left.
  static std::string sanitize_name(std::string_view name);
  // The exact bytes of a profile file.
  static std::string render(const MachineProfile& profile);

 private:
  std::filesystem::path _file_for(std::string_view name) const;
  static MachineProfile _load(const std::filesystem::path& path, const std::string& shown);

  std::filesystem::path directory_;
};

// The poll interval as a window shows it: the shortest text that reads back to the same real, a whole
// real keeping ".0" ("0.5", "1.0"), and a whole number the file held without a fraction as digits ("1").
std::string poll_seconds_text(const MachineProfile& profile);

// A "state_rules" list given as JSON text, read the way a profile's is when it is loaded; ProfileError
// when it is no JSON list.
monitoring::StateRules parse_state_rules(std::string_view json);
// State rules as compact JSON, each record as a profile file holds it.
std::string state_rules_json(const monitoring::StateRules& rules);

// True for Unicode letters and numbers (general categories L*, Nd, Nl, No).
bool is_unicode_alnum(char32_t code_point);

}  // namespace kelmora::profiles
