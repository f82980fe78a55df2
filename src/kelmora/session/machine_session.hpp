// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/diagnostics/diagnostic_event.hpp"
#include "kelmora/diagnostics/incident_tracker.hpp"
#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/monitoring/state_discovery.hpp"
#include "kelmora/monitoring/state_resolver.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/plc/tag_update.hpp"

namespace kelmora::session {

using SnapshotPtr = std::shared_ptr<const connection::ControllerSnapshot>;

// The placeholder for a missing value or quality in tables and cards.
inline constexpr const char* DASH = "—";

// A machine's state rules, as its profile was read, with what the update path needs from them worked
// out once.
class StateRuleSet {
 public:
  StateRuleSet() = default;
  explicit StateRuleSet(monitoring::StateRules rules);

  const monitoring::StateRules& records() const { return records_; }
  bool empty() const { return records_.empty(); }
  // Every tag of every record, in record order; repeats stay.
  const std::vector<std::string>& tags() const { return tags_; }
  // A tag named by a cycle-age record: its changes write no change line.
  bool is_cycle_age_tag(const std::string& tag) const { return cycle_age_tags_.contains(tag); }

  // The first cycle-age record as the configuration panel edits it.
  struct CycleAgeFields {
    std::string tag_1;
    std::string tag_2;
    std::string threshold = "60";
    std::string combine = "any";
  };
  CycleAgeFields cycle_age_fields() const;
  // These records with the cycle-age records replaced by one made from the panel's texts (or removed
  // when both tags are blank); entries that are not records are left out. Throws InvalidArgument for a
  // threshold that is not a number of 0 or more.
  monitoring::StateRules with_cycle_age(const std::string& tag_1, const std::string& tag_2,
                                        const std::string& threshold, const std::string& combine) const;

 private:
  monitoring::StateRules records_;
  std::vector<std::string> tags_;
  std::unordered_set<std::string> cycle_age_tags_;
};

// One row of the Live Values table as a run starts it.
struct LiveRow {
  std::string tag;
  std::string type;  // empty when no snapshot knows the tag
};

// The quality of one Live Values row's latest read in the current run; its value is the tag's entry in
// latest_tag_values().
struct LiveReading {
  std::string tag;
  std::optional<plc::Quality> quality;  // absent until the row's first read of the run
};

// New contents of the last four cells of a Live Values row.
struct LiveCells {
  int row = 0;
  std::string value;
  plc::Quality quality = plc::Quality::GOOD;
  std::string last_change;
  std::int64_t change_count = 0;
};

// What an incident tracker result meant for the timeline.
struct IncidentChange {
  std::int64_t incident_id = 0;
  diagnostics::IncidentState state = diagnostics::IncidentState::OPEN;
  std::string role;  // "FIRST OBSERVED", "RECOVERY" or "RELATED"
  std::optional<double> duration_seconds;  // known for a closed incident
};

// Everything one tag update changes on screen.
struct UpdateResult {
  std::optional<LiveCells> live;          // absent: the tag has no row
  std::vector<std::string> change_lines;  // each goes on top of All Change Events, in this order
  std::optional<std::string> timeline_line;
  std::optional<IncidentChange> incident;
};

// What a status or health report of a run means for the window.
struct RunReport {
  bool current = false;  // false: a late report of an ended run, to be ignored
  bool ended = false;    // the current run has stopped
  // Set once, when the run ended without being asked to stop after a monitor error: that error.
  // Communication failures never end a run, so such a run ended on its poll log.
  std::optional<std::string> failure;
};

struct MonitoringTagSets {
  std::vector<std::string> polling;
  std::vector<std::string> live_values;
};

// One machine's live state without any widget: the snapshot and what is derived from it, the
// diagnostic and incident trackers, the latest values and qualities, the state rules and the current
// run. The machine window feeds it events from its queue and shows what each call returns.
class MachineSession {
 public:
  static constexpr double CORRELATION_SECONDS = 3.0;

  MachineSession();

  // The tag names of the monitored-tags text: one a line (split at line breaks only), blanks around a
  // name and blank lines left out, each name once in the place it first appears.
  static std::vector<std::string> monitored_tag_names(std::string_view text);
  // A run counts as monitoring while it runs and is connecting, connected, degraded or reconnecting.
  static bool is_monitoring(bool running, plc::ConnectionState state);
  // Whether there is something live to work from: with no run ever started, an uploaded snapshot;
  // with one, a running monitor whose health says values are flowing. `health` is absent when no run
  // was ever started.
  static bool communication_available(const std::optional<plc::ConnectionHealth>& health, bool running,
                                      bool has_snapshot);

  // What the plant monitor says the tool is doing with the machine: with a running monitor
  // (`running_state` is its health's state) MONITORING while connected and the state's name in upper
  // case otherwise; without one CONNECTED once a snapshot is loaded, else OPEN.
  static std::string ovrin_state(const std::optional<plc::ConnectionState>& running_state, bool has_snapshot);

