// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/machine_card.hpp"

#include <utility>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::view {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(models::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

CardRole state_role(monitoring::MachineState state) {
  switch (state) {
    case monitoring::MachineState::FAULTED: return CardRole::FAULTED;
    case monitoring::MachineState::RUNNING: return CardRole::RUNNING;
    case monitoring::MachineState::IDLE: return CardRole::IDLE;
    case monitoring::MachineState::STOPPED: return CardRole::STOPPED;
    case monitoring::MachineState::OFFLINE: return CardRole::OFFLINE;
    default: return CardRole::UNKNOWN;
  }
}

CardRole card_role(monitoring::MachineState state, CardQuality quality) {
  return quality == CardQuality::CHECK ? CardRole::CHECK : state_role(state);
}

monitoring::MachineStateAssessment assess_machine_state(const session::MachineSession& session,
                                                        const std::optional<MonitorActivity>& monitor,
                                                        const StateTags& tags) {
  const bool running = monitor && monitor->running;
  const bool connected = session::MachineSession::communication_available(
      monitor ? std::optional(monitor->health) : std::nullopt, running, session.snapshot() != nullptr);
  const bool monitoring = running && session::MachineSession::is_monitoring(true, monitor->health.state);
  return session.assess_state(connected, monitoring, non_blank(tags.running), non_blank(tags.ready),
                              session.state_rules());
}

MachineCard machine_card(const session::MachineSession& session, const profiles::MachineProfile& profile,
                         const std::optional<MonitorActivity>& monitor) {
  MachineCard card;
  card.plc_path = profile.plc_path;
  const bool running = monitor && monitor->running;
  card.ovrin_state = session::MachineSession::ovrin_state(running ? std::optional(monitor->health.state) : std::nullopt,
                                                          session.snapshot() != nullptr);
  card.state = assess_machine_state(session, monitor, {profile.running_tag, profile.ready_tag});

  const auto& readings = session.live_readings();
  card.live_tag_count = static_cast<int>(readings.size());
  bool any = false;
  bool all_good = true;
  for (const auto& reading : readings) {
    if (!reading.quality) continue;
    any = true;
    if (*reading.quality != plc::Quality::GOOD) all_good = false;
  }
  card.quality = !any ? CardQuality::NO_DATA : all_good ? CardQuality::GOOD : CardQuality::CHECK;
  card.role = card_role(card.state.state, card.quality);

  std::vector<std::string> tags;
  for (const auto& tag : profile.dashboard_tags) {
    if (tags.size() == CARD_VALUE_COUNT) break;
    if (std::string trimmed(models::trim(tag)); !trimmed.empty()) tags.push_back(std::move(trimmed));
  }
  if (tags.empty())
    for (std::size_t i = 0; i < readings.size() && tags.size() < CARD_VALUE_COUNT; ++i) tags.push_back(readings[i].tag);

  const auto& rows = session.live_items();
  const auto& values = session.latest_tag_values();
  card.values.reserve(tags.size());
  for (auto& tag : tags) {
    CardValue value{std::move(tag), std::nullopt, plc::Value()};
    if (const auto row = rows.find(value.tag); row != rows.end()) {
      value.quality = readings[static_cast<std::size_t>(row->second)].quality;
      if (value.quality == plc::Quality::GOOD)
        if (const auto found = values.find(value.tag); found != values.end()) value.value = found->second;
    }
    card.values.push_back(std::move(value));
  }
  return card;
}

}  // namespace kelmora::view
