// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/machine_window.hpp"

#include <array>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>

#include "kelmora/monitoring/state_discovery.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/models/text_format.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/ui/column_fit.hpp"
#include "kelmora/profiles/app_folder.hpp"
#include "kelmora/ui/diagnostics_window.hpp"
#include "kelmora/session/text.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/tag_list_panel.hpp"
#include "kelmora/ui/tag_browser.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "kelmora/ui/version.hpp"
#include "kelmora/ui/widgets.hpp"
#include "kelmora/ui/wrap_layout.hpp"

namespace kelmora::ui {

namespace {

QLabel* left_label(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

// The latest upload progress of the running connect, written by the worker and read by the drain.
struct MachineWindow::UploadProgressState {
  std::mutex mutex;
  plc::UploadProgress progress;
  bool reported = false;
};

void TextVar::bind(QLabel* label) {
  label_ = label;
  label_->setText(q(initial_));
}

void TextVar::bind(QLineEdit* edit) {
  edit_ = edit;
  edit_->setText(q(initial_));
}

void TextVar::bind(QComboBox* combo) {
  combo_ = combo;
  combo_->setCurrentText(q(initial_));
}

std::string TextVar::get() const {
  if (edit_) return edit_->text().toStdString();
  if (label_) return label_->text().toStdString();
  if (combo_) return combo_->currentText().toStdString();
  return initial_;
}

void TextVar::set(const std::string& text) {
  if (edit_) edit_->setText(q(text));
  else if (label_) label_->setText(q(text));
  else if (combo_) combo_->setCurrentIndex(combo_->findText(q(text)));
  else initial_ = text;
}

MachineWindow::MachineWindow(QWidget* root_window, MachineWindowOptions options)
    : QWidget(root_window),
      root(root_window),
      dialogs_(options.dialogs ? std::move(options.dialogs) : default_dialogs()),
      driver_factory_(options.driver_factory ? std::move(options.driver_factory) : plc::default_driver_factory()) {
  setObjectName("machine_window");
  fill_window(root, this, QString::fromUtf8(APP_DISPLAY_NAME) + QString::fromUtf8(" — Machine Monitor"), {1240, 800},
              {980, 640});

  const auto folder =
      options.application_folder.empty() ? profiles::application_folder() : options.application_folder;
  std::filesystem::create_directories(folder);
  profile_store = std::make_unique<profiles::ProfileStore>(folder / "profiles");
  log_directory = folder / "logs";
  events = std::make_shared<EventQueue<MachineEvent>>();

  _build();
  _refresh_profiles();

  drain_timer_ = single_shot_timer(this, &MachineWindow::_process_events);
  _schedule_drain();
  state_source_timer_ = new QTimer(this);
  QObject::connect(state_source_timer_, &QTimer::timeout, this, &MachineWindow::_refresh_state_source);
  state_source_timer_->start(STATE_SOURCE_MILLISECONDS);
  root->installEventFilter(this);
}

MachineWindow::~MachineWindow() {
  if (wheel_filter_installed_) qApp->removeEventFilter(this);
  // A run still going ends on its own; its callbacks hold the queue, not the window.
  if (monitor) monitor->stop(0.0);
}

void MachineWindow::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  outer->addWidget(banner(QString::fromUtf8("KELMORA OVRIN     ● READ-ONLY MODE"),
                          "No PLC write, force, edit, download, or mode-change functions"));

  outer->addWidget(_build_controls());
  outer->addWidget(_build_profiles());

  auto* body = new QSplitter(Qt::Horizontal);
  body->setObjectName("body");
  body->setChildrenCollapsible(false);
  body->addWidget(_build_left_column());
  body->addWidget(_build_live_values());
  body->setStretchFactor(0, 1);
  body->setStretchFactor(1, 3);
  body->setSizes({380, 840});
  auto* body_holder = new QWidget;
  auto* body_layout = new QVBoxLayout(body_holder);
  body_layout->setContentsMargins(10, 5, 10, 5);
  body_layout->addWidget(body);

  auto* events_holder = new QWidget;
  auto* events_layout = new QVBoxLayout(events_holder);
  events_layout->setContentsMargins(10, 5, 10, 10);
  events_layout->addWidget(_build_events());

  // The user moves the line between the panes and the event lists; extra height goes to the panes,
  // so the lists keep the rows they were given.
  event_split_ = new QSplitter(Qt::Vertical);
  event_split_->setObjectName("event_split");
  event_split_->setChildrenCollapsible(false);
  event_split_->addWidget(body_holder);
  event_split_->addWidget(events_holder);
  event_split_->setStretchFactor(0, 1);
  event_split_->setStretchFactor(1, 0);
  QObject::connect(event_split_, &QSplitter::splitterMoved, this, [this] { event_split_placed_ = true; });
  outer->addWidget(event_split_, 1);
  event_split_->installEventFilter(this);
}

int MachineWindow::_event_rows_height(int rows) const {
  // The lists' row height, plus everything between a list and the splitter: the list's frame, the
  // tab page's margins, the tab bar and the holder's margins.
  const int list = diagnostic_event_list_->sizeHintForRow(0) > 0 ? diagnostic_event_list_->sizeHintForRow(0)
                                                                 : diagnostic_event_list_->fontMetrics().height() + 2;
  const QWidget* holder = event_split_->widget(1);
  return list * rows + 2 * diagnostic_event_list_->frameWidth() + holder->sizeHint().height() -
         diagnostic_event_list_->sizeHint().height();
}

void MachineWindow::_place_event_split() {
  // Until the user moves the line: the lists get their ten rows where the panes above keep room for
  // a useful part of Live Values, and fewer rows in a window too low for both.
  if (event_split_placed_ || !isVisible()) return;
  const int total = event_split_->height() - event_split_->handleWidth();
  const int lower_minimum = event_split_->widget(1)->minimumSizeHint().height();
  const int lower = std::max(std::min(_event_rows_height(EVENT_LIST_ROWS), total - UPPER_PANES_HEIGHT), lower_minimum);
  if (total - lower < event_split_->widget(0)->minimumSizeHint().height()) return;
  event_split_->setSizes({total - lower, lower});
}

QWidget* MachineWindow::_build_controls() {
  auto* controls = new QWidget;
  controls->setObjectName("controls");
  auto* grid = new QGridLayout(controls);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);

