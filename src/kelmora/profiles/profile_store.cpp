// SPDX-License-Identifier: Apache-2.0
#include "kelmora/profiles/profile_store.hpp"
#include "text/ascii_case.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kelmora/models/errors.hpp"
#include "kelmora/models/json_limits.hpp"
#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/models/regular_file.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view INVALID_NAME = "Profile name is invalid.";
constexpr std::string_view SUFFIX = ".json";

struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range ALNUM[] = {
#include "kelmora/profiles/alnum_ranges.inc"
};

// Decodes one UTF-8 sequence at `i` and advances past it; a malformed byte decodes as U+FFFD and
// advances by one, so no input can stall or overrun the scan.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1Fu; minimum = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0Fu; minimum = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07u; minimum = 0x10000; }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r'); }

std::string_view trim_spaces(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_space(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && is_space(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// Windows opens these as devices whatever the folder or extension, so a profile must never be named
// like one.
bool is_windows_device_name(std::string_view name) {
  const std::string upper = text::upper(name);
  static constexpr std::array<std::string_view, 4> RESERVED_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(), upper) != RESERVED_DEVICE_NAMES.end()) return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view rest = std::string_view(upper).substr(3);
    return rest == "0" || (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') || rest == "\u00b9" ||
           rest == "\u00b2" || rest == "\u00b3";
  }
  return false;
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const auto escape = [&](char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
  };
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x80 && cp < 0x10000)) {
      escape(cp);
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char>(cp);
    }
  }
  out += '"';
}

std::string number_text(double value) {
  // JSON has no Infinity or NaN: a file holding one could never be loaded again.
  if (!std::isfinite(value)) throw InvalidArgument("Profile numbers must be finite.");
  return plc::real_text(value);
}

void write_value(std::string& out, const Json& value, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += number_text(value.get<double>()); return;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array:
    case Json::value_t::object: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) out += ',';
        newline(depth + 1);
        if (object) {
          write_string(out, item.key());
          out += ": ";
        }
        write_value(out, *item, depth + 1);
      }
      newline(depth);
      out += object ? '}' : ']';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

// A whole-number interval that the file held without a fraction, within the integers a real keeps exactly.
bool whole_poll_seconds(const MachineProfile& p) {
  return p.poll_seconds_integer && std::trunc(p.poll_seconds) == p.poll_seconds && std::abs(p.poll_seconds) < 9.0e15;
}

// The non-empty texts of a record's "tags" list; none when it is missing or not a list.
std::vector<std::string> rule_tags(const Json& record) {
  std::vector<std::string> tags;
  const auto found = record.find("tags");
  if (found == record.end() || !found->is_array()) return tags;
  for (const Json& tag : *found)
    if (tag.is_string() && !tag.get_ref<const std::string&>().empty()) tags.push_back(tag.get<std::string>());
  return tags;
}

// What one entry of "state_rules" is; a record of "type" "cycle_age" (exactly) is the one kind evaluated.
monitoring::StateRule::Kind rule_kind(const Json& entry) {
  if (!entry.is_object()) return monitoring::NotARecord{};
  const auto type = entry.find("type");
  const std::string type_text = type != entry.end() && type->is_string() ? type->get<std::string>() : std::string();
  if (type_text != "cycle_age") return monitoring::OtherRule{type_text, rule_tags(entry)};

  // A "tags" that is no list, or a list without usable texts, leaves the rule without tags: it gives no answer.
  monitoring::CycleAgeRule rule;
  rule.tags = rule_tags(entry);
  const auto threshold = entry.find("threshold");
  if (threshold == entry.end()) rule.threshold_form = monitoring::ThresholdForm::MISSING;
  else if (!threshold->is_number()) rule.threshold_form = monitoring::ThresholdForm::NOT_A_NUMBER;
  else {
    rule.threshold = threshold->get<double>();
    rule.threshold_form =
        threshold->is_number_float() ? monitoring::ThresholdForm::REAL : monitoring::ThresholdForm::INTEGER;
  }
  // A "combine" that is not a text is compared as its JSON text, which is never "all".
  const auto combine = entry.find("combine");
  if (combine != entry.end() && combine->is_string() &&
      models::equals_ignoring_case(combine->get_ref<const std::string&>(), "all"))
    rule.combine = monitoring::Combine::ALL;
  return rule;
}

