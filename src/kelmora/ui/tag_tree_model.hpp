// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <unordered_map>

#include <QAbstractItemModel>

#include "kelmora/view/tag_filter.hpp"

namespace kelmora::ui {

// A read-only Qt model over the rows a filter left; no object per node, so a tree of hundreds of
// thousands of nodes costs a few arrays.
class TagTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Column { NAME, DATA_TYPE, SCOPE, EXTERNAL_ACCESS, LIVE_VALUE, COLUMN_COUNT };

  explicit TagTreeModel(QObject* parent = nullptr);

  // One more column, after these, when the tree comes from a project file that describes its tags.
  static constexpr int DESCRIPTION = COLUMN_COUNT;
  void set_show_descriptions(bool show);

  // Replaces every row; live values belong to rows and start empty again.
  void set_tree(VisibleTree tree);
  const VisibleTree& tree() const { return tree_; }
  const models::TagNode* node(const QModelIndex& index) const;
  QModelIndex index_of_row(VisibleTree::RowId row, int column = 0) const;
  // Sets the Live Value of every row whose node's full path has an entry.
  void set_live_values(const std::unordered_map<std::string, std::string>& by_path);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  // A row's id is its index's internal id.
  static_assert(sizeof(quintptr) >= sizeof(VisibleTree::RowId));
  VisibleTree::RowId _row(const QModelIndex& index) const { return static_cast<VisibleTree::RowId>(index.internalId()); }

  VisibleTree tree_;
  std::unordered_map<VisibleTree::RowId, QString> live_values_;
  bool show_descriptions_ = false;
};

}  // namespace kelmora::ui