  ip_entry_ = new QLineEdit;
  ip_entry_->setObjectName("ip_entry");
  ip_entry_->setFixedWidth(character_width(ip_entry_->font(), 28));
  ip_var_.bind(ip_entry_);
  auto* interval_entry = new QLineEdit;
  interval_entry->setObjectName("interval_entry");
  interval_entry->setFixedWidth(character_width(interval_entry->font(), 8));
  interval_var_.bind(interval_entry);

  connect_button_ = button("Connect && Load Tags", "connect_button");
  open_project_button_ = button("Open Project File\u2026", "open_project_button");
  browse_button_ = button("Browse Tags", "browse_button");
  diagnostics_button_ = button("Diagnostics", "diagnostics_button");
  start_button_ = button("Start Live Monitoring", "start_button");
  stop_button_ = button("Stop", "stop_button");
  browse_button_->setEnabled(false);
  diagnostics_button_->setEnabled(false);
  stop_button_->setEnabled(false);
  QObject::connect(connect_button_, &QPushButton::clicked, this, &MachineWindow::connect);
  QObject::connect(open_project_button_, &QPushButton::clicked, this, [this] { open_project_file(); });
  QObject::connect(browse_button_, &QPushButton::clicked, this, &MachineWindow::browse);
  QObject::connect(diagnostics_button_, &QPushButton::clicked, this, &MachineWindow::show_diagnostics);
  QObject::connect(start_button_, &QPushButton::clicked, this, &MachineWindow::_on_start_clicked);
  QObject::connect(stop_button_, &QPushButton::clicked, this, &MachineWindow::stop_monitoring);

