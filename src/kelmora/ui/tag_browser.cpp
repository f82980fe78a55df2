// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/tag_browser.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kelmora/ui/column_fit.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/tag_tree_model.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {
namespace {

struct ColumnSize {
  int width;
  int minimum;
};
constexpr ColumnSize COLUMN_SIZES[TagTreeModel::COLUMN_COUNT] = {{500, 260}, {130, 90}, {100, 80}, {115, 90}, {150, 100}};

}  // namespace

TagBrowser::TagBrowser(QWidget* parent, Forest roots, std::string plc_path, ReadFunction read,
                       AddCallback add_callback, std::shared_ptr<Dialogs> dialogs)
    : QWidget(parent, Qt::Window),
      index_(std::make_shared<const TagFilterIndex>(roots)),
      plc_path_(std::move(plc_path)),
      read_(std::move(read)),
      add_callback_(std::move(add_callback)),
      dialogs_(dialogs ? std::move(dialogs) : default_dialogs()) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(q(std::string(APP_NAME) + " \u2014 Browse Controller Tags"));
  resize(1080, 720);
  setMinimumSize(800, 520);
  _build_layout();
  bool described = false;
  if (roots)
    for (const models::TagNode& root : *roots) {
      for (const models::TagNode& node : root.walk())
        if (node.meta.notes != nullptr) {
          described = true;
          break;
        }
      if (described) break;
    }
  if (described) {
    // Shown beside the type, where it is read with the name; the name gives up some of its width.
    model_->set_show_descriptions(true);
    view_->header()->moveSection(TagTreeModel::DESCRIPTION, TagTreeModel::DATA_TYPE + 1);
    view_->setColumnWidth(TagTreeModel::NAME, 320);
    view_->setColumnWidth(TagTreeModel::DESCRIPTION, 300);
  }
  refresh();
  drain_timer_ = new QTimer(this);
  drain_timer_->setInterval(DRAIN_MILLISECONDS);
  connect(drain_timer_, &QTimer::timeout, this, [this] { _process_events(); });
  drain_timer_->start();
  search_->setFocus();
}

TagBrowser::~TagBrowser() {
  // The model points into the forest that index_ keeps alive; the view and model must go before the
  // members do, not later with the other children in ~QWidget.
  drain_timer_->stop();
  delete view_;
  delete model_;
}

void TagBrowser::_build_layout() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 8);
  outer->setSpacing(6);

  auto* controls = new QGridLayout;
  controls->setHorizontalSpacing(6);
  controls->setVerticalSpacing(4);
  controls->addWidget(new QLabel("Search:"), 0, 0);
  search_ = new QLineEdit;
  // 38 characters when there is room; at the minimum window width it gives way before the buttons do.
  search_->setMaximumWidth(character_width(search_->font(), 38));
  search_->setMinimumWidth(character_width(search_->font(), 22));
  search_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  search_->installEventFilter(this);
  controls->addWidget(search_, 0, 1);
  auto* type_label = new QLabel("Type:");
  controls->addWidget(type_label, 0, 2);
  type_ = new QComboBox;
  type_->setEditable(false);
  for (std::string_view type : BROWSER_TYPES) type_->addItem(q(std::string(type)));
  type_->setMinimumWidth(character_width(type_->font(), 12) + 20);
  controls->addWidget(type_, 0, 3);
  expand_button_ = new QPushButton("Expand All");
  collapse_button_ = new QPushButton("Collapse All");
  read_button_ = new QPushButton("Read Selected Value");
  add_button_ = new QPushButton("Add Selected");
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  for (QPushButton* button : {expand_button_, collapse_button_, read_button_, add_button_}) {
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    buttons->addWidget(button);
  }
  controls->addLayout(buttons, 0, 4);
  controls->setColumnStretch(1, 100);
  controls->setColumnStretch(5, 1);
  show_bits_ = new QCheckBox("Show individual DINT bits");
  controls->addWidget(show_bits_, 1, 1, 1, 3);
  outer->addLayout(controls);

  model_ = new TagTreeModel(this);
  view_ = new QTreeView;
  view_->setModel(model_);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setExpandsOnDoubleClick(false);
  view_->setUniformRowHeights(true);  // lets the view lay out very many rows quickly
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Every column in view from the window's minimum size up: the name (and a project file's
  // description) take what the others leave; cut cells show their whole text in a tooltip.
  new ColumnFit(view_, {{COLUMN_SIZES[0].width, 20, 1, Qt::ElideRight},
                        {COLUMN_SIZES[1].width, 8},
                        {COLUMN_SIZES[2].width, 6},
                        {COLUMN_SIZES[3].width, 8},
                        {COLUMN_SIZES[4].width, 10},
                        {300, 12, 1, Qt::ElideRight}});
  outer->addWidget(view_, 1);

  auto* footer = new QHBoxLayout;
  status_ = new QLabel;
  footer->addWidget(status_, 1);
  footer->addWidget(new QLabel("READ-ONLY: definitions and selected tag reads only."));
  outer->addLayout(footer);

  connect(type_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
  connect(show_bits_, &QCheckBox::toggled, this, [this] { refresh(); });
  connect(expand_button_, &QPushButton::clicked, this, [this] { expand_all(); });
  connect(collapse_button_, &QPushButton::clicked, this, [this] { collapse_all(); });
  connect(read_button_, &QPushButton::clicked, this, [this] { read_selected(); });
  connect(add_button_, &QPushButton::clicked, this, [this] { add_selected(); });
  connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { _on_double_click(index); });
}

