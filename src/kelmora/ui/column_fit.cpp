// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/column_fit.hpp"

#include <QAbstractItemModel>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTableView>
#include <QToolTip>
#include <QTreeView>
#include <algorithm>

#include "kelmora/view/column_widths.hpp"

namespace kelmora::ui {

ElidingDelegate::ElidingDelegate(Qt::TextElideMode mode, QObject* parent) : QStyledItemDelegate(parent), mode_(mode) {}

void ElidingDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->textElideMode = mode_;
}

QString ElidingDelegate::tooltip_text(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  if (item.text.isEmpty()) return {};
  const QWidget* widget = item.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  const QRect text_rect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
  // The style keeps a small margin on both sides of the text inside that rectangle.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const int room = text_rect.width() - 2 * margin;
  return item.fontMetrics.horizontalAdvance(item.text) > room ? item.text : QString();
}

bool ElidingDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  if (!event || event->type() != QEvent::ToolTip || index.data(Qt::ToolTipRole).isValid())
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QString text = tooltip_text(option, index);
  if (text.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
  } else {
    QToolTip::showText(event->globalPos(), text, view, option.rect);
  }
  return true;
}

ColumnFit::ColumnFit(QTreeView* view, std::vector<Column> columns) : ColumnFit(view, view->header(), std::move(columns)) {}

ColumnFit::ColumnFit(QTableView* view, std::vector<Column> columns)
    : ColumnFit(view, view->horizontalHeader(), std::move(columns)) {}

ColumnFit::ColumnFit(QAbstractItemView* view, QHeaderView* header, std::vector<Column> columns)
    : QObject(view), view_(view), header_(header), columns_(std::move(columns)) {
  header_->setStretchLastSection(false);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    auto* delegate = new ElidingDelegate(columns_[i].elide, view_);
    view_->setItemDelegateForColumn(static_cast<int>(i), delegate);
    header_->resizeSection(static_cast<int>(i), columns_[i].width);
  }
  view_->viewport()->installEventFilter(this);
  // A column the model adds later (one of the list that was not there yet) gets its share at once.
  connect(header_, &QHeaderView::sectionCountChanged, this, [this] { fit(); });
}

int ColumnFit::minimum_width(int i) const {
  const Column& c = columns_[static_cast<std::size_t>(i)];
  const QHeaderView* header = header_;
  const QString heading = view_->model() ? view_->model()->headerData(i, Qt::Horizontal).toString() : QString();
  // Heading text plus the header's own margins, and room for a sort arrow where the header shows one.
  const int margin = 2 * view_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) +
                     (header->isSortIndicatorShown() ? 8 : 0);
  const int heading_width = header->fontMetrics().horizontalAdvance(heading) + margin;
  const int content_width = view_->fontMetrics().averageCharWidth() * c.minimum_characters + 12;
  const int needed = std::max(heading_width, content_width);
  return c.stretch > 0 ? needed : std::min(c.width, needed);
}

void ColumnFit::fit() {
  std::vector<ColumnWidth> wanted;
  // Only the columns the model has now.
  const std::size_t present = std::min(columns_.size(), static_cast<std::size_t>(std::max(header_->count(), 0)));
  wanted.reserve(present);
  for (std::size_t i = 0; i < present; ++i) {
    const Column& c = columns_[i];
    wanted.push_back({c.width, minimum_width(static_cast<int>(i)), c.stretch});
  }
  const int available = view_->viewport()->width();
  const std::vector<int> widths = fit_column_widths(wanted, available);
  for (std::size_t i = 0; i < widths.size(); ++i) header_->resizeSection(static_cast<int>(i), widths[i]);
  fitted_width_ = available;
}

bool ColumnFit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_->viewport() && event->type() == QEvent::Resize && view_->viewport()->width() != fitted_width_)
    fit();
  return QObject::eventFilter(watched, event);
}

}  // namespace kelmora::ui
