// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "text/ascii_case.hpp"
#include "kelmora/models/tag_node.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kelmora::diagnostics {
namespace {

using models::TagNode;

constexpr std::string_view NOT_MONITORABLE = "Tag is not an individually monitorable atomic value.";
constexpr std::string_view BUILTIN_MEMBER = "Rockwell TIMER, COUNTER, or CONTROL internal member.";
constexpr std::string_view ANONYMOUS_BIT = "Anonymous expanded DINT bit has no diagnostic name.";
constexpr std::string_view CONTROL_TEXT =
    "Tag describes diagnostic control, configuration, handshake, history, or helper state rather than an "
    "active condition.";
constexpr std::string_view NO_KEYWORD =
    "No supported diagnostic keyword or deliberately inheritable diagnostic context was found.";

constexpr std::string_view KEYWORD_IN_NAME = "Diagnostic keyword appears in tag/member name";
constexpr std::string_view INHERITED = "Diagnostic context inherited from parent path";
constexpr std::string_view HEALTH_STATUS = "Leaf explicitly describes aggregate healthy status.";
constexpr std::string_view BOOL_SIGNAL = "BOOL diagnostic signal";
constexpr std::string_view PROGRAM_SCOPED = "Program-scoped diagnostic";

constexpr std::string_view HEALTHY_POLARITY = "Explicit healthy/no-fault semantics use active-low polarity.";
constexpr std::string_view NEGATION_POLARITY =
    "Negation exists but does not unambiguously define diagnostic polarity.";
constexpr std::string_view ABNORMAL_POLARITY = "Abnormal-condition semantics use active-high polarity.";

constexpr std::string_view NEEDS_BOOL = "Automatic monitoring requires a BOOL signal.";
constexpr std::string_view NEEDS_HIGH =
    "Automatic monitoring requires high-confidence diagnostic classification.";
constexpr std::string_view AMBIGUOUS = "Diagnostic negation/polarity is ambiguous.";
constexpr std::string_view NON_ACTIONABLE = "Parent hierarchy is non-actionable context: ";
constexpr std::string_view MANUAL_SELECTION = " diagnostic requires manual selection.";
constexpr std::string_view ELIGIBLE_TEXT =
    "High-confidence BOOL diagnostic is eligible for automatic monitoring.";
constexpr std::string_view DEVICE_INCIDENT =
    "Diagnostic may create a device-level incident but does not drive whole-machine FAULTED state.";
constexpr std::string_view MACHINE_INCIDENT = "Trusted machine/process diagnostic may drive FAULTED state.";

constexpr std::string_view SCOPE_CONFIGURATION = "Configuration-scoped diagnostic.";
constexpr std::string_view SCOPE_COMMUNICATION = "Communication/module-health diagnostic.";
constexpr std::string_view SCOPE_DEVICE = "Device/subsystem diagnostic.";
constexpr std::string_view SCOPE_MACHINE_LEAF = "Aggregate machine/cell/system diagnostic.";
constexpr std::string_view SCOPE_PROCESS = "Nearest scope is process/station.";
constexpr std::string_view SCOPE_MACHINE_NEAREST =
    "Nearest meaningful scope is aggregate machine/cell/system.";
constexpr std::string_view SCOPE_NOT_AGGREGATE = "Nearest scope is not aggregate.";
constexpr std::string_view SCOPE_NOT_ESTABLISHED = "Whole-machine relevance is not established.";

constexpr WordSet<7> COMPACT_HEALTHY_LEAVES({"NOALARM", "NOFAULT", "NOFAULTS", "FAULTFREE", "NOTFAULTED",
                                             "NOACTIVEFLT", "NOACTIVEFAULT"});
constexpr WordSet<3> NEGATION_WORDS({"NO", "NOT", "FREE"});
constexpr WordSet<3> HEALTHY_STATUS_WORDS({"OK", "NORMAL", "HEALTHY"});
constexpr std::array<std::string_view, 14> BUILTIN_CONTEXT_MARKERS = {
    "_TMR",     "TMR_", "_TIMER", "TIMER_", "_CTR",   "CTR_", "_COUNTER",
    "COUNTER_", "_CNT", "CNT_",   "_COUNT", "COUNT_", "_CTL", "CTL_"};

struct Patterns {
  std::array<Pattern, 4> healthy_leaves;
  Pattern numbered_device;
  Pattern numbered_process;
};

const Patterns& patterns() {
  static const Patterns compiled{
      std::array<Pattern, 4>{
          Pattern("(?:.* )?NO (?:ACTIVE )?(?:FAULT|FAULTS|FLT|ALARM|ALARMS|ALM)", false,
                  Pattern::Mode::FULL_MATCH),
          Pattern("(?:.* )?NOT FAULTED", false, Pattern::Mode::FULL_MATCH),
          Pattern("(?:.* )?FAULT FREE", false, Pattern::Mode::FULL_MATCH),
          Pattern("(?:MACHINE|CELL|LINE|SYSTEM|SAFETY) (?:IS )?(?:HEALTHY|OK|NORMAL)", false,
                  Pattern::Mode::FULL_MATCH),
      },
      Pattern(
          "(?:AXIS|CONVEYOR|CURTAIN|DRIVE|FAN|FIXTURE|GATE|MOTOR|PRESS|PUMP|RBT|ROBOT|SCANNER|SERVO|SPINDLE|"
          "TURNTABLE|VALVE|VFD)\\d+",
          false, Pattern::Mode::FULL_MATCH),
      Pattern("(?:OP|OPERATION|PROCESS|ST|STATION)\\d+", false, Pattern::Mode::FULL_MATCH),
  };
  return compiled;
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_upper(c) || is_lower(c) || is_digit(c);
}

using models::upper;

// Calls visit(word) for each blank-separated word of normalised text.
template <class Visit>
bool any_word(std::string_view normalized, Visit&& visit) {
  std::size_t start = 0;
  while (start < normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string_view::npos) end = normalized.size();
    if (end > start && visit(normalized.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

template <class Set>
bool meets(const WordList& words, const Set& set) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return set.contains(w); });
}

bool contains_word(const WordList& words, std::string_view word) {
  return std::binary_search(words.begin(), words.end(), word);
}

bool is_inheritable(DiagnosticCategory category) {
  return std::find(INHERITABLE_CATEGORIES.begin(), INHERITABLE_CATEGORIES.end(), category) !=
         INHERITABLE_CATEGORIES.end();
}

// The first rule with the highest score among the collected ones; earlier rules win ties.
const Rule* strongest_of(const std::vector<const Rule*>& collected) {
  const Rule* best = nullptr;
  for (const Rule* rule : collected)
    if (best == nullptr || rule->score > best->score) best = rule;
  return best;
}

std::vector<std::string> without_duplicates(std::vector<std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::string& text : texts)
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  return out;
}

}  // namespace

