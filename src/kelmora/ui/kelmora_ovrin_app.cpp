// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/broker_cards.hpp"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "kelmora/models/errors.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/profiles/app_folder.hpp"
#include "kelmora/session/text.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

namespace {

const char* const MACHINE_PROPERTY = "kelmora_machine_name";

}  // namespace

KelmoraOvrinApp::KelmoraOvrinApp(QWidget* root_window, PlantMonitorOptions options)
    : QWidget(root_window),
      root(root_window),
      dialogs_(options.dialogs ? std::move(options.dialogs) : default_dialogs()),
      driver_factory_(std::move(options.driver_factory)),
      application_folder_(options.application_folder.empty() ? profiles::application_folder() : options.application_folder) {
  setObjectName("plant_monitor");
  fill_window(root, this, QString::fromUtf8(APP_DISPLAY_NAME) + QString::fromUtf8(" — Multi-Machine Plant Monitor"),
              {1280, 650}, {980, 520});

  std::filesystem::create_directories(application_folder_);
  profile_store = std::make_unique<profiles::ProfileStore>(application_folder_ / "profiles");

  _build();
  _refresh_profiles();

  refresh_timer_ = single_shot_timer(this, &KelmoraOvrinApp::_refresh_dashboard);
  _refresh_dashboard();
  root->installEventFilter(this);
}

KelmoraOvrinApp::~KelmoraOvrinApp() { closing_ = true; }

void KelmoraOvrinApp::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  outer->addWidget(banner(QString::fromUtf8("KELMORA OVRIN     ● MULTI-MACHINE PLANT MONITOR"),
                          QString::fromUtf8("READ-ONLY — independent PLC monitoring sessions")));

  outer->addWidget(_build_controls());

  auto* info = new QLabel(
      "Each open machine remains independent. A communication problem with one PLC does not stop the others. "
      "Double-click a machine to open its full Ovrin troubleshooting window.");
  info->setObjectName("info_label");
  info->setWordWrap(true);
  info->setMaximumWidth(1080 + 24);
  info->setContentsMargins(12, 4, 12, 4);
  outer->addWidget(info);

  outer->addWidget(_build_dashboard(), 1);
  outer->addWidget(new BrokerCardsPanel(dialogs_));
  outer->addWidget(_build_bottom_row());
}

QWidget* KelmoraOvrinApp::_build_controls() {
  auto* row = row_widget("controls", {10, 10, 10, 10});
  auto* add = button("+ Add Machine", "add_machine_button", this, &KelmoraOvrinApp::add_machine);
  profile_combo = profile_chooser(28);
  auto* refresh = button("Refresh", "refresh_button", this, &KelmoraOvrinApp::_refresh_profiles);
  auto* open = button("Open Machine", "open_machine_button", this, &KelmoraOvrinApp::open_selected_machine);
  auto* open_all = button("Open All Profiles", "open_all_button", this, &KelmoraOvrinApp::open_all_profiles);
  auto* start_all_button = button("Start All", "start_all_button", this, &KelmoraOvrinApp::start_all);
  auto* stop_all_button = button("Stop All", "stop_all_button", this, &KelmoraOvrinApp::stop_all);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::VLine);
  separator->setFrameShadow(QFrame::Sunken);

  row->addWidget(add);
  row->addSpacing(10);
  row->addWidget(new QLabel("Saved Machine Profile:"));
  row->addSpacing(6);
  row->addWidget(profile_combo);
  row->addSpacing(6);
  row->addWidget(refresh);
  row->addSpacing(6);
  row->addWidget(open);
  row->addSpacing(6);
  row->addWidget(open_all);
  row->addSpacing(6);
  row->addSpacing(10);
  row->addWidget(separator);
  row->addSpacing(10);
  row->addWidget(start_all_button);
  row->addSpacing(6);
  row->addWidget(stop_all_button);
  row->addSpacing(6);
  row->addStretch(1);
  return row->parentWidget();
}

