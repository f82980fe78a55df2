// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <string>
#include <vector>

#include <QGroupBox>
#include <QString>

class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace kelmora::ui {

// A titled list of tag names with a count ("Favorites: 3") and a hint above it and three buttons below
// it, two on the left and one on the right. The machine window shows its favourites and its dashboard
// tags in one each.
class TagListPanel : public QGroupBox {
  Q_OBJECT

 public:
  struct ButtonText {
    QString text;
    const char* name;  // object name, for tests and style sheets
  };
  struct Texts {
    QString title;
    // Object names, for tests and style sheets.
    const char* name;
    const char* list_name;
    const char* count_name;
    std::string count_prefix;  // "Favorites" gives "Favorites: 3"
    QString hint;
    int rows;  // rows the list is high at least
    std::array<ButtonText, 3> buttons;
  };

  explicit TagListPanel(const Texts& texts, QWidget* parent = nullptr);

  // The names in list order.
  std::vector<std::string> names() const;
  std::vector<std::string> selected_names() const;
  // Appends the trimmed, non-blank names not in the list yet (names added in this call count).
  void add(const std::vector<std::string>& names);
  void remove_selected();
  void clear();

  QListWidget* list() const { return list_; }
  QLabel* count_label() const { return count_; }
  // 0 and 1: the buttons on the left; 2: the one on the right.
  QPushButton* button(std::size_t index) const { return buttons_[index]; }
  // The panel's column, for what a panel shows below its buttons.
  QVBoxLayout* column() const { return column_; }

 private:
  void _update_count();

  std::string count_prefix_;
  QVBoxLayout* column_ = nullptr;
  QLabel* count_ = nullptr;
  QListWidget* list_ = nullptr;
  std::array<QPushButton*, 3> buttons_{};
};

}  // namespace kelmora::ui
