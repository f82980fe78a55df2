// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/trend_data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "kelmora/view/local_time.hpp"

namespace kelmora::ui {

const HistoryWindow* find_history_window(std::string_view label) {
  for (const HistoryWindow& window : HISTORY_WINDOWS)
    if (window.label == label) return &window;
  return nullptr;
}

void SampleBuffer::push(TrendTime time, double value, unsigned char flags) {
  if (capacity_ == 0) return;
  if (times_.size() < capacity_) {
    times_.push_back(time);
    values_.push_back(value);
    flags_.push_back(flags);
    ++size_;
    return;
  }
  // Full: overwrite the oldest slot and move the start past it.
  times_[head_] = time;
  values_[head_] = value;
  flags_[head_] = flags;
  head_ = (head_ + 1) % capacity_;
}

void SampleBuffer::clear() {
  times_.clear();
  values_.clear();
  flags_.clear();
  head_ = 0;
  size_ = 0;
}

std::optional<double> trend_number(const plc::Value& value) {
  const auto& storage = value.storage();
  if (const auto* b = std::get_if<bool>(&storage)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&storage)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&storage)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&storage)) return *d;
  return std::nullopt;
}

std::string value_type_name(const plc::Value& value) {
  if (value.is_absent()) return "none";
  if (value.is_text()) return "text";
  if (value.is_list()) return "list";
  if (value.is_map()) return "structure";
  if (value.is_bool()) return "bool";
  if (value.is_int()) return "integer";
  return "real";
}

TrendData::TrendData(const std::vector<std::string>& tag_names, std::size_t max_points)
    : max_points_(std::max(max_points, MIN_MAX_POINTS)) {
  for (const std::string& name : tag_names)
    if (std::find(tag_names_.begin(), tag_names_.end(), name) == tag_names_.end()) tag_names_.push_back(name);
  buffers_.assign(tag_names_.size(), SampleBuffer(max_points_));
  bad_.assign(tag_names_.size(), SampleBuffer(max_points_));
  break_next_.assign(tag_names_.size(), 0);
  reading_bad_.assign(tag_names_.size(), 0);
  read_.assign(tag_names_.size(), 0);
  bad_since_.assign(tag_names_.size(), TrendTime{});
  real_samples_.assign(tag_names_.size(), 0);
}

void TrendData::append(std::size_t index, TrendTime time, double value, bool whole_number) {
  SampleBuffer& buffer = buffers_[index];
  // A real sample that the full buffer is about to drop no longer counts.
  if (buffer.size() == buffer.capacity() && !buffer.empty() && (buffer.flags(0) & SampleBuffer::REAL_VALUE))
    --real_samples_[index];
  unsigned char flags = whole_number ? 0 : SampleBuffer::REAL_VALUE;
  if (break_next_[index] && !buffer.empty()) flags |= SampleBuffer::BREAK_BEFORE;
  buffer.push(time, value, flags);
  if (!whole_number) ++real_samples_[index];
  break_next_[index] = 0;
  reading_bad_[index] = 0;
  read_[index] = 1;
}

void TrendData::record_bad(std::size_t index, TrendTime time) {
  bad_[index].push(time, 0.0);
  break_next_[index] = 1;
  if (!reading_bad_[index]) bad_since_[index] = time;
  reading_bad_[index] = 1;
  read_[index] = 1;
}

std::size_t TrendData::bad_points(std::size_t index, const HistoryWindow& window, TrendTime now) const {
  std::size_t count = 0;
  bad_[index].for_each([&](TrendTime t, double) { count += is_visible(t, window, now) ? 1 : 0; });
  return count;
}

std::optional<TrendTime> TrendData::communication_lost_since() const {
  std::optional<TrendTime> since;
  for (std::size_t i = 0; i < tag_names_.size(); ++i) {
    if (!read_[i]) continue;
    if (!reading_bad_[i]) return std::nullopt;
    since = since ? std::max(*since, bad_since_[i]) : bad_since_[i];
  }
  return since;
}

bool TrendData::integer_valued(std::size_t index) const {
  return !buffers_[index].empty() && real_samples_[index] == 0;
}

std::vector<std::vector<PlotPoint>> TrendData::visible_lines(std::size_t index, const HistoryWindow& window,
                                                             TrendTime now) const {
  std::vector<std::vector<PlotPoint>> lines;
  const SampleBuffer& buffer = buffers_[index];
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const TrendTime t = buffer.time(i);
    if (!is_visible(t, window, now)) continue;
    if (lines.empty() || (buffer.break_before(i) && !lines.back().empty())) lines.emplace_back();
    lines.back().push_back({std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(), buffer.value(i)});
  }
  return lines;
}