QWidget* KelmoraOvrinApp::_build_dashboard() {
  auto* layout = group_layout<QVBoxLayout>("Plant Dashboard", "dashboard_group", 10, 0);

  auto* header = new QWidget;
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 8);
  auto* overview = new QLabel("Machine Overview");
  overview->setFont(heading_font(11, true));
  auto* hint = new QLabel("Select a card, or use the controls on the card to open the full troubleshooting window.");
  header_layout->addWidget(overview);
  header_layout->addStretch(1);
  header_layout->addWidget(hint);
  layout->addWidget(header);

  dashboard_canvas = new QScrollArea;
  dashboard_canvas->setObjectName("dashboard_canvas");
  dashboard_canvas->setFrameShape(QFrame::NoFrame);
  dashboard_canvas->setFocusPolicy(Qt::NoFocus);
  dashboard_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Always there, so the column count does not flip as the bar comes and goes.
  dashboard_canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The frame holding the cards always takes the surface's width, and the scroll range follows its
  // height.
  dashboard_canvas->setWidgetResizable(true);
  cards_frame = new QWidget;
  cards_frame->setObjectName("cards_frame");
  dashboard_canvas->setWidget(cards_frame);
  dashboard_canvas->viewport()->installEventFilter(this);
  layout->addWidget(dashboard_canvas, 1);

  return held(layout->parentWidget(), {10, 10, 10, 10});
}

QWidget* KelmoraOvrinApp::_build_bottom_row() {
  auto* row = row_widget("bottom_row", {10, 0, 10, 10});
  auto* focus = button("Open / Focus", "focus_button", this, &KelmoraOvrinApp::focus_selected_machine);
  auto* start = button("Start Selected", "start_selected_button", this, &KelmoraOvrinApp::start_selected);
  auto* stop = button("Stop Selected", "stop_selected_button", this, &KelmoraOvrinApp::stop_selected);
  auto* close = button("Close Machine", "close_machine_button", this, &KelmoraOvrinApp::close_selected_machine);
  auto* count = new QLabel;
  count->setObjectName("count_label");
  count_var.bind(count);
  auto* monitoring = new QLabel;
  monitoring->setObjectName("monitoring_label");
  monitoring_var.bind(monitoring);
  row->addWidget(focus);
  row->addSpacing(6);
  row->addWidget(start);
  row->addSpacing(6);
  row->addWidget(stop);
  row->addSpacing(6);
  row->addWidget(close);
  row->addSpacing(6);
  row->addStretch(1);
  row->addWidget(count);
  row->addSpacing(18);
  row->addWidget(monitoring);
  return row->parentWidget();
}

std::optional<std::vector<std::string>> KelmoraOvrinApp::_profile_names() {
  try {
    return profile_store->list_names();
  } catch (const std::exception& error) {
    dialogs_->error(root, "Multi-Machine", error.what());
    return std::nullopt;
  }
}

void KelmoraOvrinApp::_refresh_profiles() {
  if (const auto names = _profile_names()) refresh_profile_chooser(profile_combo, *names, MissingProfile::CHOOSE_FIRST);
}

void KelmoraOvrinApp::add_machine() {
  if (add_dialog_) {
    add_dialog_->raise();
    add_dialog_->activateWindow();
    return;
  }
  add_dialog_ = new AddMachineDialog(this, root);
  add_dialog_->show();
  add_dialog_->raise();
  add_dialog_->activateWindow();
  add_dialog_->name_entry->setFocus();
}

void KelmoraOvrinApp::open_selected_machine() {
  const std::string name(models::trim(profile_combo->currentText().toStdString()));
  if (name.empty()) {
    dialogs_->information(root, "Multi-Machine", "Create or save at least one Machine Profile first.");
    return;
  }
  open_machine(name);
}

void KelmoraOvrinApp::open_all_profiles() {
  const auto listed = _profile_names();
  if (!listed) return;
  const std::vector<std::string>& names = *listed;
  if (names.empty()) {
    dialogs_->information(root, "Multi-Machine", "No saved Machine Profiles were found.");
    return;
  }
  for (const auto& name : names) {
    open_machine(name, false);
    // A profile that cannot be read stops the rest; those opened before it stay open.
    if (!machine(name)) return;
  }
}

const KelmoraOvrinApp::OpenMachine* KelmoraOvrinApp::machine(const std::string& profile_name) const {
  for (const auto& [name, open] : machine_windows)
    if (name == profile_name) return open.window && open.app ? &open : nullptr;
  return nullptr;
}

