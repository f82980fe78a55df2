// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QWidget>

#include "kelmora/sparkplug/broker.hpp"
#include "kelmora/sparkplug/plant_view.hpp"
#include "kelmora/ui/dialogs.hpp"

class QGridLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace kelmora::ui {

// The plant monitor's cards of machines that collectors publish to an MQTT broker: one card per
// device, with its machine state in the dashboard's colours, its values and its connection status,
// marked as coming from the broker. It reads the broker only and never connects to a controller.
class BrokerCardsPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int REFRESH_MILLISECONDS = 500;
  static constexpr int VALUE_COUNT = 4;

  BrokerCardsPanel(std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);
  ~BrokerCardsPanel() override;

  // Opens the broker dialog (host, port, TLS with a CA file, group) and connects on OK.
  void open_broker_dialog();
  // Subscribes to `group` on the broker; replaces an earlier subscription. Throws
  // kelmora::InvalidArgument for unsafe settings.
  void connect_to(sparkplug::BrokerSettings settings, const std::string& group);
  void disconnect_broker();
  // Applies what has arrived and redraws the cards (the timer's step, public for tests).
  void refresh();
  const sparkplug::PlantView& view() const { return view_; }

 private:
  struct Card {
    QWidget* frame = nullptr;
    QLabel* state = nullptr;
    QLabel* connection = nullptr;
    QLabel* source = nullptr;
    std::vector<QLabel*> values;
  };
  void _rebuild_cards();
  void _update_card(Card& card, const sparkplug::BrokerMachine& machine);

  std::shared_ptr<Dialogs> dialogs_;
  std::unique_ptr<sparkplug::BrokerFeed> feed_;
  sparkplug::PlantView view_;
  std::map<std::pair<std::string, std::string>, Card> cards_;
  QLabel* status_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QWidget* grid_holder_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace kelmora::ui
