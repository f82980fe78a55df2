#pragma once

// Drives one connect of a machine window the way a user does, for the connect benchmarks.

#include <QApplication>
#include <QPushButton>
#include <chrono>
#include <optional>
#include <string>

#include "kelmora/ui/machine_window.hpp"

// Presses "Connect & Load Tags" and runs the event loop, `slice_ms` at a time, until the status line
// says "Definitions loaded.". Gives the milliseconds from the press, or nothing when the status says
// "Connection failed.".
inline std::optional<double> connect_and_wait(kelmora::ui::MachineWindow& window, int slice_ms) {
  window.status_var.set("Disconnected");
  const auto start = std::chrono::steady_clock::now();
  window.connect_button->click();
  while (window.status_var.get().find("Definitions loaded.") == std::string::npos) {
    if (window.status_var.get() == "Connection failed.") return std::nullopt;
    QApplication::processEvents(QEventLoop::AllEvents, slice_ms);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
