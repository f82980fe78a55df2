// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/wrap_layout.hpp"

#include <QWidget>
#include <algorithm>

namespace kelmora::ui {

WrapLayout::WrapLayout(QWidget* parent, int horizontal_spacing, int vertical_spacing)
    : QLayout(parent), horizontal_(horizontal_spacing), vertical_(vertical_spacing) {
  setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrapLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int WrapLayout::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

QSize WrapLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_)
    if (!item->isEmpty()) size = size.expandedTo(item->sizeHint());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrapLayout::sizeHint() const {
  int width = 0, height = 0;
  bool first = true;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += (first ? 0 : horizontal_) + item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
    first = false;
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

int WrapLayout::_arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x(), y = area.y(), line_height = 0, count = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint();
    if (count > 0 && line_height > 0 && x + size.width() > area.right() + 1 && x > area.x()) {
      x = area.x();
      y += line_height + vertical_;
      line_height = 0;
    }
    if (line_height == 0) ++count;
    if (apply) item->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + horizontal_;
    line_height = std::max(line_height, size.height());
  }
  return y + line_height - rect.y() + m.bottom();
}

}  // namespace kelmora::ui
