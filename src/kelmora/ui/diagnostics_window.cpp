// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/diagnostics_window.hpp"

#include <algorithm>
#include <cstdint>

#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "kelmora/session/text.hpp"
#include "kelmora/ui/column_fit.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

namespace {

using Row = diagnostics::DiagnosticDiscoveryRow;

constexpr std::array<DiagnosticRowsModel::ColumnInfo, DiagnosticRowsModel::COLUMN_COUNT> COLUMNS = {{
    {"score", "Score", 55, true, 3},
    {"confidence", "Confidence", 90, true, 6},
    {"category", "Category", 90, true, 8},
    {"polarity", "Polarity", 90, true, 9},
    {"scope", "Scope", 100, true, 9},
    {"type", "Type", 65, true, 5},
    {"auto", "Auto Monitor", 95, true, 9},
    {"incident", "Incident", 75, true, 3},
    {"fault_drive", "Machine Fault", 95, true, 3},
    {"parent_type", "Parent Type", 120, true, 8},
    // The tag and the reason share what the others leave, in the proportion of their own widths.
    {"tag", "PLC Tag", 420, false, 26, 7, Qt::ElideMiddle},
    {"reason", "Why Ovrin Found It", 360, false, 12, 6, Qt::ElideRight},
}};

struct FilterInfo {
  const char* label;
  std::vector<const char*> values;
};
const std::array<FilterInfo, 5>& filters() {
  static const std::array<FilterInfo, 5> table = {{
      {"Polarity", {"ALL", "ACTIVE_HIGH", "ACTIVE_LOW", "UNKNOWN"}},
      {"Scope", {"ALL", "MACHINE", "PROCESS", "DEVICE", "COMMUNICATION", "CONFIGURATION", "UNKNOWN"}},
      {"Auto Monitor", {"ALL", "ELIGIBLE", "MANUAL_ONLY", "REJECTED"}},
      {"Incident", {"ALL", "YES", "NO"}},
      {"Machine Fault", {"ALL", "YES", "NO"}},
  }};
  return table;
}

const std::string& field(const Row& row, int column) {
  switch (column) {
    case DiagnosticRowsModel::CONFIDENCE:
      return row.confidence;
    case DiagnosticRowsModel::CATEGORY:
      return row.category;
    case DiagnosticRowsModel::POLARITY:
      return row.polarity;
    case DiagnosticRowsModel::SCOPE:
      return row.scope;
    case DiagnosticRowsModel::TYPE:
      return row.data_type;
    case DiagnosticRowsModel::AUTO:
      return row.auto_monitor;
    case DiagnosticRowsModel::INCIDENT:
      return row.incident_eligible;
    case DiagnosticRowsModel::FAULT_DRIVE:
      return row.machine_fault_driving;
    case DiagnosticRowsModel::PARENT_TYPE:
      return row.parent_type;
    case DiagnosticRowsModel::TAG:
      return row.full_path;
    default:
      return row.reason;
  }
}

std::string cell_text(const Row& row, int column) {
  return column == DiagnosticRowsModel::SCORE ? std::to_string(row.score) : field(row, column);
}

// Asks for ten lines of height, as the timeline's share of the window starts from that.
class TimelineListView : public QListView {
 public:
  using QListView::QListView;
  QSize sizeHint() const override {
    const QSize base = QListView::sizeHint();
    return {base.width(), fontMetrics().lineSpacing() * 10 + 2 * frameWidth()};
  }
};

}  // namespace

const std::array<DiagnosticRowsModel::ColumnInfo, DiagnosticRowsModel::COLUMN_COUNT>&
DiagnosticRowsModel::columns() {
  return COLUMNS;
}

int DiagnosticRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DiagnosticRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : COLUMN_COUNT + (descriptions_.empty() ? 0 : 1);
}

void DiagnosticRowsModel::set_descriptions(std::unordered_map<std::string, std::string> by_path) {
  beginResetModel();
  descriptions_ = std::move(by_path);
  endResetModel();
}

QVariant DiagnosticRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || index.column() < 0 ||
      index.column() >= columnCount())
    return {};
  const int column = index.column();
  if (column == DESCRIPTION) {
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const auto found = descriptions_.find(rows_[static_cast<std::size_t>(index.row())].full_path);
    return found == descriptions_.end() ? QString() : q(found->second);
  }
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(COLUMNS[static_cast<std::size_t>(column)].centred
                                   ? Qt::AlignCenter
                                   : (Qt::AlignLeft | Qt::AlignVCenter));
  const auto& row = rows_[static_cast<std::size_t>(index.row())];
  // The tip shows what a narrow column cuts off.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return q(cell_text(row, column));
  return {};
}