  // The machine's state as the automatic resolver decides it from this session's discovery, latest
  // values and qualities and open machine-fault incident. `connected` and `monitoring` are the
  // window's; the running and ready tags and the rules are the configuration the window shows.
  monitoring::MachineStateAssessment assess_state(bool connected, bool monitoring,
                                                  const std::optional<std::string>& running_tag,
                                                  const std::optional<std::string>& ready_tag,
                                                  const monitoring::StateRules& state_rules) const;

  // Replaces the snapshot, its machine-state discovery and its diagnostic tracker and clears the
  // incidents (their numbering restarts). Values, rows and the state rules stay.
  void replace_snapshot(SnapshotPtr snapshot);
  const SnapshotPtr& snapshot() const { return snapshot_; }
  const monitoring::MachineStateDiscovery& machine_state_discovery() const { return discovery_; }
  const std::optional<diagnostics::DiagnosticEventTracker>& diagnostic_tracker() const { return tracker_; }
  const diagnostics::IncidentTracker& incident_tracker() const { return incidents_; }

  void set_state_rules(monitoring::StateRules records) { rules_ = StateRuleSet(std::move(records)); }
  const StateRuleSet& rules() const { return rules_; }
  const monitoring::StateRules& state_rules() const { return rules_.records(); }

  // The tags a run polls and the tags that get a table row. `explicit_tags` are the configured
  // running and ready tags (blank ones left out).
  std::vector<std::string> automatic_diagnostic_tags() const;
  std::vector<std::string> explicit_state_source_tags(const std::vector<std::string>& explicit_tags) const;
  std::vector<std::string> machine_state_monitor_tags(const std::vector<std::string>& explicit_tags,
                                                      const std::vector<std::string>& state_rule_tags) const;
  MonitoringTagSets monitoring_tag_sets(const std::vector<std::string>& visible_tags,
                                        const std::vector<std::string>& automatic_diagnostic_tags,
                                        const std::vector<std::string>& state_rule_tags,
                                        const std::vector<std::string>& explicit_tags) const;

  // One row per live-value tag, typed from the snapshot's tree; the rows updates go to from now on.
  std::vector<LiveRow> reset_live_rows(const std::vector<std::string>& live_value_tags);
  // The run that has started counts from now on; reports of earlier runs are ignored.
  std::uint64_t next_run() const { return run_ + 1; }
  void run_started(std::uint64_t run) {
    run_ = run;
    run_error_.clear();
    run_ended_ = false;
  }
  std::uint64_t current_run() const { return run_; }
  const std::unordered_map<std::string, int>& live_items() const { return live_items_; }
  // One reading per row of the current run, in row order: what the table's row shows, as data.
  const std::vector<LiveReading>& live_readings() const { return live_readings_; }

  UpdateResult apply_update(const plc::TagUpdate& update);
  RunReport apply_status(std::uint64_t run, const std::string& text);
  RunReport apply_health(std::uint64_t run, const plc::ConnectionHealth& health);
  // The change line for a monitor error; an error of the current run is kept for its end.
  std::string apply_monitor_error(std::uint64_t run, const std::string& text);

  const plc::ConnectionHealth& connection_health() const { return health_; }
  const monitoring::ValueMap& latest_tag_values() const { return values_; }
  const monitoring::QualityMap& latest_tag_quality() const { return quality_; }

 private:
  std::optional<std::string> timeline_line(const diagnostics::DiagnosticEvent& event,
                                           const diagnostics::DiagnosticIncident& incident, IncidentChange& change) const;

  SnapshotPtr snapshot_;
  monitoring::MachineStateDiscovery discovery_;
  std::optional<diagnostics::DiagnosticEventTracker> tracker_;
  diagnostics::IncidentTracker incidents_{CORRELATION_SECONDS};
  StateRuleSet rules_;
  plc::ConnectionHealth health_;
  monitoring::ValueMap values_;
  monitoring::QualityMap quality_;
  std::unordered_map<std::string, int> live_items_;
  std::vector<LiveReading> live_readings_;
  RunReport end_run();

  std::uint64_t run_ = 0;
  std::string run_error_;  // the current run's last monitor error
  bool run_ended_ = false;
};

// A Live Values type that a trend accepts: empty (unknown) or one of the numeric types BOOL, SINT,
// INT, DINT, LINT, BYTE, WORD, DWORD, LWORD and REAL, in upper case.
bool is_trendable_type(std::string_view type);

// The machine window's "State source: ..." line for an assessment: the profile's tags (or "state
// rules") or the discovered tags (or "automatic discovery"), and why no state could be read yet.
std::string state_source_text(const monitoring::MachineStateAssessment& assessment);

// The poll interval typed by the user, or absent when it is not a finite number of at least 0.1 s.
std::optional<double> poll_interval(const std::string& text);

// The controller line from a snapshot's identity map: name, product, "Revision r" and "Serial s",
// the empty ones left out, joined with " | "; "Unknown controller" without a name.
std::string controller_description(const connection::ControllerSnapshot& snapshot);

// The tooltip of the controller line: the controller's clock (UTC) as the snapshot read it and, when
// it is more than two seconds off, how far ahead or behind this computer's clock it is; or why the
// clock is not known. A wrong controller clock explains confusing timestamps.
std::string controller_clock_text(const connection::ControllerSnapshot& snapshot);

}  // namespace kelmora::session
