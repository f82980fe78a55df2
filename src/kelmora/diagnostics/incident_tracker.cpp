// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/incident_tracker.hpp"
#include "kelmora/models/enum_text.hpp"

#include <array>
#include <chrono>

#include "kelmora/models/errors.hpp"

namespace kelmora::diagnostics {
namespace {

constexpr std::array<std::string_view, 3> STATE_TEXTS = {"open", "recovering", "closed"};

[[noreturn]] void not_a_timestamp(std::string_view text) {
  throw InvalidArgument("Timestamp is not an ISO 8601 date and time: '" + std::string(text) + "'.");
}

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool accept(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string_view text(IncidentState value) {
  return STATE_TEXTS[static_cast<std::size_t>(value)];
}

std::optional<IncidentState> parse_incident_state(std::string_view value) {
  return models::parse_enum_text<IncidentState>(STATE_TEXTS, value);
}

double Timestamp::seconds_since(const Timestamp& earlier) const {
  if (utc_offset_seconds.has_value() != earlier.utc_offset_seconds.has_value())
    throw InvalidArgument("Cannot compare a timestamp with a UTC offset to one without.");
  std::int64_t difference = microseconds - earlier.microseconds;
  if (utc_offset_seconds)
    difference -= static_cast<std::int64_t>(*utc_offset_seconds - *earlier.utc_offset_seconds) * 1'000'000;
  return static_cast<double>(difference) / 1e6;
}

Timestamp IncidentTracker::parse_timestamp(std::string_view raw) {
  std::string text(models::trim(raw));
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    text.pop_back();
    text += "+00:00";
  }
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !accept(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !accept(text, pos, '-') || !read_digits(text, pos, 2, day))
    not_a_timestamp(raw);
  if (!(accept(text, pos, 'T') || accept(text, pos, 't') || accept(text, pos, ' '))) not_a_timestamp(raw);
  if (!read_digits(text, pos, 2, hour) || !accept(text, pos, ':') || !read_digits(text, pos, 2, minute))
    not_a_timestamp(raw);
  std::int64_t micros = 0;
  if (accept(text, pos, ':')) {
    if (!read_digits(text, pos, 2, second)) not_a_timestamp(raw);
    if (accept(text, pos, '.') || accept(text, pos, ',')) {
      std::size_t digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (digits < 6) micros = micros * 10 + (text[pos] - '0');  // finer than a microsecond is dropped
        ++digits;
        ++pos;
      }
      if (digits == 0) not_a_timestamp(raw);
      for (std::size_t d = digits; d < 6; ++d) micros *= 10;
    }
  }

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) not_a_timestamp(raw);

  Timestamp result;
  if (pos < text.size()) {
    const char sign = text[pos];
    if (sign != '+' && sign != '-') not_a_timestamp(raw);
    ++pos;
    int offset_hours = 0, offset_minutes = 0, offset_seconds = 0;
    if (!read_digits(text, pos, 2, offset_hours)) not_a_timestamp(raw);
    if (pos < text.size()) {
      const bool colon = accept(text, pos, ':');
      if (!read_digits(text, pos, 2, offset_minutes)) not_a_timestamp(raw);
      if (colon && accept(text, pos, ':') && !read_digits(text, pos, 2, offset_seconds)) not_a_timestamp(raw);
    }
    if (pos != text.size() || offset_hours > 23 || offset_minutes > 59 || offset_seconds > 59)
      not_a_timestamp(raw);
    const int offset = offset_hours * 3600 + offset_minutes * 60 + offset_seconds;
    result.utc_offset_seconds = sign == '-' ? -offset : offset;
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  result.microseconds = ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL + micros;
  return result;
}

std::optional<double> DiagnosticIncident::duration_seconds() const {
  if (!recovered_at) return std::nullopt;
  const double seconds = IncidentTracker::parse_timestamp(*recovered_at)
                             .seconds_since(IncidentTracker::parse_timestamp(started_at));
  return seconds < 0.0 ? 0.0 : seconds;
}

nlohmann::ordered_json DiagnosticIncident::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["incident_id"] = incident_id;
  out["machine_id"] = machine_id ? nlohmann::ordered_json(*machine_id) : nlohmann::ordered_json(nullptr);
  out["started_at"] = started_at;
  out["last_event_at"] = last_event_at;
  out["recovered_at"] =
      recovered_at ? nlohmann::ordered_json(*recovered_at) : nlohmann::ordered_json(nullptr);
  out["state"] = text(state);
  out["active_tags"] =
      nlohmann::ordered_json(std::vector<std::string>(active_tags.begin(), active_tags.end()));
  out["machine_fault_tags"] =
      nlohmann::ordered_json(std::vector<std::string>(machine_fault_tags.begin(), machine_fault_tags.end()));
  out["event_count"] = events.size();
  nlohmann::ordered_json serialised = nlohmann::ordered_json::array();
  for (const DiagnosticEvent& event : events) {
    nlohmann::ordered_json entry = event.to_dict();
    entry["incident_id"] = incident_id;
    serialised.push_back(std::move(entry));
  }
  out["events"] = std::move(serialised);
  return out;
}

IncidentTracker::IncidentTracker(double correlation_seconds) : correlation_seconds_(correlation_seconds) {
  // Written so that NaN is refused too.
  if (!(correlation_seconds > 0.0)) throw InvalidArgument("correlation_seconds must be greater than 0.");
}

std::shared_ptr<const DiagnosticIncident> IncidentTracker::process(const DiagnosticEvent& event) {
  if (!event.incident_eligible || !event.active) return nullptr;
  const bool activation = *event.active;

  if (!_open_incident) {
    if (!activation) return nullptr;  // a clear alone never opens an incident
    auto incident = std::make_shared<DiagnosticIncident>();
    incident->incident_id = _next_incident_id++;
    incident->started_at = event.timestamp;
    incident->last_event_at = event.timestamp;
    incident->events.push_back(event);
    incident->active_tags.insert(event.tag);
    if (event.machine_fault_driving) incident->machine_fault_tags.insert(event.tag);
    incident->machine_id = event.machine_id;
    _incidents.push_back(incident);
    _open_incident = incident;
    return incident;
  }

  std::shared_ptr<DiagnosticIncident> incident = _open_incident;
  incident->events.push_back(event);
  incident->last_event_at = event.timestamp;
  if (activation) {
    incident->active_tags.insert(event.tag);
    incident->state = IncidentState::OPEN;
    if (event.machine_fault_driving) incident->machine_fault_tags.insert(event.tag);
    return incident;
  }
  incident->active_tags.erase(event.tag);
  incident->machine_fault_tags.erase(event.tag);
  if (!incident->active_tags.empty()) {
    incident->state = IncidentState::RECOVERING;
    return incident;
  }
  incident->state = IncidentState::CLOSED;
  incident->recovered_at = event.timestamp;
  _open_incident.reset();
  return incident;
}

void IncidentTracker::clear() {
  _incidents.clear();
  _open_incident.reset();
  _next_incident_id = 1;
}

std::vector<std::shared_ptr<const DiagnosticIncident>> IncidentTracker::incidents() const {
  return {_incidents.begin(), _incidents.end()};
}

std::shared_ptr<const DiagnosticIncident> IncidentTracker::current_incident() const {
  return _open_incident;
}

std::shared_ptr<const DiagnosticIncident> IncidentTracker::current_machine_fault_incident() const {
  if (_open_incident && !_open_incident->machine_fault_tags.empty()) return _open_incident;
  return nullptr;
}

}  // namespace kelmora::diagnostics
