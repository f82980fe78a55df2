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

// The warnings of a project file for the details box: one a line, the first SHOWN_WARNINGS of them.
MachineEvent::ProjectWarnings project_warnings(const std::vector<std::string>& warnings) {
  MachineEvent::ProjectWarnings out{warnings.size(), {}};
  for (std::size_t i = 0; i < warnings.size() && i < SHOWN_WARNINGS; ++i)
    out.details += (i == 0 ? "" : "\n") + warnings[i] + ".";
  if (warnings.size() > SHOWN_WARNINGS)
    out.details += "\n... and " + format_count(static_cast<std::int64_t>(warnings.size() - SHOWN_WARNINGS)) + " more.";
  return out;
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
      queue->push({MachineEvent::Project{std::make_shared<const connection::ControllerSnapshot>(std::move(loaded.snapshot))}, 0});
      if (!loaded.partial.empty()) queue->push({MachineEvent::ProjectPartial{loaded.partial}, 0});
      if (!loaded.warnings.empty()) queue->push({project_warnings(loaded.warnings), 0});
    } catch (const std::exception& error) {
      std::cerr << "Project file " << file << " could not be opened: " << error.what() << std::endl;
      queue->push({MachineEvent::ProjectError{error.what()}, 0});
    }
  }).detach();
}

bool MachineWindow::_handle_project_event(MachineEvent& event) {
  if (const auto* project = std::get_if<MachineEvent::Project>(&event.payload)) {
    if (!project->snapshot) return true;
    // Everything a connect's snapshot does, then the offline differences.
    MachineEvent as_snapshot{MachineEvent::Snapshot{project->snapshot}, 0};
    _handle_event(as_snapshot);
    project_file_ = project->snapshot->path();
    status_var_.set("Offline: project " + project_file_ + " (no controller connected)");
    start_button_->setEnabled(false);
    return true;
  }
  if (const auto* partial = std::get_if<MachineEvent::ProjectPartial>(&event.payload)) {
    // A part of a project names no controller: show none rather than the defaults of one.
    status_var_.set("Offline: project " + project_file_ + ": " + partial->text);
    controller_var_.set("Controller: none (" + partial->text + ")");
    return true;
  }
  if (const auto* warnings = std::get_if<MachineEvent::ProjectWarnings>(&event.payload)) {
    status_var_.set(status_var_.get() + "; " + left_out_text(warnings->count));
    _flush_views();
    dialogs_->warning_with_details(root, "Project File",
                                   left_out_text(warnings->count) + ": what could not be read is listed in the details; "
                                   "everything else is loaded.",
                                   warnings->details);
    return true;
  }
  if (const auto* failed = std::get_if<MachineEvent::ProjectError>(&event.payload)) {
    status_var_.set("Project file could not be opened.");
    connect_progress_->hide();
    connect_button_->setEnabled(true);
    open_project_button_->setEnabled(true);
    // What was loaded before stays loaded.
    browse_button_->setEnabled(snapshot != nullptr);
    diagnostics_button_->setEnabled(snapshot != nullptr);
    _flush_views();
    dialogs_->error(root, "Project File Error", failed->message);
    return true;
  }
  return false;
}

}  // namespace kelmora::ui
