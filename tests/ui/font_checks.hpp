// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

namespace kelmora::ui::font_checks {

// Whether text in `font` lines up in columns, as a user sees it: every glyph of a sample advances the
// same width. Fonts do not all flag themselves as fixed-pitch, so the flag is not asked.
inline bool is_monospaced(const QFont& font) {
  const QFontMetrics metrics(font);
  const int advance = metrics.horizontalAdvance(QChar('0'));
  for (const QChar c : QString::fromUtf8("iIlW.m_ #|"))
    if (metrics.horizontalAdvance(c) != advance) return false;
  return advance > 0;
}

}  // namespace kelmora::ui::font_checks
