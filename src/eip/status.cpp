// SPDX-License-Identifier: Apache-2.0
#include "eip/status.hpp"

#include <algorithm>

namespace eip {

namespace {

#define KELMORA_EIP_STATUS(code, constant, name, happened, check) {code, {#constant, name, happened, check}},
constexpr StatusEntry ENCAPSULATION[] = {
#include "eip/status_encapsulation.inc"
};
constexpr StatusEntry GENERAL[] = {
#include "eip/status_general.inc"
};
#undef KELMORA_EIP_STATUS

#define KELMORA_EIP_EXTENDED(general, code, constant, name, happened, check) \
  {status::general, code, {#constant, name, happened, check}},
constexpr ExtendedStatusEntry EXTENDED[] = {
#include "eip/status_extended.inc"
};
#undef KELMORA_EIP_EXTENDED

constexpr StatusInfo UNKNOWN{"UNKNOWN", "Unknown status", "The controller answered with a status this program does not know.",
                             "Note the status number, and check the controller's firmware revision and the modules on "
                             "the route."};

// Lookups rely on the order; a list out of order fails the build instead.
template <typename Entry, std::size_t N>
constexpr bool in_code_order(const Entry (&table)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(table[i - 1].code < table[i].code)) return false;
  return true;
}
static_assert(in_code_order(ENCAPSULATION) && in_code_order(GENERAL));
constexpr bool extended_in_order() {
  for (std::size_t i = 1; i < std::size(EXTENDED); ++i) {
    const auto& a = EXTENDED[i - 1];
    const auto& b = EXTENDED[i];
    if (!(a.general < b.general || (a.general == b.general && a.code < b.code))) return false;
  }
  return true;
}
static_assert(extended_in_order());

const StatusInfo* find(std::span<const StatusEntry> table, std::uint32_t code) {
  const auto it = std::lower_bound(table.begin(), table.end(), code,
                                   [](const StatusEntry& e, std::uint32_t c) { return e.code < c; });
  return it != table.end() && it->code == code ? &it->info : nullptr;
}

}  // namespace

std::span<const StatusEntry> encapsulation_statuses() { return ENCAPSULATION; }
std::span<const StatusEntry> general_statuses() { return GENERAL; }
std::span<const ExtendedStatusEntry> extended_statuses() { return EXTENDED; }

const StatusInfo* find_encapsulation_status(std::uint32_t code) { return find(ENCAPSULATION, code); }
const StatusInfo* find_general_status(std::uint8_t code) { return find(GENERAL, code); }

const StatusInfo* find_extended_status(std::uint8_t general, std::uint16_t code) {
  for (const ExtendedStatusEntry& e : EXTENDED)
    if (e.general == general && e.code == code) return &e.info;
  return nullptr;
}

StatusInfo status_info(const StatusCodes& codes) {
  if (codes.general) {
    if (codes.extended)
      if (const StatusInfo* e = find_extended_status(*codes.general, *codes.extended)) return *e;
    if (const StatusInfo* g = find_general_status(*codes.general)) return *g;
  } else if (codes.encapsulation) {
    if (const StatusInfo* s = find_encapsulation_status(*codes.encapsulation)) return *s;
  }
  return UNKNOWN;
}

std::string status_advice(const StatusCodes& codes) {
  if (codes.empty()) return "";
  const StatusInfo info = status_info(codes);
  return "What happened: " + std::string(info.happened) + "\nWhat to check: " + std::string(info.check);
}

std::string encap_status_text(std::uint32_t code) {
  if (code == encap_status::SUCCESS) return "";
  if (const StatusInfo* s = find_encapsulation_status(code)) return std::string(s->name);
  return "Encapsulation status " + hex(code, 4);
}

std::string general_status_text(std::uint8_t general) {
  if (const StatusInfo* s = find_general_status(general)) return std::string(s->name);
  return "Unknown status " + hex(general);
}

std::string extended_status_text(std::uint8_t general, std::uint16_t extended) {
  const StatusInfo* s = find_extended_status(general, extended);
  return s != nullptr ? std::string(s->name) : std::string();
}

std::string status_text(std::uint8_t general, std::span<const std::uint16_t> additional) {
  std::string text = general_status_text(general);
  if (!additional.empty()) {
    const std::string extended = extended_status_text(general, additional[0]);
    text += " (extended status " + hex(additional[0], 4);
    if (!extended.empty()) text += ": " + extended;
    text += ")";
  }
  return text;
}

}  // namespace eip
