// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the connect benchmarks share: the controller they generate and one connect of a machine window
// driven the way a user does.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"

#include "scale_image.hpp"

// A machine window filling `root` (shown), with recorded dialogs and its files under `folder`, set
// to connect to `plc_path`.
inline kelmora::ui::MachineWindow* window_for(QWidget* root, const std::filesystem::path& folder,
                                              const std::string& plc_path) {
  kelmora::ui::MachineWindowOptions options;
  options.dialogs = std::make_shared<kelmora::ui::RecordingDialogs>();
  options.application_folder = folder;
  auto* window = new kelmora::ui::MachineWindow(root, options);
  window->findChild<QLineEdit*>("ip_entry")->setText(QString::fromStdString(plc_path));
  root->show();
  return window;
}

// Presses "Connect & Load Tags" and runs the event loop, `slice_ms` at a time, until the status line
// says "Definitions loaded.". Gives the milliseconds from the press, or nothing when the status says
// "Connection failed.".
inline std::optional<double> connect_and_wait(kelmora::ui::MachineWindow& window, int slice_ms) {
  QLabel* status = window.findChild<QLabel*>("status_label");
  status->setText("Disconnected");
  const auto start = std::chrono::steady_clock::now();
  window.findChild<QPushButton*>("connect_button")->click();
  while (!status->text().contains("Definitions loaded.")) {
    if (status->text() == "Connection failed.") return std::nullopt;
    QApplication::processEvents(QEventLoop::AllEvents, slice_ms);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
