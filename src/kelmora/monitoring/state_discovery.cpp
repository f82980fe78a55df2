// SPDX-License-Identifier: Apache-2.0
#include "kelmora/monitoring/state_discovery.hpp"
#include "text/ascii_case.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/enum_text.hpp"

#include <algorithm>
#include <unordered_set>

#include "kelmora/diagnostics/pattern.hpp"

namespace kelmora::monitoring {
namespace {

using Engine = MachineStateDiscoveryEngine;
using models::TagNode;
using diagnostics::Pattern;
constexpr auto FULL = Pattern::Mode::FULL_MATCH;

constexpr std::array<std::string_view, 5> CONCEPT_TEXTS = {"running", "ready", "idle", "stopped", "cycle_age"};
constexpr std::array<std::string_view, 3> CONFIDENCE_TEXTS = {"high", "medium", "low"};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

using models::upper;

using models::join;

using Words = std::vector<std::string_view>;

Words split_words(std::string_view normalized) {
  Words words;
  std::size_t start = 0;
  while (start < normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string_view::npos) end = normalized.size();
    if (end > start) words.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& vocabulary, std::string_view word) {
  return std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end();
}

bool has_word(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Distinct words in ascending order, joined with ", ".
std::string sorted_list(Words words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

struct SuffixRule {
  Pattern pattern;
  StateSignalConcept concept_;
  int score;
};

struct Patterns {
  std::vector<SuffixRule> suffixes;
  // Names are normalised to upper case before matching, so every pattern is case-sensitive.
  Pattern cycle_age{"(?:SECONDS |TIME )?SINCE (?:LAST )?CYCLE|CYCLE AGE", false, FULL};
  Pattern cycle_duration{"CYCLE (?:TIME|DURATION)", false};
  Pattern numbered_subsystem{"(?:AXIS|CONVEYOR|DRIVE|FAN|MOTOR|PUMP|RBT|ROBOT|SERVO|SPINDLE|TURNTABLE|TT|VALVE)\\d+", false,
                             FULL};
  Pattern numbered_line{"LINE\\d*", false, FULL};
  Pattern numbered_station{"(?:OP|ST|STATION)\\d+", false, FULL};

  Patterns() {
    suffixes.reserve(8);
    const auto add = [&](std::string_view suffix, StateSignalConcept concept_value, int score) {
      suffixes.push_back({Pattern("(?:^| )" + std::string(suffix) + "\\z", false), concept_value, score});
    };
    add("RUNNING", StateSignalConcept::RUNNING, 95);
    add("(?:AUTO(?:MATIC)? )?CYCLE ACTIVE", StateSignalConcept::RUNNING, 90);
    add("(?:AUTO|AUTOMATIC) CYCLE", StateSignalConcept::RUNNING, 88);
    add("IN CYCLE", StateSignalConcept::RUNNING, 90);
    add("PRODUCTION ACTIVE", StateSignalConcept::RUNNING, 88);
    add("READY(?: TO RUN)?", StateSignalConcept::READY, 95);
    add("IDLE", StateSignalConcept::IDLE, 95);
    add("STOPPED", StateSignalConcept::STOPPED, 95);
  }
};

// Compiled once for the life of the process and shared by every engine.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool is_subsystem_word(std::string_view word) {
  return in(Engine::SUBSYSTEM_TOKENS, word) || patterns().numbered_subsystem.matches(word);
}
bool is_aggregate_word(std::string_view word) {
  return in(Engine::AGGREGATE_TOKENS, word) || patterns().numbered_line.matches(word);
}
bool is_station_word(std::string_view word) {
  return in(Engine::STATION_TOKENS, word) || patterns().numbered_station.matches(word);
}
bool any_of(const Words& words, bool (*test)(std::string_view)) { return std::any_of(words.begin(), words.end(), test); }

// Every name match needs one of these words somewhere in the name; checking the raw name first keeps
// the walk over a large tree cheap. Normalising only splits and upper-cases, so a name without any of
// them (in any letter case) can never match.
bool may_match(std::string_view name) {
  static constexpr std::array<std::string_view, 6> KEYS = {"run", "cycle", "production", "ready", "idle", "stopped"};
  for (std::string_view key : KEYS) {
    if (name.size() < key.size()) continue;
    for (std::size_t i = 0; i + key.size() <= name.size(); ++i) {
      std::size_t j = 0;
      while (j < key.size()) {
        if (text::ascii_lower(name[i + j]) != key[j]) break;
        ++j;
      }
      if (j == key.size()) return true;
    }
  }
  return false;
}

// Upper case, a space between a lower-case letter or digit and an upper-case letter, every other
// character a space, runs of spaces collapsed and trimmed.
std::string normalize(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    spaced += is_alnum(c) ? text::ascii_upper(c) : ' ';
    if ((is_lower(c) || is_digit(c)) && i + 1 < text.size() && is_upper(text[i + 1])) spaced += ' ';
  }
  std::string out;
  out.reserve(spaced.size());
  for (const char c : spaced) {
    if (c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The full path cut at every run of . [ ] , : with each piece normalised.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  const auto is_cut = [](char c) { return c == '.' || c == '[' || c == ']' || c == ',' || c == ':'; };
  while (start < path.size()) {
    while (start < path.size() && is_cut(path[start])) ++start;
    std::size_t end = start;
    while (end < path.size() && !is_cut(path[end])) ++end;
    if (end > start) segments.push_back(normalize(path.substr(start, end - start)));
    start = end;
  }
  return segments;
}

// Scope relevance from the normalised path segments (the node's own last) and the normalised leaf.
Engine::Relevance relevance_of(const std::vector<std::string>& segments, std::string_view leaf_text) {
  const Words leaf = split_words(leaf_text);
  const Words parent = segments.size() >= 2 ? split_words(segments[segments.size() - 2]) : Words{};
  if (any_of(parent, is_subsystem_word) || any_of(leaf, is_subsystem_word))
    return {-30, "Subsystem/device semantics are not whole-machine evidence."};
  if (any_of(leaf, is_aggregate_word)) return {20, "Machine/cell/line/system context has high relevance."};
  if (any_of(parent, is_aggregate_word)) return {15, "Immediate machine/cell/line/system parent has high relevance."};
  if (any_of(leaf, is_station_word) || any_of(parent, is_station_word))
    return {-5, "Station/process context is retained below machine-level preference."};
  return {0, "No machine-level or device-level scope cue was found."};
}

}  // namespace

std::string_view text(StateSignalConcept value) { return CONCEPT_TEXTS[static_cast<std::size_t>(value)]; }
std::string_view text(StateSignalConfidence value) { return CONFIDENCE_TEXTS[static_cast<std::size_t>(value)]; }

std::optional<StateSignalConcept> parse_state_signal_concept(std::string_view value) {
  return models::parse_enum_text<StateSignalConcept>(CONCEPT_TEXTS, value);
}

std::optional<StateSignalConfidence> parse_state_signal_confidence(std::string_view value) {
  return models::parse_enum_text<StateSignalConfidence>(CONFIDENCE_TEXTS, value);
}

std::string StateSignalCandidate::reason() const { return join(reasons, "; "); }

std::vector<std::string> MachineStateDiscovery::monitor_tags() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& tag) {
    if (!tag.empty() && seen.insert(tag).second) out.push_back(tag);
  };
  for (const auto* group : {&running_tags, &ready_tags, &stopped_tags})
    for (const std::string& tag : *group) add(tag);
  for (const auto* single : {&running_tag, &ready_tag, &stopped_tag})
    if (*single) add(**single);
  return out;
}

std::string MachineStateDiscoveryEngine::_normalize(std::string_view text) { return normalize(text); }

std::optional<Engine::SemanticMatch> MachineStateDiscoveryEngine::_semantic_match(std::string_view text,
                                                                                  std::string_view data_type) {
  const Patterns& p = patterns();
  for (const SuffixRule& rule : p.suffixes) {
    if (rule.pattern.matches(text))
      return SemanticMatch{rule.concept_, rule.score,
                           "Leaf/member suffix matches " + std::string(monitoring::text(rule.concept_)) + " convention."};
  }
  const bool is_bool = upper(data_type) == "BOOL";
  if (!is_bool && p.cycle_age.matches(text))
    return SemanticMatch{StateSignalConcept::CYCLE_AGE, 90, "Name explicitly describes cycle age."};
  if (!is_bool && p.cycle_duration.matches(text))
    return SemanticMatch{StateSignalConcept::CYCLE_AGE, 20, "Cycle duration is not evidence of time since last cycle."};
  const Words words = split_words(text);
  if (has_word(words, "RUN") || has_word(words, "CYCLE") || has_word(words, "RUNNING") || has_word(words, "PRODUCTION"))
    return SemanticMatch{StateSignalConcept::RUNNING, 60, "Name contains a possible but ambiguous running term."};
  if (has_word(words, "READY"))
    return SemanticMatch{StateSignalConcept::READY, 60, "Name contains a possible but ambiguous ready term."};
  if (has_word(words, "IDLE"))
    return SemanticMatch{StateSignalConcept::IDLE, 60, "Name contains a possible but ambiguous idle term."};
  if (has_word(words, "STOPPED"))
    return SemanticMatch{StateSignalConcept::STOPPED, 60, "Name contains a possible but ambiguous stopped term."};
  return std::nullopt;
}

Engine::Relevance MachineStateDiscoveryEngine::_relevance_score(const TagNode& node, std::string_view leaf_text) {
  return relevance_of(path_segments(node.full_path), leaf_text);
}

std::string MachineStateDiscoveryEngine::_hard_parent_control(const std::vector<std::string>& parent_segments) {
  for (const std::string& segment : parent_segments) {
    const Words words = split_words(segment);
    if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return in(CONTROL_CONTAINER_TOKENS, w); }))
      return segment;
  }
  return {};
}

