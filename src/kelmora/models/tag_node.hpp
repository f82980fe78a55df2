// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/models/text.hpp"
#include "text/ascii_case.hpp"

namespace kelmora::models {

enum class NodeKind : std::uint8_t { UDT, BUILTIN, ARRAY, ARRAY_ELEMENT, ATOMIC, RECURSIVE_REFERENCE, DEPTH_LIMIT };

std::string_view text(NodeKind kind);                       // "udt", "array_element", ...
std::optional<NodeKind> parse_node_kind(std::string_view text);

// What a project file tells about a node that a controller cannot: its description and, for an alias
// tag, the tag it aliases. Owned by whoever built the tree (it outlives the tree); nodes point to it.
struct NodeNotes {
  std::string description;
  std::string alias_for;
};

// What the tree builder records about a node. Stored compactly because a forest holds millions of
// nodes; `metadata_json` (tag_node_json.hpp) renders it as the ordered key/value map the tools show.
struct NodeMetadata {
  enum class Shape : std::uint8_t { NONE, NODE, ARRAY_ROOT, DINT_BIT };
  Shape shape = Shape::NONE;
  bool has_parent = false;  // NODE: a structure member, so parent_type/parent_path name the structure
  bool truncated = false;   // ARRAY_ROOT: elements were cut off at the element limit
  Text raw_type;            // NODE: type text before splitting; ARRAY_ROOT: the element (base) type
  Text type_class;          // NODE: printable "type_class" of the definition
  Text parent_type;         // NODE with a parent: the structure's base type; DINT_BIT: "DINT"
  std::int64_t element_count = 0;  // ARRAY_ROOT
  std::int32_t shown_elements = 0;  // ARRAY_ROOT, when truncated
  const NodeNotes* notes = nullptr;  // from a project file, when it says anything about the node
  // A DINT's bits are not stored, so the project file's notes on them are kept here, one per bit.
  const std::array<const NodeNotes*, 32>* bit_notes = nullptr;
};

class TagNode;

// The 32 bit nodes of a DINT, made the first time someone asks for one of them by reference and then
// kept with the DINT. Walks do not make them: they pass over bits as transient nodes. A copy starts
// without them; a move takes them along.
class BitChildren {
 public:
  BitChildren() = default;
  BitChildren(const BitChildren&) {}
  BitChildren(BitChildren&& other) noexcept : nodes_(other.nodes_.exchange(nullptr)) {}
  BitChildren& operator=(const BitChildren&);
  BitChildren& operator=(BitChildren&& other) noexcept;
  ~BitChildren();

  const TagNode& get(const TagNode& owner, std::size_t bit) const;

 private:
  mutable std::atomic<TagNode*> nodes_{nullptr};  // an array of 32, or null
};

// The default texts of a node, interned once: a forest constructs millions of nodes.
const Text& default_tag_type();  // "atomic"
const Text& default_scope();     // "Controller"

// Depth-first, parent-before-children traversal that never copies a node.
class WalkIterator {
 public:
  using value_type = TagNode;
  using difference_type = std::ptrdiff_t;
  using reference = const TagNode&;
  using pointer = const TagNode*;
  using iterator_category = std::forward_iterator_tag;

  WalkIterator() = default;
  // `with_bits` false passes over DINT bits without making them.
  explicit WalkIterator(const TagNode* root, bool with_bits = true);
  WalkIterator(const WalkIterator& other);
  WalkIterator& operator=(const WalkIterator& other);
  WalkIterator(WalkIterator&&) noexcept;
  WalkIterator& operator=(WalkIterator&&) noexcept;
  ~WalkIterator();
  // A DINT's bit is a transient node, valid until the iterator moves on.
  reference operator*() const { return *current_; }
  pointer operator->() const { return current_; }
  WalkIterator& operator++();
  WalkIterator operator++(int) {
    WalkIterator copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const WalkIterator& a, const WalkIterator& b);

