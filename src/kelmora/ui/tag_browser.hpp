// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QWidget>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/view/event_queue.hpp"
#include "kelmora/view/tag_filter.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QTimer;
class QTreeView;

namespace kelmora::ui {

class TagTreeModel;

// Browses a snapshot's tag tree, reads selected values once and hands monitorable tags to its caller.
// It reads definitions only from the tree it is given and values only through `read`.
class TagBrowser : public QWidget {
  Q_OBJECT

 public:
  using Forest = std::shared_ptr<const std::vector<models::TagNode>>;
  // One batch read: (tag name, value, error text) per tag; throws on a connection or client failure.
  using ReadTriples = std::vector<std::tuple<std::string, plc::Value, std::string>>;
  using ReadFunction = std::function<ReadTriples(std::vector<std::string>)>;
  using AddCallback = std::function<void(const std::vector<std::string>&)>;

  static constexpr int DRAIN_MILLISECONDS = 150;

  TagBrowser(QWidget* parent, Forest roots, std::string plc_path, ReadFunction read, AddCallback add_callback,
             std::shared_ptr<Dialogs> dialogs = {});
  ~TagBrowser() override;

  void refresh();
  void add_selected();
  void read_selected();
  void expand_all();
  void collapse_all();

  const std::string& plc_path() const { return plc_path_; }
  std::string status_text() const;
  TagTreeModel* model() const { return model_; }
  QTreeView* view() const { return view_; }
  QLineEdit* search_field() const { return search_; }
  QComboBox* type_list() const { return type_; }
  QCheckBox* dint_bits_option() const { return show_bits_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Processes what the read workers have posted; the timer calls it every DRAIN_MILLISECONDS.
  void _process_events();
  std::vector<std::string> _selected_monitorable_names() const;

  struct Event {
    std::string kind;  // "values" or "error"
    ReadTriples values;
    std::string message;
  };

  void _build_layout();
  void _on_double_click(const QModelIndex& index);
  void _set_status(const std::string& text);

  std::shared_ptr<const TagFilterIndex> index_;
  std::string plc_path_;
  ReadFunction read_;
  AddCallback add_callback_;
  std::shared_ptr<Dialogs> dialogs_;
  // Shared with read workers, which may outlive the window; a late result lands here unseen.
  std::shared_ptr<EventQueue<Event>> events_ = std::make_shared<EventQueue<Event>>();

  QLineEdit* search_ = nullptr;
  QComboBox* type_ = nullptr;
  QCheckBox* show_bits_ = nullptr;
  QPushButton* expand_button_ = nullptr;
  QPushButton* collapse_button_ = nullptr;
  QPushButton* read_button_ = nullptr;
  QPushButton* add_button_ = nullptr;
  QTreeView* view_ = nullptr;
  TagTreeModel* model_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* drain_timer_ = nullptr;
};

}  // namespace kelmora::ui
