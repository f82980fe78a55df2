// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/tag_tree_model.hpp"

#include <bit>
#include <string_view>
#include <unordered_set>

namespace kelmora::ui {

TagTreeModel::TagTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

void TagTreeModel::set_tree(VisibleTree tree) {
  beginResetModel();
  tree_ = std::move(tree);
  live_values_.clear();
  endResetModel();
}

void TagTreeModel::set_show_descriptions(bool show) {
  if (show == show_descriptions_) return;
  beginResetModel();
  show_descriptions_ = show;
  endResetModel();
}

const models::TagNode* TagTreeModel::node(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return nullptr;
  return &tree_.node(_row(index));
}

QModelIndex TagTreeModel::index_of_row(VisibleTree::RowId row, int column) const {
  if (!tree_.contains(row)) return {};
  return createIndex(tree_.position(row), column, static_cast<quintptr>(row));
}

void TagTreeModel::set_live_values(const std::unordered_map<std::string, std::string>& by_path) {
  // Bit rows are looked up only under a DINT that some path names a bit of ("Tag.5" names "Tag").
  std::unordered_set<std::string_view> bit_owners;
  for (const auto& [path, value] : by_path) {
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot + 1 < path.size() &&
        path.find_first_not_of("0123456789", dot + 1) == std::string::npos)
      bit_owners.insert(std::string_view(path).substr(0, dot));
  }
  const auto set = [&](VisibleTree::RowId row, const std::string& path) {
    const auto found = by_path.find(path);
    if (found == by_path.end()) return;
    live_values_[row] = QString::fromStdString(found->second);
    const QModelIndex cell = index_of_row(row, LIVE_VALUE);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
  };
  for (std::size_t r = 0; r < tree_.rows.size(); ++r) {
    const auto row = static_cast<std::int32_t>(r);
    const VisibleTree::Row& entry = tree_.rows[r];
    set(row, entry.node->full_path);
    if (entry.bits == 0 || !bit_owners.contains(entry.node->full_path)) continue;
    for (std::uint32_t mask = entry.bits; mask != 0; mask &= mask - 1) {
      const VisibleTree::RowId bit = VisibleTree::bit_row(row, static_cast<std::size_t>(std::countr_zero(mask)));
      set(bit, tree_.full_path(bit));
    }
  }
}

QModelIndex TagTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= columnCount()) return {};
  if (!parent.isValid()) {
    if (static_cast<std::size_t>(row) >= tree_.roots.size()) return {};
    return createIndex(row, column, static_cast<quintptr>(tree_.roots[static_cast<std::size_t>(row)]));
  }
  if (parent.column() != 0) return {};
  const VisibleTree::RowId parent_row = _row(parent);
  if (row >= tree_.child_count(parent_row)) return {};
  return createIndex(row, column, static_cast<quintptr>(tree_.child(parent_row, row)));
}

QModelIndex TagTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const VisibleTree::RowId parent_row = tree_.parent(_row(child));
  if (parent_row < 0) return {};
  return index_of_row(parent_row, 0);
}

int TagTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(tree_.roots.size());
  if (parent.column() != 0) return 0;
  return tree_.child_count(_row(parent));
}

int TagTreeModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT + (show_descriptions_ ? 1 : 0); }

bool TagTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

Qt::ItemFlags TagTreeModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractItemModel::flags(index);
  // Rows only change by a reset, so a leaf stays a leaf. Without this the view's expand-all remembers
  // every leaf as opened too: one persistent index per row, which a tree with its DINT bits shown
  // pays for on every key release, building them and then discarding them on the next reset.
  if (index.isValid() && tree_.child_count(_row(index)) == 0)
    flags |= Qt::ItemNeverHasChildren;
  return flags;
}

QVariant TagTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const VisibleTree::RowId row = _row(index);
  if (role == Qt::ToolTipRole && index.column() == DESCRIPTION && show_descriptions_) {
    const models::TagNode& described = tree_.node(row);
    return described.description().empty() ? QVariant() : QVariant(QString::fromStdString(std::string(described.description())));
  }
  if (role == Qt::ToolTipRole && index.column() == LIVE_VALUE) {
    // Long values and read errors do not fit the column.
    const auto found = live_values_.find(row);
    return found == live_values_.end() ? QVariant() : QVariant(found->second);
  }
  if (role != Qt::DisplayRole) return {};
  const models::TagNode& node = tree_.node(row);
  switch (index.column()) {
    case NAME: return QString::fromStdString(node.name);
    case DATA_TYPE: return QString::fromStdString(node.data_type.str());
    case SCOPE: return QString::fromStdString(node.scope.str());
    case EXTERNAL_ACCESS: return QString::fromStdString(node.external_access.str());
    case LIVE_VALUE: {
      const auto found = live_values_.find(row);
      return found == live_values_.end() ? QString() : found->second;
    }
    case DESCRIPTION: {
      if (!show_descriptions_) return {};
      // An alias also says what it stands for.
      std::string text(node.description());
      if (node.meta.notes && !node.meta.notes->alias_for.empty())
        text = text.empty() ? "alias for " + node.meta.notes->alias_for : text + " (alias for " + node.meta.notes->alias_for + ")";
      return QString::fromStdString(text);
    }
    default: return {};
  }
}

QVariant TagTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NAME: return QStringLiteral("Tag / UDT Member");
    case DATA_TYPE: return QStringLiteral("Data Type");
    case SCOPE: return QStringLiteral("Scope");
    case EXTERNAL_ACCESS: return QStringLiteral("External Access");
    case LIVE_VALUE: return QStringLiteral("Live Value");
    case DESCRIPTION: return show_descriptions_ ? QStringLiteral("Description") : QVariant();
    default: return {};
  }
}

}  // namespace kelmora::ui