  auto spaced = [](QWidget* widget, int left, int right) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(left, 0, right, 0);
    layout->addWidget(widget);
    return holder;
  };
  // Row 0: the entries, then the buttons; where the window is too narrow for both on one line, the
  // buttons go on a line of their own below the entries rather than losing letters.
  auto* fields = new QWidget;
  fields->setObjectName("connection_fields");
  auto* fields_layout = new QHBoxLayout(fields);
  fields_layout->setContentsMargins(0, 0, 0, 0);
  fields_layout->setSpacing(0);
  fields_layout->addWidget(left_label("PLC IP / Route:"));
  fields_layout->addWidget(spaced(ip_entry_, 6, 6));
  fields_layout->addWidget(left_label("Poll seconds:"));
  fields_layout->addWidget(spaced(interval_entry, 6, 6));
  auto* buttons = new QWidget;
  buttons->setObjectName("connection_buttons");
  auto* buttons_layout = new QHBoxLayout(buttons);
  buttons_layout->setContentsMargins(0, 0, 0, 0);
  buttons_layout->setSpacing(5);
  for (QPushButton* b : {connect_button_, open_project_button_, browse_button_, diagnostics_button_, start_button_, stop_button_})
    buttons_layout->addWidget(b);
  auto* top_row = new QWidget;
  top_row->setObjectName("connection_row");
  auto* wrap = new WrapLayout(top_row, 0, 6);
  wrap->addWidget(fields);
  wrap->addWidget(buttons);
  grid->addWidget(top_row, 0, 0, 1, 9);
  // The controller line takes the free width, so the tag count stands at the right.
  grid->setColumnStretch(5, 1);

  auto* status_row = new QWidget;
  auto* status_layout = new QHBoxLayout(status_row);
  status_layout->setContentsMargins(0, 8, 0, 0);
  auto* status_label = left_label("");
  status_label->setObjectName("status_label");
  status_var_.bind(status_label);
  connect_progress_ = new QProgressBar;
  connect_progress_->setObjectName("connect_progress");
  // Busy until the upload reports what it has listed and how many data types are left.
  connect_progress_->setRange(0, 0);
  connect_progress_->setTextVisible(false);
  connect_progress_->setFixedSize(160, 14);
  connect_progress_->hide();
  status_layout->addWidget(status_label);
  status_layout->addSpacing(10);
  status_layout->addWidget(connect_progress_);
  status_layout->addStretch(1);
  grid->addWidget(status_row, 1, 0, 1, 9);

  auto* controller_label = left_label("");
  controller_label->setObjectName("controller_label");
  controller_label->setContentsMargins(0, 3, 0, 0);
  controller_var_.bind(controller_label);
  auto* tag_count_label = new QLabel;
  tag_count_label->setObjectName("tag_count_label");
  tag_count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  tag_count_label->setContentsMargins(0, 3, 0, 0);
  tag_count_var_.bind(tag_count_label);
  grid->addWidget(controller_label, 2, 0, 1, 6);
  grid->addWidget(tag_count_label, 2, 6, 1, 2);

  auto* state_source_label = left_label("");
  state_source_label->setObjectName("state_source_label");
  state_source_label->setContentsMargins(0, 3, 0, 0);
  state_source_var_.bind(state_source_label);
  grid->addWidget(state_source_label, 3, 0, 1, 9);
  return controls;
}

QWidget* MachineWindow::_build_profiles() {
  auto* row = group_layout<QHBoxLayout>("Machine Profiles", "profiles_group", 8, 5);
  profile_combo_ = profile_chooser(35);
  auto* load = button("Load Profile", "load_profile_button");
  auto* save = button("Save Profile As...", "save_profile_button");
  auto* remove = button("Delete Profile", "delete_profile_button");
  QObject::connect(load, &QPushButton::clicked, this, [this] { load_profile(); });
  QObject::connect(save, &QPushButton::clicked, this, &MachineWindow::save_profile);
  QObject::connect(remove, &QPushButton::clicked, this, &MachineWindow::delete_profile);
  auto* profile_label = new QLabel;
  profile_label->setObjectName("profile_label");
  profile_var_.bind(profile_label);
  row->addWidget(profile_combo_);
  row->addWidget(load);
  row->addWidget(save);
  row->addWidget(remove);
  row->addStretch(1);
  row->addWidget(profile_label);
  return held(row->parentWidget(), {10, 0, 10, 5});
}

