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

std::string format_count(std::int64_t count) {
  const bool negative = count < 0;
  // Through unsigned so the most negative value has a magnitude too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

QString format_count_q(std::int64_t count) { return QString::fromStdString(format_count(count)); }

int character_width(const QFont& font, int characters) {
  const QFontMetrics metrics(font);
  return metrics.averageCharWidth() * characters + 12;
}

}  // namespace kelmora::ui