std::optional<std::size_t> TrendData::index_of(std::string_view tag) const {
  for (std::size_t i = 0; i < tag_names_.size(); ++i)
    if (tag_names_[i] == tag) return i;
  return std::nullopt;
}

SampleDecision TrendData::judge(std::string_view tag, const plc::Value& value, plc::Quality quality) const {
  SampleDecision decision;
  if (quality != plc::Quality::GOOD) return decision;
  const auto index = index_of(tag);
  if (!index) return decision;
  const auto number = trend_number(value);
  if (!number) {
    decision.outcome = SampleOutcome::NOT_NUMERIC;
    decision.type_name = value_type_name(value);
    return decision;
  }
  if (!std::isfinite(*number)) return decision;
  decision.outcome = SampleOutcome::ACCEPTED;
  decision.index = *index;
  decision.number = *number;
  decision.whole_number = value.is_bool() || value.is_int();
  return decision;
}

void TrendData::clear() {
  for (SampleBuffer& buffer : buffers_) buffer.clear();
  for (SampleBuffer& buffer : bad_) buffer.clear();
  std::fill(break_next_.begin(), break_next_.end(), 0);
  std::fill(reading_bad_.begin(), reading_bad_.end(), 0);
  std::fill(read_.begin(), read_.end(), 0);
  std::fill(real_samples_.begin(), real_samples_.end(), 0);
}

bool TrendData::is_visible(TrendTime sample, const HistoryWindow& window, TrendTime now) {
  return !window.duration || sample >= now - *window.duration;
}

std::optional<TrendStatistics> TrendData::statistics(std::size_t index, const HistoryWindow& window,
                                                     TrendTime now) const {
  const SampleBuffer& buffer = buffers_[index];
  TrendStatistics stats;
  double sum = 0.0;
  buffer.for_each([&](TrendTime t, double v) {
    if (!is_visible(t, window, now)) return;
    if (stats.points == 0) {
      stats.minimum = stats.maximum = v;
      stats.earliest = stats.latest = t;
    } else {
      stats.minimum = std::min(stats.minimum, v);
      stats.maximum = std::max(stats.maximum, v);
      stats.earliest = std::min(stats.earliest, t);
      stats.latest = std::max(stats.latest, t);
    }
    stats.current = v;
    sum += v;
    ++stats.points;
  });
  if (stats.points == 0) return std::nullopt;
  stats.average = sum / static_cast<double>(stats.points);
  return stats;
}

std::optional<AxisRanges> TrendData::axis_ranges(const HistoryWindow& window, TrendTime now) const {
  std::vector<std::optional<TrendStatistics>> all;
  all.reserve(buffers_.size());
  for (std::size_t i = 0; i < buffers_.size(); ++i) all.push_back(statistics(i, window, now));
  return axis_ranges(all, window, now);
}

std::optional<AxisRanges> TrendData::axis_ranges(const std::vector<std::optional<TrendStatistics>>& statistics,
                                                 const HistoryWindow& window, TrendTime now) {
  bool any = false;
  double low = 0.0, high = 0.0;
  TrendTime earliest{}, latest{};
  for (const auto& stats : statistics) {
    if (!stats) continue;
    if (!any) {
      low = stats->minimum;
      high = stats->maximum;
      earliest = stats->earliest;
      latest = stats->latest;
      any = true;
      continue;
    }
    low = std::min(low, stats->minimum);
    high = std::max(high, stats->maximum);
    earliest = std::min(earliest, stats->earliest);
    latest = std::max(latest, stats->latest);
  }
  if (!any) return std::nullopt;

  AxisRanges ranges;
  const double margin = low == high ? std::max(std::abs(low) * 0.05, 1.0) : (high - low) * 0.1;
  ranges.y_min = low - margin;
  ranges.y_max = high + margin;
  if (window.duration) {
    ranges.x_min = now - *window.duration;
    ranges.x_max = now;
    ranges.x_label = "Time \u2014 last " + std::string(window.label);
  } else {
    ranges.x_min = earliest;
    ranges.x_max = latest == earliest ? earliest + std::chrono::seconds(1) : latest;
    ranges.x_label = "Time \u2014 all retained samples";
  }
  return ranges;
}