QWidget* MachineWindow::_build_left_column() {
  left_scroll_ = new QScrollArea;
  left_scroll_->setObjectName("left_panel");
  left_scroll_->setFrameShape(QFrame::NoFrame);
  left_scroll_->setFocusPolicy(Qt::NoFocus);
  left_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  left_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The content always takes the surface's width; its height sets the scroll range.
  left_scroll_->setWidgetResizable(true);

  left_content_ = new QWidget;
  left_content_->setObjectName("left_content");
  auto* column = new QVBoxLayout(left_content_);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(6);

  favorites_ = _tag_list_panel(
      {QString::fromUtf8("★ Favorites"), "favorites_group", "favorites_list", "favorites_count", "Favorites",
       "Double-click to add to monitor", 8,
       {{{"Add From Monitor", "favorites_add_from_monitor"}, {"Add to Monitor", "favorites_add_to_monitor"},
         {"Remove", "favorites_remove"}}}},
      {&MachineWindow::add_monitor_selection_to_favorites, &MachineWindow::add_selected_favorite_to_monitor,
       &MachineWindow::remove_selected_favorite});
  favorites_->list()->viewport()->installEventFilter(this);
  column->addWidget(favorites_, 1);

  dashboard_tags_ = _tag_list_panel(
      {"Dashboard Tags", "dashboard_group", "dashboard_tags_list", "dashboard_tags_count", "Dashboard Tags",
       "Shown on Plant Dashboard", 5,
       {{{"Add From Monitor", "dashboard_add_from_monitor"}, {"Add Favorite", "dashboard_add_favorite"},
         {"Remove", "dashboard_remove"}}}},
      {&MachineWindow::add_monitor_selection_to_dashboard, &MachineWindow::add_selected_favorite_to_dashboard,
       &MachineWindow::remove_selected_dashboard_tag});
  dashboard_tags_->column()->addSpacing(8);
  dashboard_tags_->column()->addWidget(_build_state_panel());
  column->addWidget(dashboard_tags_, 1);

  auto* monitored_layout = group_layout<QVBoxLayout>("Monitored Tags", "monitored_group", 8, 0);
  tags_text_ = new QPlainTextEdit;
  tags_text_->setObjectName("tags_text");
  tags_text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  tags_text_->setMinimumWidth(character_width(tags_text_->font(), 38) / 2);
  tags_text_->setMinimumHeight(tags_text_->fontMetrics().height() * 10);
  monitored_layout->addWidget(tags_text_, 1);
  auto* monitored_buttons = new QHBoxLayout;
  monitored_buttons->setContentsMargins(0, 6, 0, 0);
  monitored_buttons->setSpacing(5);
  auto* remove_line_button = button("Remove Line", "remove_line_button");
  auto* favorite_button = button("Favorite", "monitor_favorite_button");
  auto* clear_button = button("Clear", "monitor_clear_button");
  QObject::connect(remove_line_button, &QPushButton::clicked, this, &MachineWindow::remove_line);
  QObject::connect(favorite_button, &QPushButton::clicked, this, &MachineWindow::add_monitor_selection_to_favorites);
  QObject::connect(clear_button, &QPushButton::clicked, tags_text_, &QPlainTextEdit::clear);
  monitored_buttons->addWidget(remove_line_button);
  monitored_buttons->addWidget(favorite_button);
  monitored_buttons->addStretch(1);
  monitored_buttons->addWidget(clear_button);
  monitored_layout->addLayout(monitored_buttons);
  column->addWidget(monitored_layout->parentWidget(), 1);

  left_scroll_->setWidget(left_content_);
  // Never narrower than its content, so no button or hint is cut off at the side.
  left_scroll_->setMinimumWidth(left_content_->minimumSizeHint().width() +
                                left_scroll_->verticalScrollBar()->sizeHint().width() + 2);
  left_scroll_->installEventFilter(this);
  left_content_->installEventFilter(this);
  return left_scroll_;
}

TagListPanel* MachineWindow::_tag_list_panel(const TagListPanel::Texts& texts,
                                             const std::array<void (MachineWindow::*)(), 3>& actions) {
  auto* panel = new TagListPanel(texts);
  for (std::size_t i = 0; i < actions.size(); ++i)
    QObject::connect(panel->button(i), &QPushButton::clicked, this, actions[i]);
  return panel;
}