StateSignalConfidence MachineStateDiscoveryEngine::_confidence(int score) {
  if (score >= 90) return StateSignalConfidence::HIGH;
  if (score >= 70) return StateSignalConfidence::MEDIUM;
  return StateSignalConfidence::LOW;
}

std::optional<StateSignalCandidate> MachineStateDiscoveryEngine::classify(const TagNode& node) const {
  // The name test is the cheaper of the two and rejects nearly every node.
  if (!may_match(node.name) || !node.is_monitorable()) return std::nullopt;
  const std::string leaf_text = _normalize(node.name);
  const std::string& data_type = node.data_type.str();
  auto match = _semantic_match(leaf_text, data_type);
  if (!match) return std::nullopt;

  StateSignalCandidate candidate;
  candidate.tag = node.full_path;
  candidate.leaf_name = node.name;
  candidate.data_type = data_type;
  candidate.concept_ = match->concept_;
  candidate.semantic_score = match->score;
  std::vector<std::string> segments = path_segments(node.full_path);
  Relevance relevance = relevance_of(segments, leaf_text);
  candidate.relevance_score = relevance.score;
  candidate.reasons.reserve(5);
  candidate.reasons.push_back(std::move(match->reason));
  candidate.reasons.push_back(std::move(relevance.reason));

  if (!segments.empty()) segments.pop_back();
  const Words leaf = split_words(leaf_text);
  Words parent;
  for (const std::string& segment : segments)
    for (std::string_view word : split_words(segment)) parent.push_back(word);

  bool hard = false;
  int points_off = 0;
  const auto words_in = [](const Words& words, auto&& keep) {
    Words out;
    for (std::string_view w : words)
      if (keep(w)) out.push_back(w);
    return out;
  };

  const Words leaf_control = words_in(leaf, [](std::string_view w) { return in(CONTROL_TOKENS, w); });
  if (!leaf_control.empty()) {
    candidate.control_penalties.push_back("Control semantics in leaf/member: " + sorted_list(leaf_control));
    candidate.reasons.emplace_back("Control-oriented leaf/member describes a control rather than status.");
    hard = true;
  } else if (const std::string container = _hard_parent_control(segments); !container.empty()) {
    candidate.control_penalties.push_back("Command/control container: " + container);
    candidate.reasons.emplace_back("The semantic hierarchy identifies a control container.");
    hard = true;
  } else if (const Words noise = words_in(parent, [](std::string_view w) {
               return in(CONTROL_TOKENS, w) && !in(ORGANIZATIONAL_TOKENS, w);
             });
             !noise.empty()) {
    candidate.control_penalties.push_back("Parent control/noise context: " + sorted_list(noise));
    candidate.reasons.emplace_back("Parent context lowers confidence but is not decisive.");
    points_off += 40;
  }

  std::string leaf_transient = sorted_list(words_in(leaf, [](std::string_view w) { return in(TRANSIENT_TOKENS, w); }));
  if (has_word(leaf, "ONE") && has_word(leaf, "SHOT")) leaf_transient += leaf_transient.empty() ? "ONE SHOT" : ", ONE SHOT";
  if (!leaf_transient.empty()) {
    candidate.control_penalties.push_back("Transient/event semantics in leaf/member: " + leaf_transient);
    candidate.reasons.emplace_back("A transient pulse/event is not a maintained state.");
    hard = true;
  } else if (const Words transient = words_in(parent, [](std::string_view w) { return in(TRANSIENT_TOKENS, w); });
             !transient.empty()) {
    candidate.control_penalties.push_back("Transient/event parent context: " + sorted_list(transient));
    candidate.reasons.emplace_back("Event-oriented hierarchy lowers maintained-state confidence.");
    points_off += 40;
  }

  if (has_word(leaf, "DRY") && has_word(leaf, "RUN")) {
    candidate.control_penalties.emplace_back("Dry-run context is not production-running state.");
    hard = true;
  }

  int score = hard ? 0 : candidate.semantic_score + candidate.relevance_score - points_off;
  score = std::clamp(score, 0, 100);
  if (upper(data_type) != "BOOL") {
    candidate.reasons.emplace_back(candidate.concept_ == StateSignalConcept::CYCLE_AGE
                                       ? "Numeric cycle-age use requires an explicit threshold."
                                       : "Automatic state signals must be BOOL.");
    score = std::min(score, minimum_score - 1);
  }
  candidate.score = score;
  candidate.confidence = _confidence(score);
  if (score < minimum_score) candidate.reasons.emplace_back("Score is below the automatic-selection threshold.");
  return candidate;
}

