// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/add_machine_dialog.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <exception>

#include "kelmora/models/errors.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/session/text.hpp"
#include "kelmora/ui/widgets.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/version.hpp"

namespace kelmora::ui {

AddMachineDialog::AddMachineDialog(KelmoraOvrinApp* app, QWidget* parent) : QDialog(parent), app_(app) {
  setObjectName("add_machine_dialog");
  setWindowTitle(QString::fromUtf8(APP_DISPLAY_NAME) + QString::fromUtf8(" — Add Machine"));
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_DeleteOnClose);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(18, 18, 18, 18);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  // Fixed to its content: the dialog cannot be resized.
  grid->setSizeConstraint(QLayout::SetFixedSize);

  auto* heading = new QLabel("Add Machine");
  heading->setFont(heading_font(15, true));
  heading->setContentsMargins(0, 0, 0, 4);
  grid->addWidget(heading, 0, 0, 1, 2, Qt::AlignLeft);

  auto* intro = new QLabel(
      "Create a machine profile first. After it opens, use Connect & Load Tags so Ovrin can discover the controller.");
  intro->setWordWrap(true);
  intro->setFixedWidth(420);
  intro->setContentsMargins(0, 0, 0, 16);
  grid->addWidget(intro, 1, 0, 1, 2, Qt::AlignLeft);

  auto entry_row = [grid](int row, const char* label, QLineEdit* entry) {
    auto* text = new QLabel(label);
    text->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(text, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->addWidget(entry);
    layout->addStretch(1);
    grid->addWidget(holder, row, 1);
  };
  name_entry = new QLineEdit;
  name_entry->setObjectName("name_entry");
  name_entry->setFixedWidth(character_width(name_entry->font(), 38));
  plc_entry = new QLineEdit;
  plc_entry->setObjectName("plc_entry");
  plc_entry->setFixedWidth(character_width(plc_entry->font(), 38));
  poll_entry = new QLineEdit("0.5");
  poll_entry->setObjectName("poll_entry");
  poll_entry->setFixedWidth(character_width(poll_entry->font(), 12));
  entry_row(2, "Machine Name:", name_entry);
  entry_row(3, "PLC IP / Route:", plc_entry);
  entry_row(4, "Poll Seconds:", poll_entry);

  auto* hint = new QLabel("Recommended starting value: 0.5 seconds");
  hint->setStyleSheet("color: #5d6b79;");
  hint->setContentsMargins(0, 0, 0, 12);
  grid->addWidget(hint, 5, 1, Qt::AlignLeft);

  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 8, 0, 0);
  row->setSpacing(8);
  cancel_button = new QPushButton("Cancel");
  cancel_button->setObjectName("cancel_button");
  save_button = new QPushButton("Save && Open");
  save_button->setObjectName("save_button");
  // Return always means "Save & Open", whichever button has the focus.
  cancel_button->setAutoDefault(false);
  save_button->setAutoDefault(false);
  row->addStretch(1);
  row->addWidget(cancel_button);
  row->addWidget(save_button);
  grid->addWidget(buttons, 6, 0, 1, 2);

  QObject::connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(save_button, &QPushButton::clicked, this, &AddMachineDialog::save_and_open);
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    QObject::connect(shortcut, &QShortcut::activated, this, &AddMachineDialog::save_and_open);
  }
}

void AddMachineDialog::save_and_open() {
  Dialogs& dialogs = app_->dialogs();
  const auto fail = [&](const std::string& message) { dialogs.error(this, "Add Machine", message); };

  const std::string name(models::trim(name_entry->text().toStdString()));
  if (name.empty()) {
    fail("Enter a machine name.");
    name_entry->setFocus();
    return;
  }
  const std::string plc_path(models::trim(plc_entry->text().toStdString()));
  if (plc_path.empty()) {
    fail("Enter the PLC IP address or route.");
    return;
  }
  const auto poll = session::parse_real(poll_entry->text().toStdString());
  if (!poll) {
    fail("Poll seconds must be a number.");
    return;
  }
  if (*poll < 0.1) {
    fail("Poll seconds must be 0.1 or greater.");
    return;
  }
  std::string clean;
  try {
    clean = profiles::ProfileStore::sanitize_name(name);
  } catch (const InvalidArgument&) {
    fail("Machine name is invalid.");
    return;
  }
  profiles::MachineProfile profile{.name = clean, .plc_path = plc_path, .poll_seconds = *poll, .tags = {}};
  try {
    // Case-insensitive in the wide sense: "Presse" and "PRESSE" would share a file on Windows.
    for (const auto& existing : app_->profile_store->list_names()) {
      if (QString::fromStdString(existing).compare(QString::fromStdString(clean), Qt::CaseInsensitive) == 0) {
        fail("A machine profile named '" + existing + "' already exists.");
        return;
      }
    }
    app_->profile_store->save(profile);
  } catch (const std::exception& error) {
    fail(error.what());
    return;
  }
  app_->_refresh_profiles();
  app_->profile_combo->setCurrentIndex(app_->profile_combo->findText(QString::fromStdString(profile.name)));
  // Closing takes the dialog off the window system's list of modal windows. Its modality must not
  // be changed while it is shown: the window would stay on that list and block every window.
  KelmoraOvrinApp* app = app_;
  close();
  app->open_machine(profile.name, true);
}

}  // namespace kelmora::ui
