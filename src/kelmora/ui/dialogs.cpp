// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/dialogs.hpp"
#include "kelmora/ui/widgets.hpp"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>

namespace kelmora::ui {
namespace {

void offer_types(QFileDialog& dialog, const std::vector<FileType>& file_types) {
  QStringList filters;
  for (const FileType& type : file_types) filters << q(type.name + " (" + type.pattern + ")");
  dialog.setNameFilters(filters);
}

// Runs the dialog: the file it was accepted with, or nothing when cancelled.
std::optional<std::string> chosen_file(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return chosen.front().toStdString();
}

// Real Qt dialogs.
class QtDialogs : public Dialogs {
 public:
  void information(QWidget* parent, const std::string& title, const std::string& text) override {
    QMessageBox::information(parent, q(title), q(text));
  }
  void warning(QWidget* parent, const std::string& title, const std::string& text) override {
    QMessageBox::warning(parent, q(title), q(text));
  }
  void warning_with_details(QWidget* parent, const std::string& title, const std::string& text,
                            const std::string& details) override {
    QMessageBox box(QMessageBox::Warning, q(title), q(text), QMessageBox::Ok, parent);
    box.setDetailedText(q(details));
    box.exec();
  }
  void error(QWidget* parent, const std::string& title, const std::string& text) override {
    QMessageBox::critical(parent, q(title), q(text));
  }
  bool question(QWidget* parent, const std::string& title, const std::string& text) override {
    return QMessageBox::question(parent, q(title), q(text), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  }
  std::optional<std::string> text_input(QWidget* parent, const std::string& title, const std::string& label,
                                        const std::string& initial) override {
    bool accepted = false;
    const QString value = QInputDialog::getText(parent, q(title), q(label), QLineEdit::Normal, q(initial), &accepted);
    if (!accepted) return std::nullopt;
    return value.toStdString();
  }
  std::optional<std::string> save_file(QWidget* parent, const std::string& title, const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& proposed_name) override {
    QFileDialog dialog(parent, q(title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QString suffix = q(default_extension);
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    offer_types(dialog, file_types);
    dialog.selectFile(q(proposed_name));
    return chosen_file(dialog);
  }
  std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                       const std::vector<FileType>& file_types) override {
    QFileDialog dialog(parent, q(title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    offer_types(dialog, file_types);
    return chosen_file(dialog);
  }
};

}  // namespace

std::shared_ptr<Dialogs> default_dialogs() {
  static const std::shared_ptr<Dialogs> dialogs = std::make_shared<QtDialogs>();
  return dialogs;
}

std::optional<RecordingDialogs::Call> RecordingDialogs::last() const {
  if (calls_.empty()) return std::nullopt;
  return calls_.back();
}

void RecordingDialogs::information(QWidget* parent, const std::string& title, const std::string& text) {
  calls_.push_back({Kind::INFORMATION, parent, title, text, {}, {}});
}

void RecordingDialogs::warning(QWidget* parent, const std::string& title, const std::string& text) {
  calls_.push_back({Kind::WARNING, parent, title, text, {}, {}});
}

void RecordingDialogs::error(QWidget* parent, const std::string& title, const std::string& text) {
  calls_.push_back({Kind::ERROR_MESSAGE, parent, title, text, {}, {}});
}

bool RecordingDialogs::question(QWidget* parent, const std::string& title, const std::string& text) {
  calls_.push_back({Kind::QUESTION, parent, title, text, {}, {}});
  if (questions_.empty()) return false;
  const bool answer = questions_.front();
  questions_.pop_front();
  return answer;
}

std::optional<std::string> RecordingDialogs::text_input(QWidget* parent, const std::string& title,
                                                        const std::string& label, const std::string& initial) {
  calls_.push_back({Kind::TEXT_INPUT, parent, title, label, initial, {}});
  if (texts_.empty()) return std::nullopt;
  auto answer = std::move(texts_.front());
  texts_.pop_front();
  return answer;
}

std::optional<std::string> RecordingDialogs::save_file(QWidget* parent, const std::string& title,
                                                       const std::string& default_extension,
                                                       const std::vector<FileType>& file_types,
                                                       const std::string& proposed_name) {
  calls_.push_back({Kind::SAVE_FILE, parent, title, default_extension, proposed_name, file_types});
  if (saves_.empty()) return std::nullopt;
  auto answer = std::move(saves_.front());
  saves_.pop_front();
  return answer;
}

std::optional<std::string> RecordingDialogs::open_file(QWidget* parent, const std::string& title,
                                                       const std::vector<FileType>& file_types) {
  calls_.push_back({Kind::OPEN_FILE, parent, title, {}, {}, file_types});
  if (opens_.empty()) return std::nullopt;
  auto answer = std::move(opens_.front());
  opens_.pop_front();
  return answer;
}

std::string text(RecordingDialogs::Kind kind) {
  switch (kind) {
    case RecordingDialogs::Kind::INFORMATION: return "information";
    case RecordingDialogs::Kind::WARNING: return "warning";
    case RecordingDialogs::Kind::ERROR_MESSAGE: return "error";
    case RecordingDialogs::Kind::QUESTION: return "question";
    case RecordingDialogs::Kind::TEXT_INPUT: return "text_input";
    case RecordingDialogs::Kind::SAVE_FILE: return "save_file";
    case RecordingDialogs::Kind::OPEN_FILE: return "open_file";
  }
  return {};
}

}  // namespace kelmora::ui
