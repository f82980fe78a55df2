// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/profiles/profile_store.hpp"
#include "kelmora/ui/add_machine_dialog.hpp"
#include "kelmora/ui/dashboard.hpp"
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "kelmora/ui/start_up_options.hpp"

class QComboBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;

namespace kelmora::ui {

namespace detail {
struct KelmoraOvrinAppHooks;
}
class BrokerCardsPanel;

// The plant monitor takes what its machine windows take and hands it on to them.
using PlantMonitorOptions = MachineWindowOptions;

// The main window: the set of open machines, each in its own machine window, and the plant dashboard
// with one card per machine. It fills `root`, the main window its creator gives it.
class KelmoraOvrinApp : public QWidget {
  Q_OBJECT

 public:
  // One open machine: its top-level window and the machine window inside it.
  struct OpenMachine {
    QPointer<QWidget> window;
    QPointer<MachineWindow> app;
  };
  // Profile name -> open machine, in opening order.
  using MachineWindows = std::vector<std::pair<std::string, OpenMachine>>;

  explicit KelmoraOvrinApp(QWidget* root, PlantMonitorOptions options = {});
  ~KelmoraOvrinApp() override;

  QWidget* root = nullptr;
  std::unique_ptr<profiles::ProfileStore> profile_store;
  MachineWindows machine_windows;
  std::optional<std::string> selected_machine_name;
  TextVar count_var{"Open: 0"};
  TextVar monitoring_var{"Monitoring: 0"};

  QComboBox* profile_combo = nullptr;
  QScrollArea* dashboard_canvas = nullptr;
  QWidget* cards_frame = nullptr;

  // Plant monitor commands.
  void add_machine();
  void open_selected_machine();
  void open_all_profiles();
  void open_machine(const std::string& profile_name, bool focus = true);
  void close_machine(const std::string& profile_name);
  void focus_selected_machine();
  void start_selected();
  void stop_selected();
  void start_all();
  void stop_all();
  void close_selected_machine();
  // Start-up options: opens every profile, connects and starts as the buttons would, with their
  // boxes. The plant monitor stays in front; each machine window is minimised once its machine is
  // connected (and monitoring, when asked), so a window that needs the user stays in sight.
  void start_up(const StartUpActions& actions);

  // The open Add Machine dialog, if any.
  AddMachineDialog* add_machine_dialog() const { return add_dialog_; }
  // The open machine of that name, or nothing.
  const OpenMachine* machine(const std::string& profile_name) const;
  Dialogs& dialogs() const { return *dialogs_; }
  // The empty-state button, while no machine is open.
  QPushButton* empty_state_button() const { return empty_button_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class AddMachineDialog;
  // Tests and benchmarks reach these through detail::KelmoraOvrinAppHooks.
  friend struct detail::KelmoraOvrinAppHooks;

  std::optional<DashboardStructure> _dashboard_structure_signature;
  std::map<std::string, DashboardCard> _dashboard_cards;

  // Plant monitor commands.
  // The saved profiles' names; nothing, after saying why, when they cannot be listed.
  std::optional<std::vector<std::string>> _profile_names();
  void _refresh_profiles();
  std::optional<std::string> _selected_profile_name();
  void _select_machine(const std::string& profile_name);
  void _on_close();

  // The dashboard.
  void _refresh_dashboard();
  DashboardSnapshot _dashboard_snapshot();
  DashboardStructure _dashboard_structure(const DashboardSnapshot& snapshot) const;
  void _render_dashboard_cards(const DashboardSnapshot& snapshot);
  void _update_dashboard_cards(const DashboardSnapshot& snapshot);
  void _start_machine_from_card(const std::string& name);
  void _stop_machine_from_card(const std::string& name);

  void _build();
  QWidget* _build_controls();
  QWidget* _build_dashboard();
  QWidget* _build_bottom_row();
  DashboardCard _build_card(const DashboardRow& row, bool selected);
  void _apply_card(DashboardCard& card, const DashboardRow& row, bool selected);
  void _schedule_refresh();
  // Runs a card's action; while one runs (it may show a box with its own event loop) the cards it
  // came from are not rebuilt under it.
  void _card_action(const std::function<void()>& action);

  std::shared_ptr<Dialogs> dialogs_;
  plc::DriverFactory driver_factory_;
  std::filesystem::path application_folder_;
  QPointer<AddMachineDialog> add_dialog_;
  QPushButton* empty_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  // Card widgets -> the machine they belong to and whether a click there selects it.
  std::map<QObject*, std::pair<std::string, bool>> card_targets_;
  int action_depth_ = 0;
  bool closing_ = false;
};

namespace detail {

// The plant monitor's internal steps, for tests and benchmarks only.
struct KelmoraOvrinAppHooks {
  static std::optional<DashboardStructure>& dashboard_structure_signature(KelmoraOvrinApp& a) {
    return a._dashboard_structure_signature;
  }
  static std::map<std::string, DashboardCard>& dashboard_cards(KelmoraOvrinApp& a) { return a._dashboard_cards; }
  static void refresh_profiles(KelmoraOvrinApp& a) { a._refresh_profiles(); }
  static void select_machine(KelmoraOvrinApp& a, const std::string& name) { a._select_machine(name); }
  static void refresh_dashboard(KelmoraOvrinApp& a) { a._refresh_dashboard(); }
  static void start_machine_from_card(KelmoraOvrinApp& a, const std::string& name) { a._start_machine_from_card(name); }
};

}  // namespace detail

}  // namespace kelmora::ui
