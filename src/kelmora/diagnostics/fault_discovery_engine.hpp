// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/models/tag_node.hpp"

namespace kelmora::diagnostics {

// Distinct upper-case words, sorted.
using WordList = std::vector<std::string>;

struct PolarityVerdict {
  DiagnosticPolarity polarity;
  std::string_view reason;
};

struct ScopeVerdict {
  DiagnosticScope scope;
  std::string_view reason;
};

struct EligibilityVerdict {
  AutoMonitorEligibility eligibility;
  std::vector<std::string> reasons;
};

namespace detail {
struct FaultDiscoveryEngineHooks;
}

// Decides from names and structure alone which tags are diagnostic points, how sure it is, their
// polarity and scope, and whether monitoring may watch them unasked. Holds nothing but its minimum
// score, so one engine may be used from any thread; the same node always gets the same decision.
class FaultDiscoveryEngine {
 public:
  explicit FaultDiscoveryEngine(int minimum_score = 60);

  int minimum_score() const { return minimum_score_; }

  // Every candidate of every tree, walked root by root, sorted by score (high first) and then by
  // lower-cased full path; equal keys keep walk order. The candidates borrow the forest's nodes.
  std::vector<DiagnosticCandidate> discover(const std::vector<models::TagNode>& roots) const;
  // The same, with candidates that keep the shared forest alive.
  std::vector<DiagnosticCandidate> discover(
      const std::shared_ptr<const std::vector<models::TagNode>>& roots) const;
  // Exactly the candidate of evaluate(node). Both borrow the node, so a temporary would dangle.
  std::optional<DiagnosticCandidate> classify(const models::TagNode& node) const;
  DiagnosticDecision evaluate(const models::TagNode& node) const;
  std::optional<DiagnosticCandidate> classify(const models::TagNode&& node) const = delete;
  DiagnosticDecision evaluate(const models::TagNode&& node) const = delete;
  std::vector<DiagnosticCandidate> discover(const std::vector<models::TagNode>&& roots) const = delete;

  // The aggregate healthy-status classification (FAULT, starting score 95); its pattern matches nothing.
  static const Rule& HEALTH_STATUS_RULE();

 private:
  friend struct detail::FaultDiscoveryEngineHooks;

  // Building blocks, each a pure function usable alone (tests reach them through the hooks below).
  static std::string _normalize_text(std::string_view text);
  // Views into `path`.
  static std::vector<std::string_view> _path_segments(std::string_view path);
  static std::string _parent_search_text(const models::TagNode& node);
  static WordList _parent_words(const models::TagNode& node);
  static PolarityVerdict _infer_polarity(const models::TagNode& node);
  static bool _health_status_match(const models::TagNode& node, std::string_view leaf_text);
  // `parent_words` are the node's _parent_words.
  static ScopeVerdict _diagnostic_scope(const models::TagNode& node, const WordList& parent_words);
  static EligibilityVerdict _auto_monitor_decision(std::string_view data_type, DiagnosticConfidence confidence,
                                                   DiagnosticPolarity polarity, const WordList& parent_words,
                                                   DiagnosticScope scope);
  static bool _has_device_context(const WordList& words);
  static bool _has_process_context(const WordList& words);
  static bool _is_builtin_internal_noise(const models::TagNode& node);
  // `segment` arrives upper-cased.
  static bool _looks_like_builtin_context(std::string_view segment);
  static bool _is_anonymous_expanded_bit(const models::TagNode& node);
  static bool _is_non_active_diagnostic_control(const models::TagNode& node);
  static DiagnosticConfidence _confidence(int score);
  // The upper-case words of a text's normalisation.
  static WordList _words(std::string_view text);

  // Which of RULES match a leaf's text (bit i: rule i), by the leaf's name: a forest repeats its
  // member names in every instance of a structure. The names are views into the tree being scanned.
  struct LeafRules {
    static constexpr std::size_t MAX_NAMES = 65'536;  // bounds the memory a forest of distinct names takes
    std::unordered_map<std::string_view, std::uint32_t> by_name;
  };
  static std::uint32_t _leaf_rules(const models::TagNode& node, std::string_view leaf_text, LeafRules* memo);

  std::optional<DiagnosticCandidate> _classify_candidate(const models::TagNode& node, LeafRules* memo) const;
  std::optional<DiagnosticCandidate> _build_candidate(const models::TagNode& node, const Rule& strongest,
                                                      int score, std::vector<std::string> reasons,
                                                      DiagnosticPolarity polarity) const;
  static DiagnosticDecision _rejected_decision(const models::TagNode& node, std::string reason);

  // The rejection reason, or the candidate; shared by evaluate, classify and discover.
  struct Verdict {
    std::string_view rejection;
    std::optional<DiagnosticCandidate> candidate;
  };
  Verdict _decide(const models::TagNode& node, LeafRules* memo = nullptr) const;

  int minimum_score_;
};

namespace detail {

// The engine's building blocks, for tests only.
struct FaultDiscoveryEngineHooks {
  static constexpr auto normalize_text = &FaultDiscoveryEngine::_normalize_text;
  static constexpr auto path_segments = &FaultDiscoveryEngine::_path_segments;
  static constexpr auto infer_polarity = &FaultDiscoveryEngine::_infer_polarity;
  static constexpr auto looks_like_builtin_context = &FaultDiscoveryEngine::_looks_like_builtin_context;
  static constexpr auto is_builtin_internal_noise = &FaultDiscoveryEngine::_is_builtin_internal_noise;
};

}  // namespace detail

}  // namespace kelmora::diagnostics
