// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelmora/monitoring/machine_state.hpp"
#include "kelmora/monitoring/state_resolver.hpp"
#include "kelmora/plc/read_only_monitor.hpp"
#include "kelmora/plc/tag_update.hpp"
#include "kelmora/plc/value.hpp"
#include "kelmora/profiles/machine_profile.hpp"
#include "kelmora/session/machine_session.hpp"

namespace kelmora::view {

// Values a plant dashboard card shows at most.
inline constexpr std::size_t CARD_VALUE_COUNT = 5;

// The card's "Quality:" over the rows of the current run: NO_DATA before any row has been read, GOOD
// while every row read so far reads GOOD, CHECK once one does not.
enum class CardQuality : std::uint8_t { NO_DATA, GOOD, CHECK };

// What a card's accent (badge, state line, selection border) means; the window gives each a colour.
// CHECK (a tag reads BAD) wins over the machine state.
enum class CardRole : std::uint8_t { CHECK, FAULTED, RUNNING, IDLE, STOPPED, OFFLINE, UNKNOWN };

CardRole state_role(monitoring::MachineState state);
CardRole card_role(monitoring::MachineState state, CardQuality quality);

// A machine window's monitor as its card needs it; a window without a monitor has none.
struct MonitorActivity {
  bool running = false;
  plc::ConnectionHealth health;
};

// The running and ready tags a machine's state is read from, as its window holds them (saved or not).
struct StateTags {
  std::optional<std::string> running;
  std::optional<std::string> ready;
};

// One dashboard value: its tag and, for a row read GOOD in the current run, its value.
struct CardValue {
  std::string tag;
  std::optional<plc::Quality> quality;  // absent: no row for the tag, or none read yet in this run
  plc::Value value;                     // the GOOD value; absent otherwise
};

// Everything one card shows, as data; the dashboard makes the texts.
struct MachineCard {
  std::string plc_path;
  std::string ovrin_state;  // what the tool does with the machine: OPEN, CONNECTED, MONITORING, ...
  monitoring::MachineStateAssessment state;
  CardQuality quality = CardQuality::NO_DATA;
  std::vector<CardValue> values;  // at most CARD_VALUE_COUNT
  int live_tag_count = 0;
  CardRole role = CardRole::UNKNOWN;
};

// The machine's state as the session's resolver decides it, with the window's monitor and state tags
// (blank tags count as none). The machine window's "State source:" line and its card both come from it.
monitoring::MachineStateAssessment assess_machine_state(const session::MachineSession& session,
                                                        const std::optional<MonitorActivity>& monitor,
                                                        const StateTags& tags);

// The card of one machine from its session and its profile: the profile gives the PLC path, the
// dashboard tags and the state tags; the session the rest. The values are the first CARD_VALUE_COUNT
// non-blank dashboard tags or, without any, the first rows of the current run.
MachineCard machine_card(const session::MachineSession& session, const profiles::MachineProfile& profile,
                         const std::optional<MonitorActivity>& monitor);

}  // namespace kelmora::view
