// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/style.hpp"

#include <QFontMetrics>
#include <QStringList>

namespace kelmora::ui {

QFont heading_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies(QStringList{HEADING_FONT_FAMILY, "Noto Sans", "DejaVu Sans", "Liberation Sans", "Sans Serif"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QString format_count_q(std::int64_t count) { return QString::fromStdString(format_count(count)); }

int character_width(const QFont& font, int characters) {
  const QFontMetrics metrics(font);
  return metrics.averageCharWidth() * characters + 12;
}

}  // namespace kelmora::ui
