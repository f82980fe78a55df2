// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "kelmora/diagnostics/discovery_report.hpp"
#include "kelmora/ui/machine_window.hpp"

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;
class QTreeView;
class QVBoxLayout;

namespace kelmora::ui {

class ColumnFit;

// The discovered diagnostics table: one row per report row, twelve columns.
class DiagnosticRowsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    SCORE,
    CONFIDENCE,
    CATEGORY,
    POLARITY,
    SCOPE,
    TYPE,
    AUTO,
    INCIDENT,
    FAULT_DRIVE,
    PARENT_TYPE,
    TAG,
    REASON,
    COLUMN_COUNT
  };
  struct ColumnInfo {
    const char* name;
    const char* heading;
    int width;
    bool centred;
    // How the column gives way in a narrow window (see ColumnFit): the narrowest it gets, in
    // characters, and its share of the width the fixed columns leave (0: fixed).
    int minimum_characters = 0;
    int stretch = 0;
    Qt::TextElideMode elide = Qt::ElideRight;
  };
  static const std::array<ColumnInfo, COLUMN_COUNT>& columns();

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // One more column, after these, when the tags come with descriptions (full path -> description).
  static constexpr int DESCRIPTION = COLUMN_COUNT;
  void set_descriptions(std::unordered_map<std::string, std::string> by_path);
  const std::unordered_map<std::string, std::string>& descriptions() const { return descriptions_; }

  void set_rows(std::vector<diagnostics::DiagnosticDiscoveryRow> rows);
  const std::vector<diagnostics::DiagnosticDiscoveryRow>& rows() const { return rows_; }
  // A cell as the table shows it ("" outside the table).
  std::string cell(int row, int column) const;

 private:
  std::vector<diagnostics::DiagnosticDiscoveryRow> rows_;
  std::unordered_map<std::string, std::string> descriptions_;
};

// The window's copy of the machine window's diagnostic timeline, newest line first.
class TimelineCopyModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // Takes the lines of `source` unless they already are these lines, in which case nothing is
  // announced, so a view keeps its scroll position and selection. True when the lines were replaced.
  bool copy_from(const QAbstractItemModel& source);
  const std::vector<QString>& lines() const { return lines_; }

 private:
  std::vector<QString> lines_;
};

// What fault discovery found on the machine's controller at the time the window opened, with the
// reasons, a way to add chosen diagnostics to the monitored tags, and a live copy of the machine
// window's diagnostic timeline. Later uploads change only the timeline copy.
class DiagnosticsWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int REFRESH_MILLISECONDS = 250;
  // How long the status line says what "Add Selected to Monitor" did.
  static constexpr int ACTION_STATUS_MILLISECONDS = 10000;
  static constexpr const char* ALL = "ALL";

  // A window of its own with `machine.root` as parent, so it closes with the machine window.
  explicit DiagnosticsWindow(MachineWindow& machine);

  // Window state: the search text and the five filter selections.
  TextVar search_var{""};
  TextVar polarity_var{ALL};
  TextVar scope_var{ALL};
  TextVar auto_monitor_var{ALL};
  TextVar incident_var{ALL};
  TextVar fault_drive_var{ALL};
  TextVar status_var{""};

  void populate_tree();
  void add_selected_to_monitor();
  void refresh_live_diagnostics();

  const diagnostics::DiagnosticDiscoveryReport& report() const { return report_; }
  int automatic_count() const { return automatic_count_; }
  const DiagnosticRowsModel& table_rows() const { return *rows_model_; }
  const TimelineCopyModel& timeline_copy() const { return *timeline_model_; }

  QLabel* summary_label() const { return summary_label_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* automatic_label() const { return automatic_label_; }
  QLineEdit* search_entry() const { return search_entry_; }
  QComboBox* polarity_combo() const { return filter_combos_[0]; }
  QComboBox* scope_combo() const { return filter_combos_[1]; }
  QComboBox* auto_monitor_combo() const { return filter_combos_[2]; }
  QComboBox* incident_combo() const { return filter_combos_[3]; }
  QComboBox* fault_drive_combo() const { return filter_combos_[4]; }
  QTreeView* tree() const { return tree_; }
  ColumnFit* column_fit() const { return column_fit_; }
  QListView* timeline_list() const { return timeline_list_; }
  QPushButton* add_button() const { return add_button_; }
  QPushButton* state_discovery_button() const { return state_discovery_button_; }
  QPushButton* clear_search_button() const { return clear_search_button_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _arrange_summary();
  void _show_status();
  void _build();
  QWidget* _build_summary();
  void _build_search_row(QVBoxLayout* layout);
  void _build_filter_row(QVBoxLayout* layout);
  QWidget* _build_table();
  void _build_button_row(QVBoxLayout* layout);
  QWidget* _build_timeline();
  std::vector<std::string> _selected_tags() const;

  QPointer<MachineWindow> machine_;
  diagnostics::DiagnosticDiscoveryReport report_;
  int automatic_count_ = 0;

  QBoxLayout* summary_row_ = nullptr;
  QLabel* summary_label_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* automatic_label_ = nullptr;
  QLineEdit* search_entry_ = nullptr;
  std::array<QComboBox*, 5> filter_combos_{};
  QTreeView* tree_ = nullptr;
  ColumnFit* column_fit_ = nullptr;
  DiagnosticRowsModel* rows_model_ = nullptr;
  QListView* timeline_list_ = nullptr;
  TimelineCopyModel* timeline_model_ = nullptr;
  QPushButton* add_button_ = nullptr;
  QPushButton* state_discovery_button_ = nullptr;
  QPushButton* clear_search_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  QTimer* action_timer_ = nullptr;
  std::string action_status_;
};

}  // namespace kelmora::ui
