// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/trend_window.hpp"

#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QCategoryAxis>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QList>
#include <QPointF>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kelmora/ui/column_fit.hpp"
#include "kelmora/view/axis_ticks.hpp"
#include "kelmora/view/local_time.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/view/trend_export.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {
namespace {

constexpr const char* WAITING = "Waiting for GOOD numeric values...";
constexpr const char* NO_DATA = "There is no retained trend data to export yet.";
constexpr int STATISTICS_COLUMNS = 7;
constexpr int CURRENT_COLUMN = 1;
constexpr int POINTS_COLUMN = 5;
constexpr int BAD_COLUMN = 6;
constexpr const char* STALE_TEXT = "#7a8794";
constexpr const char* STALE_TIP = "Last GOOD value — the tag now reads BAD.";
// How much of its colour a hidden series' legend entry keeps.
constexpr double HIDDEN_ALPHA = 0.35;

QDateTime to_qt(TrendTime time) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

double chart_x(TrendTime time) {
  return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

// "Not live — communication lost since 03:04:05", in local time.
std::string not_live_text(TrendTime since) {
  const LocalTime local = to_local_time(since);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
  return std::string("Not live \u2014 communication lost since ") + clock;
}

std::string window_title(const std::vector<std::string>& tags) {
  std::string title = std::string(APP_NAME) + " \u2014 Trend \u2014 ";
  if (tags.size() == 1) return title + tags.front();
  return title + std::to_string(tags.size()) + " tags";
}

}  // namespace

TrendWindow::TrendWindow(QWidget* parent, const std::vector<std::string>& tag_names, std::size_t max_points,
                         std::shared_ptr<Dialogs> dialogs, Clock clock)
    : QWidget(parent, Qt::Window),
      data_(tag_names, max_points),
      dialogs_(dialogs ? std::move(dialogs) : default_dialogs()),
      clock_(clock ? std::move(clock) : Clock([] { return TrendClock::now(); })) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(q(window_title(data_.tag_names())));
  resize(1000, 650);
  setMinimumSize(760, 500);
  _build_layout();
  _set_empty_axes();
  _set_status(WAITING);
  flush_redraw();
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::_build_layout() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 8, 8, 8);
  header->setSpacing(6);
  heading_ = new QLabel(q("Trending " + std::to_string(data_.tag_names().size()) + " tag(s)"));
  heading_->setFont(heading_font(11, true));
  header->addWidget(heading_);
  header->addSpacing(18);
  header->addWidget(new QLabel("History:"));
  history_ = new QComboBox;
  history_->setEditable(false);
  for (const HistoryWindow& window : HISTORY_WINDOWS) history_->addItem(q(std::string(window.label)));
  history_->setCurrentText(q(std::string(DEFAULT_HISTORY)));
  history_->setMinimumWidth(character_width(history_->font(), 8) + 20);
  header->addWidget(history_);
  header->addStretch(1);
  excel_button_ = new QPushButton("Export Excel");
  csv_button_ = new QPushButton("Export CSV");
  clear_button_ = new QPushButton("Clear");
  pause_button_ = new QPushButton("Pause");
  for (QPushButton* button : {excel_button_, csv_button_, clear_button_, pause_button_}) header->addWidget(button);
  outer->addLayout(header);

  auto* frame = new QGroupBox("Trend Statistics");
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(6, 6, 6, 6);
  statistics_ = new QTableWidget(static_cast<int>(data_.tag_names().size()), STATISTICS_COLUMNS);
  statistics_->setHorizontalHeaderLabels({"Tag", "Current", "Min", "Max", "Average", "Points", "BAD Reads"});
  // Every column in view from the window's minimum size up: the tag takes what the others leave and
  // is cut in the middle; the numbers keep room for a six-digit "%g" text with sign and exponent.
  statistics_fit_ = new ColumnFit(statistics_, {{330, 16, 1, Qt::ElideMiddle},
                                                {110, 12},
                                                {110, 12},
                                                {110, 12},
                                                {110, 12},
                                                {70, 5},
                                                {80, 5}});
  statistics_->verticalHeader()->setVisible(false);
  statistics_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  statistics_->setSelectionMode(QAbstractItemView::NoSelection);
  statistics_->setFocusPolicy(Qt::NoFocus);
  for (std::size_t i = 0; i < data_.tag_names().size(); ++i) {
    for (int c = 0; c < STATISTICS_COLUMNS; ++c) {
      auto* item = new QTableWidgetItem;
      if (c > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      statistics_->setItem(static_cast<int>(i), c, item);
    }
    _reset_statistics_row(i);
  }
  const int visible_rows = std::clamp(static_cast<int>(data_.tag_names().size()), 2, 6);
  const int row_height = statistics_->verticalHeader()->defaultSectionSize();
  const int table_height = statistics_->horizontalHeader()->sizeHint().height() + visible_rows * row_height +
                           2 * statistics_->frameWidth() + 2;
  statistics_->setFixedHeight(table_height);
  // A narrow window brings up the horizontal scroll bar; it gets its own room instead of hiding a row.
  connect(statistics_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this, table_height](int, int maximum) {
    const int bar = maximum > 0 ? statistics_->horizontalScrollBar()->sizeHint().height() : 0;
    statistics_->setFixedHeight(table_height + bar);
  });
  frame_layout->addWidget(statistics_);
  auto* frame_row = new QHBoxLayout;
  frame_row->setContentsMargins(8, 0, 8, 0);
  frame_row->addWidget(frame);
  outer->addLayout(frame_row);

  chart_ = new QChart;
  chart_->setTitle("Live Read-Only Multi-Tag Trend");
  chart_->setMargins(QMargins(4, 4, 4, 4));
  // Ticks on round clock times (every 10 s, 30 s, 1 min, ...), labelled "HH:mm:ss".
  time_axis_ = new QCategoryAxis;
  time_axis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  time_axis_->setTitleText("Time");
  value_axis_ = new QValueAxis;
  value_axis_->setTitleText("Value");
  for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(time_axis_), static_cast<QAbstractAxis*>(value_axis_)}) {
    QColor grid = axis->gridLineColor();
    grid.setAlphaF(0.25f);
    QPen pen = axis->gridLinePen();
    pen.setColor(grid);
    axis->setGridLinePen(pen);
  }
  chart_->addAxis(time_axis_, Qt::AlignBottom);
  chart_->addAxis(value_axis_, Qt::AlignLeft);
  for (const std::string& tag : data_.tag_names()) {
    auto* series = new QLineSeries;
    series->setName(q(tag));
    chart_->addSeries(series);
    series->attachAxis(time_axis_);
    series->attachAxis(value_axis_);
    series_.push_back(series);
  }
  pieces_.assign(series_.size(), {});
  chart_->legend()->setVisible(!data_.tag_names().empty());
  chart_->legend()->setAlignment(Qt::AlignBottom);
  // A click on a legend entry hides or shows its line, and the value axis fits the lines shown.
  for (std::size_t i = 0; i < series_.size(); ++i)
    for (QLegendMarker* marker : chart_->legend()->markers(series_[i]))
      connect(marker, &QLegendMarker::clicked, this, [this, i] { toggle_series(i); });
  stale_.assign(series_.size(), false);
  chart_view_ = new QChartView(chart_);
  chart_view_->setRenderHint(QPainter::Antialiasing, false);
  chart_view_->setMinimumHeight(200);
  auto* chart_row = new QHBoxLayout;
  chart_row->setContentsMargins(8, 4, 8, 4);
  chart_row->addWidget(chart_view_);
  outer->addLayout(chart_row, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(8, 8, 8, 8);
  status_ = new QLabel;
  footer->addWidget(status_, 1);
  footer->addWidget(new QLabel("READ-ONLY: uses values already being polled by Ovrin."));
  outer->addLayout(footer);

  redraw_timer_ = new QTimer(this);
  redraw_timer_->setSingleShot(true);
  redraw_timer_->setInterval(0);
  connect(redraw_timer_, &QTimer::timeout, this, [this] { _redraw(); });
  connect(history_, &QComboBox::currentIndexChanged, this, [this] { _refresh_plot(); });
  connect(pause_button_, &QPushButton::clicked, this, [this] { toggle_pause(); });
  connect(clear_button_, &QPushButton::clicked, this, [this] { clear(); });
  connect(csv_button_, &QPushButton::clicked, this, [this] { export_csv(); });
  connect(excel_button_, &QPushButton::clicked, this, [this] { export_excel(); });
}

