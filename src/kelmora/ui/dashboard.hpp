// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "kelmora/view/machine_card.hpp"

class QFrame;
class QLabel;

namespace kelmora::ui {

inline constexpr int DASHBOARD_CARD_WIDTH = 360;
// The surface width the column count is worked out from is never taken below this.
inline constexpr int DASHBOARD_MIN_SURFACE_WIDTH = 900;
inline constexpr int DASHBOARD_VALUE_WRAP = 315;
inline constexpr std::size_t DASHBOARD_VALUE_COUNT = view::CARD_VALUE_COUNT;
inline constexpr int DASHBOARD_REFRESH_MILLISECONDS = 500;

inline constexpr const char* CARD_BACKGROUND = "white";
inline constexpr const char* CARD_BORDER = "#cfd8e3";
inline constexpr const char* CARD_TEXT = "#16202a";
inline constexpr const char* CARD_PLC_TEXT = "#5d6b79";
inline constexpr const char* CARD_METRICS_BACKGROUND = "#f5f7fb";
inline constexpr const char* CARD_PLACEHOLDER_TEXT = "#7a8794";
inline constexpr const char* CARD_PLACEHOLDER = "No dashboard tag values available yet.";

// What one card shows, worked out afresh at every refresh from the machine's session.
struct DashboardRow {
  std::string name;
  view::MachineCard card;
};
using DashboardSnapshot = std::vector<DashboardRow>;

// The colour of a card role ("#1f6d3a" for RUNNING, ...); the broker cards use the same colours.
const char* role_colour(view::CardRole role);
// A card value's line: "Tag = 12.500", or "Tag = —" without a GOOD read.
std::string card_value_line(const view::CardValue& value);

// The card layout: which machines in which order, in how many columns. Cards are rebuilt only when
// this changes.
struct DashboardStructure {
  std::vector<std::string> names;
  int columns = 1;
  friend bool operator==(const DashboardStructure&, const DashboardStructure&) = default;
};

// max(1, floor(max(width, 900) / 360)).
int dashboard_columns(int surface_width);

// The widgets of one drawn card that a refresh updates in place.
struct DashboardCard {
  QFrame* card = nullptr;
  QLabel* name = nullptr;
  QLabel* badge = nullptr;
  QLabel* plc = nullptr;
  QLabel* quality = nullptr;
  QLabel* count = nullptr;
  QLabel* state = nullptr;
  std::array<QLabel*, DASHBOARD_VALUE_COUNT> values{};
  // What was last applied, so a steady dashboard sets nothing.
  std::string accent;
  bool selected = false;
  bool placeholder = false;
};

}  // namespace kelmora::ui
