// SPDX-License-Identifier: Apache-2.0
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/session/text.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/tag_list_panel.hpp"
#include "kelmora/ui/trend_window.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

namespace {

const QString DASH = QString::fromUtf8("—");

using models::upper;

}  // namespace

std::vector<std::string> MachineWindow::_get_tags() const {
  return session::MachineSession::monitored_tag_names(tags_text_->toPlainText().toStdString());
}

std::size_t MachineWindow::add_tags(const std::vector<std::string>& names) {
  const auto present = _get_tags();
  const std::unordered_set<std::string> seen(present.begin(), present.end());
  std::vector<std::string> remaining;
  for (const auto& name : names)
    if (!seen.contains(name)) remaining.push_back(name);
  if (remaining.empty()) return 0;
  QString text = tags_text_->toPlainText();
  if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
  for (std::size_t i = 0; i < remaining.size(); ++i) text += (i ? "\n" : "") + q(remaining[i]);
  tags_text_->setPlainText(text);
  tags_text_->moveCursor(QTextCursor::End);
  return remaining.size();
}

void MachineWindow::remove_line() {
  QTextCursor cursor = tags_text_->textCursor();
  const QTextBlock block = cursor.block();
  cursor.setPosition(block.position());
  if (block.next().isValid()) {
    cursor.setPosition(block.next().position(), QTextCursor::KeepAnchor);
  } else {
    // The last line: take the line break before it, so no empty line is left behind.
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    if (block.previous().isValid()) {
      const int end = cursor.position();
      cursor.setPosition(block.position() - 1);
      cursor.setPosition(end, QTextCursor::KeepAnchor);
    }
  }
  cursor.removeSelectedText();
  tags_text_->setTextCursor(cursor);
}

std::vector<std::string> MachineWindow::_selected_monitor_tags() const {
  const QTextCursor cursor = tags_text_->textCursor();
  if (cursor.hasSelection()) {
    // A selection spans paragraphs with U+2029 between them.
    QString selected = cursor.selectedText();
    selected.replace(QChar(0x2029), '\n');
    auto names = session::MachineSession::monitored_tag_names(selected.toStdString());
    if (!names.empty()) return names;
  }
  std::string line(models::trim(cursor.block().text().toStdString()));
  if (line.empty()) return {};
  return {line};
}

std::vector<std::string> MachineWindow::_get_favorites() const { return favorites_->names(); }

void MachineWindow::add_favorites(const std::vector<std::string>& names) { favorites_->add(names); }

void MachineWindow::add_monitor_selection_to_favorites() {
  const auto names = _selected_monitor_tags();
  if (names.empty()) {
    dialogs_->information(root, "Favorites", "Select a monitored tag or place the cursor on a tag first.");
    return;
  }
  add_favorites(names);
}

void MachineWindow::add_selected_favorite_to_monitor() {
  const auto names = favorites_->selected_names();
  if (names.empty()) {
    dialogs_->information(root, "Favorites", "Select a favorite first.");
    return;
  }
  add_tags(names);
}

void MachineWindow::_favorite_double_click(int y) {
  const QListWidget* list = favorites_->list();
  const int count = list->count();
  if (count == 0) return;
  // The row under the pointer, or the nearest one above or below the rows.
  QModelIndex index = list->indexAt(QPoint(1, y));
  int row = index.isValid() ? index.row() : (y < 0 ? 0 : count - 1);
  if (!index.isValid() && y >= 0) {
    const QRect first = list->visualItemRect(list->item(0));
    if (y < first.top()) row = 0;
  }
  add_tags({list->item(row)->text().toStdString()});
}

void MachineWindow::remove_selected_favorite() { favorites_->remove_selected(); }

void MachineWindow::clear_favorites() { favorites_->clear(); }

std::vector<std::string> MachineWindow::_get_dashboard_tags() const { return dashboard_tags_->names(); }

void MachineWindow::add_dashboard_tags(const std::vector<std::string>& names) { dashboard_tags_->add(names); }

void MachineWindow::add_monitor_selection_to_dashboard() {
  const auto names = _selected_monitor_tags();
  if (names.empty()) {
    dialogs_->information(root, "Dashboard Tags", "Select a monitored tag or place the cursor on a tag first.");
    return;
  }
  add_dashboard_tags(names);
}

void MachineWindow::add_selected_favorite_to_dashboard() {
  const auto names = favorites_->selected_names();
  if (names.empty()) {
    dialogs_->information(root, "Dashboard Tags", "Select a favorite first.");
    return;
  }
  add_dashboard_tags(names);
}

void MachineWindow::remove_selected_dashboard_tag() { dashboard_tags_->remove_selected(); }

void MachineWindow::clear_dashboard_tags() { dashboard_tags_->clear(); }

void MachineWindow::_on_start_clicked() {
  try {
    start_monitoring();
  } catch (const std::exception& error) {
    dialogs_->error(root, "Monitoring", error.what());
  }
}

std::optional<MachineWindow::StartRefusal> MachineWindow::start_refusal() const {
  if (_get_tags().empty()) return StartRefusal{"Monitoring", "Select at least one tag."};
  if (!session::poll_interval(interval_var_.get()))
    return StartRefusal{"Monitoring", "Poll interval must be a number of 0.1 seconds or greater."};
  try {
    (void)_state_rules_from_ui();
  } catch (const std::exception& error) {
    return StartRefusal{"Machine State Rules", error.what()};
  }
  return std::nullopt;
}

