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

// An event list whose newest line is first and which grows without limit. Lines inserted inside a
// batch reach the view in one insertion when the batch ends.
class EventListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  void insert_top(QString line);
  void clear();
  // Every line including a batch not yet shown, newest first.
  int size() const { return static_cast<int>(lines_.size() + pending_.size()); }
  std::string line(int index) const;
  std::vector<std::string> lines() const;

  void begin_batch() { ++batch_depth_; }
  void end_batch();

 private:
  void _flush();

  std::deque<QString> lines_;
  std::vector<QString> pending_;  // oldest first
  int batch_depth_ = 0;
};

}  // namespace kelmora::ui