// Each entry typed once, and kept as the file held it so that a save writes it back unchanged.
monitoring::StateRules state_rules_from_json(const Json& list) {
  monitoring::StateRules rules;
  rules.reserve(list.size());
  for (const Json& entry : list) rules.emplace_back(rule_kind(entry), entry.dump());
  return rules;
}

// A rule as the file holds it: as it was read, or, for one made here, from its typed form.
Json state_rule_to_json(const monitoring::StateRule& rule) {
  if (!rule.stored_record().empty()) return Json::parse(rule.stored_record());
  if (const auto* cycle_age = rule.cycle_age()) {
    Json out = Json::object();
    out["type"] = "cycle_age";
    out["tags"] = cycle_age->tags;
    if (cycle_age->threshold) {
      if (cycle_age->threshold_form == monitoring::ThresholdForm::INTEGER &&
          std::abs(*cycle_age->threshold) < 9.0e15 && std::trunc(*cycle_age->threshold) == *cycle_age->threshold)
        out["threshold"] = static_cast<std::int64_t>(*cycle_age->threshold);
      else
        out["threshold"] = *cycle_age->threshold;
    }
    out["combine"] = cycle_age->combine == monitoring::Combine::ALL ? "all" : "any";
    return out;
  }
  if (const auto* other = std::get_if<monitoring::OtherRule>(&rule.kind())) {
    Json out = Json::object();
    out["type"] = other->type;
    out["tags"] = other->tags;
    return out;
  }
  return Json(nullptr);
}

Json state_rules_to_json(const monitoring::StateRules& rules) {
  Json out = Json::array();
  for (const auto& rule : rules) out.push_back(state_rule_to_json(rule));
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json to_json(const MachineProfile& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["plc_path"] = p.plc_path;
  if (whole_poll_seconds(p))
    out["poll_seconds"] = static_cast<std::int64_t>(p.poll_seconds);
  else
    out["poll_seconds"] = p.poll_seconds;
  out["tags"] = p.tags;
  out["favorites"] = p.favorites;
  out["dashboard_tags"] = p.dashboard_tags;
  out["running_tag"] = optional_text(p.running_tag);
  out["ready_tag"] = optional_text(p.ready_tag);
  out["state_rules"] = state_rules_to_json(p.state_rules);
  out["read_only"] = p.read_only;
  return out;
}

// A unique temporary name beside the target; it does not end in ".json", so it is never listed.
fs::path temporary_beside(const fs::path& directory) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << ".profile-" << std::hex << random() << ".tmp";
    fs::path candidate = directory / name.str();
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return candidate;
  }
  throw ProfileError("No temporary file name is free in " + utf8_from_path(directory) + ".");
}

// Folders cannot be flushed on Windows; there replace_file writes the rename through instead.
void flush_to_disk([[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(file);
    CloseHandle(file);
  }
#else
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
}

// Puts `from` in place of `to` in one step: a reader sees the old file or the new one, never a mix or
// none. rename() does that on POSIX; on Windows MoveFileEx replaces an existing file the same way (on
// one volume, which a temporary file beside the target always is).
void replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw fs::filesystem_error("cannot replace", from, to,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
  fs::rename(from, to);
#endif
}

}  // namespace