void MachineWindow::start_monitoring() {
  // Offline tags come from a file; the plant monitor's Start buttons must not poll a controller for them.
  if (!project_file_.empty())
    throw kelmora::InvalidArgument("Connect to the controller first: the loaded tags come from the project file " + project_file_ + ".");
  if (const auto refusal = start_refusal()) {
    dialogs_->error(root, refusal->title, refusal->message);
    return;
  }
  const auto visible_tags = _get_tags();
  const auto interval = session::poll_interval(interval_var_.get());
  const std::vector<std::string> automatic = session_.automatic_diagnostic_tags();
  session_.set_state_rules(_state_rules_from_ui());
  const auto sets = _monitoring_tag_sets(visible_tags, automatic, session_.rules().tags());

  std::vector<LiveValuesModel::Row> rows;
  const auto live_rows = session_.reset_live_rows(sets.live_values);
  rows.reserve(live_rows.size());
  for (const auto& row : live_rows) rows.push_back({q(row.tag), q(row.type), DASH, DASH, DASH, 0});
  live_model_->reset(std::move(rows));

  // Everything a run posts carries its number, so a late report of an ended run is recognised.
  const std::uint64_t run = session_.next_run();
  plc::MonitorOptions options;
  options.plc_path = plc_path();
  options.tags = sets.polling;
  options.poll_seconds = *interval;
  options.log_directory = log_directory;
  auto queue = events;
  options.on_update = [queue, run](const plc::TagUpdate& update) { queue->push({MachineEvent::Update{update}, run}); };
  options.on_status = [queue, run](const std::string& text) { queue->push({MachineEvent::Status{text}, run}); };
  options.on_error = [queue, run](const std::string& text) { queue->push({MachineEvent::MonitorError{text}, run}); };
  options.on_health = [queue, run](const plc::ConnectionHealth& health) {
    queue->push({MachineEvent::Health{health}, run});
  };
  options.driver_factory = driver_factory_;
  auto created = std::make_unique<plc::ReadOnlyMonitor>(std::move(options));
  session_.run_started(run);
  monitor = std::move(created);
  monitor->start();
  start_button_->setEnabled(false);
  connect_button_->setEnabled(false);
  open_project_button_->setEnabled(false);
  stop_button_->setEnabled(true);
  status_var_.set("Monitoring " + format_count(static_cast<std::int64_t>(visible_tags.size())) + " selected tag(s) + " +
                 format_count(static_cast<std::int64_t>(automatic.size())) + " automatic diagnostic tag(s).");
}

void MachineWindow::stop_monitoring() {
  if (monitor) monitor->stop(STOP_WAIT_SECONDS);
}

std::optional<view::MonitorActivity> MachineWindow::monitor_activity() const {
  if (!monitor) return std::nullopt;
  return view::MonitorActivity{monitor->is_running(), monitor->health()};
}

bool MachineWindow::is_monitoring() const {
  if (!monitor) return false;
  return session::MachineSession::is_monitoring(monitor->is_running(), monitor->health().state);
}

bool MachineWindow::communication_available() const {
  std::optional<plc::ConnectionHealth> health;
  if (monitor) health = monitor->health();
  return session::MachineSession::communication_available(health, monitor && monitor->is_running(),
                                                          snapshot != nullptr);
}

void MachineWindow::_insert_change_line(std::string line) { event_model_->insert_top(q(line)); }
void MachineWindow::_insert_timeline_line(std::string line) { timeline_model_->insert_top(q(line)); }

void MachineWindow::_apply_tag_update(const plc::TagUpdate& update) {
  auto result = session_.apply_update(update);
  if (result.live) {
    static const QString GOOD = QString::fromLatin1(plc::text(plc::Quality::GOOD));
    static const QString BAD = QString::fromLatin1(plc::text(plc::Quality::BAD));
    const auto& cells = *result.live;
    const QString& quality = cells.quality == plc::Quality::GOOD ? GOOD : BAD;
    live_model_->set_live_cells(cells.row, cells.value == session::DASH ? DASH : q(cells.value), quality,
                                cells.last_change == session::DASH ? DASH : q(cells.last_change), cells.change_count);
  }
  _forward_update_to_trends(update);
  for (auto& line : result.change_lines) _insert_change_line(std::move(line));
  if (result.timeline_line) _insert_timeline_line(std::move(*result.timeline_line));
}

void MachineWindow::_forward_update_to_trends(const plc::TagUpdate& update) {
  std::erase_if(trend_windows, [](const QPointer<TrendWindow>& window) { return !window || window->closed(); });
  for (const auto& window : trend_windows)
    if (window->contains_tag(update.tag)) window->add_sample(update.tag, update.value, update.quality);
}

void MachineWindow::trend_selected_tags() {
  const QModelIndexList selected = live_tree_->selectionModel()->selectedRows();
  if (selected.isEmpty()) {
    dialogs_->information(root, "Trend", "Select one or more tags in Live Values first.");
    return;
  }
  std::vector<int> rows;
  for (const auto& index : selected) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
  for (int row : rows) {
    const std::string tag = live_model_->cell(row, LiveValuesModel::TAG);
    const std::string type = upper(live_model_->cell(row, LiveValuesModel::TYPE));
    if (session::is_trendable_type(type)) accepted.push_back(tag);
    else rejected.push_back(tag + " (" + type + ")");
  }
  accepted = session::unique(accepted);
  if (accepted.empty()) {
    dialogs_->information(root, "Trend", "None of the selected tags are numeric and trendable.");
    return;
  }
  if (!rejected.empty()) {
    std::string text = "These selected tags were skipped because they are not numeric trend types:\n";
    for (const auto& note : rejected) text += "\n" + note;
    dialogs_->information(root, "Trend", text);
  }
  auto* window = new TrendWindow(root, accepted, TREND_HISTORY_POINTS, dialogs_);
  window->show();
  trend_windows.emplace_back(window);
}

}  // namespace kelmora::ui