 private:
  struct Frame {
    const TagNode* node;
    std::size_t next_child;
  };
  void _enter_bit(const TagNode& owner, std::size_t bit);
  const TagNode* current_ = nullptr;
  int bit_ = -1;  // >= 0: current_ is the scratch node standing for that bit of stack_.back()
  std::vector<Frame> stack_;
  std::unique_ptr<TagNode> scratch_;
  bool with_bits_ = true;
};

struct WalkRange {
  const TagNode* root;
  bool with_bits = true;
  WalkIterator begin() const { return WalkIterator(root, with_bits); }
  WalkIterator end() const { return {}; }
};

class TagNode {
 public:
  std::string name;
  std::string full_path;
  Text data_type;
  NodeKind kind = NodeKind::ATOMIC;
  Text tag_type = default_tag_type();
  Text scope = default_scope();
  std::vector<std::int64_t> dimensions;
  Text external_access;
  std::optional<std::int64_t> bit;
  std::optional<std::int64_t> offset;
  NodeMetadata meta;
  // Members and elements. A DINT's 32 bits are not stored here: `dint_bits` says it has them after
  // these, and `child_count`, `child` and the walks include them.
  std::vector<TagNode> children;
  bool dint_bits = false;

  static constexpr std::size_t BIT_COUNT = 32;

  void add_child(TagNode child) { children.push_back(std::move(child)); }
  std::size_t child_count() const { return children.size() + (dint_bits ? BIT_COUNT : 0); }
  // The name of bit `n` of a DINT (".5"), and its full path, without making the bit node.
  static const std::string& bit_name(std::size_t n);
  std::string bit_path(std::size_t n) const { return std::string(full_path).append(bit_name(n)); }
  // Child `index` in display order, bits last; a bit node is made on first use and kept.
  const TagNode& child(std::size_t index) const {
    return index < children.size() ? children[index] : bits_.get(*this, index - children.size());
  }
  // Every child in order; bits as transient nodes, each valid during its call.
  template <class Visit>
  void for_each_child(Visit&& visit) const {
    for (const TagNode& c : children) visit(c);
    if (!dint_bits) return;
    TagNode transient;
    for (std::size_t n = 0; n < BIT_COUNT; ++n) {
      _fill_bit(transient, n);
      visit(static_cast<const TagNode&>(transient));
    }
  }
  bool is_leaf() const { return child_count() == 0; }
  bool is_monitorable() const;

  // The node itself, then each child's walk, in order.
  WalkRange walk() const { return WalkRange{this}; }
  // The same without DINT bits, for scans that never want them.
  WalkRange walk_without_bits() const { return WalkRange{this, false}; }
  template <class Visit>
  void visit(Visit&& visit_node) const {
    for (const TagNode& node : walk()) visit_node(node);
  }
  // Nodes whose lower-cased name, full path or data type contains the trimmed, lower-cased query, in
  // walk order; every node for an empty query.
  std::vector<const TagNode*> search(std::string_view query) const;

  // The project file's description of the node; empty when none is known.
  std::string_view description() const { return meta.notes ? std::string_view(meta.notes->description) : std::string_view(); }
  // The two annotations other parts read: the containing structure's (or DINT's) type and path,
  // empty for roots and array elements.
  const Text& parent_type() const;
  std::string parent_path() const;

 private:
  friend class BitChildren;
  friend class WalkIterator;

  // Writes bit `n` of this DINT into `out`, reusing its storage.
  void _fill_bit(TagNode& out, std::size_t n) const;
  static void _search_into(const TagNode& node, const std::string& needle, std::vector<const TagNode*>& found);

  BitChildren bits_;
};

// Walks every root in order; the discovery engines and lookups scan a forest this way.
template <class Visit>
void walk_forest(const std::vector<TagNode>& roots, Visit&& visit_node) {
  for (const TagNode& root : roots)
    for (const TagNode& node : root.walk()) visit_node(node);
}
template <class Visit>
void walk_forest_without_bits(const std::vector<TagNode>& roots, Visit&& visit_node) {
  for (const TagNode& root : roots)
    for (const TagNode& node : root.walk_without_bits()) visit_node(node);
}

// Lower- and upper-case copies of ASCII letters (tag names are ASCII in Logix): the one helper of the
// program, in src/text, named here too for the code that reads the tag model.
using kelmora::text::ascii_lower;
using kelmora::text::lower;
using kelmora::text::upper;
// Comparisons that lower-case `text` on the fly; the other side is already lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lowered);
bool contains_lowered(std::string_view text, std::string_view needle);
// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Surrounding white space removed.
std::string_view trim(std::string_view text);

// The flat summary of one uploaded tag.
struct ControllerTag {
  std::string name;
  std::string data_type;
  std::string scope;
  std::string dimensions;
  std::string external_access;

  friend bool operator==(const ControllerTag&, const ControllerTag&) = default;
};

}  // namespace kelmora::models