bool is_unicode_alnum(char32_t cp) {
  const auto* end = std::end(ALNUM);
  const auto* it = std::upper_bound(std::begin(ALNUM), end, cp, [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(ALNUM)) return false;
  --it;
  return cp <= it->last;
}

ProfileStore::ProfileStore(fs::path directory) : directory_(std::move(directory)) {
  fs::create_directories(directory_);
}

std::string ProfileStore::sanitize_name(std::string_view name) {
  const std::string_view trimmed = trim_spaces(name);
  std::string kept;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const char32_t cp = next_code_point(trimmed, i);
    if (cp == 0xFFFD) continue;  // malformed UTF-8 (U+FFFD itself is no letter either)
    if (cp == ' ' || cp == '_' || cp == '-' || is_unicode_alnum(cp)) append_utf8(kept, cp);
  }
  const std::string result(trim_spaces(kept));
  // Only letters, digits, blanks, "_" and "-" survive, so no separator, "." or ".." can remain; the
  // checks stay here so that a change to the kept characters cannot open a path outside the folder.
  if (result.empty() || result == "." || result == ".." || result.find_first_of("/\\:") != std::string::npos ||
      is_windows_device_name(result))
    throw InvalidArgument(std::string(INVALID_NAME));
  return result;
}

std::string ProfileStore::render(const MachineProfile& profile) {
  std::string out;
  write_value(out, to_json(profile), 0);
  return out;
}

fs::path ProfileStore::_file_for(std::string_view name) const {
  // load and delete take a listed name as it is, but never one that reaches outside the folder.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    throw InvalidArgument(std::string(INVALID_NAME));
  return directory_ / path_from_utf8(std::string(name) + std::string(SUFFIX));
}

std::vector<std::string> ProfileStore::list_names() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    const std::string file = utf8_from_path(entry.path().filename());
    if (file.size() <= SUFFIX.size() || !file.ends_with(SUFFIX)) continue;
    names.push_back(file.substr(0, file.size() - SUFFIX.size()));
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  return names;
}

void ProfileStore::save(MachineProfile& profile) const {
  MachineProfile stored = profile;
  stored.name = sanitize_name(profile.name);
  const std::string content = render(stored);
  const fs::path target = _file_for(stored.name);
  const fs::path temporary = temporary_beside(directory_);
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw ProfileError("Profile file " + utf8_from_path(temporary) + " cannot be created.");
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      out.flush();
      if (!out) throw ProfileError("Profile file " + utf8_from_path(temporary) + " cannot be written.");
    }
    flush_to_disk(temporary);
    replace_file(temporary, target);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ProfileError("Profile " + stored.name + " cannot be saved: " + e.code().message() + ".");
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  flush_to_disk(directory_);
  profile.name = std::move(stored.name);
}

MachineProfile ProfileStore::load(std::string_view name) const {
  const fs::path path = _file_for(name);
  const std::string shown = utf8_from_path(path);
  try {
    return _load(path, shown);
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw ProfileError("Not enough memory to load the profile file " + shown + ".");
  }
}