const HistoryWindow& TrendWindow::_history() const {
  const HistoryWindow* window = find_history_window(history_->currentText().toStdString());
  return window != nullptr ? *window : *find_history_window(DEFAULT_HISTORY);
}

std::string TrendWindow::history_choice() const { return history_->currentText().toStdString(); }

void TrendWindow::set_history_choice(std::string_view label) {
  const int index = history_->findText(q(std::string(label)));
  if (index >= 0) history_->setCurrentIndex(index);
}

std::string TrendWindow::status_text() const { return status_->text().toStdString(); }

void TrendWindow::_set_status(const std::string& text) { status_->setText(q(text)); }

void TrendWindow::add_sample(const std::string& tag_name, const plc::Value& value, plc::Quality quality) {
  if (closed_ || paused_) return;
  if (const auto index = data_.index_of(tag_name); index && quality != plc::Quality::GOOD) {
    // Counted, and the line breaks here: nothing is drawn between the last GOOD value and the next.
    data_.record_bad(*index, _now());
    stale_[*index] = true;
    _refresh_plot();
    return;
  }
  const SampleDecision decision = data_.judge(tag_name, value, quality);
  if (decision.outcome == SampleOutcome::NOT_NUMERIC) {
    _set_status("Cannot trend non-numeric value for " + tag_name + ": " + decision.type_name);
    return;
  }
  if (decision.outcome != SampleOutcome::ACCEPTED) return;
  data_.append(decision.index, _now(), decision.number, decision.whole_number);
  stale_[decision.index] = false;
  _refresh_plot();
}