FaultDiscoveryEngine::FaultDiscoveryEngine(int minimum_score) : minimum_score_(minimum_score) {}

std::string FaultDiscoveryEngine::_normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_alnum(c)) {
      pending_space = true;
      continue;
    }
    // Camel case: a space between a lower-case letter or digit and the upper-case letter after it.
    if (i > 0 && is_upper(c) && (is_lower(text[i - 1]) || is_digit(text[i - 1]))) pending_space = true;
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::vector<std::string_view> FaultDiscoveryEngine::_path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  const auto is_separator = [](char c) { return c == '.' || c == '[' || c == ']' || c == ',' || c == ':'; };
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) segments.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

std::string FaultDiscoveryEngine::_parent_search_text(const TagNode& node) {
  const std::string recorded = node.parent_path();
  std::string_view parent = models::trim(recorded);
  if (parent.empty()) {
    const std::string_view path = node.full_path;
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos) parent = path.substr(0, dot);
  }
  return _normalize_text(parent);
}

WordList FaultDiscoveryEngine::_words(std::string_view text) {
  std::string normalized = _normalize_text(text);
  text::make_upper(normalized);
  WordList words;
  any_word(normalized, [&](std::string_view word) {
    words.emplace_back(word);
    return false;
  });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

WordList FaultDiscoveryEngine::_parent_words(const TagNode& node) {
  return _words(_parent_search_text(node));
}

DiagnosticConfidence FaultDiscoveryEngine::_confidence(int score) {
  if (score >= 90) return DiagnosticConfidence::HIGH;
  if (score >= 75) return DiagnosticConfidence::MEDIUM;
  return DiagnosticConfidence::LOW;
}

bool FaultDiscoveryEngine::_looks_like_builtin_context(std::string_view segment) {
  std::string normalized = _normalize_text(segment);
  text::make_upper(normalized);
  if (any_word(normalized, [](std::string_view word) { return BUILTIN_CONTEXT_TOKENS.contains(word); }))
    return true;
  return std::any_of(BUILTIN_CONTEXT_MARKERS.begin(), BUILTIN_CONTEXT_MARKERS.end(),
                     [&](std::string_view marker) { return segment.find(marker) != std::string_view::npos; });
}

bool FaultDiscoveryEngine::_is_builtin_internal_noise(const TagNode& node) {
  const std::string parent_type = upper(models::trim(node.parent_type().str()));
  if (!parent_type.empty())
    return BUILTIN_PARENT_TYPES.contains(parent_type) &&
           BUILTIN_INTERNAL_MEMBERS.contains(upper(models::trim(node.name)));

  // Without a recorded container type, judge by the path: a timer or counter member name below a
  // segment that reads like a timer or counter.
  const std::vector<std::string_view> segments = _path_segments(node.full_path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!BUILTIN_INTERNAL_MEMBERS.contains(upper(segments[i]))) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (_looks_like_builtin_context(upper(segments[j]))) return true;
  }
  return false;
}

