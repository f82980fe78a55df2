// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QList>
#include <QPointF>
#include <QWidget>

#include "kelmora/plc/tag_update.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/view/trend_data.hpp"

class QChart;
class QChartView;
class QComboBox;
class QCategoryAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QTableWidget;
class QTimer;
class QValueAxis;

namespace kelmora::ui {

class ColumnFit;

// A live chart of numeric tags the owner already polls, with statistics, pause, clear and export.
// Closing destroys the window (deferred); owners keep it in a QPointer and treat a null pointer as
// closed, or read closed() while it exists.
class TrendWindow : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<TrendTime()>;

  TrendWindow(QWidget* parent, const std::vector<std::string>& tag_names,
              std::size_t max_points = DEFAULT_MAX_POINTS, std::shared_ptr<Dialogs> dialogs = {},
              Clock clock = {});
  ~TrendWindow() override;

  const std::vector<std::string>& tag_names() const { return data_.tag_names(); }
  std::size_t max_points() const { return data_.max_points(); }
  bool paused() const { return paused_; }
  bool closed() const { return closed_; }
  const TrendData& data() const { return data_; }

  bool contains_tag(std::string_view tag_name) const { return data_.contains_tag(tag_name); }
  void add_sample(const std::string& tag_name, const plc::Value& value, plc::Quality quality);

  void toggle_pause();
  void clear();
  void export_csv();
  void export_excel();
  // Hides QWidget::close on purpose: closing through here or the title bar ends the same way.
  void close();

  std::string status_text() const;
  std::string history_choice() const;
  void set_history_choice(std::string_view label);

  // A legend click: hides or shows the tag's line; the value axis fits the lines shown.
  void toggle_series(std::size_t index);
  bool series_shown(std::size_t index) const;
  // Whether the tag's latest update was BAD, so its "Current" is the last GOOD value (greyed).
  bool current_is_stale(std::size_t index) const;
  QTableWidget* statistics_table() const { return statistics_; }
  ColumnFit* statistics_fit() const { return statistics_fit_; }
  // The drawn pieces of the tag's line, oldest first, each as the points given to the chart.
  std::vector<std::vector<QPointF>> drawn_lines(std::size_t index) const;

  // What the chart shows (after any pending redraw has run).
  AxisRanges axes() const { return axes_; }
  QChart* chart() const { return chart_; }
  // Runs a pending redraw now; the event loop does it otherwise.
  void flush_redraw();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::vector<ExportRow> _export_rows() const { return data_.export_rows(); }
  void _build_layout();
  void _refresh_plot();
  void _set_empty_axes();
  void _apply_axes(const AxisRanges& ranges);
  void _reset_statistics_row(std::size_t index);
  void _show_staleness(std::size_t index);
  void _label_time_axis(double x_min, double x_max);
  void _set_line(std::size_t index, const std::vector<QList<QPointF>>& lines);
  void _request_redraw();
  void _redraw();
  void _set_status(const std::string& text);
  const HistoryWindow& _history() const;
  TrendTime _now() const { return clock_(); }
  std::string _proposed_name(const char* extension) const;

  TrendData data_;
  std::shared_ptr<Dialogs> dialogs_;
  Clock clock_;
  bool paused_ = false;
  bool closed_ = false;
  AxisRanges axes_;
  bool series_dirty_ = false;

  QLabel* heading_ = nullptr;
  QComboBox* history_ = nullptr;
  QPushButton* pause_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QPushButton* csv_button_ = nullptr;
  QPushButton* excel_button_ = nullptr;
  QTableWidget* statistics_ = nullptr;
  QChart* chart_ = nullptr;
  QChartView* chart_view_ = nullptr;
  QCategoryAxis* time_axis_ = nullptr;
  QValueAxis* value_axis_ = nullptr;
  std::vector<QLineSeries*> series_;
  // Further pieces of each tag's line after breaks for BAD reads; without a legend entry of their own.
  std::vector<std::vector<QLineSeries*>> pieces_;
  ColumnFit* statistics_fit_ = nullptr;
  // The round times the time axis is labelled at.
  std::vector<TrendTime> labelled_ticks_;
  std::vector<bool> stale_;
  QLabel* status_ = nullptr;
  QTimer* redraw_timer_ = nullptr;
};

}  // namespace kelmora::ui
