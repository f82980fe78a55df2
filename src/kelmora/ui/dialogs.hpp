// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace kelmora::ui {

// One entry of a save dialog's type list: "CSV files", "*.csv".
struct FileType {
  std::string name;
  std::string pattern;
};

// Every message box, input and save dialog of the windows goes through here, so tests can answer them
// without a modal loop.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void information(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual void warning(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // A warning with a long list behind a details box; by default the list follows the text.
  virtual void warning_with_details(QWidget* parent, const std::string& title, const std::string& text,
                                    const std::string& details) {
    warning(parent, title, text + "\n\n" + details);
  }
  virtual void error(QWidget* parent, const std::string& title, const std::string& text) = 0;
  virtual bool question(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // The entered text, or nothing when cancelled.
  virtual std::optional<std::string> text_input(QWidget* parent, const std::string& title, const std::string& label,
                                                const std::string& initial) = 0;
  // The chosen path, or nothing when cancelled. `default_extension` (".csv") is appended when the user
  // types a name without one.
  virtual std::optional<std::string> save_file(QWidget* parent, const std::string& title,
                                               const std::string& default_extension,
                                               const std::vector<FileType>& file_types,
                                               const std::string& proposed_name) = 0;
  // The chosen existing file, or nothing when cancelled.
  virtual std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                               const std::vector<FileType>& file_types) = 0;
};

// The process-wide Qt dialogs, used when a window is given none.
std::shared_ptr<Dialogs> default_dialogs();

// For tests: answers from queues (a question answers "no", an input and a save dialog "cancel" when
// their queue is empty) and remembers every call.
class RecordingDialogs : public Dialogs {
 public:
  enum class Kind { INFORMATION, WARNING, ERROR_MESSAGE, QUESTION, TEXT_INPUT, SAVE_FILE, OPEN_FILE };
  struct Call {
    Kind kind;
    QWidget* parent;
    std::string title;
    std::string text;  // message, input label or (save) default extension
    std::string proposed;  // input initial text or save proposed name
    std::vector<FileType> file_types;
  };

  void answer_question(bool yes) { questions_.push_back(yes); }
  void answer_text(std::optional<std::string> text) { texts_.push_back(std::move(text)); }
  void answer_save(std::optional<std::string> path) { saves_.push_back(std::move(path)); }
  void answer_open(std::optional<std::string> path) { opens_.push_back(std::move(path)); }

  const std::vector<Call>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  // The last call, or nothing.
  std::optional<Call> last() const;

  void information(QWidget* parent, const std::string& title, const std::string& text) override;
  void warning(QWidget* parent, const std::string& title, const std::string& text) override;
  void error(QWidget* parent, const std::string& title, const std::string& text) override;
  bool question(QWidget* parent, const std::string& title, const std::string& text) override;
  std::optional<std::string> text_input(QWidget* parent, const std::string& title, const std::string& label,
                                        const std::string& initial) override;
  std::optional<std::string> save_file(QWidget* parent, const std::string& title, const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& proposed_name) override;
  std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                       const std::vector<FileType>& file_types) override;

 private:
  std::vector<Call> calls_;
  std::deque<bool> questions_;
  std::deque<std::optional<std::string>> texts_;
  std::deque<std::optional<std::string>> saves_;
  std::deque<std::optional<std::string>> opens_;
};

std::string text(RecordingDialogs::Kind kind);

}  // namespace kelmora::ui
