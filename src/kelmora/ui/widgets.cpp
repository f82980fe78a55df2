// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/widgets.hpp"

#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>

#include "kelmora/ui/style.hpp"

namespace kelmora::ui {

QPushButton* button(const QString& text, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  return b;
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
