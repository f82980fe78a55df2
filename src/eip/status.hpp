// SPDX-License-Identifier: Apache-2.0
#pragma once

// Status codes of EtherNet/IP and CIP, one table per code set: encapsulation status, CIP general
// status and the extended status words under a general status. Each entry has its constant, a name
// (the short text of messages, "Path destination unknown"), what happened, and what the engineer
// should check. The constants below and the lookups are made from the same lists
// (status_*.inc), so a code cannot have a constant without a text or a text without its constant.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "eip/wire.hpp"

namespace eip {

#define KELMORA_EIP_STATUS(code, constant, ...) inline constexpr std::uint32_t constant = code;
namespace encap_status {
#include "eip/status_encapsulation.inc"
}  // namespace encap_status
#undef KELMORA_EIP_STATUS

#define KELMORA_EIP_STATUS(code, constant, ...) inline constexpr std::uint8_t constant = code;
namespace status {
#include "eip/status_general.inc"
}  // namespace status
#undef KELMORA_EIP_STATUS

#define KELMORA_EIP_EXTENDED(general, code, constant, ...) inline constexpr std::uint16_t constant = code;
namespace extended {
#include "eip/status_extended.inc"
}  // namespace extended
#undef KELMORA_EIP_EXTENDED

struct StatusInfo {
  std::string_view constant;  // "PATH_DESTINATION_UNKNOWN"
  std::string_view name;      // "Path destination unknown"
  std::string_view happened;  // one sentence: what the controller said
  std::string_view check;     // one or two sentences: where the engineer should look
};

struct StatusEntry {
  std::uint32_t code = 0;
  StatusInfo info;
};
struct ExtendedStatusEntry {
  std::uint8_t general = 0;
  std::uint16_t code = 0;
  StatusInfo info;
};

// The tables, in code order.
std::span<const StatusEntry> encapsulation_statuses();
std::span<const StatusEntry> general_statuses();
std::span<const ExtendedStatusEntry> extended_statuses();

// The table's entry, or null for a code not in it.
const StatusInfo* find_encapsulation_status(std::uint32_t code);
const StatusInfo* find_general_status(std::uint8_t code);
const StatusInfo* find_extended_status(std::uint8_t general, std::uint16_t code);

// What a refusal means, for any codes a reply can carry: the extended status's entry when the table
// knows it, else the general status's, else the encapsulation status's; for a code no table knows, an
// entry that says so (constant "UNKNOWN"). Empty codes give the UNKNOWN entry too.
StatusInfo status_info(const StatusCodes& codes);
// "What happened: ...\nWhat to check: ..." for a user, or "" when `codes` is empty.
std::string status_advice(const StatusCodes& codes);

// "Unsupported command", ... for an encapsulation status; "" for 0.
std::string encap_status_text(std::uint32_t status);
// "Path destination unknown", ... from the table; "Unknown status 0x42" otherwise.
std::string general_status_text(std::uint8_t general);
// The text of an extended status word under a general status, or "" when not in the table.
std::string extended_status_text(std::uint8_t general, std::uint16_t extended);
// General text, plus the first extended status when present: "General error (extended status
// 0x2105: Index out of range)".
std::string status_text(std::uint8_t general, std::span<const std::uint16_t> additional = {});

}  // namespace eip
