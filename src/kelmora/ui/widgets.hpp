// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small widget helpers shared by the windows.

#include <string>
#include <vector>

#include <QString>

class QComboBox;
class QPushButton;

namespace kelmora::ui {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// A push button that tests and style sheets find by `name`.
QPushButton* button(const QString& text, const char* name);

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