Engine::Selection MachineStateDiscoveryEngine::_select(const std::vector<StateSignalCandidate>& candidates,
                                                       std::initializer_list<StateSignalConcept> concepts) {
  std::vector<const StateSignalCandidate*> eligible;
  for (const StateSignalCandidate& c : candidates) {
    if (std::find(concepts.begin(), concepts.end(), c.concept_) == concepts.end()) continue;
    if (c.score < minimum_score || upper(c.data_type) != "BOOL") continue;
    eligible.push_back(&c);
  }
  if (eligible.empty()) return {{}, "No high-confidence signal was found."};
  std::sort(eligible.begin(), eligible.end(), [](const StateSignalCandidate* a, const StateSignalCandidate* b) {
    if (a->score != b->score) return a->score > b->score;
    return a->tag < b->tag;
  });
  const StateSignalCandidate* best = eligible.front();
  std::vector<const StateSignalCandidate*> plausible;
  for (const StateSignalCandidate* c : eligible)
    if (c->score >= best->score - 5) plausible.push_back(c);
  if (plausible.size() == 1)
    return {{best}, "Selected " + best->tag + " at score " + std::to_string(best->score) + "."};

  std::vector<const StateSignalCandidate*> equivalent;
  for (const StateSignalCandidate* c : plausible)
    if (c->concept_ == best->concept_ && c->relevance_score > 0) equivalent.push_back(c);
  const auto tags_of = [](const std::vector<const StateSignalCandidate*>& list) {
    std::vector<std::string> tags;
    for (const StateSignalCandidate* c : list) tags.push_back(c->tag);
    return join(tags, ", ");
  };
  if (best->relevance_score > 0 && equivalent.size() >= 2)
    return {equivalent, "Selected equivalent whole-machine evidence group: " + tags_of(equivalent) + "."};
  return {{},
          "Ambiguous similarly scored candidates do not establish an equivalent whole-machine evidence group: " +
              tags_of(plausible) + "."};
}

