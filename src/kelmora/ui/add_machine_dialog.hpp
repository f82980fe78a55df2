// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace kelmora::ui {

class KelmoraOvrinApp;

// "+ Add Machine": name, controller path and poll interval of a new profile. Modal but not blocking,
// so the dashboard keeps refreshing behind it.
class AddMachineDialog : public QDialog {
  Q_OBJECT

 public:
  AddMachineDialog(KelmoraOvrinApp* app, QWidget* parent);

  QLineEdit* name_entry = nullptr;
  QLineEdit* plc_entry = nullptr;
  QLineEdit* poll_entry = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* save_button = nullptr;

  // Checks the entries, saves the profile and opens the machine; on a problem it says what and stays open.
  void save_and_open();

 private:
  KelmoraOvrinApp* app_;
};

}  // namespace kelmora::ui
