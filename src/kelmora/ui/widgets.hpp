// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small widget helpers shared by the windows.

#include <string>
#include <vector>

#include <QGroupBox>
#include <QMargins>
#include <QSize>
#include <QPushButton>
#include <QString>
#include <QTimer>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QWidget;

namespace kelmora::ui {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// A push button that tests and style sheets find by `name`.
QPushButton* button(const QString& text, const char* name);

// A button as above whose click runs `slot` of `receiver`.
template <class Receiver, class Slot>
QPushButton* button(const QString& text, const char* name, Receiver* receiver, Slot slot) {
  QPushButton* made = button(text, name);
  QObject::connect(made, &QPushButton::clicked, receiver, slot);
  return made;
}

// A widget named `name` with a horizontal row in it, these margins round the row and no spacing
// between its items. The widget is the row's parentWidget().
QHBoxLayout* row_widget(const char* name, const QMargins& margins);

// Fills `root` with `content` (unless `root` already has a layout) and gives `root` its title, size and
// minimum size.
void fill_window(QWidget* root, QWidget* content, const QString& title, QSize size, QSize minimum);

// A single-shot timer of `receiver` whose timeout runs `slot`.
template <class Receiver, class Slot>
QTimer* single_shot_timer(Receiver* receiver, Slot slot) {
  auto* timer = new QTimer(receiver);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, receiver, slot);
  return timer;
}

// The dark strip across the top of a window: `title` on the left in bold, `note` on the right.
QFrame* banner(const QString& title, const QString& note);

// A group box titled `title` with the object name `name` and a `Layout` in it with `margin` all round
// and `spacing` between its items (the style's when negative). The box is the layout's parentWidget().
template <class Layout>
Layout* group_layout(const QString& title, const char* name, int margin, int spacing = -1) {
  auto* group = new QGroupBox(title);
  group->setObjectName(name);
  auto* layout = new Layout(group);
  layout->setContentsMargins(margin, margin, margin, margin);
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

// `widget` in a plain holder that keeps `margins` round it; the holder goes where the widget would.
QWidget* held(QWidget* widget, const QMargins& margins);

// A profile chooser (a read-only drop-down that tests find as "profile_combo"), `characters` wide.
QComboBox* profile_chooser(int characters);

// What a profile chooser shows when the name it showed is no longer among the profiles.
enum class MissingProfile { KEEP_SHOWN, CHOOSE_FIRST, SHOW_NONE };

// The chooser's choices become `names`, without announcing a change. The name shown before stays
// chosen when it is still there; otherwise, depending on `missing`, it stays shown (KEEP_SHOWN), the
// first name is chosen (CHOOSE_FIRST; also KEEP_SHOWN when nothing was shown) or nothing is (SHOW_NONE);
// with nothing to show the chooser is blank.
void refresh_profile_chooser(QComboBox* chooser, const std::vector<std::string>& names, MissingProfile missing);

}  // namespace kelmora::ui
