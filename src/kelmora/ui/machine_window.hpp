// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "kelmora/diagnostics/diagnostic_event.hpp"
#include "kelmora/diagnostics/incident_tracker.hpp"
#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/monitoring/state_discovery.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/plc/tag_update.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "kelmora/session/machine_session.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/view/event_queue.hpp"
#include "kelmora/view/machine_card.hpp"
#include "kelmora/ui/machine_window_models.hpp"
#include "kelmora/ui/tag_list_panel.hpp"
#include "kelmora/ui/widgets.hpp"
#include "kelmora/connection/controller_connection.hpp"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QTimer;
class QTreeView;

namespace kelmora::ui {

class TrendWindow;
class KelmoraOvrinApp;
class MachineWindow;
namespace detail {
struct MachineWindowHooks;
}

// A text value shown by exactly one widget (a label, an entry or a read-only choice); an entry writes
// what the user types back, so reading it always gives what the user sees.
class TextVar {
 public:
  TextVar() = default;
  explicit TextVar(std::string initial) : initial_(std::move(initial)) {}
  void bind(QLabel* label);
  void bind(QLineEdit* edit);
  void bind(QComboBox* combo);
  std::string get() const;
  void set(const std::string& text);

 private:
  std::string initial_;
  QLabel* label_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QComboBox* combo_ = nullptr;
};

using SnapshotPtr = session::SnapshotPtr;

// One entry of the window's event queue; its payload's type is its kind. `run` tells monitoring runs
// apart: 0 for connect and project results, the run's number for everything a monitor posts.
struct MachineEvent {
  struct Snapshot { SnapshotPtr snapshot; };           // a connect's upload
  struct ConnectionError { std::string message; };
  struct Status { std::string text; };                 // the monitor's status line
  struct Health { plc::ConnectionHealth health; };
  struct Update { plc::TagUpdate update; };
  struct MonitorError { std::string message; };
  struct Project { SnapshotPtr snapshot; };            // a project file read instead of a connect
  struct ProjectPartial { std::string text; };         // what part of a project the file holds
  struct ProjectWarnings {
    std::size_t count = 0;  // parts of the file left out
    std::string details;    // the first of their warnings, one a line
  };
  struct ProjectError { std::string message; };
  using Payload = std::variant<Snapshot, ConnectionError, Status, Health, Update, MonitorError, Project, ProjectPartial,
                               ProjectWarnings, ProjectError>;

  Payload payload;
  std::uint64_t run = 0;

  // The kind's name for the error log: "snapshot", "connection_error", "status", ...
  std::string_view kind() const;
};

struct MachineWindowOptions {
  plc::DriverFactory driver_factory;   // empty: the project's EtherNet/IP client
  std::shared_ptr<Dialogs> dialogs;     // empty: real Qt dialogs
  // The application folder; empty: LOCALAPPDATA (or home) plus "Kelmora Ovrin".
  std::filesystem::path application_folder;
};

// The troubleshooting window of one machine: connects read-only, holds the profile's tag lists, runs
// at most one monitoring run and shows live values, change events and the diagnostic timeline. It
// fills `root`, the top-level window its creator gives it.
class MachineWindow : public QWidget {
  Q_OBJECT

  // Everything that is not a widget lives here; the fields below that read it are views of it.
  session::MachineSession session_;

 public:
  static constexpr int DRAIN_MILLISECONDS = 100;
  // Rows the event lists start with where the window is tall enough.
  static constexpr int EVENT_LIST_ROWS = 10;
  // The height the panes above the event lists keep before the lists get all their rows.
  static constexpr int UPPER_PANES_HEIGHT = 300;
  // How often the window's "State source:" line is worked out again.
  static constexpr int STATE_SOURCE_MILLISECONDS = 500;
  static constexpr double STOP_WAIT_SECONDS = 0.2;
  static constexpr std::size_t TREND_HISTORY_POINTS = 7200;
  static constexpr const char* DEFAULT_PLC_PATH = "192.168.1.10";

  explicit MachineWindow(QWidget* root, MachineWindowOptions options = {});
  ~MachineWindow() override;

  // Fields, in order of creation.
  QWidget* root = nullptr;
  std::unique_ptr<profiles::ProfileStore> profile_store;
  std::filesystem::path log_directory;
  std::shared_ptr<EventQueue<MachineEvent>> events;
  const SnapshotPtr& snapshot = session_.snapshot();
  std::unique_ptr<plc::ReadOnlyMonitor> monitor;
  const plc::ConnectionHealth& connection_health = session_.connection_health();
  const monitoring::MachineStateDiscovery& machine_state_discovery = session_.machine_state_discovery();
  const std::optional<diagnostics::DiagnosticEventTracker>& diagnostic_tracker = session_.diagnostic_tracker();
  const diagnostics::IncidentTracker& incident_tracker = session_.incident_tracker();
  const monitoring::ValueMap& latest_tag_values = session_.latest_tag_values();
  const monitoring::QualityMap& latest_tag_quality = session_.latest_tag_quality();
  const std::unordered_map<std::string, int>& live_items = session_.live_items();
  std::vector<QPointer<TrendWindow>> trend_windows;
  const monitoring::StateRules& state_rules = session_.state_rules();

