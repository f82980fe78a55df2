// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmora::monitoring {

// How a cycle-age record combines the answers of its tags: "all" (in any letter case) is ALL,
// anything else, or no "combine" at all, is ANY.
enum class Combine : std::uint8_t { ANY, ALL };

// How a record wrote its threshold; the configuration panel shows it back in the same form.
enum class ThresholdForm : std::uint8_t {
  MISSING,       // no "threshold"
  NOT_A_NUMBER,  // a text, a list, ...: the record gives no answer
  INTEGER,       // "45"
  REAL,          // "45.0"
};

// A "cycle_age" record: the machine counts as running while a tag's cycle age, in seconds, is at most
// the threshold.
struct CycleAgeRule {
  std::vector<std::string> tags;    // the non-empty texts of "tags", in order (repeats stay)
  std::optional<double> threshold;  // absent unless the record holds a number there
  ThresholdForm threshold_form = ThresholdForm::REAL;
  Combine combine = Combine::ANY;

  friend bool operator==(const CycleAgeRule&, const CycleAgeRule&) = default;
};

// A record of any other "type" (or of none): the engine does not evaluate it, but its tags are polled
// and count as state source tags.
struct OtherRule {
  std::string type;               // empty when the record has no text there
  std::vector<std::string> tags;  // the non-empty texts of "tags", in order

  friend bool operator==(const OtherRule&, const OtherRule&) = default;
};

// An entry of the list that is not a record: ignored everywhere, kept in the file.
struct NotARecord {
  friend bool operator==(const NotARecord&, const NotARecord&) = default;
};

// One entry of a profile's "state_rules" list, read once when the profile is loaded. A rule read from
// a file also keeps the record as the file held it (keys in their order, keys of no meaning here
// included), so that saving the profile writes it back unchanged.
class StateRule {
 public:
  using Kind = std::variant<CycleAgeRule, OtherRule, NotARecord>;

  // A rule made here (the configuration panel): written from its typed form.
  explicit StateRule(Kind kind) : kind_(std::move(kind)) {}
  // A rule read from a profile file; `stored_record` is the record as compact JSON.
  StateRule(Kind kind, std::string stored_record) : kind_(std::move(kind)), stored_(std::move(stored_record)) {}

  const Kind& kind() const { return kind_; }
  const CycleAgeRule* cycle_age() const { return std::get_if<CycleAgeRule>(&kind_); }
  bool is_record() const { return !std::holds_alternative<NotARecord>(kind_); }
  // The non-empty texts of the record's "tags", in order; none for an entry that is not a record.
  const std::vector<std::string>& tags() const;
  // The record as its profile file held it; empty for a rule made here.
  const std::string& stored_record() const { return stored_; }

  friend bool operator==(const StateRule&, const StateRule&) = default;

 private:
  Kind kind_;
  std::string stored_;
};

using StateRules = std::vector<StateRule>;

}  // namespace kelmora::monitoring