bool TrendWindow::series_shown(std::size_t index) const { return series_.at(index)->isVisible(); }

void TrendWindow::toggle_series(std::size_t index) {
  QLineSeries* series = series_.at(index);
  const bool shown = !series->isVisible();
  series->setVisible(shown);
  for (QLineSeries* piece : pieces_.at(index)) {
    piece->setVisible(shown);
    // Showing a series shows its legend entry again; a piece has none.
    for (QLegendMarker* marker : chart_->legend()->markers(piece)) marker->setVisible(false);
  }
  // Hiding a series hides its legend entry too; it stays, faded, so it can be clicked back on.
  for (QLegendMarker* marker : chart_->legend()->markers(series)) {
    marker->setVisible(true);
    const qreal alpha = shown ? 1.0 : HIDDEN_ALPHA;
    QColor label = marker->labelBrush().color();
    label.setAlphaF(static_cast<float>(alpha));
    marker->setLabelBrush(label);
    QBrush brush = marker->brush();
    QColor colour = series->color();
    colour.setAlphaF(static_cast<float>(alpha));
    brush.setColor(colour);
    marker->setBrush(brush);
  }
  _refresh_plot();
}

bool TrendWindow::current_is_stale(std::size_t index) const { return stale_.at(index); }

void TrendWindow::_show_staleness(std::size_t index) {
  QTableWidgetItem* current = statistics_->item(static_cast<int>(index), CURRENT_COLUMN);
  const bool greyed = stale_[index] && current->text() != "\u2014";
  current->setForeground(greyed ? QBrush(QColor(STALE_TEXT)) : QBrush());
  current->setToolTip(greyed ? QString::fromUtf8(STALE_TIP) : QString());
}

void TrendWindow::_reset_statistics_row(std::size_t index) {
  const int row = static_cast<int>(index);
  statistics_->item(row, 0)->setText(q(data_.tag_names()[index]));
  for (int c = 1; c <= 4; ++c) statistics_->item(row, c)->setText("\u2014");
  statistics_->item(row, POINTS_COLUMN)->setText("0");
  statistics_->item(row, BAD_COLUMN)->setText(QString::number(data_.bad_points(index, _history(), _now())));
}

