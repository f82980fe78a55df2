// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/widgets.hpp"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kelmora/ui/style.hpp"

namespace kelmora::ui {

QPushButton* button(const QString& text, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  return b;
}

void fill_window(QWidget* root, QWidget* content, const QString& title, QSize size, QSize minimum) {
  if (!root->layout()) {
    auto* fill = new QVBoxLayout(root);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(content);
  }
  root->setWindowTitle(title);
  root->resize(size);
  root->setMinimumSize(minimum);
}

QFrame* banner(const QString& title, const QString& note) {
  auto* strip = new QFrame;
  strip->setObjectName("banner");
  strip->setAutoFillBackground(true);
  strip->setStyleSheet(QString("QFrame#banner { background: %1; } QLabel { color: white; }").arg(BANNER_COLOUR));
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(12, 8, 12, 8);
  auto* title_label = new QLabel(title);
  title_label->setObjectName("banner_title");
  title_label->setFont(heading_font(12, true));
  auto* note_label = new QLabel(note);
  note_label->setObjectName("banner_note");
  layout->addWidget(title_label);
  layout->addStretch(1);
  layout->addWidget(note_label);
  return strip;
}

QHBoxLayout* row_widget(const char* name, const QMargins& margins) {
  auto* widget = new QWidget;
  widget->setObjectName(name);
  auto* row = new QHBoxLayout(widget);
  row->setContentsMargins(margins);
  row->setSpacing(0);
  return row;
}

QWidget* held(QWidget* widget, const QMargins& margins) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(margins);
  layout->addWidget(widget);
  return holder;
}

QComboBox* profile_chooser(int characters) {
  auto* chooser = new QComboBox;
  chooser->setObjectName("profile_combo");
  chooser->setEditable(false);
  chooser->setFixedWidth(character_width(chooser->font(), characters));
  return chooser;
}

void refresh_profile_chooser(QComboBox* chooser, const std::vector<std::string>& names, MissingProfile missing) {
  const QString shown = chooser->currentText();
  const QSignalBlocker block(chooser);
  chooser->clear();
  for (const auto& name : names) chooser->addItem(q(name));
  if (!shown.isEmpty() && missing == MissingProfile::KEEP_SHOWN && chooser->findText(shown) < 0)
    chooser->addItem(shown);
  const int kept = shown.isEmpty() ? -1 : chooser->findText(shown);
  chooser->setCurrentIndex(kept >= 0 ? kept : chooser->count() > 0 && missing != MissingProfile::SHOW_NONE ? 0 : -1);
}

}  // namespace kelmora::ui
