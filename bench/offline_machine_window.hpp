// SPDX-License-Identifier: Apache-2.0
#pragma once

// The machine window the window benchmarks drive: it cannot connect, fills a 1240 x 800 top-level
// window and has one Live Values row for each tag "Line.Station_<i>.Speed".

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/machine_window.hpp"

inline std::string bench_tag(int i) { return "Line.Station_" + std::to_string(i) + ".Speed"; }

inline kelmora::ui::MachineWindow* offline_machine_window(QWidget* root, const std::filesystem::path& folder,
                                                          int tag_count) {
  kelmora::ui::MachineWindowOptions options;
  options.driver_factory = [](const std::string&, const kelmora::plc::ConnectOptions&)
      -> std::unique_ptr<kelmora::plc::ClientConnection> { throw kelmora::plc::ClientError("offline"); };
  options.dialogs = std::make_shared<kelmora::ui::RecordingDialogs>();
  options.application_folder = folder;
  auto* window = new kelmora::ui::MachineWindow(root, options);
  QString text;
  for (int i = 0; i < tag_count; ++i) text += QString::fromStdString(bench_tag(i)) + "\n";
  window->findChild<QPlainTextEdit*>("tags_text")->setPlainText(text);
  window->findChild<QLineEdit*>("ip_entry")->setText("127.0.0.1");
  window->start_monitoring();  // builds the rows; the run itself is stopped at once
  window->stop_monitoring();
  root->resize(1240, 800);
  root->show();
  QApplication::processEvents();
  kelmora::ui::detail::MachineWindowHooks::process_events(*window);
  return window;
}
