// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/plc/tag_update.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::ui {

using TrendClock = std::chrono::system_clock;
using TrendTime = TrendClock::time_point;

struct HistoryWindow {
  std::string_view label;
  std::optional<std::chrono::seconds> duration;  // nothing: every retained sample
};

inline const std::array<HistoryWindow, 6> HISTORY_WINDOWS = {{
    {"1 min", std::chrono::minutes(1)},
    {"5 min", std::chrono::minutes(5)},
    {"15 min", std::chrono::minutes(15)},
    {"30 min", std::chrono::minutes(30)},
    {"1 hr", std::chrono::minutes(60)},
    {"All", std::nullopt},
}};
inline constexpr std::string_view DEFAULT_HISTORY = "5 min";
inline constexpr std::size_t DEFAULT_MAX_POINTS = 7200;
inline constexpr std::size_t MIN_MAX_POINTS = 60;

// Nothing for a label that is not one of the choices.
const HistoryWindow* find_history_window(std::string_view label);

// A fixed-capacity first-in-first-out of (time, value) samples; a full buffer drops its oldest sample.
class SampleBuffer {
 public:
  explicit SampleBuffer(std::size_t capacity) : capacity_(capacity) {}
  // Flags of a sample: the line does not join it to the one before (reads failed between); it came as
  // a real rather than a boolean or an integer.
  static constexpr unsigned char BREAK_BEFORE = 1;
  static constexpr unsigned char REAL_VALUE = 2;
  void push(TrendTime time, double value, unsigned char flags = 0);
  void clear();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // 0 is the oldest retained sample.
  TrendTime time(std::size_t i) const { return times_[slot(i)]; }
  double value(std::size_t i) const { return values_[slot(i)]; }
  unsigned char flags(std::size_t i) const { return flags_[slot(i)]; }
  bool break_before(std::size_t i) const { return (flags(i) & BREAK_BEFORE) != 0; }
  // Oldest to newest, without the per-sample index arithmetic of time(i) and value(i).
  template <class Visit>
  void for_each(Visit&& visit) const {
    const std::size_t stored = times_.size();
    for (std::size_t k = head_; k < stored; ++k) visit(times_[k], values_[k]);
    for (std::size_t k = 0; k < head_; ++k) visit(times_[k], values_[k]);
  }

 private:
  std::size_t slot(std::size_t i) const { return (head_ + i) % times_.size(); }
  std::size_t capacity_;
  std::vector<TrendTime> times_;
  std::vector<double> values_;
  std::vector<unsigned char> flags_;
  std::size_t head_ = 0;  // slot of the oldest sample
  std::size_t size_ = 0;
};

struct TrendStatistics {
  double current = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  double average = 0.0;
  std::size_t points = 0;
  TrendTime earliest{};
  TrendTime latest{};
};

struct AxisRanges {
  TrendTime x_min;
  TrendTime x_max;
  double y_min = 0.0;
  double y_max = 1.0;
  std::string x_label;
  bool whole_numbers = false;  // every value shown is a whole number by type: integer ticks
};

// One poll cycle of the anchor (first) tag with the matched values of the other tags.
struct ExportRow {
  TrendTime time;
  std::vector<std::optional<double>> values;  // one per tag, window order
};

enum class SampleOutcome { ACCEPTED, IGNORED, NOT_NUMERIC };
struct SampleDecision {
  SampleOutcome outcome = SampleOutcome::IGNORED;
  std::size_t index = 0;  // the tag's position, when accepted
  double number = 0.0;
  bool whole_number = false;  // a boolean or an integer, not a real
  std::string type_name;  // when not numeric
};

// The numeric form of a polled value: a boolean as 1.0 or 0.0, whole numbers and reals as reals.
std::optional<double> trend_number(const plc::Value& value);
// The name shown for a value that cannot be trended.
std::string value_type_name(const plc::Value& value);

// A point of a drawn line: milliseconds since the epoch, value.
struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const PlotPoint&, const PlotPoint&) = default;
};

// The buffers, statistics, axes and export rows of one trend window, apart from any widget.
class TrendData {
 public:
  // Duplicate names are dropped (first kept); the capacity is never below MIN_MAX_POINTS.
  TrendData(const std::vector<std::string>& tag_names, std::size_t max_points);