void TrendWindow::_refresh_plot() {
  const HistoryWindow& window = _history();
  const TrendTime now = _now();
  std::vector<std::optional<TrendStatistics>> all;
  all.reserve(data_.tag_names().size());
  for (std::size_t i = 0; i < data_.tag_names().size(); ++i) {
    const auto& stats = all.emplace_back(data_.statistics(i, window, now));
    if (!stats) {
      _reset_statistics_row(i);
      continue;
    }
    const int row = static_cast<int>(i);
    statistics_->item(row, 1)->setText(q(g_text(stats->current)));
    statistics_->item(row, 2)->setText(q(g_text(stats->minimum)));
    statistics_->item(row, 3)->setText(q(g_text(stats->maximum)));
    statistics_->item(row, 4)->setText(q(g_text(stats->average)));
    statistics_->item(row, POINTS_COLUMN)->setText(QString::number(stats->points));
    statistics_->item(row, BAD_COLUMN)->setText(QString::number(data_.bad_points(i, window, now)));
  }
  for (std::size_t i = 0; i < stale_.size(); ++i) _show_staleness(i);
  series_dirty_ = true;
  const std::string label(window.label);
  // The value axis fits the lines shown; with every line hidden it keeps fitting all of them.
  std::vector<std::optional<TrendStatistics>> shown = all;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (!series_[i]->isVisible()) shown[i].reset();
  const bool any_shown = std::any_of(shown.begin(), shown.end(), [](const auto& stats) { return stats.has_value(); });
  auto ranges = TrendData::axis_ranges(any_shown ? shown : all, window, now);
  // While every tag reads BAD the chart is not live, whatever it still shows.
  const auto lost = data_.communication_lost_since();
  if (!ranges) {
    _set_empty_axes();
    _set_status(lost ? not_live_text(*lost) : "No samples in " + label + " window");
    _request_redraw();
    return;
  }
  // Whole-number ticks when every line on the axis is a whole number by type (a DINT counter, a BOOL).
  bool whole = true;
  for (std::size_t i = 0; i < all.size(); ++i)
    if ((any_shown ? shown[i] : all[i]).has_value() && !data_.integer_valued(i)) whole = false;
  ranges->whole_numbers = whole;
  _apply_axes(*ranges);
  _set_status(lost ? not_live_text(*lost) : "Live \u2014 " + label + " history");
  _request_redraw();
}

void TrendWindow::_set_empty_axes() { _apply_axes(TrendData::empty_axes(_history(), _now())); }

void TrendWindow::_apply_axes(const AxisRanges& ranges) {
  axes_ = ranges;
  _request_redraw();
}

void TrendWindow::_request_redraw() {
  if (!redraw_timer_->isActive()) redraw_timer_->start();
}

void TrendWindow::flush_redraw() {
  redraw_timer_->stop();
  _redraw();
}

