// SPDX-License-Identifier: Apache-2.0
// The plant monitor's broker cards against a real Mosquitto broker on a loopback port of their own:
// a machine that a collector publishes gets a card with its state, values and connection, marked as
// coming from the broker, and goes OFFLINE on its death.

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "collector/loopback_processes.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/sparkplug/payload.hpp"
#include "kelmora/sparkplug/topic.hpp"
#include "kelmora/ui/broker_cards.hpp"

namespace kelmora::ui {
namespace {

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

QString label_text(QWidget* card, const char* name) {
  auto* label = card->findChild<QLabel*>(name);
  return label ? label->text() : QString();
}

TEST(BrokerCards, AMachineFromTheBrokerGetsACardAndGoesOfflineOnItsDeath) {
  if (std::string(KELMORA_MOSQUITTO).empty()) GTEST_SKIP() << "no mosquitto";
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-broker-cards-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test::Broker broker(KELMORA_MOSQUITTO, test::own_loopback(), dir);

  // A broker that is not there yet is tried again until it is.
  BrokerCardsPanel panel(std::make_shared<RecordingDialogs>());
  sparkplug::BrokerSettings settings;
  sparkplug::parse_host_port(broker.address(), settings);
  panel.connect_to(settings, "Plant");
  auto* status = panel.findChild<QLabel*>("broker_status_label");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    panel.refresh();
    return status->text().contains("cannot connect");
  }, 5000)) << status->text().toStdString();
  broker.start();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    panel.refresh();
    return status->text().contains(": connected");
  }, 8000)) << status->text().toStdString();
  QTest::qWait(300);  // subscribed

  // An edge node of the test's own, as a collector would publish.
  mqtt::async_client edge(broker.uri(), "test-edge", mqtt::create_options(MQTTVERSION_3_1_1));
  edge.connect()->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(edge.is_connected());
  auto publish = [&](const char* type, const std::string& device, Payload p) {
    edge.publish(sparkplug::Topic{"Plant", type, "Edge1", device}.str(), sparkplug::encode(p), 0, false)->wait_for(std::chrono::seconds(2));
  };
  publish("NBIRTH", "", Payload{.seq = 0, .metrics = {Metric{.name = "bdSeq", .datatype = DataType::UInt64, .value = std::uint64_t{3}}}});
  publish("DBIRTH", "Press 3",
          Payload{.seq = 1,
                  .metrics = {Metric{.name = "Machine/State", .datatype = DataType::String, .value = std::string("FAULTED")},
                              Metric{.name = "Connection/Health", .datatype = DataType::String, .value = std::string("CONNECTED")},
                              Metric{.name = "Tags/Count", .datatype = DataType::Int32, .value = std::int64_t{41}}}});
  publish("DDATA", "Press 3", Payload{.seq = 2, .metrics = {Metric{.name = "Tags/Count", .datatype = DataType::Int32, .value = std::int64_t{42}}}});

  QWidget* card = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    panel.refresh();
    card = panel.findChild<QWidget*>("broker_card");
    return card && label_text(card, "broker_card_value").contains("42");
  }, 5000));
  EXPECT_EQ(label_text(card, "broker_card_name"), "Press 3");
  EXPECT_TRUE(label_text(card, "broker_card_source").contains("FROM BROKER"));
  EXPECT_EQ(label_text(card, "broker_card_state"), "FAULTED");
  EXPECT_TRUE(card->findChild<QLabel*>("broker_card_state")->styleSheet().contains("#b42318"));
  EXPECT_TRUE(label_text(card, "broker_card_connection").contains("CONNECTED"));
  EXPECT_EQ(label_text(card, "broker_card_value"), "Count = 42");

  // A late will of an older session says nothing; the device's own death does.
  publish("NDEATH", "", Payload{.metrics = {Metric{.name = "bdSeq", .datatype = DataType::UInt64, .value = std::uint64_t{2}}}});
  publish("DDEATH", "Press 3", Payload{.seq = 3});
  ASSERT_TRUE(QTest::qWaitFor([&] {
    panel.refresh();
    card = panel.findChild<QWidget*>("broker_card");
    return card && label_text(card, "broker_card_state") == "OFFLINE";
  }, 5000));
  EXPECT_TRUE(label_text(card, "broker_card_connection").contains("lost"));
  edge.disconnect()->wait_for(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
}

TEST(BrokerCards, UnsafeBrokerSettingsAreRefused) {
  BrokerCardsPanel panel(std::make_shared<RecordingDialogs>());
  sparkplug::BrokerSettings remote;
  sparkplug::parse_host_port("192.0.2.10:1883", remote);
  EXPECT_THROW(panel.connect_to(remote, "Plant"), kelmora::InvalidArgument);  // plain TCP off this machine
  sparkplug::BrokerSettings local;
  sparkplug::parse_host_port("127.0.0.1:1883", local);
  EXPECT_THROW(panel.connect_to(local, "Pla/nt"), kelmora::InvalidArgument);
}

}  // namespace
}  // namespace kelmora::ui