  const session::MachineSession& session() const { return session_; }
  void set_state_rules(monitoring::StateRules rules) { session_.set_state_rules(std::move(rules)); }

  // Connection and profiles.
  void connect();
  // Loads a snapshot from a project file (.L5X) chosen by the user instead of from a controller.
  void open_project_file(const std::string& file);
  void open_project_file();
  // The project file the snapshot came from; empty when it came from a controller.
  const std::string& project_file() const { return project_file_; }
  // The machine as its messages name it: the current profile, or else the PLC path.
  std::string machine_name() const;
  void browse();
  void show_diagnostics();
  void save_profile();
  void load_profile();
  // Chooses the profile `name` in the chooser and loads it.
  void load_profile(const std::string& name);
  void delete_profile();

  // Tag lists.
  // Gives the number of names appended.
  std::size_t add_tags(const std::vector<std::string>& names);
  void remove_line();
  void add_favorites(const std::vector<std::string>& names);
  void add_monitor_selection_to_favorites();
  void add_selected_favorite_to_monitor();
  void remove_selected_favorite();
  void clear_favorites();
  void add_dashboard_tags(const std::vector<std::string>& names);
  void add_monitor_selection_to_dashboard();
  void add_selected_favorite_to_dashboard();
  void remove_selected_dashboard_tag();
  void clear_dashboard_tags();

  // Monitoring. start_monitoring throws what creating the monitor throws (after the table is
  // rebuilt); the Start button shows it in a "Monitoring" box.
  void start_monitoring();
  // Why start_monitoring would refuse to start (no tags, a bad interval, a state-rule error), with the
  // title and text of the box it shows; nothing when it would start.
  struct StartRefusal {
    std::string title;
    std::string message;
  };
  std::optional<StartRefusal> start_refusal() const;
  void stop_monitoring();
  bool is_monitoring() const;
  bool communication_available() const;
  // The monitor as the plant monitor's card reads it; nothing without a monitor.
  std::optional<view::MonitorActivity> monitor_activity() const;
  // The running and ready tags of the machine-state panel, saved or not; blank ones absent.
  view::StateTags state_tags() const;
  // The PLC path as typed, trimmed.
  std::string plc_path() const;
  void trend_selected_tags();

  // Machine-state configuration.
  void browse_running_tag();
  void browse_ready_tag();
  void browse_cycle_age_tag_1();
  void browse_cycle_age_tag_2();
  QWidget* show_machine_state_discovery(QWidget* parent = nullptr);
  using MonitoringTagSets = session::MonitoringTagSets;


  // What the lists and the table show, for the diagnostics window and tests.
  const LiveValuesModel& live_values() const { return *live_model_; }
  const EventListModel& change_events() const { return *event_model_; }
  const EventListModel& diagnostic_timeline() const { return *timeline_model_; }
  // The run whose events currently count; 0 before the first start.
  std::uint64_t current_run() const { return session_.current_run(); }
  // Shown beside the status line while a connect runs.
  QProgressBar* connect_progress() const { return connect_progress_; }
  QScrollArea* left_panel() const { return left_scroll_; }
  // Between the panes above and the event lists below.
  QSplitter* event_split() const { return event_split_; }
  Dialogs& dialogs() const { return *dialogs_; }

 signals:
  // A connect has ended: with a snapshot (true) or failed (false). A project file's snapshot is
  // announced too; project_file() tells the two apart.
  void connect_finished(bool connected);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The plant monitor closes its machines through _on_close; tests and benchmarks reach the other
  // steps through detail::MachineWindowHooks.
  friend class KelmoraOvrinApp;
  friend struct detail::MachineWindowHooks;

  std::vector<std::string> _get_tags() const;
  std::vector<std::string> _selected_monitor_tags() const;
  std::vector<std::string> _get_favorites() const;
  void _favorite_double_click(int y);
  std::vector<std::string> _get_dashboard_tags() const;
  void _apply_tag_update(const plc::TagUpdate& update);
  void _forward_update_to_trends(const plc::TagUpdate& update);
  void _set_running_tag(const std::vector<std::string>& paths);
  void _set_ready_tag(const std::vector<std::string>& paths);
  void _set_cycle_age_tag_1(const std::vector<std::string>& paths);
  void _set_cycle_age_tag_2(const std::vector<std::string>& paths);
  monitoring::StateRules _state_rules_from_ui() const;
  void _load_state_rules_into_ui();
  std::vector<std::string> _explicit_state_source_tags() const;
  MonitoringTagSets _monitoring_tag_sets(const std::vector<std::string>& visible_tags,
                                         const std::vector<std::string>& automatic_diagnostic_tags,
                                         const std::vector<std::string>& state_rule_tags) const;
  void _process_events();
  void _refresh_state_source();
  void _refresh_profiles();
  void _refresh_profiles(MissingProfile missing);
  void _on_close();

