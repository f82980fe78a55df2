// SPDX-License-Identifier: Apache-2.0
#pragma once

// Checks that a window shows every text whole and every table column in view, measured with the
// widgets' own font metrics, so the checks hold with whatever font a machine has.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>
#include <QWidget>
#include <string>
#include <vector>

#include "kelmora/ui/elided_label.hpp"

namespace kelmora::ui::testing {

inline std::string describe(const QWidget* widget, const QString& text) {
  const QString name = widget->objectName().isEmpty() ? QString(widget->metaObject()->className()) : widget->objectName();
  return (name + " \"" + text + "\"").toStdString();
}

// Widgets of `window` whose text is cut: a label or button narrower than its text, a group box
// narrower than its title, or any of them reaching outside a widget it sits in (in a scrolling panel
// only across, since the panel scrolls up and down). Empty when everything is whole.
inline std::vector<std::string> cut_texts(const QWidget* window) {
  std::vector<std::string> problems;
  for (const QWidget* widget : window->findChildren<QWidget*>()) {
    // Widgets of windows of their own (a machine window under the plant monitor) count there.
    if (widget->window() != window || !widget->isVisibleTo(window) || widget->width() <= 0) continue;
    QString text;
    int needed = 0;
    int room = widget->width();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
      // An eliding label cuts its text on purpose and shows the whole of it in a tooltip.
      if (dynamic_cast<const ElidedLabel*>(label) || label->wordWrap() || label->text().isEmpty() ||
          Qt::mightBeRichText(label->text()))
        continue;
      text = label->text();
      needed = label->fontMetrics().horizontalAdvance(text);
      room = label->contentsRect().width() - 2 * label->margin();
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
      if (button->text().isEmpty()) continue;
      text = button->text();
      needed = button->sizeHint().width();
    } else if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
      if (group->title().isEmpty()) continue;
      text = group->title();
      needed = group->fontMetrics().horizontalAdvance(text) + 8;
    } else {
      continue;
    }
    if (needed > room) {
      problems.push_back(describe(widget, text) + " needs " + std::to_string(needed) + " px, has " +
                         std::to_string(room));
      continue;
    }
    // Whole within every widget it sits in, up to the window.
    QRect rect = widget->rect();
    for (const QWidget* inner = widget; inner != window && inner->parentWidget(); inner = inner->parentWidget()) {
      const QWidget* outer = inner->parentWidget();
      rect.translate(inner->pos());
      const bool scrolls = outer->parentWidget() && qobject_cast<const QAbstractScrollArea*>(outer->parentWidget()) &&
                           static_cast<const QAbstractScrollArea*>(outer->parentWidget())->viewport() == outer;
      const QRect bounds = outer->rect();
      const bool across = rect.left() >= bounds.left() && rect.right() <= bounds.right();
      const bool down = scrolls || (rect.top() >= bounds.top() && rect.bottom() <= bounds.bottom());
      if (!across || !down) {
        problems.push_back(describe(widget, text) + " reaches outside " + describe(outer, ""));
        break;
      }
      if (scrolls) break;  // where it is scrolled to is the user's choice
    }
  }
  return problems;
}

// Every column of a table within its visible width, with no horizontal scrolling, and every heading
// whole. Empty when all is in view.
inline std::vector<std::string> columns_out_of_view(const QAbstractItemView* view, const QHeaderView* header) {
  std::vector<std::string> problems;
  int total = 0;
  const int margin = 2 * view->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  for (int i = 0; i < header->count(); ++i) {
    if (header->isSectionHidden(i)) continue;
    const QString heading = view->model()->headerData(i, Qt::Horizontal).toString();
    const int needed = header->fontMetrics().horizontalAdvance(heading) + margin;
    if (header->sectionSize(i) < needed)
      problems.push_back("column \"" + heading.toStdString() + "\" is " + std::to_string(header->sectionSize(i)) +
                         " px, its heading needs " + std::to_string(needed));
    total += header->sectionSize(i);
  }
  if (total > view->viewport()->width())
    problems.push_back("columns take " + std::to_string(total) + " px of " + std::to_string(view->viewport()->width()));
  if (view->horizontalScrollBar()->maximum() > 0) problems.push_back("the table scrolls sideways");
  return problems;
}

inline std::vector<std::string> columns_out_of_view(const QTreeView* view) {
  return columns_out_of_view(view, view->header());
}
inline std::vector<std::string> columns_out_of_view(const QTableView* view) {
  return columns_out_of_view(view, view->horizontalHeader());
}

// Empty, or every problem on a line of its own, for a test message.
inline std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

// Resizes `window` to `size`, lets it lay itself out, and gives everything cut there: texts, and the
// columns of each of `tables`; one problem a line, empty when all is whole.
template <class... Tables>
std::string layout_problems_at(QWidget* window, QSize size, const Tables*... tables) {
  window->resize(size);
  QApplication::processEvents();
  std::vector<std::string> problems;
  if (window->size() != size)
    problems.push_back("the window is " + std::to_string(window->width()) + " x " + std::to_string(window->height()));
  const auto add = [&](const std::vector<std::string>& more) { problems.insert(problems.end(), more.begin(), more.end()); };
  add(cut_texts(window));
  (add(columns_out_of_view(tables)), ...);
  return joined(problems);
}

}  // namespace kelmora::ui::testing