QVariant DiagnosticRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (section == DESCRIPTION) {
    if (role == Qt::DisplayRole) return QStringLiteral("Description");
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }
  const auto& info = COLUMNS[static_cast<std::size_t>(section)];
  if (role == Qt::DisplayRole) return QString::fromUtf8(info.heading);
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(info.centred ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
  return {};
}

void DiagnosticRowsModel::set_rows(std::vector<Row> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

std::string DiagnosticRowsModel::cell(int row, int column) const {
  if (row >= 0 && row < rowCount() && column == DESCRIPTION && !descriptions_.empty()) {
    const auto found = descriptions_.find(rows_[static_cast<std::size_t>(row)].full_path);
    return found == descriptions_.end() ? std::string() : found->second;
  }
  if (row < 0 || row >= rowCount() || column < 0 || column >= COLUMN_COUNT) return {};
  return cell_text(rows_[static_cast<std::size_t>(row)], column);
}

int TimelineCopyModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TimelineCopyModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  return lines_[static_cast<std::size_t>(index.row())];
}

bool TimelineCopyModel::copy_from(const QAbstractItemModel& source) {
  const int count = source.rowCount();
  bool same = count == rowCount();
  for (int i = 0; same && i < count; ++i)
    same = source.data(source.index(i, 0)).toString() == lines_[static_cast<std::size_t>(i)];
  if (same) return false;
  std::vector<QString> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) lines.push_back(source.data(source.index(i, 0)).toString());
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
  return true;
}

DiagnosticsWindow::DiagnosticsWindow(MachineWindow& machine)
    : QWidget(machine.root, Qt::Window),
      machine_(&machine),
      report_(machine.snapshot
                  ? diagnostics::build_diagnostic_discovery_report(machine.snapshot->diagnostics())
                  : diagnostics::build_diagnostic_discovery_report({})) {
  if (machine.snapshot) {
    const auto& candidates = machine.snapshot->diagnostics();
    automatic_count_ = static_cast<int>(std::count_if(
        candidates.begin(), candidates.end(), [](const auto& c) { return c.auto_monitor_eligible(); }));
  }
  setObjectName("diagnostics_window");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8(APP_DISPLAY_NAME) + QString::fromUtf8(" — Diagnostics"));
  resize(1320, 850);
  setMinimumSize(1050, 650);
  _build();

  if (machine.snapshot) {
    std::unordered_map<std::string, std::string> descriptions;
    for (const auto& candidate : machine.snapshot->diagnostics())
      if (!candidate.node->description().empty())
        descriptions.emplace(candidate.full_path(), std::string(candidate.node->description()));
    if (!descriptions.empty()) {
      rows_model_->set_descriptions(std::move(descriptions));
      // Beside the tag it describes.
      tree_->header()->moveSection(DiagnosticRowsModel::DESCRIPTION, DiagnosticRowsModel::TAG + 1);
      tree_->setColumnWidth(DiagnosticRowsModel::DESCRIPTION, 320);
    }
  }
  populate_tree();
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setSingleShot(true);
  QObject::connect(refresh_timer_, &QTimer::timeout, this, &DiagnosticsWindow::refresh_live_diagnostics);
  action_timer_ = new QTimer(this);
  action_timer_->setSingleShot(true);
  QObject::connect(action_timer_, &QTimer::timeout, this, [this] {
    action_status_.clear();
    _show_status();
  });
  refresh_live_diagnostics();
  search_entry_->setFocus();
}

void DiagnosticsWindow::_build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  layout->addWidget(_build_summary());
  _build_search_row(layout);
  _build_filter_row(layout);
  layout->addWidget(_build_table(), 1);
  _build_button_row(layout);
  layout->addWidget(_build_timeline(), 1);
}

QWidget* DiagnosticsWindow::_build_summary() {
  auto* group = new QGroupBox("Ovrin Diagnostic Summary");
  group->setObjectName("diagnostic_summary_group");
  auto* row = new QBoxLayout(QBoxLayout::LeftToRight, group);
  row->setContentsMargins(10, 10, 10, 10);
  summary_row_ = row;
  const auto& summary = report_.summary();
  const QString gap = "     ";
  summary_label_ = new QLabel("Diagnostics discovered: " + format_count_q(summary.total) + gap +
                              "High confidence: " + format_count_q(summary.high) + gap + "Medium: " +
                              format_count_q(summary.medium) + gap + "Low: " + format_count_q(summary.low) +
                              gap + "Incident eligible: " + format_count_q(summary.incident_eligible) + gap +
                              "Machine fault-driving: " + format_count_q(summary.machine_fault_driving));
  summary_label_->setObjectName("diagnostic_summary");
  summary_label_->setFont(heading_font(10, true));
  summary_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_label_ = new QLabel;
  status_label_->setObjectName("diagnostic_status");
  status_label_->setFont(heading_font(9, true));
  status_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  status_var.bind(status_label_);
  row->addWidget(summary_label_);
  row->addStretch(1);
  row->addWidget(status_label_);
  return group;
}

