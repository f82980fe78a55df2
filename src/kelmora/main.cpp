#include <QApplication>
#include <QWidget>
#include <exception>
#include <iostream>

#include "kelmora/ui/machine_window.hpp"
#include "kelmora/version.hpp"

// Opens one machine window on a top-level window of its own; the event loop runs until it closes.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kelmora::APP_NAME);
  QApplication::setApplicationVersion(kelmora::APP_VERSION);
  try {
    auto* root = new QWidget;
    new kelmora::ui::MachineWindow(root);
    root->show();
    // The window destroys its root when closed; the loop then ends with the last window.
    return QApplication::exec();
  } catch (const std::exception& error) {
    std::cerr << kelmora::APP_NAME << " could not start: " << error.what() << std::endl;
    return 1;
  }
}
