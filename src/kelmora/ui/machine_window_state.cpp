// SPDX-License-Identifier: Apache-2.0
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "kelmora/models/errors.hpp"
#include "kelmora/monitoring/state_discovery_report.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/ui/machine_state_discovery_window.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "kelmora/session/text.hpp"
#include "kelmora/ui/style.hpp"

namespace kelmora::ui {

namespace {

std::string trimmed(const TextVar& var) { return std::string(models::trim(var.get())); }

}  // namespace

QGroupBox* MachineWindow::_build_state_panel() {
  auto* panel = new QGroupBox("Machine State Tags");
  panel->setObjectName("state_panel");
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(6, 6, 6, 6);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(4);
  grid->setColumnStretch(1, 1);

  auto add_entry_row = [&](int row, const char* label, TextVar& var, const char* entry_name, const char* button_name,
                           void (MachineWindow::*browse_action)()) {
    grid->addWidget(new QLabel(label), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* entry = new QLineEdit;
    entry->setObjectName(entry_name);
    var.bind(entry);
    grid->addWidget(entry, row, 1);
    auto* browse = new QPushButton("Browse...");
    browse->setObjectName(button_name);
    QObject::connect(browse, &QPushButton::clicked, this, browse_action);
    grid->addWidget(browse, row, 2);
  };
  auto add_help = [&](int row, const char* text) {
    auto* help = new QLabel(text);
    help->setWordWrap(true);
    // Wrapped at 330 px; a fixed width lets the grid give the label the height its lines need.
    help->setFixedWidth(330);
    help->setMinimumHeight(help->heightForWidth(330));
    help->setStyleSheet("color: #555555;");
    grid->addWidget(help, row, 0, 1, 3);
  };

  add_entry_row(0, "Running Tag:", running_tag_var_, "running_tag_entry", "browse_running_tag",
                &MachineWindow::browse_running_tag);
  add_entry_row(1, "Ready Tag:", ready_tag_var_, "ready_tag_entry", "browse_ready_tag",
                &MachineWindow::browse_ready_tag);
  add_help(2, "Optional BOOL/numeric tags used by the Plant Dashboard to determine RUNNING, IDLE, and STOPPED.");
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  grid->addWidget(separator, 3, 0, 1, 3);
  auto* rule_heading = new QLabel("Cycle Age Rule");
  rule_heading->setFont(heading_font(9, true));
  grid->addWidget(rule_heading, 4, 0, 1, 3);
  add_entry_row(5, "Cycle Tag 1:", cycle_age_tag_1_var_, "cycle_age_tag_1_entry", "browse_cycle_age_tag_1",
                &MachineWindow::browse_cycle_age_tag_1);
  add_entry_row(6, "Cycle Tag 2:", cycle_age_tag_2_var_, "cycle_age_tag_2_entry", "browse_cycle_age_tag_2",
                &MachineWindow::browse_cycle_age_tag_2);

  auto* threshold_row = new QHBoxLayout;
  threshold_row->setSpacing(6);
  threshold_row->addWidget(new QLabel(QString::fromUtf8("Running if cycle age ≤")));
  auto* threshold = new QLineEdit;
  threshold->setObjectName("cycle_age_threshold_entry");
  threshold->setFixedWidth(character_width(threshold->font(), 8));
  cycle_age_threshold_var_.bind(threshold);
  threshold_row->addWidget(threshold);
  threshold_row->addWidget(new QLabel("seconds"));
  threshold_row->addStretch(1);
  grid->addLayout(threshold_row, 7, 0, 1, 3);
  // On a line of its own, so the left column stays narrow enough for Live Values at the minimum size.
  auto* combine_row = new QHBoxLayout;
  combine_row->setSpacing(6);
  combine_row->addWidget(new QLabel("Combine:"));
  combine_combo_ = new QComboBox;
  combine_combo_->setObjectName("cycle_age_combine");
  combine_combo_->addItems({"any", "all"});
  combine_combo_->setMinimumWidth(character_width(combine_combo_->font(), 6) + 20);
  cycle_age_combine_var_.bind(combine_combo_);
  combine_row->addWidget(combine_combo_);
  combine_row->addStretch(1);
  grid->addLayout(combine_row, 8, 0, 1, 3);
  add_help(9,
           "ANY = RUNNING when at least one configured cycle tag is within the threshold. ALL = every configured "
           "cycle tag must be within the threshold.");
  return panel;
}

void MachineWindow::_browse_state_tag(const char* title,
                                      void (MachineWindow::*setter)(const std::vector<std::string>&)) {
  if (!snapshot) {
    dialogs_->information(root, title, "Connect and load controller tags before browsing.");
    return;
  }
  _open_tag_browser([this, setter](const std::vector<std::string>& paths) { (this->*setter)(paths); });
}

void MachineWindow::browse_running_tag() { _browse_state_tag("Machine State Tags", &MachineWindow::_set_running_tag); }
void MachineWindow::browse_ready_tag() { _browse_state_tag("Machine State Tags", &MachineWindow::_set_ready_tag); }
void MachineWindow::browse_cycle_age_tag_1() {
  _browse_state_tag("Machine State Rules", &MachineWindow::_set_cycle_age_tag_1);
}
void MachineWindow::browse_cycle_age_tag_2() {
  _browse_state_tag("Machine State Rules", &MachineWindow::_set_cycle_age_tag_2);
}

void MachineWindow::_set_running_tag(const std::vector<std::string>& paths) {
  if (!paths.empty()) running_tag_var_.set(paths.front());
}
void MachineWindow::_set_ready_tag(const std::vector<std::string>& paths) {
  if (!paths.empty()) ready_tag_var_.set(paths.front());
}
void MachineWindow::_set_cycle_age_tag_1(const std::vector<std::string>& paths) {
  if (!paths.empty()) cycle_age_tag_1_var_.set(paths.front());
}
void MachineWindow::_set_cycle_age_tag_2(const std::vector<std::string>& paths) {
  if (!paths.empty()) cycle_age_tag_2_var_.set(paths.front());
}

monitoring::StateRules MachineWindow::_state_rules_from_ui() const {
  return session_.rules().with_cycle_age(cycle_age_tag_1_var_.get(), cycle_age_tag_2_var_.get(),
                                         cycle_age_threshold_var_.get(), cycle_age_combine_var_.get());
}

void MachineWindow::_load_state_rules_into_ui() {
  const auto fields = session_.rules().cycle_age_fields();
  cycle_age_tag_1_var_.set(fields.tag_1);
  cycle_age_tag_2_var_.set(fields.tag_2);
  cycle_age_threshold_var_.set(fields.threshold);
  cycle_age_combine_var_.set(fields.combine);
}

std::vector<std::string> MachineWindow::_explicit_tags() const { return {running_tag_var_.get(), ready_tag_var_.get()}; }

std::vector<std::string> MachineWindow::_explicit_state_source_tags() const {
  return session_.explicit_state_source_tags(_explicit_tags());
}

MachineWindow::MonitoringTagSets MachineWindow::_monitoring_tag_sets(
    const std::vector<std::string>& visible_tags, const std::vector<std::string>& automatic_diagnostic_tags,
    const std::vector<std::string>& state_rule_tags) const {
  return session_.monitoring_tag_sets(visible_tags, automatic_diagnostic_tags, state_rule_tags, _explicit_tags());
}

std::string MachineWindow::plc_path() const { return trimmed(ip_var_); }

view::StateTags MachineWindow::state_tags() const {
  auto tag = [](const TextVar& var) -> std::optional<std::string> {
    std::string text = trimmed(var);
    if (text.empty()) return std::nullopt;
    return text;
  };
  return {tag(running_tag_var_), tag(ready_tag_var_)};
}

void MachineWindow::_refresh_state_source() {
  state_source_var_.set(session::state_source_text(view::assess_machine_state(session_, monitor_activity(), state_tags())));
}

QWidget* MachineWindow::show_machine_state_discovery(QWidget* parent) {
  const bool bypass =
      !trimmed(running_tag_var_).empty() || !trimmed(ready_tag_var_).empty() || !state_rules.empty();
  monitoring::MachineStateReportOptions options;
  options.explicit_profile_bypass = bypass;
  options.explicit_source_tags = _explicit_state_source_tags();
  options.values = &latest_tag_values;
  options.quality = &latest_tag_quality;
  auto report = monitoring::build_machine_state_discovery_report(machine_state_discovery, options);
  auto* window = new MachineStateDiscoveryWindow(parent ? parent : root, std::move(report));
  window->show();
  return window;
}

}  // namespace kelmora::ui
