// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/diagnostics/diagnostic_event.hpp"

namespace kelmora::diagnostics {

enum class IncidentState : std::uint8_t { OPEN, RECOVERING, CLOSED };
std::string_view text(IncidentState value);  // "open", "recovering", "closed"
std::optional<IncidentState> parse_incident_state(std::string_view value);

// A date and time read from ISO 8601 text: the clock reading as written, plus the UTC offset when
// the text gives one.
struct Timestamp {
  std::int64_t microseconds = 0;  // since 1970-01-01T00:00:00 of the written clock
  std::optional<std::int32_t> utc_offset_seconds;

  // this - earlier, in seconds. Throws kelmora::InvalidArgument when only one of them has an offset.
  double seconds_since(const Timestamp& earlier) const;
};

// One incident; changed in place by its tracker.
struct DiagnosticIncident {
  std::int64_t incident_id = 0;
  std::string started_at;
  std::string last_event_at;
  std::vector<DiagnosticEvent> events;
  std::set<std::string> active_tags;         // ordered by character codes
  std::set<std::string> machine_fault_tags;  // ordered by character codes
  IncidentState state = IncidentState::OPEN;
  std::optional<std::string> recovered_at;
  std::optional<std::string> machine_id;

  const DiagnosticEvent* first_event() const { return events.empty() ? nullptr : &events.front(); }
  std::size_t event_count() const { return events.size(); }
  bool is_open() const { return state != IncidentState::CLOSED; }
  // Absent until recovered; never below 0.0. Throws kelmora::InvalidArgument on a timestamp that is not
  // ISO 8601, or when only one of the two carries an offset.
  std::optional<double> duration_seconds() const;

  nlohmann::ordered_json to_dict() const;
};

// Groups one machine's diagnostic events into numbered incidents. An incident opens on an eligible
// activation, collects every eligible transition while open, and closes when all its active tags
// have cleared; there is no time limit.
class IncidentTracker {
 public:
  // Throws kelmora::InvalidArgument unless correlation_seconds is greater than 0.
  explicit IncidentTracker(double correlation_seconds = 3.0);

  double correlation_seconds() const { return correlation_seconds_; }

  // The incident the event affected, or absent. The incident is the tracker's own record, so it
  // shows later changes too.
  std::shared_ptr<const DiagnosticIncident> process(const DiagnosticEvent& event);
  void clear();

  // Every incident since creation or the last clear, in opening order.
  std::vector<std::shared_ptr<const DiagnosticIncident>> incidents() const;
  std::shared_ptr<const DiagnosticIncident> current_incident() const;
  // The open incident while one of its active tags drives a machine fault.
  std::shared_ptr<const DiagnosticIncident> current_machine_fault_incident() const;

  // Trims, accepts a final "Z" for UTC, and reads YYYY-MM-DD, "T" or a blank, HH:MM[:SS[.fraction]]
  // and an optional offset (+HH:MM, +HHMM, +HH). Throws kelmora::InvalidArgument on other text.
  static Timestamp parse_timestamp(std::string_view text);

 private:
  double correlation_seconds_;
  std::vector<std::shared_ptr<DiagnosticIncident>> _incidents;
  std::int64_t _next_incident_id = 1;
  std::shared_ptr<DiagnosticIncident> _open_incident;
};

}  // namespace kelmora::diagnostics
