#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/ui/app_icon.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/view/numeric_locale.hpp"
#include "kelmora/version.hpp"

// Starts into the plant monitor; the event loop runs until its window is closed.
int main(int argc, char** argv) {
  // Answered before any window system is needed.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--version") {
      std::cout << "kelmora-ovrin " << kelmora::APP_VERSION << std::endl;
      return std::cout ? 0 : 4;
    }
    if (argument == "--help" || argument == "-h") {
      std::cout << "Usage: kelmora-ovrin [OPTIONS]\n\n"
                   "Starts the Kelmora Ovrin plant monitor, which watches Logix controllers over\n"
                   "EtherNet/IP and never writes to, forces or changes one.\n\n"
                   "Options:\n"
                   "  --help      this text\n"
                   "  --version   the program's version\n"
                << std::flush;
      return std::cout ? 0 : 4;
    }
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
    try {
      auto* root = new QWidget;
      new kelmora::ui::KelmoraOvrinApp(root);
      QObject::connect(root, &QObject::destroyed, &app, &QCoreApplication::quit);
      root->show();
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
