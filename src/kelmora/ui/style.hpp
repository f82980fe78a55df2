// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include <QFont>
#include <QString>

#include "text/count_text.hpp"

namespace kelmora::ui {

inline constexpr const char* BANNER_COLOUR = "#1f6d3a";
inline constexpr const char* HEADING_FONT_FAMILY = "Segoe UI";

// "Segoe UI" where it exists (Windows), otherwise the nearest sans-serif face.
QFont heading_font(int point_size, bool bold = true);

using text::format_count;
QString format_count_q(std::int64_t count);

// Widget width that fits `characters` average characters of the widget's font, plus its frame.
int character_width(const QFont& font, int characters);

}  // namespace kelmora::ui
