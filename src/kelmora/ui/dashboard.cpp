// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/dashboard.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/ui/elided_label.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/widgets.hpp"
#include "kelmora/view/glance_text.hpp"

namespace kelmora::ui {

namespace {

const std::string DASH_TEXT = "—";

using models::upper;

// A label that wraps its text at a fixed width and asks for exactly the height that takes. Unlike a
// word-wrapping QLabel it reports no height-for-width, which the scrolling card grid does not honour
// and would squeeze the cards.
class WrappedLabel : public QLabel {
 public:
  WrappedLabel(const QString& text, int wrap_width) : QLabel(text), wrap_width_(wrap_width) {
    setWordWrap(true);
    setMaximumWidth(wrap_width);
  }
  bool hasHeightForWidth() const override { return false; }
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const int natural = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2;
    const int width = std::min(wrap_width_, natural);
    return {width, QLabel::heightForWidth(width)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
  void set_wrapped_text(const QString& text) {
    if (this->text() == text) return;
    setText(text);
    updateGeometry();
  }

 private:
  int wrap_width_;
};

QString colour_rule(const std::string& colour) { return "color: " + q(colour) + ";"; }

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

const char* quality_text(view::CardQuality quality) {
  switch (quality) {
    case view::CardQuality::GOOD: return "GOOD";
    case view::CardQuality::CHECK: return "CHECK";
    default: return "NO DATA";
  }
}

}  // namespace

int dashboard_columns(int surface_width) {
  return std::max(1, std::max(surface_width, DASHBOARD_MIN_SURFACE_WIDTH) / DASHBOARD_CARD_WIDTH);
}

void KelmoraOvrinApp::_schedule_refresh() {
  if (!closing_) refresh_timer_->start(DASHBOARD_REFRESH_MILLISECONDS);
}

void KelmoraOvrinApp::_card_action(const std::function<void()>& action) {
  ++action_depth_;
  try {
    action();
  } catch (...) {
    --action_depth_;
    throw;
  }
  --action_depth_;
}

void KelmoraOvrinApp::_refresh_dashboard() {
  if (closing_) return;
  try {
    int monitoring = 0;
    std::vector<std::string> stale;
    for (const auto& [name, open] : machine_windows) {
      if (!open.window || !open.app) {
        stale.push_back(name);
        continue;
      }
      if (open.app->is_monitoring()) ++monitoring;
    }
    for (const auto& name : stale) {
      std::erase_if(machine_windows, [&name](const auto& entry) { return entry.first == name; });
      if (selected_machine_name == name) selected_machine_name.reset();
    }
    if (!selected_machine_name && !machine_windows.empty()) selected_machine_name = machine_windows.front().first;

    const DashboardSnapshot snapshot = _dashboard_snapshot();
    DashboardStructure structure = _dashboard_structure(snapshot);
    // While a card's own action is still on the stack (a box it opened runs its own event loop), the
    // cards stay; the rebuild follows once it has returned.
    if (structure != _dashboard_structure_signature && action_depth_ == 0) {
      _dashboard_structure_signature = std::move(structure);
      _render_dashboard_cards(snapshot);
    } else {
      _update_dashboard_cards(snapshot);
    }
    count_var.set("Open: " + std::to_string(machine_windows.size()));
    monitoring_var.set("Monitoring: " + std::to_string(monitoring));
  } catch (const std::exception& error) {
    std::cerr << "Dashboard refresh failed: " << error.what() << std::endl;
  }
  _schedule_refresh();
}

DashboardSnapshot KelmoraOvrinApp::_dashboard_snapshot() {
  DashboardSnapshot rows;
  rows.reserve(machine_windows.size());
  for (const auto& [name, open] : machine_windows) {
    if (!open.window || !open.app) continue;
    const MachineWindow& app = *open.app;
    // Read every time: the card shows the saved PLC path and dashboard tags, not what is being edited
    // in the window; the state tags are the window's, as its "State source:" line shows them.
    profiles::MachineProfile profile{.name = name, .plc_path = {}, .poll_seconds = 0.0, .tags = {}};
    try {
      profile = profile_store->load(name);
    } catch (const std::exception&) {
      profile.plc_path = app.plc_path();
      profile.dashboard_tags.clear();
    }
    const view::StateTags state_tags = app.state_tags();
    profile.running_tag = state_tags.running;
    profile.ready_tag = state_tags.ready;
    rows.push_back({name, view::machine_card(app.session(), profile, app.monitor_activity())});
  }
  return rows;
}

DashboardStructure KelmoraOvrinApp::_dashboard_structure(const DashboardSnapshot& snapshot) const {
  DashboardStructure structure;
  structure.names.reserve(snapshot.size());
  for (const auto& row : snapshot) structure.names.push_back(row.name);
  structure.columns = dashboard_columns(dashboard_canvas->viewport()->width());
  return structure;
}

void KelmoraOvrinApp::_render_dashboard_cards(const DashboardSnapshot& snapshot) {
  card_targets_.clear();
  _dashboard_cards.clear();
  empty_button_ = nullptr;
  delete cards_frame->layout();
  for (QWidget* child : cards_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  // The old layout's minimum stays on the frame until the new one has worked out its own.
  cards_frame->setMinimumSize(0, 0);

  if (snapshot.empty()) {
    auto* outer = new QVBoxLayout(cards_frame);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetMinimumSize);
    auto* panel = new QWidget;
    panel->setObjectName("empty_state");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(0);
    auto* title = new QLabel("No machines are open.");
    title->setObjectName("empty_title");
    title->setFont(heading_font(13, true));
    title->setAlignment(Qt::AlignCenter);
    auto* text = new WrappedLabel(
        "No machine profiles are open yet. Add your first machine to enter its PLC address and begin setup.", 520);
    text->setObjectName("empty_text");
    text->setAlignment(Qt::AlignCenter);
    empty_button_ = new QPushButton("+ ADD YOUR FIRST MACHINE");
    empty_button_->setObjectName("empty_add_button");
    QObject::connect(empty_button_, &QPushButton::clicked, this, &KelmoraOvrinApp::add_machine);
    layout->addSpacing(20);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addSpacing(14);
    layout->addWidget(empty_button_, 0, Qt::AlignHCenter);
    outer->addWidget(panel, 0, Qt::AlignHCenter | Qt::AlignTop);
    outer->addStretch(1);
    return;
  }

  const int columns = _dashboard_structure_signature ? _dashboard_structure_signature->columns
                                                     : dashboard_columns(dashboard_canvas->viewport()->width());
  auto* grid = new QGridLayout(cards_frame);
  // The frame never gets shorter than its cards: the surface scrolls instead of squeezing them.
  grid->setSizeConstraint(QLayout::SetMinimumSize);
  grid->setContentsMargins(7, 7, 7, 7);
  grid->setSpacing(14);
  for (int column = 0; column < columns; ++column) grid->setColumnStretch(column, 1);
  const auto selected = selected_machine_name;
  int i = 0;
  for (const auto& row : snapshot) {
    DashboardCard card = _build_card(row, selected == row.name);
    grid->addWidget(card.card, i / columns, i % columns);
    _dashboard_cards.emplace(row.name, card);
    ++i;
  }
  // Cards keep their height; the space below them stays empty.
  grid->setRowStretch((i + columns - 1) / columns, 1);
}

DashboardCard KelmoraOvrinApp::_build_card(const DashboardRow& row, bool selected) {
  DashboardCard card;
  card.card = new QFrame;
  card.card->setObjectName("dashboard_card");
  card.card->setCursor(Qt::PointingHandCursor);
  // Equal columns whatever each card's text would like.
  card.card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(card.card);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(0);

  auto* header = new QWidget;
  header->setObjectName("card_header");
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 0);
  // A long name is cut with "…" before the badge; the card's tooltip has all of it.
  card.name = new ElidedLabel(q(row.name));
  card.name->setObjectName("card_name");
  card.name->setFont(heading_font(12, true));
  card.name->setStyleSheet(colour_rule(CARD_TEXT));
  card.name->setToolTip(q(row.name));
  card.card->setToolTip(q(row.name));
  card.badge = new QLabel;
  card.badge->setObjectName("card_badge");
  card.badge->setFont(heading_font(9, true));
  header_layout->addWidget(card.name, 1);
  header_layout->addWidget(card.badge, 0, Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(header);

  card.plc = new QLabel;
  card.plc->setObjectName("card_plc");
  card.plc->setStyleSheet(colour_rule(CARD_PLC_TEXT));
  card.plc->setContentsMargins(0, 5, 0, 8);
  layout->addWidget(card.plc);

  auto* metrics = new QFrame;
  metrics->setObjectName("card_metrics");
  metrics->setStyleSheet(QString("QFrame#card_metrics { background: %1; }").arg(CARD_METRICS_BACKGROUND));
  auto* metrics_layout = new QHBoxLayout(metrics);
  metrics_layout->setContentsMargins(10, 8, 10, 8);
  card.quality = new QLabel;
  card.quality->setObjectName("card_quality");
  card.quality->setStyleSheet(colour_rule(CARD_TEXT));
  card.count = new QLabel;
  card.count->setObjectName("card_count");
  card.count->setStyleSheet(colour_rule(CARD_TEXT));
  metrics_layout->addWidget(card.quality);
  metrics_layout->addStretch(1);
  metrics_layout->addWidget(card.count);
  layout->addWidget(metrics);
  layout->addSpacing(8);

  card.state = new QLabel;
  card.state->setObjectName("card_state");
  card.state->setFont(heading_font(10, true));
  card.state->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(card.state);

  auto* values = new QWidget;
  values->setObjectName("card_values");
  auto* values_layout = new QVBoxLayout(values);
  values_layout->setContentsMargins(0, 0, 0, 0);
  values_layout->setSpacing(0);
  for (std::size_t i = 0; i < DASHBOARD_VALUE_COUNT; ++i) {
    auto* label = new WrappedLabel(QString(), DASHBOARD_VALUE_WRAP);
    label->setObjectName(QString("card_value_%1").arg(i));
    label->setContentsMargins(0, 1, 0, 1);
    values_layout->addWidget(label);
    card.values[i] = label;
  }
  layout->addWidget(values);

  auto* actions = new QWidget;
  auto* actions_layout = new QHBoxLayout(actions);
  actions_layout->setContentsMargins(0, 10, 0, 0);
  actions_layout->setSpacing(0);
  auto* open = new QPushButton("Open Machine");
  open->setObjectName("card_open_button");
  auto* start = new QPushButton("Start");
  start->setObjectName("card_start_button");
  auto* stop = new QPushButton("Stop");
  stop->setObjectName("card_stop_button");
  const std::string name = row.name;
  QObject::connect(open, &QPushButton::clicked, this, [this, name] { _card_action([this, name] { open_machine(name); }); });
  QObject::connect(start, &QPushButton::clicked, this,
                   [this, name] { _card_action([this, name] { _start_machine_from_card(name); }); });
  QObject::connect(stop, &QPushButton::clicked, this,
                   [this, name] { _card_action([this, name] { _stop_machine_from_card(name); }); });
  actions_layout->addWidget(open);
  actions_layout->addSpacing(5);
  actions_layout->addWidget(start);
  actions_layout->addSpacing(5);
  actions_layout->addWidget(stop);
  actions_layout->addStretch(1);
  layout->addWidget(actions);

  // A click on the frame, the header, the name, the metrics strip or the values area selects the
  // machine; the other labels take the click and do nothing. A double click anywhere on the card but
  // its buttons opens it.
  for (QWidget* widget : std::initializer_list<QWidget*>{card.card, header, card.name, metrics, values})
    card_targets_[widget] = {name, true};
  for (QWidget* widget :
       std::initializer_list<QWidget*>{card.badge, card.plc, card.quality, card.count, card.state, actions})
    card_targets_[widget] = {name, false};
  for (QLabel* label : card.values) card_targets_[label] = {name, false};
  for (auto& [widget, target] : card_targets_)
    if (target.first == name) widget->installEventFilter(this);

  _apply_card(card, row, selected);
  return card;
}

void KelmoraOvrinApp::_apply_card(DashboardCard& card, const DashboardRow& row, bool selected) {
  const view::MachineCard& content = row.card;
  const std::string accent = role_colour(content.role);
  const bool first = card.accent.empty();
  if (first || accent != card.accent || selected != card.selected) {
    const QString border = selected ? QString("3px solid %1").arg(q(accent)) : QString("1px solid %1").arg(CARD_BORDER);
    card.card->setStyleSheet(QString("QFrame#dashboard_card { background: %1; border: %2; }"
                                     " QFrame#dashboard_card:focus { border-color: %3; }")
                                 .arg(CARD_BACKGROUND, border, q(accent)));
    if (first || accent != card.accent) {
      card.badge->setStyleSheet(colour_rule(accent));
      card.state->setStyleSheet(colour_rule(accent));
    }
    card.accent = accent;
    card.selected = selected;
  }
  set_text(card.badge, QString::fromUtf8("● ") + q(content.ovrin_state));
  set_text(card.plc, "PLC: " + q(content.plc_path));
  set_text(card.quality, "Quality: " + QString(quality_text(content.quality)));
  set_text(card.count, "Live Tags: " + QString::number(content.live_tag_count));
  set_text(card.state, "MACHINE STATE: " + q(upper(monitoring::text(content.state.state))));

  const bool placeholder = content.values.empty();
  for (std::size_t i = 0; i < DASHBOARD_VALUE_COUNT; ++i) {
    QString text = i < content.values.size() ? q(card_value_line(content.values[i])) : QString();
    if (placeholder && i == 0) text = CARD_PLACEHOLDER;
    static_cast<WrappedLabel*>(card.values[i])->set_wrapped_text(text);
  }
  if (first || placeholder != card.placeholder) {
    const QString colour = colour_rule(placeholder ? CARD_PLACEHOLDER_TEXT : CARD_TEXT);
    for (QLabel* label : card.values) label->setStyleSheet(colour);
    card.placeholder = placeholder;
  }
}

void KelmoraOvrinApp::_update_dashboard_cards(const DashboardSnapshot& snapshot) {
  for (const auto& row : snapshot) {
    const auto found = _dashboard_cards.find(row.name);
    if (found == _dashboard_cards.end()) continue;
    _apply_card(found->second, row, selected_machine_name == row.name);
  }
}

void KelmoraOvrinApp::_start_machine_from_card(const std::string& name) {
  _select_machine(name);
  start_selected();
}

void KelmoraOvrinApp::_stop_machine_from_card(const std::string& name) {
  _select_machine(name);
  stop_selected();
}

const char* role_colour(view::CardRole role) {
  switch (role) {
    case view::CardRole::CHECK:
    case view::CardRole::STOPPED:
      return "#b45309";
    case view::CardRole::FAULTED:
      return "#b42318";
    case view::CardRole::RUNNING:
      return "#1f6d3a";
    case view::CardRole::IDLE:
      return "#0b66c3";
    case view::CardRole::OFFLINE:
      return "#5d6b79";
    default:
      return "#7a8794";
  }
}

std::string card_value_line(const view::CardValue& value) {
  return value.tag + " = " + (value.quality == plc::Quality::GOOD ? view::glance_value_text(value.value) : DASH_TEXT);
}

}  // namespace kelmora::ui
