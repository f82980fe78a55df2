#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/models/text.hpp"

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
// nodes; `TagNode::metadata()` renders it as the ordered key/value map the rest of the program shows.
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
};

class TagNode;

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
  explicit WalkIterator(const TagNode* root);
  reference operator*() const { return *current_; }
  pointer operator->() const { return current_; }
  WalkIterator& operator++();
  WalkIterator operator++(int) {
    WalkIterator copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const WalkIterator& a, const WalkIterator& b) { return a.current_ == b.current_; }

 private:
  struct Frame {
    const TagNode* node;
    std::size_t next_child;
  };
  const TagNode* current_ = nullptr;
  std::vector<Frame> stack_;
};

struct WalkRange {
  const TagNode* root;
  WalkIterator begin() const { return WalkIterator(root); }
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
  std::vector<TagNode> children;

  void add_child(TagNode child) { children.push_back(std::move(child)); }
  bool is_leaf() const { return children.empty(); }
  bool is_monitorable() const;

  // The node itself, then each child's walk, in order.
  WalkRange walk() const { return WalkRange{this}; }
  template <class Visit>
  void visit(Visit&& visit_node) const {
    for (const TagNode& node : walk()) visit_node(node);
  }
  // Nodes whose lower-cased name, full path or data type contains the trimmed, lower-cased query, in
  // walk order; every node for an empty query.
  std::vector<const TagNode*> search(std::string_view query) const;

  // The builder's annotations as an ordered map ("raw_type", "parent_type", "parent_path", ...).
  nlohmann::ordered_json metadata() const;
  // The project file's description of the node; empty when none is known.
  std::string_view description() const { return meta.notes ? std::string_view(meta.notes->description) : std::string_view(); }
  // The two annotations other parts read: the containing structure's (or DINT's) type and path,
  // empty for roots and array elements.
  const Text& parent_type() const;
  std::string parent_path() const;
};

// Walks every root in order; the discovery engines and lookups scan a forest this way.
template <class Visit>
void walk_forest(const std::vector<TagNode>& roots, Visit&& visit_node) {
  for (const TagNode& root : roots)
    for (const TagNode& node : root.walk()) visit_node(node);
}

// Lower-case copy (ASCII letters only: tag names are ASCII in Logix).
std::string lower(std::string_view text);
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Comparisons that lower-case `text` on the fly; the other side is already lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lowered);
bool contains_lowered(std::string_view text, std::string_view needle);
// Upper-case copy (ASCII letters only).
std::string upper(std::string_view text);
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

  static ControllerTag from_definition(const std::string& name, const nlohmann::ordered_json& definition);
  friend bool operator==(const ControllerTag&, const ControllerTag&) = default;
};

}  // namespace kelmora::models
