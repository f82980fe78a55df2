// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include "kelmora/monitoring/state_discovery_report.hpp"

class QLabel;
class QLineEdit;
class QTableView;

namespace kelmora::ui {

// The candidate rows of one state discovery report, as the discovery window lists them.
class StateCandidateModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int COLUMN_COUNT = 13;
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void set_rows(std::vector<monitoring::MachineStateCandidateRow> rows);
  const std::vector<monitoring::MachineStateCandidateRow>& rows() const { return rows_; }
  static int column_width(int column);

 private:
  std::vector<monitoring::MachineStateCandidateRow> rows_;
};

// A read-only view of how automatic machine-state discovery decided; it never refreshes.
class MachineStateDiscoveryWindow : public QWidget {
  Q_OBJECT

 public:
  MachineStateDiscoveryWindow(QWidget* parent, monitoring::MachineStateDiscoveryReport report);

  const monitoring::MachineStateDiscoveryReport& report() const { return report_; }
  QLineEdit* search_entry() const { return search_; }
  QTableView* table() const { return table_; }
  const StateCandidateModel& rows() const { return *model_; }
  QString summary_text() const;

 private:
  void _refresh();

  monitoring::MachineStateDiscoveryReport report_;
  QLabel* counts_ = nullptr;
  QLabel* details_ = nullptr;
  QLineEdit* search_ = nullptr;
  QTableView* table_ = nullptr;
  StateCandidateModel* model_ = nullptr;
};

}  // namespace kelmora::ui
