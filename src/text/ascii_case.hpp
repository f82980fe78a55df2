// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace kelmora::text {

// Case changes of ASCII letters only: Logix names and the program's own vocabularies are ASCII, and a
// locale must not change what a name matches (std::tolower does under a Turkish locale).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Lower- and upper-case copies.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// The same in place, for loops that reuse one buffer.
void make_lower(std::string& text);
void make_upper(std::string& text);

}  // namespace kelmora::text