void DiagnosticsWindow::_build_search_row(QVBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addWidget(new QLabel("Search Diagnostics:"));
  row->addSpacing(6);
  search_entry_ = new QLineEdit;
  search_entry_->setObjectName("diagnostic_search");
  search_entry_->setFixedWidth(character_width(search_entry_->font(), 45));
  search_var.bind(search_entry_);
  row->addWidget(search_entry_);
  row->addSpacing(12);
  row->addWidget(new QLabel("Search all displayed diagnostic metadata"));
  row->addStretch(1);
  layout->addLayout(row);
  QObject::connect(search_entry_, &QLineEdit::textChanged, this, &DiagnosticsWindow::populate_tree);
}

void DiagnosticsWindow::_build_filter_row(QVBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  std::array<TextVar*, 5> vars = {&polarity_var, &scope_var, &auto_monitor_var, &incident_var,
                                  &fault_drive_var};
  static constexpr std::array<const char*, 5> NAMES = {
      "polarity_filter", "scope_filter", "auto_monitor_filter", "incident_filter", "fault_drive_filter"};
  for (std::size_t i = 0; i < filters().size(); ++i) {
    row->addWidget(new QLabel(QString::fromUtf8(filters()[i].label) + ":"));
    row->addSpacing(4);
    auto* combo = new QComboBox;
    combo->setObjectName(NAMES[i]);
    for (const char* value : filters()[i].values) combo->addItem(QString::fromUtf8(value));
    // As wide as the longest value, never under eight characters.
    combo->setMinimumContentsLength(8);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setEditable(false);
    vars[i]->bind(combo);
    filter_combos_[i] = combo;
    row->addWidget(combo);
    row->addSpacing(10);
    QObject::connect(combo, &QComboBox::currentTextChanged, this, &DiagnosticsWindow::populate_tree);
  }
  row->addStretch(1);
  layout->addLayout(row);
}

QWidget* DiagnosticsWindow::_build_table() {
  auto* layout = group_layout<QVBoxLayout>("Discovered Diagnostics", "discovered_diagnostics_group", 8);
  rows_model_ = new DiagnosticRowsModel(this);
  tree_ = new QTreeView;
  tree_->setObjectName("diagnostics_tree");
  tree_->setModel(rows_model_);
  tree_->setRootIsDecorated(false);
  tree_->setItemsExpandable(false);
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setAllColumnsShowFocus(true);
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree_->header()->setSectionsMovable(false);
  std::vector<ColumnFit::Column> fit;
  for (const auto& column : COLUMNS) fit.push_back({column.width, column.minimum_characters, column.stretch, column.elide});
  column_fit_ = new ColumnFit(tree_, std::move(fit));
  layout->addWidget(tree_, 1);
  return layout->parentWidget();
}

void DiagnosticsWindow::_build_button_row(QVBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  add_button_ = new QPushButton("Add Selected to Monitor");
  add_button_->setObjectName("add_selected_button");
  state_discovery_button_ = new QPushButton("Machine State Discovery...");
  state_discovery_button_->setObjectName("state_discovery_button");
  automatic_label_ =
      new QLabel(format_count_q(automatic_count_) +
                 QString::fromUtf8(" semantically eligible BOOL diagnostics — automatically monitored"));
  automatic_label_->setObjectName("automatic_count");
  automatic_label_->setFont(heading_font(9, true));
  clear_search_button_ = new QPushButton("Clear Search");
  clear_search_button_->setObjectName("clear_search_button");
  row->addWidget(add_button_);
  row->addSpacing(8);
  row->addWidget(state_discovery_button_);
  row->addSpacing(15);
  row->addWidget(automatic_label_);
  row->addSpacing(15);
  row->addStretch(1);
  row->addSpacing(5);
  row->addWidget(clear_search_button_);
  layout->addLayout(row);

  QObject::connect(add_button_, &QPushButton::clicked, this, &DiagnosticsWindow::add_selected_to_monitor);
  QObject::connect(state_discovery_button_, &QPushButton::clicked, this, [this] {
    if (machine_) machine_->show_machine_state_discovery(this);
  });
  QObject::connect(clear_search_button_, &QPushButton::clicked, this, [this] { search_var.set(""); });
}

