// SPDX-License-Identifier: Apache-2.0
// Profile files as they may be found on disk: hand-edited, truncated or foreign.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelmora/models/errors.hpp"
#include "kelmora/profiles/profile_store.hpp"

namespace {

const kelmora::profiles::ProfileStore& store() {
  static const kelmora::profiles::ProfileStore s(std::filesystem::temp_directory_path() /
                                                 ("kelmora-fuzz-profiles-" + std::to_string(::getpid())));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& profiles = store();
  {
    std::ofstream out(profiles.directory() / "fuzz.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    kelmora::profiles::MachineProfile profile = profiles.load("fuzz");
    // Whatever loads must render and load back the same.
    const std::string rendered = kelmora::profiles::ProfileStore::render(profile);
    {
      std::ofstream out(profiles.directory() / "again.json", std::ios::binary | std::ios::trunc);
      out << rendered;
    }
    kelmora::profiles::MachineProfile again = profiles.load("again");
    if (kelmora::profiles::ProfileStore::render(again) != rendered) __builtin_trap();
  } catch (const kelmora::profiles::ProfileError&) {
  } catch (const kelmora::InvalidArgument&) {
  }
  return 0;
}