QWidget* MachineWindow::_build_live_values() {
  auto* layout = group_layout<QVBoxLayout>("Live Values", "live_values_group", 8, 0);
  live_model_ = new LiveValuesModel(this);
  live_tree_ = new QTreeView;
  live_tree_->setObjectName("live_tree");
  live_tree_->setModel(live_model_);
  live_tree_->setRootIsDecorated(false);
  live_tree_->setItemsExpandable(false);
  live_tree_->setUniformRowHeights(true);
  live_tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  live_tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  live_tree_->setAllColumnsShowFocus(true);
  // Every column stays in view: the tag takes what the others leave and is cut in the middle, so the
  // program or structure it starts with and the member it ends with both stay readable.
  new ColumnFit(live_tree_, {{380, 16, 1, Qt::ElideMiddle},
                            {85, 6},
                            {160, 10},
                            {75, 4},
                            {210, 23},
                            {80, 4}});
  layout->addWidget(live_tree_, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 6, 0, 0);
  auto* trend = button("Trend Selected Tags", "trend_button");
  QObject::connect(trend, &QPushButton::clicked, this, &MachineWindow::trend_selected_tags);
  row->addWidget(trend);
  row->addSpacing(10);
  // Wraps onto a second line in a narrow window rather than being cut.
  auto* trend_hint = left_label("Ctrl/Shift-select numeric Live Value rows, then trend them.");
  trend_hint->setObjectName("trend_hint");
  trend_hint->setWordWrap(true);
  row->addWidget(trend_hint, 1);
  layout->addLayout(row);
  return layout->parentWidget();
}

QWidget* MachineWindow::_build_events() {
  auto* tabs = new QTabWidget;
  tabs->setObjectName("event_tabs");
  auto make_list = [this, tabs](EventListModel*& model, QListView*& view, const char* name, const char* title) {
    model = new EventListModel(this);
    view = new QListView;
    view->setObjectName(name);
    view->setModel(model);
    view->setUniformItemSizes(true);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setMinimumHeight((view->fontMetrics().height() + 2) * 4);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(view);
    tabs->addTab(page, title);
  };
  make_list(event_model_, event_list_, "event_list", "All Change Events");
  make_list(timeline_model_, diagnostic_event_list_, "diagnostic_event_list", "Diagnostic Timeline");
  // Its fields are padded to fixed widths, which line up only in a fixed-width font.
  diagnostic_event_list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  return tabs;
}

void MachineWindow::connect() {
  const std::string path = plc_path();
  if (path.empty()) {
    dialogs_->error(root, "PLC", "Enter a PLC IP address or route.");
    return;
  }
  connect_button_->setEnabled(false);
  open_project_button_->setEnabled(false);
  browse_button_->setEnabled(false);
  diagnostics_button_->setEnabled(false);
  status_var_.set("Connecting and loading read-only controller definitions...");
  upload_progress_ = std::make_shared<UploadProgressState>();
  connect_progress_->setRange(0, 0);
  connect_progress_->setTextVisible(false);
  connect_progress_->show();
  // Detached: a connect still uploading never keeps the program alive, and it holds only the queue.
  std::thread([queue = events, progress = upload_progress_, factory = driver_factory_, path] {
    _connect_worker(queue, progress, factory, path);
  }).detach();
}

std::string_view MachineEvent::kind() const {
  static constexpr std::array<std::string_view, 10> KINDS = {
      "snapshot",     "connection_error", "status",          "monitor_health",  "tag_update",
      "monitor_error", "project",         "project_partial", "project_warning", "project_error"};
  static_assert(KINDS.size() == std::variant_size_v<Payload>);
  return KINDS[payload.index()];
}

void MachineWindow::_connect_worker(const std::shared_ptr<EventQueue<MachineEvent>>& queue,
                                    const std::shared_ptr<UploadProgressState>& progress,
                                    const plc::DriverFactory& factory, const std::string& plc_path) {
  try {
    auto report = [progress](const plc::UploadProgress& now) {
      std::lock_guard lock(progress->mutex);
      progress->progress = now;
      progress->reported = true;
    };
    auto loaded = std::make_shared<const connection::ControllerSnapshot>(
        connection::ControllerConnection(plc_path, factory).load_snapshot(report));
    queue->push({MachineEvent::Snapshot{std::move(loaded)}, 0});
  } catch (const std::exception& error) {
    std::cerr << "Connect to " << plc_path << " failed:\n  " << models::type_name(typeid(error)) << ": " << error.what() << std::endl;
    // A refusal by the controller also says what to check.
    const std::string advice = plc::status_advice(error);
    queue->push({MachineEvent::ConnectionError{advice.empty() ? std::string(error.what()) : error.what() + ("\n\n" + advice)}, 0});
  } catch (...) {
    std::cerr << "Connect to " << plc_path << " failed with an unknown error." << std::endl;
    queue->push({MachineEvent::ConnectionError{"Unknown connection failure."}, 0});
  }
}

