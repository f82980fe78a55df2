// SPDX-License-Identifier: Apache-2.0
#pragma once

// A window's widgets as a user meets them: found by object name, read and typed into.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <string>

#include <gtest/gtest.h>

namespace kelmora::ui::testing {

// The widget of `window` with that object name and type; the test fails when there is none.
template <class T>
T* child(const QWidget* window, const char* name) {
  T* found = window->findChild<T*>(name);
  if (!found) ADD_FAILURE() << "no widget named " << name;
  return found;
}

// What the label, entry or choice of that name shows.
inline std::string text_of(const QWidget* window, const char* name) {
  const QWidget* widget = child<QWidget>(window, name);
  if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text().toStdString();
  if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
  if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText().toStdString();
  ADD_FAILURE() << name << " shows no text";
  return {};
}

// Puts `text` into the entry of that name, or picks it in the choice of that name.
inline void set_text_of(QWidget* window, const char* name, const std::string& text) {
  QWidget* widget = child<QWidget>(window, name);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setText(QString::fromStdString(text));
  else if (auto* combo = qobject_cast<QComboBox*>(widget)) combo->setCurrentIndex(combo->findText(QString::fromStdString(text)));
  else ADD_FAILURE() << name << " takes no text";
}

}  // namespace kelmora::ui::testing