MachineProfile ProfileStore::_load(const fs::path& path, const std::string& shown) {
  std::string bytes;
  try {
    bytes = models::read_regular_file(path, MAX_FILE_BYTES);
  } catch (const models::FileReadError& e) {
    using Problem = models::FileReadError::Problem;
    if (e.problem() == Problem::CANNOT_OPEN || e.problem() == Problem::CANNOT_READ)
      throw ProfileError("Profile file " + shown + " cannot be read.");
    if (e.problem() == Problem::OUT_OF_MEMORY) throw ProfileError("Not enough memory to load the profile file " + shown + ".");
    throw ProfileError("Profile file " + shown + " " + e.reason() + ".");
  }
  if (bytes.starts_with("\xEF\xBB\xBF"))
    throw ProfileError("Profile file " + shown + " starts with a byte-order mark; it must be UTF-8 without one.");
  // Parsing does not recurse, but keeping each rule as its JSON text (and writing it back) does.
  if (const auto at = models::json_nesting_too_deep(bytes))
    throw ProfileError("Profile file " + shown + " nests lists and objects more than " +
                       std::to_string(models::MAX_JSON_DEPTH) + " levels deep (at byte " + std::to_string(*at) + ").");

  Json json;
  const models::ReleasedOnExit released(json);  // the library's destructor allocates, and memory may be short
  try {
    json = Json::parse(bytes);
  } catch (const Json::exception& e) {  // also a number too large for a double
    throw ProfileError("Profile file " + shown + " is not valid JSON: " + models::brief_parse_error(e.what()));
  }
  if (!json.is_object()) throw ProfileError("Profile file " + shown + " does not hold a JSON object.");
  // The library keeps the last of repeated keys, which would drop the first without a word.
  if (const auto repeated = models::json_duplicate_key(bytes))
    throw ProfileError("Profile file " + shown + " has the key \"" + models::excerpt(repeated->key) +
                       "\" a second time in the same object, on line " + std::to_string(repeated->line) + ".");

  static constexpr std::array<std::string_view, 10> KEYS = {
      "name", "plc_path", "poll_seconds", "tags", "favorites", "dashboard_tags",
      "running_tag", "ready_tag", "state_rules", "read_only"};
  for (const auto& item : json.items())
    if (std::find(KEYS.begin(), KEYS.end(), item.key()) == KEYS.end())
      throw ProfileError("Profile file " + shown + " has the unexpected key \"" + models::excerpt(item.key()) + "\".");
  for (const char* key : {"name", "plc_path", "poll_seconds", "tags"})
    if (!json.contains(key)) throw ProfileError("Profile file " + shown + " lacks the key \"" + key + "\".");

  const auto wrong = [&](const char* key, const char* expected) {
    return ProfileError("Profile file " + shown + ": \"" + key + "\" must be " + expected + ".");
  };
  const auto text = [&](const char* key) {
    const Json& v = json.at(key);
    if (!v.is_string()) throw wrong(key, "a text");
    return v.get<std::string>();
  };
  const auto optional = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw wrong(key, "a text or null");
    return it->get<std::string>();
  };
  const auto texts = [&](const char* key) {
    std::vector<std::string> out;
    const auto it = json.find(key);
    if (it == json.end()) return out;
    if (!it->is_array()) throw wrong(key, "a list of texts");
    for (const Json& v : *it) {
      if (!v.is_string()) throw wrong(key, "a list of texts");
      out.push_back(v.get<std::string>());
    }
    return out;
  };

  const Json& poll = json.at("poll_seconds");
  if (!poll.is_number()) throw wrong("poll_seconds", "a number");
  MachineProfile profile{.name = text("name"),
                         .plc_path = text("plc_path"),
                         .poll_seconds = poll.get<double>(),
                         .tags = texts("tags")};
  profile.poll_seconds_integer = poll.is_number_integer();
  profile.favorites = texts("favorites");
  profile.dashboard_tags = texts("dashboard_tags");
  profile.running_tag = optional("running_tag");
  profile.ready_tag = optional("ready_tag");
  if (const auto rules = json.find("state_rules"); rules != json.end()) {
    if (!rules->is_array()) throw wrong("state_rules", "a list");
    profile.state_rules = state_rules_from_json(*rules);
  }
  if (const auto read_only = json.find("read_only"); read_only != json.end()) {
    if (!read_only->is_boolean()) throw wrong("read_only", "true or false");
    profile.read_only = read_only->get<bool>();
  }
  return profile;
}

std::string poll_seconds_text(const MachineProfile& profile) {
  if (whole_poll_seconds(profile)) return std::to_string(static_cast<std::int64_t>(profile.poll_seconds));
  return plc::real_text(profile.poll_seconds);
}

monitoring::StateRules parse_state_rules(std::string_view json) {
  if (const auto at = models::json_nesting_too_deep(json))
    throw ProfileError("State rules nest lists and objects more than " + std::to_string(models::MAX_JSON_DEPTH) +
                       " levels deep (at byte " + std::to_string(*at) + ").");
  Json list;
  try {
    list = Json::parse(json);
  } catch (const Json::exception& e) {
    throw ProfileError("State rules are not valid JSON: " + models::brief_parse_error(e.what()));
  }
  if (!list.is_array()) throw ProfileError("State rules must be a list.");
  return state_rules_from_json(list);
}

std::string state_rules_json(const monitoring::StateRules& rules) { return state_rules_to_json(rules).dump(); }

void ProfileStore::delete_profile(std::string_view name) const {
  const fs::path path = _file_for(name);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw ProfileError("Profile file " + utf8_from_path(path) + " cannot be deleted: " + ec.message() + ".");
}

}  // namespace kelmora::profiles