bool TagBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyRelease) refresh();
  return QWidget::eventFilter(watched, event);
}

std::string TagBrowser::status_text() const { return status_->text().toStdString(); }

void TagBrowser::_set_status(const std::string& text) { status_->setText(q(text)); }

void TagBrowser::refresh() {
  TagFilter filter;
  filter.query = search_->text().toStdString();
  filter.type = type_->currentText().toStdString();
  filter.show_dint_bits = show_bits_->isChecked();
  VisibleTree tree = index_->apply(filter);
  const auto count = static_cast<std::int64_t>(tree.size());
  model_->set_tree(std::move(tree));
  if (!models::trim(filter.query).empty()) view_->expandAll();
  _set_status(format_count(count) + " visible tags and members");
}

void TagBrowser::expand_all() { view_->expandAll(); }

void TagBrowser::collapse_all() { view_->collapseAll(); }

std::vector<std::string> TagBrowser::_selected_monitorable_names() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const QModelIndex& index : view_->selectionModel()->selectedRows(0)) {
    const models::TagNode* node = model_->node(index);
    if (node == nullptr || !node->is_monitorable()) continue;
    if (seen.insert(node->full_path).second) names.push_back(node->full_path);
  }
  return names;
}

void TagBrowser::_on_double_click(const QModelIndex& index) {
  const models::TagNode* node = model_->node(index);
  if (node == nullptr) return;
  const QModelIndex first = index.siblingAtColumn(0);
  if (node->is_monitorable()) {
    view_->selectionModel()->setCurrentIndex(
        first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view_->setFocus();
    if (add_callback_) add_callback_({node->full_path});
    _set_status("Added to monitor: " + node->full_path);
    return;
  }
  if (model_->hasChildren(first)) view_->setExpanded(first, !view_->isExpanded(first));
}

void TagBrowser::add_selected() {
  const auto names = _selected_monitorable_names();
  if (names.empty()) {
    dialogs_->information(this, "Browse Tags",
                          "Select one or more monitorable tag values. UDT and container nodes cannot be monitored "
                          "directly.");
    return;
  }
  if (add_callback_) add_callback_(names);
  _set_status("Added " + std::to_string(names.size()) + " tag(s) to the monitor list.");
}

void TagBrowser::read_selected() {
  auto names = _selected_monitorable_names();
  if (names.empty()) {
    dialogs_->information(this, "Read Tags", "Select one or more monitorable tag values.");
    return;
  }
  _set_status("Reading selected values...");
  // The worker owns copies of everything it touches, so closing the window mid-read is safe.
  std::thread([events = events_, read = read_, names = std::move(names)]() mutable {
    try {
      if (!read) throw std::runtime_error("No controller connection is available for reading.");
      events->push(Event{"values", read(std::move(names)), {}});
    } catch (const std::exception& error) {
      events->push(Event{"error", {}, error.what()});
    } catch (...) {
      events->push(Event{"error", {}, "Unknown read failure."});
    }
  }).detach();
}

void TagBrowser::_process_events() {
  for (Event& event : events_->take_all()) {
    if (event.kind == "values") {
      std::unordered_map<std::string, std::string> cells;
      for (const auto& [name, value, error] : event.values)
        cells[name] = error.empty() ? plc::value_text(value) : "ERROR: " + error;
      model_->set_live_values(cells);
      _set_status("Read completed.");
    } else if (event.kind == "error") {
      _set_status("Read failed.");
      dialogs_->error(this, "Read Error", event.message);
    }
  }
}

}  // namespace kelmora::ui
