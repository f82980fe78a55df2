// SPDX-License-Identifier: Apache-2.0
#include "tools/plcsim/demo_plant.hpp"
#include "text/ascii_case.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include <nlohmann/json.hpp>

#include "kelmora/models/errors.hpp"

namespace kelmora::plcsim {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// "Line3 Press" -> "line3_press.json"
std::string image_name(std::string profile) {
  for (char& c : profile) {
    c = c == ' ' ? '_' : text::ascii_lower(c);
  }
  return profile + ".json";
}

}  // namespace

std::optional<fs::path> find_demo_plant(const fs::path& program_folder) {
  for (const fs::path& candidate : {program_folder / ".." / "share" / "kelmora-ovrin" / "demo-plant",
                                    program_folder / ".." / "examples" / "demo-plant"}) {
    std::error_code error;
    if (fs::is_directory(candidate / "profiles", error)) return fs::weakly_canonical(candidate, error);
  }
  return std::nullopt;
}

fs::path running_program_folder() {
  std::error_code error;
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return fs::path(buffer).parent_path();
#else
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : program.parent_path();
#endif
}

std::vector<DemoController> demo_controllers(const fs::path& folder) {
  std::vector<fs::path> profiles;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "profiles"))
    if (entry.path().extension() == ".json") profiles.push_back(entry.path());
  std::sort(profiles.begin(), profiles.end());
  if (profiles.empty()) throw InvalidArgument("The demo plant " + utf8(folder) + " has no profiles.");

  std::vector<DemoController> controllers;
  for (const fs::path& file : profiles) {
    DemoController c;
    c.profile = utf8(file.stem());
    c.image = folder / image_name(c.profile);
    if (!fs::is_regular_file(c.image))
      throw InvalidArgument("The demo profile " + c.profile + " has no image " + utf8(c.image) + ".");
    std::ifstream in(file, std::ios::binary);
    const nlohmann::json profile = nlohmann::json::parse(in, nullptr, false);
    const auto path = profile.is_object() ? profile.find("plc_path") : profile.end();
    if (!profile.is_object() || path == profile.end() || !path->is_string())
      throw InvalidArgument("The demo profile " + c.profile + " names no plc_path.");
    // "127.0.0.2", "127.0.0.2/0" or "127.0.0.2:44819/0": only the address and the port matter here.
    std::string where = path->get<std::string>();
    where = where.substr(0, where.find('/'));
    if (const auto colon = where.find(':'); colon != std::string::npos) {
      const std::string port = where.substr(colon + 1);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        throw InvalidArgument("The demo profile " + c.profile + " names the port \"" + port + "\".");
      c.port = static_cast<std::uint16_t>(value);
      where.resize(colon);
    }
    if (!where.starts_with("127."))
      throw InvalidArgument("The demo profile " + c.profile + " names " + where +
                            "; the demo serves loopback addresses only.");
    c.host = where;
    controllers.push_back(std::move(c));
  }
  return controllers;
}

}  // namespace kelmora::plcsim
