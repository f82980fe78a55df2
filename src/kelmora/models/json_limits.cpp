// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/json_limits.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kelmora::models {

std::optional<std::size_t> json_nesting_too_deep(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<DuplicateKey> json_duplicate_key(std::string_view text) {
  struct Level {
    bool object = false;
    bool expect_key = false;
    std::unordered_set<std::string_view> keys;
  };
  std::vector<Level> levels;
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\n': ++line; break;
      case '{': levels.push_back({true, true, {}}); break;
      case '[': levels.push_back({false, false, {}}); break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        break;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        break;
      case '"': {
        const std::size_t start = i + 1;
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        if (levels.empty() || !levels.back().object || !levels.back().expect_key) break;
        Level& level = levels.back();
        level.expect_key = false;
        const std::string_view key = text.substr(start, std::min(i, text.size()) - start);
        if (!level.keys.insert(key).second) return DuplicateKey{std::string(key), line};
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return std::string(text);
  std::size_t cut = max_chars;
  // Back off continuation bytes so that a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void release_json(nlohmann::ordered_json& document) noexcept {
  using Json = nlohmann::ordered_json;
  if (document.is_array()) {
    auto& elements = document.get_ref<Json::array_t&>();
    for (Json& element : elements) release_json(element);
    elements.clear();
  } else if (document.is_object()) {
    auto& members = document.get_ref<Json::object_t&>();
    for (auto& member : members) release_json(member.second);
    members.clear();
  }
}

std::string brief_parse_error(std::string_view message) {
  // The library's own tags ("[json.exception.parse_error.101] parse error at line 2, column 1: ...")
  // mean nothing to a user: the message starts at the place.
  if (message.starts_with("[json.exception.")) {
    const std::size_t close = message.find("] ");
    if (close != std::string_view::npos) message.remove_prefix(close + 2);
  }
  if (message.starts_with("parse error at ")) message.remove_prefix(std::string_view("parse error ").size());
  static constexpr std::string_view LAST_READ = "last read: '";
  const std::size_t at = message.find(LAST_READ);
  if (at == std::string_view::npos) return excerpt(message, 300);
  const std::size_t from = at + LAST_READ.size();
  std::string_view quoted = message.substr(from);
  if (!quoted.empty() && quoted.back() == '\'') quoted.remove_suffix(1);
  return std::string(message.substr(0, from)) + excerpt(quoted, 40) + "'";
}

}  // namespace kelmora::models
