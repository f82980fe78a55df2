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

int EventListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(lines_.size())) return {};
  return lines_[static_cast<std::size_t>(index.row())];
}

void EventListModel::insert_top(QString line) {
  pending_.push_back(std::move(line));
  if (batch_depth_ == 0) _flush();
}

void EventListModel::clear() {
  beginResetModel();
  lines_.clear();
  pending_.clear();
  endResetModel();
}

std::string EventListModel::line(int index) const {
  if (index < 0 || index >= size()) return {};
  const auto pending = static_cast<int>(pending_.size());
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
  const int count = static_cast<int>(pending_.size());
  beginInsertRows({}, 0, count - 1);
  for (auto& line : pending_) lines_.push_front(std::move(line));
  pending_.clear();
  endInsertRows();
}

}  // namespace kelmora::ui
