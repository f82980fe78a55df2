// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/text.hpp"
#include "kelmora/plc/definitions.hpp"

namespace kelmora::plc {

// The forest would grow past the node limit; the message names the limit and its setting.
class TreeLimitError : public std::runtime_error {
 public:
  explicit TreeLimitError(const std::string& message) : std::runtime_error(message) {}
};

// Turns uploaded tag and data-type definitions into the tag forest: arrays expanded into elements,
// structures into members, every DINT into 32 bit nodes, bounded by an element limit per array and a
// depth limit and a node limit. A pure computation; apart from the node limit it never rejects input.
// DINT bits are recorded on their DINT (see TagNode::dint_bits) rather than stored as nodes.
class TagTreeBuilder {
 public:
  // STRING counts as atomic: it is read as one value and never expanded.
  static constexpr std::array<std::string_view, 11> ATOMIC_TYPES = {
      "INT", "BOOL", "BYTE", "DINT", "LINT", "REAL", "SINT", "WORD", "DWORD", "LWORD", "STRING"};
  static constexpr std::array<std::string_view, 7> BUILTIN_TYPES = {
      "PID", "TIMER", "CONTROL", "COUNTER", "MESSAGE", "ALARM_ANALOG", "ALARM_DIGITAL"};

  struct BuiltinFallback {
    std::string_view type;  // upper-cased base type
    std::vector<MemberDefinition> members;
  };
  // Members a built-in type always has, appended when the upload lacks them.
  static const std::vector<BuiltinFallback> BUILTIN_MEMBER_FALLBACKS;

  // Nodes a tree may hold, DINT bits included; far above any real controller.
  static constexpr std::size_t DEFAULT_MAX_NODES = DEFAULT_MAX_TREE_NODES;
  // The node limit counts what a node costs, so that it bounds memory whatever the tree's shape: a
  // node the tree stores counts one for every NODE_COST_BYTES of it and its texts. A DINT's 32 bits
  // are stored nowhere (a flag on the DINT; a bit's node is made when it is asked for), so together
  // they count DINT_BITS_COST, a quarter of a unit a bit: an allowance for what is made for bits on
  // demand (the bit nodes of a DINT someone opens; the tag browser keeps no row of its own for a shown
  // bit, only a mask on the DINT's row). The default limit then holds well under a
  // gigabyte for any shape (bench/bench_node_memory.cpp).
  static constexpr std::size_t NODE_COST_BYTES = 64;
  static constexpr std::size_t DINT_BITS_COST = 8;
  static std::size_t node_cost(const std::string& name, const std::string& full_path);

  // A type text of the form BASE[COUNT] with the bracket group at the very end; of several trailing
  // bracket groups only the last is split off ("X[2][3]" gives base "X[2]" and count 3).
  struct ArrayPattern {
    struct Match {
      std::string_view base;
      std::int64_t count;
    };
    std::optional<Match> match(std::string_view text) const;
  };
  static constexpr ArrayPattern ARRAY_PATTERN{};

  // `max_array_elements`: elements built per array, over all dimensions; `max_depth`: the depth at
  // which expansion stops; `max_nodes`: the nodes the forest may hold (the setting max_tree_nodes),
  // over which `build()` throws TreeLimitError. Negative or zero limits are refused. The definitions
  // must outlive the builder (JsonTagTreeBuilder, in tag_tree_json.hpp, reads and holds JSON maps).
  explicit TagTreeBuilder(const Definitions& definitions, int max_array_elements = 100, int max_depth = 20,
                          std::size_t max_nodes = DEFAULT_MAX_NODES);
  TagTreeBuilder(const Definitions&& definitions, int max_array_elements = 100, int max_depth = 20,
                 std::size_t max_nodes = DEFAULT_MAX_NODES) = delete;

  // The ordered list of root nodes, sorted by lower-cased name (ties keep the input order).
  std::vector<models::TagNode> build() const;

 private:
  // The texts of one definition, interned once however many nodes share it.
  struct Prepared {
    models::Text raw_type;
    models::Text base_type;
    std::optional<std::int64_t> bracket_count;
    models::Text tag_type;
    models::Text external_access;
    models::Text type_class;
  };
  struct Split {
    std::string_view base;
    std::vector<std::int64_t> dimensions;
  };
  // The members of a structure: the uploaded list followed by the missing built-in fallbacks.
  struct Members {
    const std::vector<MemberDefinition>* uploaded = nullptr;
    const std::vector<MemberDefinition>* fallbacks = nullptr;
    std::uint32_t missing_fallbacks = 0;  // bit i set: fallback i is appended
    bool empty() const;
    template <class Visit>
    void for_each(Visit&& visit) const;
  };

  void _init();
  const Prepared& _prepared(const ValueDefinition& definition) const;
  models::TagNode _build_node(std::string name, std::string path, const ValueDefinition& definition, int depth,
                              std::vector<models::Text>& active_types, bool element,
                              const models::Text* parent_type) const;
  models::TagNode _build_array(std::string name, std::string path, const ValueDefinition& definition,
                               const models::Text& base_type, std::vector<std::int64_t> dimensions, int depth,
                               std::vector<models::Text>& active_types) const;
  static Split _split_type_and_dimensions(std::string_view raw_type);
  Members _members(const ValueDefinition& definition, const models::Text& base_type) const;
  static Members _with_builtin_fallbacks(const std::vector<MemberDefinition>* members, const models::Text& base_type);
  static models::NodeKind _classify(const models::Text& base_type, const Members& members);
  static bool _hidden_member(std::string_view name);
  void _add_dint_bits(models::TagNode& node) const;
  static std::string _format_array_type(std::string_view base_type, const std::vector<std::int64_t>& dimensions);
  void _count(std::size_t nodes) const;

  const Definitions* definitions_;
  int max_array_elements_;
  int max_depth_;
  std::size_t max_nodes_;
  mutable std::size_t nodes_ = 0;
  mutable std::unordered_map<const ValueDefinition*, Prepared> prepared_;
};

}  // namespace kelmora::plc
