// SPDX-License-Identifier: Apache-2.0
#include "text/ascii_case.hpp"

namespace kelmora::text {

void make_lower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

void make_upper(std::string& text) {
  for (char& c : text) c = ascii_upper(c);
}

std::string lower(std::string_view text) {
  std::string out(text);
  make_lower(out);
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  make_upper(out);
  return out;
}

}  // namespace kelmora::text