void TrendWindow::_redraw() {
  // Many samples arrive per event-loop turn; the lines and axes are rebuilt once for all of them.
  // Every change of a series or of an axis range makes the chart recompute the geometry of every
  // line, so the lines are emptied first, the ranges set, and the new points given last: one costly
  // recomputation per line instead of three.
  std::vector<std::vector<QList<QPointF>>> lines;
  if (series_dirty_) {
    // Thousands of samples land on a few hundred columns of two pixels; only what can be seen is drawn.
    const auto columns = static_cast<std::size_t>(std::max(1.0, chart_->plotArea().width() / 2.0));
    const HistoryWindow& window = _history();
    const TrendTime now = _now();
    for (std::size_t i = 0; i < series_.size(); ++i) {
      auto& tag_lines = lines.emplace_back();
      const double x_low = chart_x(axes_.x_min), x_span = chart_x(axes_.x_max) - x_low;
      for (const auto& visible : data_.visible_lines(i, window, now)) {
        // A piece covers part of the width: thinned to the pixel columns it covers.
        const double piece_span = visible.back().x - visible.front().x;
        const auto piece_columns =
            x_span > 0 ? static_cast<std::size_t>(std::ceil(static_cast<double>(columns) * std::min(1.0, piece_span / x_span)))
                       : columns;
        const auto drawn = decimate_for_plot(visible, visible.front().x, visible.back().x, std::max<std::size_t>(1, piece_columns));
        QList<QPointF>& points = tag_lines.emplace_back();
        points.reserve(static_cast<qsizetype>(drawn.size()));
        for (const PlotPoint& p : drawn) points.append(QPointF(p.x, p.y));
      }
      if (series_[i]->count() > 0) series_[i]->clear();
      for (QLineSeries* piece : pieces_[i])
        if (piece->count() > 0) piece->clear();
    }
  }
  const double x_min = chart_x(axes_.x_min), x_max = chart_x(axes_.x_max);
  _label_time_axis(x_min, x_max);
  const AxisTicks ticks = round_ticks(axes_.y_min, axes_.y_max, 6, axes_.whole_numbers);
  if (value_axis_->min() != axes_.y_min || value_axis_->max() != axes_.y_max ||
      value_axis_->tickType() != QValueAxis::TicksDynamic || value_axis_->tickInterval() != ticks.interval) {
    // Labels on round values; the range stays as worked out. The ticks go first: the axis lays its
    // ticks out when the range changes, and a new range under the old interval could mean thousands
    // of grid lines.
    value_axis_->setTickType(QValueAxis::TicksDynamic);
    value_axis_->setTickAnchor(ticks.first);
    value_axis_->setTickInterval(ticks.interval);
    value_axis_->setLabelFormat(QString("%.%1f").arg(ticks.decimals));
    value_axis_->setRange(axes_.y_min, axes_.y_max);
  }
  if (time_axis_->titleText() != q(axes_.x_label)) time_axis_->setTitleText(q(axes_.x_label));
  if (series_dirty_) {
    for (std::size_t i = 0; i < series_.size(); ++i) _set_line(i, lines[i]);
    series_dirty_ = false;
  }
}

void TrendWindow::_set_line(std::size_t index, const std::vector<QList<QPointF>>& lines) {
  // The first piece goes to the tag's own series (the one in the legend), each further piece to a
  // series of its own in the same pen; a piece of one point shows as a dot.
  QLineSeries* series = series_[index];
  auto& pieces = pieces_[index];
  while (pieces.size() + 1 < lines.size()) {
    auto* piece = new QLineSeries;
    piece->setName(series->name());
    chart_->addSeries(piece);
    piece->attachAxis(time_axis_);
    piece->attachAxis(value_axis_);
    for (QLegendMarker* marker : chart_->legend()->markers(piece)) marker->setVisible(false);
    pieces.push_back(piece);
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    QLineSeries* target = k == 0 ? series : pieces[k - 1];
    // Each change of a series makes the chart lay it out again: set only what differs.
    if (k > 0 && target->pen() != series->pen()) target->setPen(series->pen());
    if (k > 0 && target->isVisible() != series->isVisible()) target->setVisible(series->isVisible());
    if (target->pointsVisible() != (lines[k].size() == 1)) target->setPointsVisible(lines[k].size() == 1);
    if (!lines[k].isEmpty()) target->replace(lines[k]);
  }
}

std::vector<std::vector<QPointF>> TrendWindow::drawn_lines(std::size_t index) const {
  std::vector<std::vector<QPointF>> out;
  auto take = [&](const QLineSeries* series) {
    if (series->count() == 0) return;
    const QList<QPointF> points = series->points();
    out.emplace_back(points.begin(), points.end());
  };
  take(series_.at(index));
  for (const QLineSeries* piece : pieces_.at(index)) take(piece);
  return out;
}