MachineStateDiscovery MachineStateDiscoveryEngine::discover(const std::vector<TagNode>& roots) const {
  MachineStateDiscovery result;
  // A DINT bit's name (".0" to ".31") holds none of the state words, so bits are never candidates
  // and the walk does not make them.
  models::walk_forest_without_bits(roots, [&](const TagNode& node) {
    if (auto candidate = classify(node)) result.candidates.push_back(std::move(*candidate));
  });

  const Selection running = _select(result.candidates, {StateSignalConcept::RUNNING});
  const Selection ready = _select(result.candidates, {StateSignalConcept::READY, StateSignalConcept::IDLE});
  const Selection stopped = _select(result.candidates, {StateSignalConcept::STOPPED});

  std::unordered_set<const StateSignalCandidate*> selected;
  for (const Selection* s : {&running, &ready, &stopped}) selected.insert(s->selected.begin(), s->selected.end());
  const auto in_group_concept = [&](StateSignalConcept concept_value) {
    for (const Selection* s : {&running, &ready, &stopped})
      if (s->selected.size() >= 2 && s->selected.front()->concept_ == concept_value) return true;
    return false;
  };

  // Decide every note first, then apply: the selections point into the candidate list.
  std::vector<std::string> notes(result.candidates.size());
  std::vector<bool> accepted(result.candidates.size(), false);
  for (std::size_t i = 0; i < result.candidates.size(); ++i) {
    const StateSignalCandidate& c = result.candidates[i];
    if (selected.contains(&c)) {
      accepted[i] = true;
      notes[i] = "Selected as an automatic state source.";
      continue;
    }
    if (c.score < minimum_score) continue;
    const bool is_ready = c.concept_ == StateSignalConcept::READY || c.concept_ == StateSignalConcept::IDLE;
    if (c.concept_ == StateSignalConcept::RUNNING && running.selected.empty()) notes[i] = running.reason;
    else if (is_ready && ready.selected.empty()) notes[i] = ready.reason;
    else if (c.concept_ == StateSignalConcept::STOPPED && stopped.selected.empty()) notes[i] = stopped.reason;
    else if (c.relevance_score <= 0 && in_group_concept(c.concept_))
      notes[i] = "Excluded from equivalent evidence group because its scope is not whole-machine/cell/system.";
  }

  const auto tags_of = [](const Selection& s) {
    std::vector<std::string> tags;
    for (const StateSignalCandidate* c : s.selected) tags.push_back(c->tag);
    return tags;
  };
  result.running_tags = tags_of(running);
  result.ready_tags = tags_of(ready);
  result.stopped_tags = tags_of(stopped);
  if (!running.selected.empty()) result.running_tag = running.selected.front()->tag;
  if (!ready.selected.empty()) {
    result.ready_tag = ready.selected.front()->tag;
    result.ready_concept = ready.selected.front()->concept_;
  }
  if (!stopped.selected.empty()) result.stopped_tag = stopped.selected.front()->tag;
  result.reasons = {running.reason, ready.reason, stopped.reason};

  for (std::size_t i = 0; i < result.candidates.size(); ++i) {
    result.candidates[i].accepted = accepted[i];
    if (!notes[i].empty()) result.candidates[i].reasons.push_back(std::move(notes[i]));
  }
  return result;
}

}  // namespace kelmora::monitoring