bool FaultDiscoveryEngine::_is_anonymous_expanded_bit(const TagNode& node) {
  if (!node.bit) return false;
  if (upper(node.parent_type().str()) == "DINT") return true;
  std::string_view name = models::trim(node.name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return !name.empty() && std::all_of(name.begin(), name.end(), is_digit);
}

bool FaultDiscoveryEngine::_is_non_active_diagnostic_control(const TagNode& node) {
  if (ROCKWELL_CONFIGURATION_PATH().matches(node.full_path)) return true;
  std::string leaf = _normalize_text(node.name);
  text::make_upper(leaf);
  return any_word(leaf, [](std::string_view word) { return DIAGNOSTIC_CONTROL_TOKENS.contains(word); });
}

PolarityVerdict FaultDiscoveryEngine::_infer_polarity(const TagNode& node) {
  std::string leaf = _normalize_text(node.name);
  text::make_upper(leaf);
  std::string compact;
  for (char c : leaf)
    if (c != ' ') compact += c;
  if (COMPACT_HEALTHY_LEAVES.contains(compact)) return {DiagnosticPolarity::ACTIVE_LOW, HEALTHY_POLARITY};
  for (const Pattern& healthy : patterns().healthy_leaves)
    if (healthy.matches(leaf)) return {DiagnosticPolarity::ACTIVE_LOW, HEALTHY_POLARITY};
  if (any_word(leaf, [](std::string_view word) { return NEGATION_WORDS.contains(word); }))
    return {DiagnosticPolarity::UNKNOWN, NEGATION_POLARITY};
  return {DiagnosticPolarity::ACTIVE_HIGH, ABNORMAL_POLARITY};
}

bool FaultDiscoveryEngine::_health_status_match(const TagNode& node, std::string_view leaf_text) {
  std::string leaf = std::string(leaf_text);
  text::make_upper(leaf);
  if (!any_word(leaf, [](std::string_view word) { return HEALTHY_STATUS_WORDS.contains(word); })) return false;
  return _infer_polarity(node).polarity == DiagnosticPolarity::ACTIVE_LOW;
}

bool FaultDiscoveryEngine::_has_device_context(const WordList& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& word) {
    return DEVICE_TOKENS.contains(word) || patterns().numbered_device.matches(word);
  });
}

bool FaultDiscoveryEngine::_has_process_context(const WordList& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& word) {
    return PROCESS_TOKENS.contains(word) || patterns().numbered_process.matches(word);
  });
}