AxisRanges TrendData::empty_axes(const HistoryWindow& window, TrendTime now) {
  AxisRanges ranges;
  ranges.x_min = now - window.duration.value_or(std::chrono::minutes(1));
  ranges.x_max = now;
  ranges.y_min = 0.0;
  ranges.y_max = 1.0;
  ranges.x_label = "Time";
  return ranges;
}

namespace {

double seconds_between(TrendTime a, TrendTime b) { return std::chrono::duration<double>(a - b).count(); }

}  // namespace

double TrendData::export_tolerance() const {
  if (buffers_.empty()) return 0.25;
  const SampleBuffer& anchor = buffers_.front();
  std::vector<double> gaps;
  gaps.reserve(anchor.size());
  for (std::size_t i = 1; i < anchor.size(); ++i) {
    const double gap = seconds_between(anchor.time(i), anchor.time(i - 1));
    if (gap > 0.0) gaps.push_back(gap);
  }
  if (gaps.empty()) return 0.25;
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return std::max(0.01, std::min(*middle * 0.35, 0.25));
}

std::vector<ExportRow> TrendData::export_rows() const {
  std::vector<ExportRow> rows;
  if (buffers_.empty() || buffers_.front().empty()) return rows;
  const SampleBuffer& anchor = buffers_.front();
  const double tolerance = export_tolerance();
  std::vector<std::size_t> cursors(buffers_.size(), 0);
  rows.reserve(anchor.size());
  for (std::size_t a = 0; a < anchor.size(); ++a) {
    ExportRow row;
    row.time = anchor.time(a);
    row.values.assign(buffers_.size(), std::nullopt);
    row.values[0] = anchor.value(a);
    for (std::size_t k = 1; k < buffers_.size(); ++k) {
      const SampleBuffer& other = buffers_[k];
      std::optional<std::size_t> best;
      double best_distance = std::numeric_limits<double>::infinity();
      for (std::size_t j = cursors[k]; j < other.size(); ++j) {
        const double distance = std::abs(seconds_between(other.time(j), row.time));
        if (distance <= tolerance && distance < best_distance) {
          best = j;
          best_distance = distance;
        }
        if (other.time(j) > row.time && distance > tolerance) break;
      }
      if (best) {
        row.values[k] = other.value(*best);
        cursors[k] = *best + 1;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<PlotPoint> decimate_for_plot(const std::vector<PlotPoint>& points, double x_min, double x_max,
                                         std::size_t columns) {
  if (columns == 0 || points.size() <= 2 * columns || !(x_max > x_min)) return points;
  std::vector<PlotPoint> out;
  out.reserve(2 * columns + 4);
  const double scale = static_cast<double>(columns) / (x_max - x_min);
  const auto column_of = [&](double x) {
    const double c = std::floor((x - x_min) * scale);
    return static_cast<std::int64_t>(std::clamp(c, 0.0, static_cast<double>(columns - 1)));
  };
  std::size_t first = 0;
  while (first < points.size()) {
    const std::int64_t column = column_of(points[first].x);
    std::size_t last = first, low = first, high = first;
    while (last + 1 < points.size() && column_of(points[last + 1].x) == column) {
      ++last;
      if (points[last].y < points[low].y) low = last;
      if (points[last].y > points[high].y) high = last;
    }
    const std::size_t a = std::min(low, high), b = std::max(low, high);
    if (first == 0 && a != 0) out.push_back(points[0]);
    out.push_back(points[a]);
    if (b != a) out.push_back(points[b]);
    if (last + 1 == points.size() && b != last) out.push_back(points[last]);
    first = last + 1;
  }
  return out;
}

// Both texts are made without the C library's locale, so a decimal-comma locale never changes them.
std::string g_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}

std::string csv_number(double value) {
  // The fixed conversion rounds the exact binary value correctly (ties to even), which is the
  // rounding wanted; reading it back gives the rounded real.
  char buffer[512];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  double rounded = value;
  std::from_chars(buffer, printed.ptr, rounded);
  return plc::real_text(rounded);
}

std::string iso_local_millis(TrendTime time) {
  const LocalTime local = to_local_time(time);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm.tm_year + 1900,
                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec,
                local.millisecond);
  return buffer;
}

std::string file_stamp(TrendTime time) {
  const LocalTime local = to_local_time(time);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local.tm);
  return buffer;
}

}  // namespace kelmora::ui
