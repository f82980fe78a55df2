// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/machine_window_models.hpp"

namespace kelmora::ui {

namespace {

struct ColumnInfo {
  const char* heading;
  int width;
};
constexpr ColumnInfo LIVE_COLUMNS[] = {{"Tag", 380},     {"Type", 85},         {"Current Value", 160},
                                       {"Quality", 75},  {"Last Change", 210}, {"Changes", 80}};

}  // namespace

int LiveValuesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LiveValuesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant LiveValuesModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= size()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case TAG: return r.tag;
    case TYPE: return r.type;
    case VALUE: return r.value;
    case QUALITY: return r.quality;
    case LAST_CHANGE: return r.last_change;
    case CHANGE_COUNT: return QString::number(r.change_count);
    default: return {};
  }
}

QVariant LiveValuesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) return {};
  if (role == Qt::DisplayRole) return QString::fromUtf8(LIVE_COLUMNS[section].heading);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

void LiveValuesModel::reset(std::vector<Row> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  dirty_first_ = dirty_last_ = -1;
  endResetModel();
}

void LiveValuesModel::set_live_cells(int row, QString value, QString quality, QString last_change,
                                     std::int64_t change_count) {
  if (row < 0 || row >= size()) return;
  Row& r = rows_[static_cast<std::size_t>(row)];
  r.value = std::move(value);
  r.quality = std::move(quality);
  r.last_change = std::move(last_change);
  r.change_count = change_count;
  if (batch_depth_ == 0) {
    _announce(row, row);
    return;
  }
  dirty_first_ = dirty_first_ < 0 ? row : std::min(dirty_first_, row);
  dirty_last_ = std::max(dirty_last_, row);
}

std::string LiveValuesModel::cell(int row, int column) const {
  if (row < 0 || row >= size() || column < 0 || column >= COLUMN_COUNT) return {};
  return data(index(row, column)).toString().toStdString();
}

void LiveValuesModel::end_batch() {
  if (batch_depth_ > 0 && --batch_depth_ == 0 && dirty_first_ >= 0) {
    _announce(dirty_first_, dirty_last_);
    dirty_first_ = dirty_last_ = -1;
  }
}

void LiveValuesModel::_announce(int first, int last) {
  emit dataChanged(index(first, VALUE), index(last, CHANGE_COUNT), {Qt::DisplayRole});
}

EventListModel::EventListModel(QObject* parent, int capacity, QString older_lines)
    : QAbstractListModel(parent), capacity_(std::max(1, capacity)), older_lines_(std::move(older_lines)) {}

int EventListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : _shown_rows(); }

QVariant EventListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= _shown_rows()) return {};
  const auto row = static_cast<std::size_t>(index.row());
  return row < lines_.size() ? lines_[row] : older_lines_;
}

void EventListModel::insert_top(QString line) {
  pending_.push_back(std::move(line));
  // A batch never holds more than the list can show.
  if (pending_.size() > 2 * static_cast<std::size_t>(capacity_)) {
    const auto excess = pending_.size() - static_cast<std::size_t>(capacity_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped_ += static_cast<std::int64_t>(excess);
  }
  if (batch_depth_ == 0) _flush();
}

void EventListModel::clear() {
  beginResetModel();
  lines_.clear();
  pending_.clear();
  dropped_ = 0;
  endResetModel();
}

int EventListModel::size() const {
  const auto all = static_cast<std::int64_t>(lines_.size() + pending_.size());
  const bool older = dropped_ > 0 || all > capacity_;
  return static_cast<int>(std::min<std::int64_t>(all, capacity_)) + (older ? 1 : 0);
}

std::string EventListModel::line(int index) const {
  if (index < 0 || index >= size()) return {};
  const auto pending = static_cast<int>(pending_.size());
  const int kept = std::min(static_cast<int>(lines_.size() + pending_.size()), capacity_);
  if (index >= kept) return older_lines_.toStdString();
  if (index < pending) return pending_[static_cast<std::size_t>(pending - 1 - index)].toStdString();
  return lines_[static_cast<std::size_t>(index - pending)].toStdString();
}

std::vector<std::string> EventListModel::lines() const {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size()));
  for (int i = 0; i < size(); ++i) out.push_back(line(i));
  return out;
}

void EventListModel::end_batch() {
  if (batch_depth_ > 0 && --batch_depth_ == 0) _flush();
}

void EventListModel::_flush() {
  if (pending_.empty()) return;
  const auto capacity = static_cast<std::size_t>(capacity_);
  if (pending_.size() >= capacity) {
    // The batch alone fills the list: everything shown before goes.
    dropped_ += static_cast<std::int64_t>(lines_.size() + pending_.size() - capacity);
    beginResetModel();
    lines_.clear();
    for (auto it = pending_.rbegin(); it != pending_.rbegin() + static_cast<std::ptrdiff_t>(capacity); ++it)
      lines_.push_back(std::move(*it));
    pending_.clear();
    endResetModel();
    return;
  }
  const int count = static_cast<int>(pending_.size());
  beginInsertRows({}, 0, count - 1);
  for (auto& line : pending_) lines_.push_front(std::move(line));
  pending_.clear();
  endInsertRows();
  if (lines_.size() <= capacity) return;
  // The oldest lines go from the end; the first time, the line about them takes their place.
  const int excess = static_cast<int>(lines_.size() - capacity);
  const bool first_drop = dropped_ == 0;
  beginRemoveRows({}, capacity_, capacity_ + excess - 1);
  lines_.resize(capacity);
  if (!first_drop) dropped_ += excess;
  endRemoveRows();
  if (first_drop) {
    // The closing line appears where the removed lines began.
    beginInsertRows({}, capacity_, capacity_);
    dropped_ += excess;
    endInsertRows();
  }
}

}  // namespace kelmora::ui