ScopeVerdict FaultDiscoveryEngine::_diagnostic_scope(const TagNode& node, const WordList& parent_words) {
  const WordList leaf_words = _words(node.name);
  WordList all_words;
  std::set_union(leaf_words.begin(), leaf_words.end(), parent_words.begin(), parent_words.end(),
                 std::back_inserter(all_words));

  if (contains_word(all_words, "CONFIG") || contains_word(all_words, "CONFIGURATION") ||
      ROCKWELL_CONFIGURATION_PATH().matches(node.full_path))
    return {DiagnosticScope::CONFIGURATION, SCOPE_CONFIGURATION};
  if (meets(all_words, COMMUNICATION_TOKENS)) return {DiagnosticScope::COMMUNICATION, SCOPE_COMMUNICATION};
  if (_has_device_context(all_words)) return {DiagnosticScope::DEVICE, SCOPE_DEVICE};
  if (meets(leaf_words, MACHINE_TOKENS)) return {DiagnosticScope::MACHINE, SCOPE_MACHINE_LEAF};

  // The nearest enclosing segment that says more than "alarms" or "status" decides.
  const std::vector<std::string_view> segments = _path_segments(node.full_path);
  for (std::size_t i = segments.size() > 0 ? segments.size() - 1 : 0; i-- > 0;) {
    WordList words = _words(segments[i]);
    std::erase_if(words, [](const std::string& word) { return ORGANIZATIONAL_SCOPE_TOKENS.contains(word); });
    if (words.empty()) continue;
    if (_has_process_context(words)) return {DiagnosticScope::PROCESS, SCOPE_PROCESS};
    if (meets(words, MACHINE_TOKENS)) return {DiagnosticScope::MACHINE, SCOPE_MACHINE_NEAREST};
    return {DiagnosticScope::UNKNOWN, SCOPE_NOT_AGGREGATE};
  }
  return {DiagnosticScope::UNKNOWN, SCOPE_NOT_ESTABLISHED};
}

EligibilityVerdict FaultDiscoveryEngine::_auto_monitor_decision(std::string_view data_type,
                                                                DiagnosticConfidence confidence,
                                                                DiagnosticPolarity polarity,
                                                                const WordList& parent_words,
                                                                DiagnosticScope scope) {
  const auto manual = [](std::string reason) {
    return EligibilityVerdict{AutoMonitorEligibility::MANUAL_ONLY, {std::move(reason)}};
  };
  if (data_type != "BOOL") return manual(std::string(NEEDS_BOOL));
  if (confidence != DiagnosticConfidence::HIGH) return manual(std::string(NEEDS_HIGH));
  if (polarity == DiagnosticPolarity::UNKNOWN) return manual(std::string(AMBIGUOUS));

  std::vector<std::string> context;
  for (const std::string& word : parent_words)  // already sorted
    if (NON_ACTIONABLE_CONTEXT_TOKENS.contains(word)) context.push_back(word);
  if (!context.empty()) {
    std::string reason(NON_ACTIONABLE);
    for (std::size_t i = 0; i < context.size(); ++i) reason += (i > 0 ? ", " : "") + context[i];
    return manual(reason + ".");
  }

  if (scope == DiagnosticScope::COMMUNICATION || scope == DiagnosticScope::CONFIGURATION) {
    std::string name(text(scope));
    name[0] = text::ascii_upper(name[0]);
    return manual(name + std::string(MANUAL_SELECTION));
  }
  return {AutoMonitorEligibility::ELIGIBLE, {std::string(ELIGIBLE_TEXT)}};
}

const Rule& FaultDiscoveryEngine::HEALTH_STATUS_RULE() {
  static const Rule rule{DiagnosticCategory::FAULT, Pattern("(?!)", false), 95, std::string(HEALTH_STATUS)};
  return rule;
}

std::optional<DiagnosticCandidate> FaultDiscoveryEngine::_build_candidate(const TagNode& node,
                                                                          const Rule& strongest, int score,
                                                                          std::vector<std::string> reasons,
                                                                          DiagnosticPolarity polarity) const {
  const std::string data_type = upper(node.data_type.str());
  if (data_type == "BOOL") {
    score += 5;
    reasons.emplace_back(BOOL_SIGNAL);
  }
  if (node.scope == "Program") reasons.emplace_back(PROGRAM_SCOPED);
  score = std::min(score, 100);
  if (score < minimum_score_) return std::nullopt;

  DiagnosticCandidate candidate;
  candidate.node = std::shared_ptr<const TagNode>(std::shared_ptr<const TagNode>(), &node);
  candidate.category = strongest.category;
  candidate.confidence = _confidence(score);
  candidate.score = score;
  // The parent's words and the scope serve both the eligibility and the candidate: worked out once.
  const WordList parent_words = _parent_words(node);
  const ScopeVerdict scope = _diagnostic_scope(node, parent_words);
  EligibilityVerdict eligibility =
      _auto_monitor_decision(data_type, candidate.confidence, polarity, parent_words, scope.scope);
  reasons.emplace_back(scope.reason);
  candidate.reasons = without_duplicates(std::move(reasons));
  candidate.auto_monitor_eligibility = eligibility.eligibility;
  candidate.eligibility_reasons = std::move(eligibility.reasons);
  candidate.polarity = polarity;
  candidate.scope = scope.scope;
  candidate.incident_eligible = candidate.auto_monitor_eligibility == AutoMonitorEligibility::ELIGIBLE;
  candidate.machine_fault_driving =
      candidate.incident_eligible && candidate.scope == DiagnosticScope::MACHINE;
  if (candidate.machine_fault_driving)
    candidate.eligibility_reasons.emplace_back(MACHINE_INCIDENT);
  else if (candidate.incident_eligible)
    candidate.eligibility_reasons.emplace_back(DEVICE_INCIDENT);
  return candidate;
}

