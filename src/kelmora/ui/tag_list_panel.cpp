// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/tag_list_panel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <unordered_set>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

TagListPanel::TagListPanel(const Texts& texts, QWidget* parent)
    : QGroupBox(texts.title, parent), count_prefix_(texts.count_prefix) {
  setObjectName(texts.name);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(8, 8, 8, 8);
  column_->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 5);
  count_ = new QLabel;
  count_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  count_->setObjectName(texts.count_name);
  auto* hint = new QLabel(texts.hint);
  hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  header->addWidget(count_);
  header->addStretch(1);
  header->addWidget(hint);
  column_->addLayout(header);

  list_ = new QListWidget;
  list_->setObjectName(texts.list_name);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  const int row_height = list_->fontMetrics().height() + 4;
  list_->setMinimumHeight(row_height * texts.rows + 2 * list_->frameWidth() + 4);
  column_->addWidget(list_, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 6, 0, 0);
  row->setSpacing(5);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i] = ui::button(texts.buttons[i].text, texts.buttons[i].name);
    if (i == 2) row->addStretch(1);
    row->addWidget(buttons_[i]);
  }
  column_->addLayout(row);
  _update_count();
}

std::vector<std::string> TagListPanel::names() const {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(list_->count()));
  for (int i = 0; i < list_->count(); ++i) rows.push_back(list_->item(i)->text().toStdString());
  return rows;
}

std::vector<std::string> TagListPanel::selected_names() const {
  std::vector<std::string> rows;
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->isSelected()) rows.push_back(list_->item(i)->text().toStdString());
  return rows;
}

void TagListPanel::add(const std::vector<std::string>& names) {
  const auto present = this->names();
  std::unordered_set<std::string> seen(present.begin(), present.end());
  for (const auto& name : names) {
    std::string tag(models::trim(name));
    if (tag.empty() || !seen.insert(tag).second) continue;
    list_->addItem(q(tag));
  }
  _update_count();
}

void TagListPanel::remove_selected() {
  for (int i = list_->count() - 1; i >= 0; --i)
    if (list_->item(i)->isSelected()) delete list_->takeItem(i);
  _update_count();
}

void TagListPanel::clear() {
  list_->clear();
  _update_count();
}

void TagListPanel::_update_count() { count_->setText(q(count_prefix_ + ": " + format_count(list_->count()))); }

}  // namespace kelmora::ui