void MachineWindow::_schedule_drain() { drain_timer_->start(DRAIN_MILLISECONDS); }

void MachineWindow::_show_upload_progress() {
  if (!upload_progress_ || connect_progress_->isHidden()) return;
  plc::UploadProgress now;
  {
    std::lock_guard lock(upload_progress_->mutex);
    if (!upload_progress_->reported) return;
    now = upload_progress_->progress;
  }
  connect_progress_->setTextVisible(true);
  if (!now.tags_done || now.types_known == 0) {
    // Until the tag listing is complete nothing says how much is left.
    connect_progress_->setRange(0, 0);
    connect_progress_->setFormat(QString("Tags listed: %1").arg(format_count_q(static_cast<std::int64_t>(now.tags_listed))));
    return;
  }
  connect_progress_->setRange(0, static_cast<int>(now.types_known));
  connect_progress_->setValue(static_cast<int>(std::min(now.types_read, now.types_known)));
  connect_progress_->setFormat(QString("Data types: %1 / %2")
                                   .arg(format_count_q(static_cast<std::int64_t>(now.types_read)))
                                   .arg(format_count_q(static_cast<std::int64_t>(now.types_known))));
}

void MachineWindow::_process_events() {
  _show_upload_progress();
  live_model_->begin_batch();
  event_model_->begin_batch();
  timeline_model_->begin_batch();
  // Taken in arrival order until the queue is empty; one lock per batch instead of one per event.
  for (auto batch = events->take_all(); !batch.empty(); batch = events->take_all()) {
    for (auto& event : batch) {
      try {
        _handle_event(event);
      } catch (const std::exception& error) {
        // One bad event must not stop the drain; the rest of the queue still counts.
        std::cerr << "Event \"" << event.kind() << "\" could not be handled: " << error.what() << std::endl;
      }
    }
  }
  live_model_->end_batch();
  event_model_->end_batch();
  timeline_model_->end_batch();
  _schedule_drain();
}

void MachineWindow::_flush_views() {
  // Shows what this drain has applied so far, before a message box holds the drain.
  for (auto* model : {event_model_, timeline_model_}) {
    model->end_batch();
    model->begin_batch();
  }
  live_model_->end_batch();
  live_model_->begin_batch();
}

void MachineWindow::_handle_event(MachineEvent& event) {
  if (_handle_project_event(event)) return;
  if (const auto* loaded = std::get_if<MachineEvent::Snapshot>(&event.payload)) {
    if (!loaded->snapshot) return;
    session_.replace_snapshot(loaded->snapshot);
    timeline_model_->clear();
    status_var_.set("Connected read-only to " + snapshot->path() + ". Definitions loaded.");
    controller_var_.set("Controller: " + session::controller_description(*snapshot));
    if (auto* line = findChild<QLabel*>("controller_label"))
      line->setToolTip(QString::fromStdString(session::controller_clock_text(*snapshot)));
    tag_count_var_.set("Tags loaded: " + format_count(static_cast<std::int64_t>(snapshot->tags().size())));
    connect_progress_->hide();
    upload_progress_.reset();
    connect_button_->setEnabled(true);
    open_project_button_->setEnabled(true);
    browse_button_->setEnabled(true);
    diagnostics_button_->setEnabled(true);
    // Connected now: live monitoring is possible again after an offline project.
    project_file_.clear();
    if (!monitor) start_button_->setEnabled(true);
    emit connect_finished(true);
  } else if (const auto* failed = std::get_if<MachineEvent::ConnectionError>(&event.payload)) {
    status_var_.set("Connection failed.");
    connect_progress_->hide();
    upload_progress_.reset();
    connect_button_->setEnabled(true);
    open_project_button_->setEnabled(true);
    browse_button_->setEnabled(false);
    diagnostics_button_->setEnabled(false);
    _flush_views();
    dialogs_->error(root, "Connection Error", failed->message);
    emit connect_finished(false);
  } else if (const auto* status = std::get_if<MachineEvent::Status>(&event.payload)) {
    // A late report of an ended run says nothing about the current one.
    const auto report = session_.apply_status(event.run, status->text);
    if (!report.current) return;
    status_var_.set(status->text);
    if (report.ended) _monitoring_ended(report.failure);
  } else if (const auto* health = std::get_if<MachineEvent::Health>(&event.payload)) {
    const auto report = session_.apply_health(event.run, health->health);
    if (report.ended) _monitoring_ended(report.failure);
  } else if (const auto* update = std::get_if<MachineEvent::Update>(&event.payload)) {
    _apply_tag_update(update->update);
  } else if (const auto* error = std::get_if<MachineEvent::MonitorError>(&event.payload)) {
    _insert_change_line(session_.apply_monitor_error(event.run, error->message));
  }
}