std::uint32_t FaultDiscoveryEngine::_leaf_rules(const TagNode& node, std::string_view leaf_text, LeafRules* memo) {
  const std::vector<Rule>& rules = RULES();
  const bool memoised = memo != nullptr;  // the caller has checked that a mask holds every rule
  if (memoised)
    if (const auto found = memo->by_name.find(node.name); found != memo->by_name.end()) return found->second;
  std::uint32_t matched = 0;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].pattern.matches(leaf_text)) matched |= std::uint32_t{1} << i;
  if (memoised && memo->by_name.size() < LeafRules::MAX_NAMES) memo->by_name.emplace(node.name, matched);
  return matched;
}

std::optional<DiagnosticCandidate> FaultDiscoveryEngine::_classify_candidate(const TagNode& node,
                                                                             LeafRules* memo) const {
  const std::string leaf_text = _normalize_text(node.name);
  // Polarity only matters once something matched, so it is worked out on demand (it is pure).
  std::optional<PolarityVerdict> polarity;
  const auto polarity_of = [&]() -> const PolarityVerdict& {
    if (!polarity) polarity = _infer_polarity(node);
    return *polarity;
  };

  std::vector<const Rule*> matched;
  const std::vector<Rule>& rules = RULES();
  if (rules.size() <= 32) {
    const std::uint32_t leaf_rules = _leaf_rules(node, leaf_text, memo);
    for (std::size_t i = 0; i < rules.size(); ++i)
      if ((leaf_rules & (std::uint32_t{1} << i)) != 0) matched.push_back(&rules[i]);
  } else {
    for (const Rule& rule : rules)
      if (rule.pattern.matches(leaf_text)) matched.push_back(&rule);
  }
  if (!matched.empty()) {
    const Rule* strongest = strongest_of(matched);
    std::vector<std::string> reasons;
    for (const Rule* rule : matched) reasons.push_back(rule->reason);
    reasons.emplace_back(KEYWORD_IN_NAME);
    reasons.emplace_back(polarity_of().reason);
    return _build_candidate(node, *strongest, strongest->score, std::move(reasons), polarity_of().polarity);
  }

  if (_health_status_match(node, leaf_text)) {
    const Rule& health = HEALTH_STATUS_RULE();
    return _build_candidate(node, health, health.score, {health.reason, std::string(polarity_of().reason)},
                            polarity_of().polarity);
  }

  const std::string parent_text = _parent_search_text(node);
  if (parent_text.empty()) return std::nullopt;
  for (const Rule& rule : RULES())
    if (is_inheritable(rule.category) && rule.pattern.matches(parent_text)) matched.push_back(&rule);
  if (matched.empty()) return std::nullopt;
  const Rule* strongest = strongest_of(matched);
  std::vector<std::string> reasons;
  for (const Rule* rule : matched) reasons.push_back(rule->reason);
  reasons.emplace_back(INHERITED);
  return _build_candidate(node, *strongest, strongest->score, std::move(reasons), polarity_of().polarity);
}

DiagnosticDecision FaultDiscoveryEngine::_rejected_decision(const TagNode& node, std::string reason) {
  DiagnosticDecision decision;
  decision.node = std::shared_ptr<const TagNode>(std::shared_ptr<const TagNode>(), &node);
  decision.auto_monitor_eligibility = AutoMonitorEligibility::REJECTED;
  decision.reasons.push_back(std::move(reason));
  return decision;
}

