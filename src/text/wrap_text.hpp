// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelmora::text {

// Help text reflowed and wrapped at `width` columns (counted in UTF-8 characters), between words. The
// lines of a paragraph are joined first: a line joins the one before when it starts where that one's
// text continues, under the second column of a two-column line ("  name <two or more blanks> what it
// does") or else under its first word, unless it is indented and starts with "-" (an option of its own). Wrapped lines
// continue there too. Words longer than a line stay whole; a line ending on "\\" stays as it is.
std::string wrap_text(std::string_view text, std::size_t width = 80);

}  // namespace kelmora::text