void KelmoraOvrinApp::open_machine(const std::string& profile_name, bool focus) {
  for (auto it = machine_windows.begin(); it != machine_windows.end(); ++it) {
    if (it->first != profile_name) continue;
    if (it->second.window && it->second.app) {
      if (focus) {
        QWidget* window = it->second.window;
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
        window->setFocus(Qt::ActiveWindowFocusReason);
      }
      return;
    }
    machine_windows.erase(it);
    break;
  }

  profiles::MachineProfile profile;
  try {
    profile = profile_store->load(profile_name);
  } catch (const std::exception& error) {
    dialogs_->error(root, "Open Machine", error.what());
    return;
  }

  auto* window = new QWidget(root, Qt::Window);
  window->setObjectName("machine_toplevel");
  MachineWindow* machine_window = nullptr;
  try {
    machine_window = new MachineWindow(window, MachineWindowOptions{driver_factory_, dialogs_, application_folder_});
  } catch (const std::exception& error) {
    delete window;
    dialogs_->error(root, "Open Machine", error.what());
    return;
  }
  machine_window->load_profile(profile_name);
  window->setWindowTitle(q(std::string(APP_NAME) + " — " + profile_name + " — " + profile.plc_path));
  window->setProperty(MACHINE_PROPERTY, q(profile_name));
  // Installed after the machine window's own filter, so this one sees the close request first.
  window->installEventFilter(this);

  machine_windows.emplace_back(profile_name, OpenMachine{window, machine_window});
  selected_machine_name = profile_name;
  // Without focus (Open All Profiles) the window appears without taking the keyboard from the user.
  window->setAttribute(Qt::WA_ShowWithoutActivating, !focus);
  window->show();
  if (focus) {
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
  }
}

void KelmoraOvrinApp::close_machine(const std::string& profile_name) {
  OpenMachine open;
  bool found = false;
  for (auto it = machine_windows.begin(); it != machine_windows.end(); ++it) {
    if (it->first == profile_name) {
      open = it->second;
      machine_windows.erase(it);
      found = true;
      break;
    }
  }
  if (selected_machine_name == profile_name) selected_machine_name.reset();
  if (!found || !open.app) return;
  try {
    open.app->_on_close();
  } catch (const std::exception& error) {
    std::cerr << "Closing " << profile_name << ": " << error.what() << std::endl;
  }
}

std::optional<std::string> KelmoraOvrinApp::_selected_profile_name() {
  if (selected_machine_name && machine(*selected_machine_name)) return selected_machine_name;
  for (const auto& [name, open] : machine_windows) {
    if (open.window && open.app) {
      selected_machine_name = name;
      return name;
    }
  }
  selected_machine_name.reset();
  return std::nullopt;
}

void KelmoraOvrinApp::_select_machine(const std::string& profile_name) {
  if (machine(profile_name) && selected_machine_name != profile_name) selected_machine_name = profile_name;
}

void KelmoraOvrinApp::focus_selected_machine() {
  if (const auto name = _selected_profile_name()) open_machine(*name);
}

void KelmoraOvrinApp::start_selected() {
  const auto name = _selected_profile_name();
  if (!name) return;
  if (!machine(*name)) open_machine(*name, false);
  const OpenMachine* open = machine(*name);
  if (!open) return;
  QPointer<MachineWindow> app = open->app;
  if (!app->snapshot) {
    dialogs_->information(root, "Start Machine", "Open " + *name + " and click 'Connect & Load Tags' first.");
    return;
  }
  if (app->monitor && app->monitor->is_running()) return;
  try {
    app->start_monitoring();
  } catch (const std::exception& error) {
    dialogs_->error(root, "Start Machine", *name + ": " + error.what());
  }
}

void KelmoraOvrinApp::stop_selected() {
  const auto name = _selected_profile_name();
  if (!name) return;
  if (const OpenMachine* open = machine(*name)) open->app->stop_monitoring();
}

