// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tools/plcsim/options.hpp"
#include "tools/plcsim/responder.hpp"

namespace kelmora::plcsim {

// The misbehaviour of a run (Faults), put on in front of an honest Responder: it refuses sessions and
// connections itself, cuts and stalls links, answers the reads of chosen tags with their error in place
// of the responder's answer, and breaks the lengths of replies; everything else passes through as the
// responder answers it. The faults may change at any time; each request sees one set of them. Safe to
// call from several I/O threads at once.
class FaultInjector {
 public:
  FaultInjector(Responder& responder, const SimulatorOptions& options);

  Outcome handle(LinkState& link, std::span<const std::uint8_t> frame);

  Faults faults() const;
  void set_faults(Faults faults);

 private:
  // The refusal of a Forward Open in `command_data` (SendRRData), or nothing when it holds none.
  std::optional<std::vector<std::uint8_t>> _refused_forward_open(std::span<const std::uint8_t> command_data);
  // `reply` with the reads of faulted tags in `request` answered by their errors; nothing when no read
  // of `request` is faulted.
  std::optional<std::vector<std::uint8_t>> _with_tag_errors(const Faults& faults, std::span<const std::uint8_t> request,
                                                            std::span<const std::uint8_t> reply) const;
  std::optional<std::vector<std::uint8_t>> _tag_errors_of(const Faults& faults, std::span<const std::uint8_t> request,
                                                          std::span<const std::uint8_t> reply) const;

  Responder& responder_;
  bool large_forward_open_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Faults> faults_;
};

}  // namespace kelmora::plcsim