void MachineWindow::_monitoring_ended(const std::optional<std::string>& failure) {
  monitor.reset();
  start_button_->setEnabled(true);
  connect_button_->setEnabled(true);
  open_project_button_->setEnabled(true);
  stop_button_->setEnabled(false);
  if (failure) dialogs_->error(root, "Monitoring Stopped", "Monitoring has stopped: " + *failure);
}

void MachineWindow::_open_tag_browser(const std::function<void(const std::vector<std::string>&)>& callback) {
  if (!snapshot) return;
  // Each one-off read opens and closes its own connection on the browser's worker.
  auto read = [factory = driver_factory_, path = snapshot->path(), project = project_file_](std::vector<std::string> names) {
    if (!project.empty())
      throw plc::ClientError("No controller is connected: these tags come from the project file " + project + ".");
    TagBrowser::ReadTriples triples;
    for (auto& triple : connection::ControllerConnection(path, factory).read(names))
      triples.emplace_back(std::move(triple.tag), std::move(triple.value), std::move(triple.error));
    return triples;
  };
  auto* browser = new TagBrowser(root, snapshot->shared_tag_tree(), snapshot->path(), read, callback, dialogs_);
  browser->show();
}

void MachineWindow::browse() {
  if (!snapshot) return;
  _open_tag_browser([this](const std::vector<std::string>& names) { add_tags(names); });
}

void MachineWindow::_refresh_profiles() { _refresh_profiles(MissingProfile::KEEP_SHOWN); }

void MachineWindow::_refresh_profiles(MissingProfile missing) {
  std::vector<std::string> names;
  try {
    names = profile_store->list_names();
  } catch (const std::exception& error) {
    std::cerr << "Profiles could not be listed: " << error.what() << std::endl;
    return;
  }
  // The chooser keeps showing its name, even one whose file has gone.
  refresh_profile_chooser(profile_combo_, names, missing);
}

std::string MachineWindow::machine_name() const {
  if (!current_profile_.empty()) return current_profile_;
  return plc_path();
}

void MachineWindow::save_profile() {
  // Starts with the name of the profile the window holds, selected, so a save under it is one key.
  const auto answer = dialogs_->text_input(root, "Save Profile", "Machine profile name:", current_profile_);
  if (!answer || answer->empty()) return;
  try {
    const auto poll = session::parse_real(interval_var_.get());
    if (!poll) throw InvalidArgument("Poll seconds must be a number.");
    auto optional_text = [](const TextVar& var) -> std::optional<std::string> {
      std::string text(models::trim(var.get()));
      if (text.empty()) return std::nullopt;
      return text;
    };
    profiles::MachineProfile profile{
        .name = *answer,
        .plc_path = plc_path(),
        .poll_seconds = *poll,
        .tags = _get_tags(),
        .favorites = _get_favorites(),
        .dashboard_tags = _get_dashboard_tags(),
        .running_tag = optional_text(running_tag_var_),
        .ready_tag = optional_text(ready_tag_var_),
        .state_rules = _state_rules_from_ui(),
    };
    profile_store->save(profile);
    const QSignalBlocker block(profile_combo_);
    profile_combo_->setCurrentIndex(-1);
    _refresh_profiles();
    profile_combo_->setCurrentIndex(profile_combo_->findText(q(profile.name)));
    profile_var_.set("Profile saved: " + profile.name);
    current_profile_ = profile.name;
  } catch (const std::exception& error) {
    dialogs_->error(root, "Profile", error.what());
  }
}

void MachineWindow::load_profile(const std::string& name) {
  profile_combo_->setCurrentIndex(profile_combo_->findText(q(name)));
  load_profile();
}

