// SPDX-License-Identifier: Apache-2.0
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/ui/app_icon.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/start_up_options.hpp"
#include "kelmora/view/numeric_locale.hpp"
#include "kelmora/ui/version.hpp"

// Starts into the plant monitor; the event loop runs until its window is closed.
int main(int argc, char** argv) {
  // Answered before any window system is needed.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string_view argument : arguments) {
    if (argument == "--version") {
      std::cout << "kelmora-ovrin " << kelmora::APP_VERSION << std::endl;
      return std::cout ? 0 : 4;
    }
  }
  if (kelmora::ui::asks_for_help(arguments)) {
    std::cout << kelmora::ui::start_up_usage() << std::flush;
    return std::cout ? 0 : 4;
  }
  int result = 0;
  // One machine running out of memory ends that machine's operation, never the whole plant monitor.
  kelmora::models::install_memory_reserve();
  {
    QApplication app(argc, argv);
    // Qt has set the C library's locale from the environment; numbers in files keep their '.'.
    kelmora::ui::keep_c_numeric_locale();
    QApplication::setApplicationName(kelmora::APP_NAME);
    QApplication::setApplicationVersion(kelmora::APP_VERSION);
    // The desktop matches the windows to the menu entry, and shows the installed icon.
    QApplication::setDesktopFileName(kelmora::ui::ICON_NAME);
    QApplication::setWindowIcon(kelmora::ui::application_icon(
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())));
    // The plant monitor decides when the program ends: closing it closes every machine window.
    QApplication::setQuitOnLastWindowClosed(false);
    kelmora::ui::StartUpActions actions;
    try {
      // The toolkit has taken its own options (-platform, ...) out of argv by now.
      actions = kelmora::ui::parse_start_up_arguments(std::vector<std::string>(argv + 1, argv + argc)).actions;
    } catch (const std::exception& error) {
      std::cerr << "kelmora-ovrin: " << error.what() << std::endl;
      std::fflush(nullptr);
      std::_Exit(2);
    }
    try {
      auto* root = new QWidget;
      auto* plant = new kelmora::ui::KelmoraOvrinApp(root);
      QObject::connect(root, &QObject::destroyed, &app, &QCoreApplication::quit);
      root->show();
      // Once the event loop runs, so that its boxes behave as after a click.
      if (actions.any()) QTimer::singleShot(0, plant, [plant, actions] { plant->start_up(actions); });
      result = QApplication::exec();
    } catch (const std::exception& error) {
      std::cerr << kelmora::APP_NAME << " could not start: " << error.what() << std::endl;
      result = 1;
    }
  }
  // Connect workers and monitor threads are detached and may still be inside a network call. Leaving
  // without static destructors keeps them from touching torn-down globals; their poll logs were flushed
  // after every cycle, and stdio is flushed here.
  std::fflush(nullptr);
  std::_Exit(result);
}
