// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/broker_cards.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/ui/dashboard.hpp"
#include "kelmora/ui/kelmora_ovrin_app.hpp"
#include "kelmora/ui/style.hpp"
#include "kelmora/ui/widgets.hpp"

namespace kelmora::ui {

BrokerCardsPanel::BrokerCardsPanel(std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(std::move(dialogs)) {
  setObjectName("broker_cards_panel");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 4, 12, 4);
  auto* row = new QHBoxLayout();
  auto* connect = button("Connect to Broker...", "connect_broker_button");
  disconnect_ = button("Disconnect Broker", "disconnect_broker_button");
  disconnect_->setEnabled(false);
  status_ = new QLabel("Broker: not connected. Machines that collectors publish appear here.");
  status_->setObjectName("broker_status_label");
  row->addWidget(connect);
  row->addWidget(disconnect_);
  row->addSpacing(10);
  row->addWidget(status_, 1);
  layout->addLayout(row);
  grid_holder_ = new QWidget();
  grid_ = new QGridLayout(grid_holder_);
  grid_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(grid_holder_);
  QObject::connect(connect, &QPushButton::clicked, this, [this] { open_broker_dialog(); });
  QObject::connect(disconnect_, &QPushButton::clicked, this, [this] { disconnect_broker(); });
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_MILLISECONDS);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
}

BrokerCardsPanel::~BrokerCardsPanel() = default;

void BrokerCardsPanel::open_broker_dialog() {
  QDialog dialog(this);
  dialog.setObjectName("broker_dialog");
  dialog.setWindowTitle("Connect to Broker");
  auto* form = new QFormLayout(&dialog);
  auto* host = new QLineEdit("127.0.0.1");
  host->setObjectName("broker_host");
  auto* port = new QSpinBox();
  port->setObjectName("broker_port");
  port->setRange(1, 65535);
  port->setValue(1883);
  auto* tls = new QCheckBox("TLS (checks the broker's certificate)");
  tls->setObjectName("broker_tls");
  auto* ca = new QLineEdit();
  ca->setObjectName("broker_ca_file");
  ca->setPlaceholderText("CA file (PEM), needed with TLS");
  auto* user = new QLineEdit();
  user->setObjectName("broker_user");
  auto* password = new QLineEdit();
  password->setObjectName("broker_password");
  password->setEchoMode(QLineEdit::Password);
  auto* group = new QLineEdit("Plant");
  group->setObjectName("broker_group");
  form->addRow("Host:", host);
  form->addRow("Port:", port);
  form->addRow("", tls);
  form->addRow("CA file:", ca);
  form->addRow("User name:", user);
  form->addRow("Password:", password);
  form->addRow("Group:", group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return;
  try {
    sparkplug::BrokerSettings settings;
    settings.host = std::string(models::trim(host->text().toStdString()));
    settings.port = static_cast<std::uint16_t>(port->value());
    settings.tls = tls->isChecked();
    settings.ca_file = ca->text().trimmed().toStdString();
    settings.username = user->text().toStdString();
    settings.password = password->text().toStdString();
    connect_to(std::move(settings), std::string(models::trim(group->text().toStdString())));
  } catch (const std::exception& error) {
    dialogs_->error(this, "Broker", error.what());
  }
}

void BrokerCardsPanel::connect_to(sparkplug::BrokerSettings settings, const std::string& group) {
  auto feed = std::make_unique<sparkplug::BrokerFeed>(std::move(settings), group);
  feed_ = std::move(feed);
  view_ = {};
  _rebuild_cards();
  disconnect_->setEnabled(true);
  status_->setText(q(feed_->status()));
  timer_->start();
}

void BrokerCardsPanel::disconnect_broker() {
  timer_->stop();
  feed_.reset();
  view_ = {};
  _rebuild_cards();
  disconnect_->setEnabled(false);
  status_->setText("Broker: not connected. Machines that collectors publish appear here.");
}

void BrokerCardsPanel::refresh() {
  if (!feed_) return;
  feed_->take(view_);
  status_->setText(q(feed_->status() + " — " + std::to_string(view_.machines().size()) + " machine(s) from the broker"));
  bool same = cards_.size() == view_.machines().size();
  for (const auto& [key, machine] : view_.machines()) same = same && cards_.contains(key);
  if (!same) _rebuild_cards();
  for (const auto& [key, machine] : view_.machines()) _update_card(cards_.at(key), machine);
}

void BrokerCardsPanel::_rebuild_cards() {
  for (auto& [key, card] : cards_) delete card.frame;
  cards_.clear();
  const int columns = std::max(1, dashboard_columns(width()));
  int index = 0;
  for (const auto& [key, machine] : view_.machines()) {
    Card card;
    auto* frame = new QFrame();
    frame->setObjectName("broker_card");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFixedWidth(DASHBOARD_CARD_WIDTH - 12);
    auto* v = new QVBoxLayout(frame);
    auto* name = new QLabel(q(machine.device));
    name->setObjectName("broker_card_name");
    name->setFont(heading_font(11));
    card.source = new QLabel();
    card.source->setObjectName("broker_card_source");
    card.state = new QLabel();
    card.state->setObjectName("broker_card_state");
    card.state->setFont(heading_font(14));
    card.connection = new QLabel();
    card.connection->setObjectName("broker_card_connection");
    v->addWidget(name);
    v->addWidget(card.source);
    v->addWidget(card.state);
    v->addWidget(card.connection);
    for (int i = 0; i < VALUE_COUNT; ++i) {
      auto* value = new QLabel();
      value->setObjectName("broker_card_value");
      v->addWidget(value);
      card.values.push_back(value);
    }
    card.frame = frame;
    grid_->addWidget(frame, index / columns, index % columns);
    ++index;
    cards_.emplace(key, card);
  }
}

void BrokerCardsPanel::_update_card(Card& card, const sparkplug::BrokerMachine& machine) {
  card.source->setText(q("FROM BROKER · edge node " + machine.node));
  const std::string state = machine.online ? machine.text("Machine/State") : "OFFLINE";
  const auto parsed = monitoring::parse_machine_state(models::lower(state));
  const auto machine_state = parsed.value_or(monitoring::MachineState::UNKNOWN);
  card.state->setText(q(state));
  card.state->setStyleSheet(q("color: " + std::string(role_colour(view::state_role(machine_state))) + ";"));
  card.connection->setText(machine.online ? q("Connection: " + machine.text("Connection/Health") + " (via the collector)")
                                          : QString("Connection: lost (the collector reports the controller gone)"));
  std::size_t shown = 0;
  for (const auto& [name, metric] : machine.metrics) {
    if (shown >= card.values.size()) break;
    if (name.rfind("Tags/", 0) != 0) continue;
    card.values[shown++]->setText(q(name.substr(5) + " = " + (machine.online ? machine.text(name) : std::string("—"))));
  }
  for (; shown < card.values.size(); ++shown) card.values[shown]->clear();
}

}  // namespace kelmora::ui