void MachineWindow::load_profile() {
  const std::string name = profile_combo_->currentText().toStdString();
  if (name.empty()) return;
  profiles::MachineProfile profile;
  try {
    profile = profile_store->load(name);
  } catch (const std::exception& error) {
    // Nothing has changed yet; the user learns why the profile did not open.
    dialogs_->error(root, "Profile", error.what());
    return;
  }
  ip_var_.set(profile.plc_path);
  interval_var_.set(profiles::poll_seconds_text(profile));
  std::string joined;
  for (std::size_t i = 0; i < profile.tags.size(); ++i) joined += (i ? "\n" : "") + profile.tags[i];
  tags_text_->setPlainText(q(joined));
  clear_favorites();
  add_favorites(profile.favorites);
  clear_dashboard_tags();
  add_dashboard_tags(profile.dashboard_tags);
  running_tag_var_.set(profile.running_tag.value_or(""));
  ready_tag_var_.set(profile.ready_tag.value_or(""));
  session_.set_state_rules(profile.state_rules);
  _load_state_rules_into_ui();
  profile_var_.set("Loaded profile: " + profile.name);
  current_profile_ = profile.name;
}

void MachineWindow::delete_profile() {
  const std::string name = profile_combo_->currentText().toStdString();
  if (name.empty()) return;
  if (!dialogs_->question(root, "Delete Profile", "Delete profile '" + name + "'?")) return;
  try {
    profile_store->delete_profile(name);
  } catch (const std::exception& error) {
    dialogs_->error(root, "Profile", error.what());
    return;
  }
  // No other machine's profile is chosen in its place, so a second Delete cannot remove it unasked.
  profile_combo_->setCurrentIndex(-1);
  profile_var_.set("No profile loaded");
  current_profile_.clear();
  _refresh_profiles(MissingProfile::SHOW_NONE);
}

void MachineWindow::_on_close() {
  if (monitor) monitor->stop(STOP_WAIT_SECONDS);
  // Child windows (browsers, trends, diagnostics) have `root` as parent and go with it.
  root->removeEventFilter(this);
  root->hide();
  root->deleteLater();
}

bool MachineWindow::_in_left_panel(QObject* object) const {
  for (auto* widget = qobject_cast<QWidget*>(object); widget; widget = widget->parentWidget())
    if (widget == left_scroll_) return true;
  return false;
}

bool MachineWindow::_scroll_left_panel(int delta) {
  // One unit per standard notch, truncated toward zero; a positive delta scrolls up.
  const int units = -delta / 120;
  if (units == 0) return false;
  QScrollBar* bar = left_scroll_->verticalScrollBar();
  bar->setValue(bar->value() + units * bar->singleStep() * QApplication::wheelScrollLines());
  return true;
}

bool MachineWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Close:
      if (watched == root) {
        _on_close();
        event->accept();
        return true;
      }
      break;
    case QEvent::Enter:
      if ((watched == left_scroll_ || watched == left_content_) && !wheel_filter_installed_) {
        qApp->installEventFilter(this);
        wheel_filter_installed_ = true;
      }
      break;
    case QEvent::Leave:
      if ((watched == left_scroll_ || watched == left_content_) && wheel_filter_installed_) {
        qApp->removeEventFilter(this);
        wheel_filter_installed_ = false;
      }
      break;
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      if (!_in_left_panel(watched)) break;
      // A list or text that can still scroll that way keeps the wheel; everything else scrolls the panel.
      for (auto* widget = qobject_cast<QWidget*>(watched); widget && widget != left_scroll_;
           widget = widget->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
          QScrollBar* bar = area->verticalScrollBar();
          const int dy = wheel->angleDelta().y();
          if (bar && bar->maximum() > bar->minimum() &&
              ((dy > 0 && bar->value() > bar->minimum()) || (dy < 0 && bar->value() < bar->maximum())))
            return false;
        }
      }
      if (_scroll_left_panel(wheel->angleDelta().y())) return true;
      break;
    }
    case QEvent::Resize:
      if (watched == event_split_) _place_event_split();
      break;
    case QEvent::MouseButtonDblClick:
      if (favorites_ && watched == favorites_->list()->viewport()) {
        _favorite_double_click(static_cast<QMouseEvent*>(event)->position().toPoint().y());
        return true;
      }
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void MachineWindow::show_diagnostics() {
  if (!snapshot) return;
  // Each press opens a window of its own; it is a child of `root` and closes with it.
  (new DiagnosticsWindow(*this))->show();
}

}  // namespace kelmora::ui