QWidget* DiagnosticsWindow::_build_timeline() {
  auto* layout = group_layout<QVBoxLayout>("Live Diagnostic Timeline", "live_timeline_group", 8);
  timeline_model_ = new TimelineCopyModel(this);
  timeline_list_ = new TimelineListView;
  timeline_list_->setObjectName("diagnostic_timeline_copy");
  timeline_list_->setModel(timeline_model_);
  timeline_list_->setUniformItemSizes(true);
  // The machine window's timeline pads its fields, which line up only in a fixed-width font.
  timeline_list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  timeline_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  timeline_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  timeline_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(timeline_list_, 1);
  return layout->parentWidget();
}

void DiagnosticsWindow::populate_tree() {
  diagnostics::DiagnosticRowFilter filter;
  filter.query = search_var.get();  // trimmed and lower-cased by the report
  filter.polarity = polarity_var.get();
  filter.scope = scope_var.get();
  filter.auto_monitor = auto_monitor_var.get();
  filter.incident_eligible = incident_var.get();
  filter.machine_fault_driving = fault_drive_var.get();
  // A shown description is searched too, never scored.
  const std::string query = models::lower(models::trim(filter.query));
  const auto& descriptions = rows_model_->descriptions();
  if (!query.empty() && !descriptions.empty()) {
    filter.query.clear();
    std::vector<Row> kept;
    for (Row& row : report_.filter_rows(filter)) {
      const auto described = descriptions.find(row.full_path);
      if (row.searchable_text().find(query) != std::string::npos ||
          (described != descriptions.end() && models::contains_lowered(described->second, query)))
        kept.push_back(std::move(row));
    }
    rows_model_->set_rows(std::move(kept));
    return;
  }
  rows_model_->set_rows(report_.filter_rows(filter));
}

std::vector<std::string> DiagnosticsWindow::_selected_tags() const {
  std::vector<int> selected;
  for (const QModelIndex& index : tree_->selectionModel()->selectedRows()) selected.push_back(index.row());
  std::sort(selected.begin(), selected.end());
  std::vector<std::string> tags;
  for (int row : selected) {
    std::string tag = rows_model_->cell(row, DiagnosticRowsModel::TAG);
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return session::unique(tags);
}

void DiagnosticsWindow::add_selected_to_monitor() {
  if (!tree_->selectionModel()->hasSelection()) {
    if (machine_)
      machine_->dialogs().information(this, "Diagnostics", "Select one or more diagnostics first.");
    return;
  }
  const auto tags = _selected_tags();
  if (!machine_ || tags.empty()) return;
  const std::size_t added = machine_->add_tags(tags);
  // Says what happened, in the status line, until the next add or for ACTION_STATUS_MILLISECONDS.
  const std::string machine = machine_->machine_name().empty() ? "this machine" : machine_->machine_name();
  if (added == 0) {
    action_status_ = tags.size() == 1 ? "The selected tag is already monitored on " + machine + "."
                                      : "All " + format_count(static_cast<std::int64_t>(tags.size())) +
                                            " selected tags are already monitored on " + machine + ".";
  } else {
    action_status_ = "Added " + format_count(static_cast<std::int64_t>(added)) + (added == 1 ? " tag" : " tags") +
                     " to the monitored tags of " + machine + ".";
    if (machine_->is_monitoring()) action_status_ += " They are polled from the next start.";
  }
  action_timer_->start(ACTION_STATUS_MILLISECONDS);
  _show_status();
}

void DiagnosticsWindow::_show_status() {
  status_var.set(!action_status_.empty() ? action_status_
                                         : format_count(automatic_count_) +
                                               " semantically eligible BOOL diagnostics automatically monitored");
  _arrange_summary();
}

void DiagnosticsWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange_summary();
}

void DiagnosticsWindow::_arrange_summary() {
  // The counts and the status share one line where they fit; in a narrow window or with a wide font
  // the status goes below the counts rather than over them, still at the right.
  const QMargins outer = layout()->contentsMargins();
  const QMargins inner = summary_row_->contentsMargins();
  const int available = width() - outer.left() - outer.right() - inner.left() - inner.right() - 8;
  const int needed = summary_label_->sizeHint().width() + 24 + status_label_->sizeHint().width();
  const auto direction = needed <= available ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (summary_row_->direction() == direction) return;
  summary_row_->setDirection(direction);
}

void DiagnosticsWindow::refresh_live_diagnostics() {
  _show_status();
  if (machine_) timeline_model_->copy_from(machine_->diagnostic_timeline());
  refresh_timer_->start(REFRESH_MILLISECONDS);
}

}  // namespace kelmora::ui
