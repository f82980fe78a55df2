// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QObject>
#include <QString>
#include <QStyledItemDelegate>
#include <vector>

class QAbstractItemView;
class QHeaderView;
class QTableView;
class QTreeView;

namespace kelmora::ui {

// Draws a cell cut in the given way where its text does not fit, and shows the whole text as the
// cell's tooltip then.
class ElidingDelegate : public QStyledItemDelegate {
 public:
  ElidingDelegate(Qt::TextElideMode mode, QObject* parent);
  Qt::TextElideMode elide_mode() const { return mode_; }

  // The whole text of the cell when the column is too narrow for it, otherwise empty.
  QString tooltip_text(const QStyleOptionViewItem& option, const QModelIndex& index) const;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  Qt::TextElideMode mode_;
};

// Keeps every column of a table in sight: whenever the table's visible width changes, the fixed
// columns get their preferred widths and the stretching ones (the name column, say) share the rest;
// where that does not fit, the fixed columns shrink towards a width that still shows their heading.
// Cells that no longer fit are cut (the stretching columns in the middle, where a tag path says the
// most at both ends) with their whole text in a tooltip.
class ColumnFit : public QObject {
 public:
  struct Column {
    int width = 0;                 // preferred width in pixels
    int minimum_characters = 0;    // never narrower than this many average characters (nor its heading)
    int stretch = 0;               // >0: takes a share, by this weight, of the width the others leave
    Qt::TextElideMode elide = Qt::ElideRight;
  };

  // Columns in model order; the view's header and model must be set. The fit belongs to the view.
  // Columns listed beyond those the model has are fitted once the model has them.
  ColumnFit(QTreeView* view, std::vector<Column> columns);
  ColumnFit(QTableView* view, std::vector<Column> columns);

  // Lays the columns out for the current width now.
  void fit();
  // The narrowest width column `i` is given.
  int minimum_width(int i) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ColumnFit(QAbstractItemView* view, QHeaderView* header, std::vector<Column> columns);

  QAbstractItemView* view_;
  QHeaderView* header_;
  std::vector<Column> columns_;
  int fitted_width_ = -1;
};

}  // namespace kelmora::ui