  const std::vector<std::string>& tag_names() const { return tag_names_; }
  std::size_t max_points() const { return max_points_; }
  std::optional<std::size_t> index_of(std::string_view tag) const;
  bool contains_tag(std::string_view tag) const { return index_of(tag).has_value(); }
  const SampleBuffer& samples(std::size_t index) const { return buffers_[index]; }

  // Whether a polled value would be trended (quality GOOD, one of these tags, numeric and
  // finite). Pause and close are the window's business.
  SampleDecision judge(std::string_view tag, const plc::Value& value, plc::Quality quality) const;
  // `whole_number`: the value came as a boolean or an integer (see integer_valued).
  void append(std::size_t index, TrendTime time, double value, bool whole_number = false);
  // A BAD read of the tag: counted, and the line breaks before the tag's next GOOD sample.
  void record_bad(std::size_t index, TrendTime time);
  void clear();

  // BAD reads of the tag within the history window.
  std::size_t bad_points(std::size_t index, const HistoryWindow& window, TrendTime now) const;
  // When every tag that has been read reads BAD: since when the last of them has (the outage as the
  // window sees it). Nothing while any tag reads GOOD or before any read.
  std::optional<TrendTime> communication_lost_since() const;
  // Whether every retained sample of the tag came as a boolean or an integer (a DINT counter, say);
  // false without samples.
  bool integer_valued(std::size_t index) const;
  // The tag's visible samples as lines: a new line starts after every run of BAD reads, so nothing is
  // drawn across an outage.
  std::vector<std::vector<PlotPoint>> visible_lines(std::size_t index, const HistoryWindow& window,
                                                    TrendTime now) const;

  static bool is_visible(TrendTime sample, const HistoryWindow& window, TrendTime now);
  // Over the tag's visible samples; nothing when there are none.
  std::optional<TrendStatistics> statistics(std::size_t index, const HistoryWindow& window, TrendTime now) const;
  // Nothing when no tag has a visible sample (the window then shows the empty axes).
  std::optional<AxisRanges> axis_ranges(const HistoryWindow& window, TrendTime now) const;
  // The same from statistics already computed for every tag, so a refresh scans the samples once.
  static std::optional<AxisRanges> axis_ranges(const std::vector<std::optional<TrendStatistics>>& statistics,
                                               const HistoryWindow& window, TrendTime now);
  static AxisRanges empty_axes(const HistoryWindow& window, TrendTime now);

  // Seconds within which another tag's sample belongs to an anchor sample's row.
  double export_tolerance() const;
  std::vector<ExportRow> export_rows() const;

 private:
  std::vector<std::string> tag_names_;
  std::size_t max_points_;
  std::vector<SampleBuffer> buffers_;
  std::vector<SampleBuffer> bad_;           // times of BAD reads, value unused
  std::vector<unsigned char> break_next_;   // a BAD read since the last GOOD sample
  std::vector<unsigned char> reading_bad_;  // the latest read was BAD
  std::vector<unsigned char> read_;         // read at least once (GOOD or BAD)
  std::vector<TrendTime> bad_since_;        // first BAD read of the current run of them
  std::vector<std::size_t> real_samples_;   // retained samples that came as reals
};

// Thins a line for drawing without changing what it looks like: per pixel column the lowest and the
// highest point are kept, in their order, and the line's first and last points always. Lines with
// few points come back unchanged.
std::vector<PlotPoint> decimate_for_plot(const std::vector<PlotPoint>& points, double x_min, double x_max,
                                         std::size_t columns);

// printf "%g": 3 -> "3", 1/3 -> "0.333333", 1e-07 -> "1e-07".
std::string g_text(double value);
// Rounded to three decimals (ties to even on the stored real), shortest round-trip text with at least
// one digit after the point: 12.5, 3.0, 0.333, 1e+16.
std::string csv_number(double value);
// Local time, milliseconds truncated, no zone: 2026-01-02T03:04:05.678.
std::string iso_local_millis(TrendTime time);
// Local time for file names: 20260102_030405.
std::string file_stamp(TrendTime time);

}  // namespace kelmora::ui