FaultDiscoveryEngine::Verdict FaultDiscoveryEngine::_decide(const TagNode& node, LeafRules* memo) const {
  if (!node.is_monitorable()) return {NOT_MONITORABLE, std::nullopt};
  if (_is_builtin_internal_noise(node)) return {BUILTIN_MEMBER, std::nullopt};
  if (_is_anonymous_expanded_bit(node)) return {ANONYMOUS_BIT, std::nullopt};
  if (_is_non_active_diagnostic_control(node)) return {CONTROL_TEXT, std::nullopt};
  std::optional<DiagnosticCandidate> candidate = _classify_candidate(node, memo);
  if (!candidate) return {NO_KEYWORD, std::nullopt};
  return {{}, std::move(candidate)};
}

DiagnosticDecision FaultDiscoveryEngine::evaluate(const TagNode& node) const {
  Verdict verdict = _decide(node);
  if (!verdict.candidate) return _rejected_decision(node, std::string(verdict.rejection));
  DiagnosticDecision decision;
  decision.node = verdict.candidate->node;
  decision.auto_monitor_eligibility = verdict.candidate->auto_monitor_eligibility;
  decision.reasons = verdict.candidate->reasons;
  decision.reasons.insert(decision.reasons.end(), verdict.candidate->eligibility_reasons.begin(),
                          verdict.candidate->eligibility_reasons.end());
  decision.candidate = std::move(verdict.candidate);
  return decision;
}

std::optional<DiagnosticCandidate> FaultDiscoveryEngine::classify(const TagNode& node) const {
  return std::move(_decide(node).candidate);
}

std::vector<DiagnosticCandidate> FaultDiscoveryEngine::discover(const std::vector<TagNode>& roots) const {
  // DINT bits are never candidates (anonymous expanded bits), so the walk does not even make them.
  const auto scan = [this](const TagNode* first, const TagNode* last, std::vector<DiagnosticCandidate>& into,
                           LeafRules& memo) {
    for (const TagNode* root = first; root != last; ++root)
      for (const TagNode& node : root->walk_without_bits())
        if (std::optional<DiagnosticCandidate> candidate = _decide(node, &memo).candidate)
          into.push_back(std::move(*candidate));
  };
  // Deciding is a pure function of a node, so a plant-size forest is scanned by a few threads at once,
  // each taking the next chunk of roots; joined in chunk order, the candidates come in walk order as
  // from one scan.
  constexpr std::size_t CHUNK_ROOTS = 500;
  constexpr std::size_t PARALLEL_ROOTS = 8'000;
  constexpr std::size_t MAX_THREADS = 4;
  const std::size_t chunks = (roots.size() + CHUNK_ROOTS - 1) / CHUNK_ROOTS;
  const std::size_t threads =
      roots.size() < PARALLEL_ROOTS ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_THREADS);
  std::vector<std::vector<DiagnosticCandidate>> parts(chunks);
  std::vector<std::exception_ptr> failures(threads);
  std::atomic<std::size_t> next_chunk{0};
  const auto work = [&](std::size_t worker) {
    try {
      LeafRules memo;  // each thread its own
      for (std::size_t c = next_chunk++; c < chunks; c = next_chunk++)
        scan(roots.data() + c * CHUNK_ROOTS, roots.data() + std::min(roots.size(), (c + 1) * CHUNK_ROOTS), parts[c],
             memo);
    } catch (...) {
      failures[worker] = std::current_exception();
      next_chunk = chunks;  // the others stop at their next chunk
    }
  };
  {
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(work, t);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those there are (this one at least) share the chunks
      }
    }
    work(0);
    for (std::thread& worker : workers) worker.join();
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::vector<DiagnosticCandidate> found;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  found.reserve(total);
  for (auto& part : parts)
    for (DiagnosticCandidate& candidate : part) found.push_back(std::move(candidate));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(models::lower(found[i].full_path()), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const int score_a = found[a.second].score;
    const int score_b = found[b.second].score;
    if (score_a != score_b) return score_a > score_b;
    return a.first < b.first;
  });
  std::vector<DiagnosticCandidate> sorted;
  sorted.reserve(found.size());
  for (const auto& key : keys) sorted.push_back(std::move(found[key.second]));
  return sorted;
}

std::vector<DiagnosticCandidate> FaultDiscoveryEngine::discover(
    const std::shared_ptr<const std::vector<TagNode>>& roots) const {
  if (!roots) return {};
  std::vector<DiagnosticCandidate> found = discover(*roots);
  for (DiagnosticCandidate& candidate : found)
    candidate.node = std::shared_ptr<const TagNode>(roots, candidate.node.get());
  return found;
}

}  // namespace kelmora::diagnostics
