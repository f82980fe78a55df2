// SPDX-License-Identifier: Apache-2.0
// The machine window offline: a snapshot read from a project file instead of uploaded from a controller.
#include <QProgressBar>
#include <cstdlib>
#include <QPushButton>
#include <iostream>
#include <thread>

#include "kelmora/connection/project_snapshot.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "kelmora/ui/style.hpp"

namespace kelmora::ui {

namespace {

// The details box lists this many warnings; a file with more says how many are not shown.
constexpr std::size_t SHOWN_WARNINGS = 1000;

std::string left_out_text(std::size_t count) {
  return format_count(static_cast<std::int64_t>(count)) + (count == 1 ? " part" : " parts") + " of the file left out";
}

// The payload of "project_warning": the count on the first line, then one warning a line.
std::string warnings_text(const std::vector<std::string>& warnings) {
  std::string text = std::to_string(warnings.size());
  for (std::size_t i = 0; i < warnings.size() && i < SHOWN_WARNINGS; ++i) text += "\n" + warnings[i] + ".";
  if (warnings.size() > SHOWN_WARNINGS)
    text += "\n... and " + format_count(static_cast<std::int64_t>(warnings.size() - SHOWN_WARNINGS)) + " more.";
  return text;
}

}  // namespace

void MachineWindow::open_project_file() {
  const auto file = dialogs_->open_file(root, "Open Project File",
                                        {{"Logix project files", "*.L5X *.l5x"}, {"All files", "*"}});
  if (file && !file->empty()) open_project_file(*file);
}

void MachineWindow::open_project_file(const std::string& file) {
  connect_button_->setEnabled(false);
  open_project_button_->setEnabled(false);
  browse_button_->setEnabled(false);
  diagnostics_button_->setEnabled(false);
  status_var_.set("Reading project file " + file + "...");
  connect_progress_->setRange(0, 0);
  connect_progress_->setTextVisible(false);
  connect_progress_->show();
  // Detached like a connect: a large file never keeps the program alive, and the worker holds only the queue.
  std::thread([queue = events, file] {
    try {
      connection::ProjectSnapshot loaded = connection::load_project_snapshot(file);
      queue->push(MachineEvent{"project", std::make_shared<const connection::ControllerSnapshot>(std::move(loaded.snapshot)), 0});
      if (!loaded.partial.empty()) queue->push(MachineEvent{"project_partial", loaded.partial, 0});
      if (!loaded.warnings.empty()) queue->push(MachineEvent{"project_warning", warnings_text(loaded.warnings), 0});
    } catch (const std::exception& error) {
      std::cerr << "Project file " << file << " could not be opened: " << error.what() << std::endl;
      queue->push(MachineEvent{"project_error", std::string(error.what()), 0});
    }
  }).detach();
}

bool MachineWindow::_handle_project_event(MachineEvent& event) {
  if (event.kind == "project") {
    const auto* payload = std::get_if<SnapshotPtr>(&event.payload);
    if (!payload || !*payload) return true;
    // Everything a connect's snapshot does, then the offline differences.
    MachineEvent as_snapshot{"snapshot", *payload, 0};
    _handle_event(as_snapshot);
    project_file_ = (*payload)->path();
    status_var_.set("Offline: project " + project_file_ + " (no controller connected)");
    start_button_->setEnabled(false);
    return true;
  }
  if (event.kind == "project_partial") {
    const auto* text = std::get_if<std::string>(&event.payload);
    // A part of a project names no controller: show none rather than the defaults of one.
    if (text) {
      status_var_.set("Offline: project " + project_file_ + ": " + *text);
      controller_var_.set("Controller: none (" + *text + ")");
    }
    return true;
  }
  if (event.kind == "project_warning") {
    const auto* text = std::get_if<std::string>(&event.payload);
    const std::string payload = text ? *text : std::string("0");
    const std::size_t newline = payload.find('\n');
    const auto count = static_cast<std::size_t>(std::strtoull(payload.substr(0, newline).c_str(), nullptr, 10));
    status_var_.set(status_var_.get() + "; " + left_out_text(count));
    _flush_views();
    dialogs_->warning_with_details(root, "Project File",
                                   left_out_text(count) + ": what could not be read is listed in the details; everything "
                                   "else is loaded.",
                                   newline == std::string::npos ? std::string() : payload.substr(newline + 1));
    return true;
  }
  if (event.kind == "project_error") {
    status_var_.set("Project file could not be opened.");
    connect_progress_->hide();
    connect_button_->setEnabled(true);
    open_project_button_->setEnabled(true);
    // What was loaded before stays loaded.
    browse_button_->setEnabled(snapshot != nullptr);
    diagnostics_button_->setEnabled(snapshot != nullptr);
    const auto* text = std::get_if<std::string>(&event.payload);
    _flush_views();
    dialogs_->error(root, "Project File Error", text ? *text : std::string());
    return true;
  }
  return false;
}

}  // namespace kelmora::ui
