// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/text.hpp"

#include <mutex>
#include <unordered_set>

namespace kelmora::models {
namespace {

struct Pool {
  std::mutex mutex;
  std::unordered_set<std::string> texts;  // node-based: addresses stay valid as it grows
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
  text_ = &*p.texts.emplace(text).first;
}

}  // namespace kelmora::models
