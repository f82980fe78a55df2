// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/machine_state_discovery_window.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "kelmora/ui/column_fit.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

namespace {

struct ColumnInfo {
  const char* heading;
  int width;
};
constexpr ColumnInfo COLUMNS[StateCandidateModel::COLUMN_COUNT] = {
    {"Full PLC Tag Path", 320}, {"Leaf / Member", 180}, {"Concept", 90},     {"Type", 65},
    {"Semantic", 75},           {"Relevance", 75},      {"Control / Noise Penalties", 260},
    {"Final", 55},              {"Confidence", 85},     {"Status", 80},      {"Source", 70},
    {"Live Agreement", 100},    {"Detailed Reason", 420}};

QString or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? q(*text) : QString::fromUtf8("—");
}

}  // namespace

int StateCandidateModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int StateCandidateModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }
int StateCandidateModel::column_width(int column) { return COLUMNS[column].width; }

QVariant StateCandidateModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const auto& row = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case 0: return q(row.full_path);
    case 1: return q(row.leaf_name);
    case 2: return q(row.concept_);
    case 3: return q(row.data_type);
    case 4: return row.semantic_score;
    case 5: return row.relevance_score;
    case 6: return q(row.control_penalties);
    case 7: return row.final_score;
    case 8: return q(row.confidence);
    case 9: return q(row.status);
    case 10: return q(row.evidence_source);
    case 11: return q(row.live_agreement);
    case 12: return q(row.reason);
    default: return {};
  }
}

QVariant StateCandidateModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) return {};
  if (role == Qt::DisplayRole) return QString::fromUtf8(COLUMNS[section].heading);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

void StateCandidateModel::set_rows(std::vector<monitoring::MachineStateCandidateRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

MachineStateDiscoveryWindow::MachineStateDiscoveryWindow(QWidget* parent, monitoring::MachineStateDiscoveryReport report)
    : QWidget(parent, Qt::Window), report_(std::move(report)) {
  setObjectName("machine_state_discovery_window");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8(APP_DISPLAY_NAME) + QString::fromUtf8(" — Machine State Discovery"));
  resize(1500, 780);
  setMinimumSize(1050, 600);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);

  const auto& summary = report_.summary;
  auto* group = new QGroupBox("Machine State Discovery Summary");
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(10, 10, 10, 10);
  group_layout->setSpacing(6);
  const QString gap = "     ";
  counts_ = new QLabel("Candidates: " + format_count_q(summary.total_candidates) + gap + "Accepted: " +
                       format_count_q(summary.accepted_candidates) + gap + "Rejected: " +
                       format_count_q(summary.rejected_candidates) + gap + "Explicit profile bypass: " +
                       (summary.explicit_profile_bypass ? "YES" : "NO") + gap + "Runtime source: " +
                       q(summary.runtime_source));
  counts_->setObjectName("discovery_counts");
  counts_->setFont(heading_font(10, true));
  counts_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QString ready = "Selected ready/idle: " + or_dash(summary.selected_ready_tag);
  if (summary.selected_ready_concept && !summary.selected_ready_concept->empty())
    ready += " (" + q(*summary.selected_ready_concept) + ")";
  QString evidence;
  for (std::size_t i = 0; i < summary.evidence_groups.size(); ++i)
    evidence += (i ? " | " : "") + q(summary.evidence_groups[i]);
  details_ = new QLabel("Selected automatic running: " + or_dash(summary.selected_running_tag) + "\n" + ready + "\n" +
                        "Selected automatic stopped: " + or_dash(summary.selected_stopped_tag) + "\n" +
                        "Evidence: " + (evidence.isEmpty() ? QString::fromUtf8("—") : evidence) + "\n" +
                        "Status: " + q(summary.overall_status));
  details_->setObjectName("discovery_details");
  details_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  details_->setWordWrap(true);
  details_->setMaximumWidth(1400);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  group_layout->addWidget(counts_);
  group_layout->addWidget(details_);
  layout->addWidget(group);

  auto* search_row = new QHBoxLayout;
  search_row->setSpacing(6);
  search_row->addWidget(new QLabel("Search:"));
  search_ = new QLineEdit;
  search_->setObjectName("discovery_search");
  search_->setFixedWidth(character_width(search_->font(), 55));
  search_row->addWidget(search_);
  search_row->addWidget(new QLabel("Filter by tag, concept, score, status, penalty, or reason"));
  search_row->addStretch(1);
  auto* clear = new QPushButton("Clear");
  clear->setObjectName("discovery_clear");
  search_row->addWidget(clear);
  layout->addLayout(search_row);

  model_ = new StateCandidateModel(this);
  table_ = new QTableView;
  table_->setObjectName("discovery_table");
  table_->setModel(model_);
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  // Every column in view from the window's minimum size up: the path and the reason take what the
  // others leave (cut, with the whole text in a tooltip); the others keep at least their headings.
  std::vector<ColumnFit::Column> columns;
  for (int i = 0; i < StateCandidateModel::COLUMN_COUNT; ++i)
    columns.push_back({StateCandidateModel::column_width(i), 0, 0, Qt::ElideRight});
  columns.front() = {StateCandidateModel::column_width(0), 14, 1, Qt::ElideMiddle};
  columns.back() = {StateCandidateModel::column_width(StateCandidateModel::COLUMN_COUNT - 1), 10, 1, Qt::ElideRight};
  new ColumnFit(table_, std::move(columns));
  layout->addWidget(table_, 1);

  QObject::connect(search_, &QLineEdit::textChanged, this, &MachineStateDiscoveryWindow::_refresh);
  QObject::connect(clear, &QPushButton::clicked, search_, &QLineEdit::clear);
  _refresh();
  search_->setFocus();
}

void MachineStateDiscoveryWindow::_refresh() { model_->set_rows(report_.filter_rows(search_->text().toStdString())); }

QString MachineStateDiscoveryWindow::summary_text() const { return counts_->text() + "\n" + details_->text(); }

}  // namespace kelmora::ui
