// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/text.hpp"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace kelmora::models {
namespace {

// Looked up by a view, so that finding a text already there makes no string of it.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct Pool {
  std::mutex mutex;
  // Node-based: addresses stay valid as it grows.
  std::unordered_set<std::string, ViewHash, std::equal_to<>> texts;
};

Pool& pool() {
  static Pool* instance = new Pool();  // never destroyed: Texts may outlive static destruction order
  return *instance;
}

const std::string* empty_text() {
  static const std::string empty;
  return &empty;
}

}  // namespace

Text::Text() : text_(empty_text()) {}

Text::Text(std::string_view text) {
  if (text.empty()) {
    text_ = empty_text();
    return;
  }
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto found = p.texts.find(text);
  if (found == p.texts.end()) found = p.texts.emplace(text).first;
  text_ = &*found;
}

}  // namespace kelmora::models