void TrendWindow::_label_time_axis(double x_min, double x_max) {
  // As many round clock times as there is room for labels side by side.
  const QFontMetrics metrics(time_axis_->labelsFont());
  const double width = chart_->plotArea().width() > 0 ? chart_->plotArea().width() : chart_view_->width() - 120;
  const int room = std::max(2, static_cast<int>(width / (metrics.horizontalAdvance("00:00:00") + 28)));
  const auto to_time = [](double ms) {
    return TrendTime(std::chrono::duration_cast<TrendClock::duration>(std::chrono::duration<double, std::milli>(ms)));
  };
  TimeTicks ticks = round_time_ticks(to_time(x_min), to_time(x_max), room);
  // The labels change only when a round time comes into view or leaves it; a moving range alone only
  // moves the axis.
  if (ticks.ticks != labelled_ticks_) {
    for (const QString& label : time_axis_->categoriesLabels()) time_axis_->remove(label);
    // Over more than a day the same clock time comes again: the date tells the labels apart.
    const QString format = ticks.step >= std::chrono::hours(12) ? "MM-dd HH:mm" : "HH:mm:ss";
    time_axis_->setStartValue(ticks.ticks.empty() ? x_min : std::min(x_min, chart_x(ticks.ticks.front())));
    for (const TrendTime tick : ticks.ticks) {
      const QString label = to_qt(tick).toString(format);
      if (!time_axis_->categoriesLabels().contains(label)) time_axis_->append(label, chart_x(tick));
    }
    labelled_ticks_ = std::move(ticks.ticks);
  }
  if (time_axis_->min() != x_min || time_axis_->max() != x_max) time_axis_->setRange(x_min, x_max);
}

void TrendWindow::toggle_pause() {
  paused_ = !paused_;
  pause_button_->setText(paused_ ? "Resume" : "Pause");
  _set_status(paused_ ? "Paused" : "Live");
}

void TrendWindow::clear() {
  data_.clear();
  for (std::size_t i = 0; i < data_.tag_names().size(); ++i) _reset_statistics_row(i);
  series_dirty_ = true;
  _set_empty_axes();
  _set_status(WAITING);
  _request_redraw();
}

void TrendWindow::close() {
  if (closed_) return;
  closed_ = true;
  QWidget::close();
}

void TrendWindow::closeEvent(QCloseEvent* event) {
  closed_ = true;
  redraw_timer_->stop();
  QWidget::closeEvent(event);
}

std::string TrendWindow::_proposed_name(const char* extension) const {
  return "Kelmora_Ovrin_Trend_" + file_stamp(_now()) + extension;
}

void TrendWindow::export_csv() {
  const auto rows = _export_rows();
  if (rows.empty()) {
    dialogs_->information(this, "Export CSV", NO_DATA);
    return;
  }
  const auto path = dialogs_->save_file(this, "Export Trend CSV", ".csv",
                                        {{"CSV files", "*.csv"}, {"All files", "*.*"}}, _proposed_name(".csv"));
  if (!path) return;
  if (const auto failure = write_trend_csv(*path, data_.tag_names(), rows)) {
    dialogs_->error(this, "Export CSV", "Could not save the CSV file:\n\n" + failure->message);
    return;
  }
  _set_status("Exported CSV: " + std::filesystem::path(*path).filename().string());
  dialogs_->information(this, "Export CSV", "Trend data exported successfully:\n\n" + *path);
}

void TrendWindow::export_excel() {
  const auto rows = _export_rows();
  if (rows.empty()) {
    dialogs_->information(this, "Export Excel", NO_DATA);
    return;
  }
  // The spreadsheet writer is linked into the program, so it cannot be missing here.
  const auto path = dialogs_->save_file(this, "Export Trend Excel Report", ".xlsx",
                                        {{"Excel workbooks", "*.xlsx"}, {"All files", "*.*"}},
                                        _proposed_name(".xlsx"));
  if (!path) return;
  if (const auto failure = write_trend_excel(*path, data_.tag_names(), rows)) {
    const char* lead = failure->file_system ? "Could not save the Excel file:" : "Excel export failed:";
    dialogs_->error(this, "Export Excel", std::string(lead) + "\n\n" + failure->message);
    return;
  }
  _set_status("Exported Excel: " + std::filesystem::path(*path).filename().string());
  dialogs_->information(this, "Export Excel", "Excel report exported successfully:\n\n" + *path);
}

}  // namespace kelmora::ui