  void _build();
  QWidget* _build_controls();
  QWidget* _build_profiles();
  QWidget* _build_left_column();
  QWidget* _build_live_values();
  QWidget* _build_events();
  QGroupBox* _build_state_panel();
  // A tag list panel whose three buttons run these actions.
  TagListPanel* _tag_list_panel(const TagListPanel::Texts& texts, const std::array<void (MachineWindow::*)(), 3>& actions);
  // On the worker thread: touches no widget, only posts to the queue.
  struct UploadProgressState;
  static void _connect_worker(const std::shared_ptr<EventQueue<MachineEvent>>& queue,
                              const std::shared_ptr<UploadProgressState>& progress,
                              const plc::DriverFactory& factory, const std::string& plc_path);
  void _show_upload_progress();
  void _schedule_drain();
  void _handle_event(MachineEvent& event);
  bool _handle_project_event(MachineEvent& event);
  void _monitoring_ended(const std::optional<std::string>& failure);
  std::vector<std::string> _explicit_tags() const;
  void _on_start_clicked();
  void _open_tag_browser(const std::function<void(const std::vector<std::string>&)>& callback);
  void _browse_state_tag(const char* title, void (MachineWindow::*setter)(const std::vector<std::string>&));
  void _insert_change_line(std::string line);
  void _insert_timeline_line(std::string line);
  void _flush_views();
  int _event_rows_height(int rows) const;
  void _place_event_split();
  bool _in_left_panel(QObject* object) const;
  bool _scroll_left_panel(int delta);

  // Bound text values.
  TextVar ip_var_{DEFAULT_PLC_PATH};
  TextVar interval_var_{"0.5"};
  TextVar status_var_{"Disconnected"};
  TextVar controller_var_{"Controller: not identified"};
  TextVar tag_count_var_{"Tags loaded: 0"};
  TextVar state_source_var_{"State source: unavailable"};
  TextVar profile_var_{"No profile loaded"};
  TextVar running_tag_var_{""};
  TextVar ready_tag_var_{""};
  TextVar cycle_age_tag_1_var_{""};
  TextVar cycle_age_tag_2_var_{""};
  TextVar cycle_age_threshold_var_{"60"};
  TextVar cycle_age_combine_var_{"any"};

  // Widgets the window's parts address; tests find them by object name.
  QPushButton* connect_button_ = nullptr;
  QPushButton* open_project_button_ = nullptr;
  QPushButton* browse_button_ = nullptr;
  QPushButton* diagnostics_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QComboBox* profile_combo_ = nullptr;
  QPlainTextEdit* tags_text_ = nullptr;
  QTreeView* live_tree_ = nullptr;
  QListView* event_list_ = nullptr;
  QListView* diagnostic_event_list_ = nullptr;

  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<UploadProgressState> upload_progress_;
  plc::DriverFactory driver_factory_;
  bool wheel_filter_installed_ = false;
  QTimer* drain_timer_ = nullptr;
  TagListPanel* favorites_ = nullptr;
  TagListPanel* dashboard_tags_ = nullptr;
  QTimer* state_source_timer_ = nullptr;
  LiveValuesModel* live_model_ = nullptr;
  EventListModel* event_model_ = nullptr;
  EventListModel* timeline_model_ = nullptr;
  QProgressBar* connect_progress_ = nullptr;
  QScrollArea* left_scroll_ = nullptr;
  QWidget* left_content_ = nullptr;
  QSplitter* event_split_ = nullptr;
  bool event_split_placed_ = false;
  QComboBox* combine_combo_ = nullptr;
  QLineEdit* ip_entry_ = nullptr;
  std::string project_file_;
  // The profile last loaded or saved here; empty before that and after a delete.
  std::string current_profile_;
};

namespace detail {

// The window's internal steps, for tests and benchmarks only.
struct MachineWindowHooks {
  static std::vector<std::string> selected_monitor_tags(const MachineWindow& w) { return w._selected_monitor_tags(); }
  static void set_ready_tag(MachineWindow& w, const std::vector<std::string>& paths) { w._set_ready_tag(paths); }
  static monitoring::StateRules state_rules_from_ui(const MachineWindow& w) { return w._state_rules_from_ui(); }
  static void load_state_rules_into_ui(MachineWindow& w) { w._load_state_rules_into_ui(); }
  static void process_events(MachineWindow& w) { w._process_events(); }
  static void refresh_profiles(MachineWindow& w) { w._refresh_profiles(); }
};

}  // namespace detail

}  // namespace kelmora::ui
