// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/tag_tree_builder.hpp"
#include "kelmora/models/tag_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "kelmora/models/errors.hpp"

namespace kelmora::plc {

using models::NodeKind;
using models::NodeMetadata;
using models::TagNode;
using models::Text;
namespace {
ValueDefinition fallback_value() {
  ValueDefinition v;
  v.type_name = "DINT";
  v.tag_type = "atomic";
  return v;
}
}  // namespace

const std::vector<TagTreeBuilder::BuiltinFallback> TagTreeBuilder::BUILTIN_MEMBER_FALLBACKS = {
    {"COUNTER", {{"PRE", fallback_value()}, {"ACC", fallback_value()}}},
};

namespace {

constexpr std::int64_t MAX_INT64 = std::numeric_limits<std::int64_t>::max();

// Texts every forest repeats; interned once instead of once per node.
struct CommonTexts {
  Text atomic{"atomic"};
  Text array{"array"};
  Text controller{"Controller"};
  Text program{"Program"};
};
const CommonTexts& common() {
  static const CommonTexts texts;
  return texts;
}

std::int64_t saturating_product(const std::vector<std::int64_t>& dimensions) {
  std::int64_t product = 1;
  for (const std::int64_t d : dimensions) {
    if (d == 0) return 0;
    if (product > MAX_INT64 / d) product = MAX_INT64;
    else product *= d;
  }
  return product;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
  return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

using models::upper;

bool is_dint(std::string_view base_type) {
  return base_type.size() == 4 && upper(base_type) == "DINT";
}

const Text& scope_of(std::string_view path) {
  return path.starts_with("Program:") ? common().program : common().controller;
}

void append_number(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string grouped(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::optional<TagTreeBuilder::ArrayPattern::Match> TagTreeBuilder::ArrayPattern::match(std::string_view text) const {
  if (text.size() < 4 || text.back() != ']') return std::nullopt;
  const std::size_t open = text.rfind('[');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty()) return std::nullopt;
  std::int64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    count = count > (MAX_INT64 - digit) / 10 ? MAX_INT64 : count * 10 + digit;
  }
  return Match{text.substr(0, open), count};
}

TagTreeBuilder::TagTreeBuilder(const Definitions& definitions, int max_array_elements, int max_depth,
                               std::size_t max_nodes)
    : definitions_(&definitions), max_array_elements_(max_array_elements), max_depth_(max_depth), max_nodes_(max_nodes) {
  _init();
}

void TagTreeBuilder::_init() {
  if (max_array_elements_ < 0) throw InvalidArgument("The array element limit must not be negative.");
  if (max_depth_ < 0) throw InvalidArgument("The depth limit must not be negative.");
  if (max_nodes_ == 0) throw InvalidArgument("The tree node limit (max_tree_nodes) must be at least 1.");
}

std::size_t TagTreeBuilder::node_cost(const std::string& name, const std::string& full_path) {
  // Texts longer than a string holds in place take their length on the heap.
  constexpr std::size_t IN_PLACE = 15;
  std::size_t bytes = sizeof(TagNode);
  for (const std::string* text : {&name, &full_path})
    if (text->size() > IN_PLACE) bytes += text->size() + 1;
  return (bytes + NODE_COST_BYTES - 1) / NODE_COST_BYTES;
}

void TagTreeBuilder::_count(std::size_t nodes) const {
  if (nodes > max_nodes_ || nodes_ > max_nodes_ - nodes)
    throw TreeLimitError("The tag tree would hold more than " + grouped(max_nodes_) +
                         " nodes, the limit set by max_tree_nodes; the controller's tags and types expand "
                         "further than any tree this program builds.");
  nodes_ += nodes;
}

std::vector<TagNode> TagTreeBuilder::build() const {
  nodes_ = 0;
  // Keyed by address: nothing may be left from an earlier build that ended in an error.
  prepared_.clear();
  std::vector<TagNode> roots;
  const std::vector<TagDefinition>& tags = definitions_->tags;
  // Every tag's definition and every member's is prepared once (and each array's element type):
  // room for them all at once instead of rehashing a plant-size table as it grows.
  std::size_t definitions = tags.size();
  for (const StructureDefinition& structure : definitions_->structures) definitions += structure.members.size();
  prepared_.reserve(definitions + definitions / 4);

  struct Root {
    std::string key;
    const TagDefinition* tag;
  };
  std::vector<Root> order;
  order.reserve(tags.size());
  for (const TagDefinition& tag : tags) order.push_back({models::lower(tag.name), &tag});
  // std::string compares char_traits<char>, i.e. as unsigned bytes: character code order for UTF-8.
  std::stable_sort(order.begin(), order.end(), [](const Root& a, const Root& b) { return a.key < b.key; });

  roots.reserve(order.size());
  std::vector<Text> active_types;
  active_types.reserve(static_cast<std::size_t>(std::min(max_depth_, 64)) + 1);
  for (const Root& root : order) {
    const std::string& name = root.tag->name;
    roots.push_back(_build_node(name, name, root.tag->value, 0, active_types, false, nullptr));
  }
  prepared_.clear();
  return roots;
}

const TagTreeBuilder::Prepared& TagTreeBuilder::_prepared(const ValueDefinition& definition) const {
  auto [it, inserted] = prepared_.try_emplace(&definition);
  if (!inserted) return it->second;
  Prepared& p = it->second;
  // Each Text is a look-up in the process's shared pool; the common cases reuse one already at hand.
  p.raw_type = Text(definition.type_name);
  const std::string_view trimmed = models::trim(definition.type_name);
  if (const auto match = ARRAY_PATTERN.match(trimmed)) {
    p.base_type = Text(match->base);
    p.bracket_count = match->count;
  } else {
    p.base_type = trimmed.size() == definition.type_name.size() ? p.raw_type : Text(trimmed);
  }
  const std::string_view tag_type = definition.tag_type;
  p.tag_type = tag_type.empty() || tag_type == common().atomic.str() ? common().atomic : Text(tag_type);
  p.external_access = Text(definition.external_access);
  p.type_class = Text(definition.type_class);
  return p;
}

TagTreeBuilder::Split TagTreeBuilder::_split_type_and_dimensions(std::string_view raw_type) {
  const std::string_view trimmed = models::trim(raw_type);
  if (const auto match = ARRAY_PATTERN.match(trimmed)) return {match->base, {match->count}};
  return {trimmed, {}};
}

TagTreeBuilder::Members TagTreeBuilder::_members(const ValueDefinition& definition, const Text& base_type) const {
  const std::vector<MemberDefinition>* found = nullptr;
  if (definition.structure && *definition.structure < definitions_->structures.size()) {
    const auto& members = definitions_->structures[*definition.structure].members;
    if (!members.empty()) found = &members;
  }
  return _with_builtin_fallbacks(found, base_type);
}

TagTreeBuilder::Members TagTreeBuilder::_with_builtin_fallbacks(const std::vector<MemberDefinition>* members,
                                                                const Text& base_type) {
  Members out;
  out.uploaded = members;
  const std::string key = upper(base_type.str());
  for (const BuiltinFallback& fallback : BUILTIN_MEMBER_FALLBACKS) {
    if (fallback.type != key) continue;
    out.fallbacks = &fallback.members;
    for (std::size_t i = 0; i < fallback.members.size(); ++i) {
      const std::string& name = fallback.members[i].name;
      const bool present = members != nullptr && std::any_of(members->begin(), members->end(),
                                                             [&](const MemberDefinition& m) { return m.name == name; });
      if (!present) out.missing_fallbacks |= 1U << i;
    }
  }
  return out;
}

bool TagTreeBuilder::Members::empty() const {
  return (uploaded == nullptr || uploaded->empty()) && missing_fallbacks == 0;
}

template <class Visit>
void TagTreeBuilder::Members::for_each(Visit&& visit) const {
  if (uploaded != nullptr)
    for (const MemberDefinition& m : *uploaded) visit(m);
  if (fallbacks != nullptr)
    for (std::size_t i = 0; i < fallbacks->size(); ++i)
      if ((missing_fallbacks & (1U << i)) != 0) visit((*fallbacks)[i]);
}

NodeKind TagTreeBuilder::_classify(const Text& base_type, const Members& members) {
  if (contains(ATOMIC_TYPES, base_type.str()) || members.empty()) return NodeKind::ATOMIC;
  if (contains(BUILTIN_TYPES, base_type.str())) return NodeKind::BUILTIN;
  return NodeKind::UDT;
}

bool TagTreeBuilder::_hidden_member(std::string_view name) {
  const std::string head = upper(name.substr(0, 4));
  return head.starts_with("ZZZZ") || head.starts_with("__");
}

TagNode TagTreeBuilder::_build_node(std::string name, std::string path, const ValueDefinition& definition, int depth,
                                    std::vector<Text>& active_types, bool element, const Text* parent_type) const {
  const Prepared& prepared = _prepared(definition);
  const Text base_type = prepared.base_type;
  // Dimensions only decide whether this is an array root, which an element never is.
  if (!element) {
    std::vector<std::int64_t> dimensions = definition.dimensions;
    if (dimensions.empty() && prepared.bracket_count) dimensions.push_back(*prepared.bracket_count);
    if (!dimensions.empty())
      return _build_array(std::move(name), std::move(path), definition, base_type, std::move(dimensions), depth,
                          active_types);
  }
  _count(node_cost(name, path));

  const bool depth_limited = depth >= max_depth_;
  const bool recursive =
      !depth_limited && std::find(active_types.begin(), active_types.end(), base_type) != active_types.end();
  // A node that stops here keeps no children, so its members are never needed.
  const Members members = depth_limited || recursive ? Members{} : _members(definition, base_type);

  TagNode node;
  node.name = std::move(name);
  node.full_path = std::move(path);
  node.data_type = base_type;
  node.kind = element ? NodeKind::ARRAY_ELEMENT : _classify(base_type, members);
  node.tag_type = prepared.tag_type;
  node.scope = scope_of(node.full_path);
  node.external_access = prepared.external_access;
  node.bit = definition.bit;
  node.offset = definition.offset;
  node.meta.shape = NodeMetadata::Shape::NODE;
  node.meta.raw_type = prepared.raw_type;
  node.meta.type_class = prepared.type_class;
  if (parent_type != nullptr) {
    node.meta.has_parent = true;
    node.meta.parent_type = *parent_type;
  }

  if (depth_limited) {
    node.kind = NodeKind::DEPTH_LIMIT;
    return node;
  }
  if (recursive) {
    node.kind = NodeKind::RECURSIVE_REFERENCE;
    return node;
  }
  if (members.empty() || contains(ATOMIC_TYPES, base_type.str())) {
    node.kind = element ? NodeKind::ARRAY_ELEMENT : NodeKind::ATOMIC;
    if (is_dint(base_type.str())) _add_dint_bits(node);
    return node;
  }

  std::size_t visible = 0;
  members.for_each([&](const MemberDefinition& m) { visible += _hidden_member(m.name) ? 0 : 1; });
  node.children.reserve(visible);
  active_types.push_back(base_type);
  members.for_each([&](const MemberDefinition& member) {
    if (_hidden_member(member.name)) return;
    std::string member_path;
    member_path.reserve(node.full_path.size() + 1 + member.name.size());
    member_path.append(node.full_path).append(1, '.').append(member.name);
    node.children.push_back(_build_node(member.name, std::move(member_path), member.value, depth + 1, active_types,
                                        false, &node.data_type));
  });
  active_types.pop_back();
  return node;
}

TagNode TagTreeBuilder::_build_array(std::string name, std::string path, const ValueDefinition& definition,
                                     const Text& base_type, std::vector<std::int64_t> dimensions, int depth,
                                     std::vector<Text>& active_types) const {
  _count(node_cost(name, path));
  TagNode root;
  root.name = std::move(name);
  root.full_path = std::move(path);
  root.data_type = Text(_format_array_type(base_type.str(), dimensions));
  root.kind = NodeKind::ARRAY;
  root.tag_type = common().array;
  root.scope = scope_of(root.full_path);
  root.external_access = _prepared(definition).external_access;
  root.meta.shape = NodeMetadata::Shape::ARRAY_ROOT;
  root.meta.raw_type = base_type;
  root.meta.element_count = saturating_product(dimensions);

  const auto limit = static_cast<std::int64_t>(max_array_elements_);
  const std::int64_t kept = std::min(root.meta.element_count, limit);
  if (root.meta.element_count > limit) {
    root.meta.truncated = true;
    root.meta.shown_elements = max_array_elements_;
  }

  // Elements inherit the array's definition with the base type as their type and no dimensions.
  ValueDefinition element = definition;
  element.type_name = base_type.str();
  element.type_class = base_type.str();
  element.dimensions.clear();
  root.children.reserve(static_cast<std::size_t>(kept));
  std::vector<std::int64_t> index(dimensions.size(), 0);
  std::string label;
  for (std::int64_t k = 0; k < kept; ++k) {
    label.assign(1, '[');
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (i > 0) label.push_back(',');
      append_number(label, index[i]);
    }
    label.push_back(']');
    TagNode child = _build_node(label, root.full_path + label, element, depth + 1, active_types, true, nullptr);
    child.kind = NodeKind::ARRAY_ELEMENT;
    root.children.push_back(std::move(child));
    // Row-major: the last index varies fastest.
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < dimensions[i]) break;
      index[i] = 0;
    }
  }
  // The element's texts were keyed by its address, which ends here.
  prepared_.erase(&element);
  root.dimensions = std::move(dimensions);
  return root;
}

void TagTreeBuilder::_add_dint_bits(TagNode& node) const {
  _count(DINT_BITS_COST);
  node.dint_bits = true;
}

std::string TagTreeBuilder::_format_array_type(std::string_view base_type, const std::vector<std::int64_t>& dimensions) {
  std::string out(base_type);
  for (const std::int64_t d : dimensions) {
    out.push_back('[');
    append_number(out, d);
    out.push_back(']');
  }
  return out;
}

}  // namespace kelmora::plc
