// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>

namespace kelmora::models {

// An interned, immutable text. Type names, tag types, scopes and access texts repeat across every node
// of a forest, so each distinct text is stored once for the life of the process and nodes hold a
// pointer to it. Equal texts always share one pointer.
class Text {
 public:
  Text();
  Text(std::string_view text);  // NOLINT(google-explicit-constructor): a Text stands in for a string
  Text(const char* text) : Text(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return *text_; }    // NOLINT(google-explicit-constructor)
  const char* c_str() const { return text_->c_str(); }
  bool empty() const { return text_->empty(); }
  std::size_t size() const { return text_->size(); }

  friend bool operator==(const Text& a, const Text& b) { return a.text_ == b.text_; }
  friend bool operator==(const Text& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const Text& a, const char* b) { return *a.text_ == b; }
  friend bool operator==(const Text& a, const std::string& b) { return *a.text_ == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) { return *a.text_ <=> *b.text_; }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << *t.text_; }

 private:
  const std::string* text_;
};

inline std::string operator+(const std::string& a, const Text& b) { return a + b.str(); }
inline std::string operator+(const Text& a, const std::string& b) { return a.str() + b; }
inline std::string operator+(const char* a, const Text& b) { return a + b.str(); }
inline std::string operator+(const Text& a, const char* b) { return a.str() + b; }

}  // namespace kelmora::models
