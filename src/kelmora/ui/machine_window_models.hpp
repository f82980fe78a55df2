// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QString>

namespace kelmora::ui {

// The Live Values table: one row per live-value tag of the current run. Cell changes made inside a
// batch are announced once when the batch ends, so a drain of thousands of updates repaints once.
class LiveValuesModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { TAG, TYPE, VALUE, QUALITY, LAST_CHANGE, CHANGE_COUNT, COLUMN_COUNT };
  struct Row {
    QString tag;
    QString type;
    QString value;
    QString quality;
    QString last_change;
    std::int64_t change_count = 0;
  };

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void reset(std::vector<Row> rows);
  void set_live_cells(int row, QString value, QString quality, QString last_change, std::int64_t change_count);
  const Row& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
  // A cell as the table shows it ("" for a row or column that does not exist).
  std::string cell(int row, int column) const;
  int size() const { return static_cast<int>(rows_.size()); }

  void begin_batch() { ++batch_depth_; }
  void end_batch();

 private:
  void _announce(int first, int last);

  std::vector<Row> rows_;
  int batch_depth_ = 0;
  int dirty_first_ = -1;
  int dirty_last_ = -1;
};

// An event list whose newest line is first. It keeps the newest `capacity` lines; once older ones
// have gone, a last line says where they are. Adding a line costs the same however many lines the
// list has shown, and lines inserted inside a batch reach the view in one insertion when it ends.
class EventListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int DEFAULT_CAPACITY = 20000;
  static constexpr const char* DEFAULT_OLDER_LINES = "Older lines are no longer shown here; the poll log keeps them.";

  explicit EventListModel(QObject* parent = nullptr, int capacity = DEFAULT_CAPACITY,
                          QString older_lines = QString::fromUtf8(DEFAULT_OLDER_LINES));

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  void insert_top(QString line);
  void clear();
  // Every row as the list shows it, including a batch not yet shown and the closing line about
  // older lines, newest first.
  int size() const;
  std::string line(int index) const;
  std::vector<std::string> lines() const;
  int capacity() const { return capacity_; }
  // Lines that no longer fit and were let go since the last clear.
  std::int64_t dropped() const { return dropped_; }

  void begin_batch() { ++batch_depth_; }
  void end_batch();

 private:
  void _flush();
  int _shown_rows() const { return static_cast<int>(lines_.size()) + (dropped_ > 0 ? 1 : 0); }

  int capacity_;
  QString older_lines_;
  std::deque<QString> lines_;     // newest first, at most capacity_
  std::vector<QString> pending_;  // oldest first
  std::int64_t dropped_ = 0;
  int batch_depth_ = 0;
};

}  // namespace kelmora::ui