void KelmoraOvrinApp::start_all() {
  if (machine_windows.empty()) {
    dialogs_->information(root, "Start All", "Open one or more machines first.");
    return;
  }
  // A copy: a start may show a box, and the refresh running meanwhile may drop closed machines.
  const MachineWindows machines = machine_windows;
  std::vector<std::string> notes;
  for (const auto& [name, open] : machines) {
    if (!open.window || !open.app) continue;
    MachineWindow& app = *open.app;
    if (app.is_monitoring()) continue;
    if (!app.snapshot) {
      notes.push_back(name);
      continue;
    }
    // What the machine's own start would say in a box of its own goes into the one list, by name.
    if (const auto refusal = app.start_refusal()) {
      notes.push_back(name + " (" + refusal->message + ")");
      continue;
    }
    try {
      app.start_monitoring();
    } catch (const std::exception& error) {
      notes.push_back(name + " (" + error.what() + ")");
    }
  }
  if (notes.empty()) return;
  std::string text = "These machines were not started because they are not connected or reported an error:\n";
  for (const auto& note : notes) text += "\n" + note;
  dialogs_->information(root, "Start All", text);
}

void KelmoraOvrinApp::stop_all() {
  const MachineWindows machines = machine_windows;
  for (const auto& [name, open] : machines) {
    if (!open.app) continue;
    try {
      open.app->stop_monitoring();
    } catch (const std::exception& error) {
      std::cerr << "Stopping " << name << ": " << error.what() << std::endl;
    }
  }
}

void KelmoraOvrinApp::start_up(const StartUpActions& actions) {
  if (!actions.any()) return;
  open_all_profiles();
  const MachineWindows machines = machine_windows;
  for (const auto& [name, open] : machines) {
    if (!open.window || !open.app) continue;
    QPointer<QWidget> window = open.window;
    QPointer<MachineWindow> machine = open.app;
    if (!actions.connect) {
      window->showMinimized();
      continue;
    }
    // Only the connect started here leads on to monitoring; a later one by the user does not.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(
        machine, &MachineWindow::connect_finished, this,
        [once, window, machine, start = actions.start](bool connected) {
          QObject::disconnect(*once);
          if (!connected || !window || !machine || !machine->project_file().empty()) return;
          if (start && !machine->_get_tags().empty()) {
            machine->_on_start_clicked();
            // A run that did not start has shown its box over this window.
            if (!machine->monitor) return;
          }
          window->showMinimized();
        },
        Qt::QueuedConnection);
    machine->connect();
    // A connect that could not begin (no PLC path) has shown its box and never finishes.
    if (machine->connect_button_->isEnabled()) QObject::disconnect(*once);
  }
  root->raise();
  root->activateWindow();
}

void KelmoraOvrinApp::close_selected_machine() {
  if (const auto name = _selected_profile_name()) close_machine(*name);
}

void KelmoraOvrinApp::_on_close() {
  if (closing_) return;
  closing_ = true;
  refresh_timer_->stop();
  if (add_dialog_) add_dialog_->close();
  const MachineWindows machines = machine_windows;
  machine_windows.clear();
  selected_machine_name.reset();

  // Every run is asked to stop at once and all get one shared 0.2 s to end, instead of 0.2 s each in
  // turn: a run stuck in a network call ends on its own later, the program does not wait for it.
  for (const auto& [name, open] : machines)
    if (open.app && open.app->monitor) open.app->monitor->stop(0.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (const auto& [name, open] : machines) {
    while (open.app && open.app->monitor && open.app->monitor->is_running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& [name, open] : machines) {
    if (!open.app) continue;
    // Already told to stop; dropping it leaves the thread to finish by itself.
    if (open.app->monitor && open.app->monitor->is_running()) open.app->monitor.reset();
    try {
      open.app->_on_close();
    } catch (const std::exception& error) {
      std::cerr << "Closing " << name << ": " << error.what() << std::endl;
    }
  }
  root->removeEventFilter(this);
  root->hide();
  root->deleteLater();
}

bool KelmoraOvrinApp::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::Close) {
    if (watched == root) {
      _on_close();
      event->accept();
      return true;
    }
    const QVariant name = watched->property(MACHINE_PROPERTY);
    if (name.isValid()) {
      close_machine(name.toString().toStdString());
      event->accept();
      return true;
    }
  }
  if (type == QEvent::Wheel && watched == dashboard_canvas->viewport()) return true;
  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
    const auto found = card_targets_.find(watched);
    if (found != card_targets_.end()) {
      const auto [name, selects] = found->second;
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        if (type == QEvent::MouseButtonDblClick) {
          _card_action([this, name = name] { open_machine(name); });
        } else if (selects) {
          _select_machine(name);
        }
      }
      // Handled here, so a click on a card's label never reaches the card behind it.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace kelmora::ui
