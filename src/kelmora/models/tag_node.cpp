// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/enum_text.hpp"

#include <algorithm>
#include <array>

namespace kelmora::models {
namespace {

constexpr std::array<std::string_view, 7> KIND_TEXTS = {
    "udt", "builtin", "array", "array_element", "atomic", "recursive_reference", "depth_limit"};

const Text& empty_text() {
  static const Text empty;
  return empty;
}

}  // namespace

const Text& default_tag_type() {
  static const Text atomic("atomic");
  return atomic;
}

const Text& default_scope() {
  static const Text controller("Controller");
  return controller;
}

std::string_view text(NodeKind kind) { return KIND_TEXTS[static_cast<std::size_t>(kind)]; }

std::optional<NodeKind> parse_node_kind(std::string_view value) {
  return models::parse_enum_text<NodeKind>(KIND_TEXTS, value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool equals_ignoring_case(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lowered[i]) return false;
  return true;
}

bool contains_lowered(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    if (ascii_lower(text[start]) != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(text[start + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view trim(std::string_view value) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = value.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(SPACE);
  return value.substr(first, last - first + 1);
}

namespace {

const std::array<std::string, TagNode::BIT_COUNT>& bit_names() {
  static const std::array<std::string, TagNode::BIT_COUNT> names = [] {
    std::array<std::string, TagNode::BIT_COUNT> out;
    // Appended rather than "." + to_string(n): GCC 12 at -O3 warns falsely about the latter.
    for (std::size_t n = 0; n < out.size(); ++n) out[n].append(1, '.').append(std::to_string(n));
    return out;
  }();
  return names;
}

const Text& bool_text() {
  static const Text text("BOOL");
  return text;
}

const Text& dint_text() {
  static const Text text("DINT");
  return text;
}

}  // namespace

const std::string& TagNode::bit_name(std::size_t n) { return bit_names()[n]; }

void TagNode::_fill_bit(TagNode& out, std::size_t n) const {
  const std::string& label = bit_names()[n];
  out.name = label;
  out.full_path.assign(full_path).append(label);
  out.data_type = bool_text();
  out.kind = NodeKind::ATOMIC;
  out.tag_type = default_tag_type();
  out.scope = scope;
  out.dimensions.clear();
  out.external_access = external_access;
  out.bit = static_cast<std::int64_t>(n);
  out.offset.reset();
  out.meta = NodeMetadata{};
  if (meta.bit_notes != nullptr) out.meta.notes = (*meta.bit_notes)[n];
  out.meta.shape = NodeMetadata::Shape::DINT_BIT;
  out.meta.parent_type = dint_text();
  out.children.clear();
  out.dint_bits = false;
}

BitChildren& BitChildren::operator=(const BitChildren& other) {
  if (this != &other) delete[] nodes_.exchange(nullptr);
  return *this;
}

BitChildren& BitChildren::operator=(BitChildren&& other) noexcept {
  if (this != &other) delete[] nodes_.exchange(other.nodes_.exchange(nullptr));
  return *this;
}

BitChildren::~BitChildren() { delete[] nodes_.load(); }

const TagNode& BitChildren::get(const TagNode& owner, std::size_t bit) const {
  TagNode* nodes = nodes_.load(std::memory_order_acquire);
  if (nodes == nullptr) {
    auto* made = new TagNode[TagNode::BIT_COUNT];
    for (std::size_t n = 0; n < TagNode::BIT_COUNT; ++n) owner._fill_bit(made[n], n);
    // Readers on several threads may race to make them; the first one's nodes are kept.
    if (nodes_.compare_exchange_strong(nodes, made, std::memory_order_acq_rel)) nodes = made;
    else delete[] made;
  }
  return nodes[bit];
}

WalkIterator::WalkIterator(const TagNode* root, bool with_bits) : current_(root), with_bits_(with_bits) {}

WalkIterator::WalkIterator(const WalkIterator& other)
    : current_(other.current_), bit_(other.bit_), stack_(other.stack_), with_bits_(other.with_bits_) {
  if (other.scratch_) scratch_ = std::make_unique<TagNode>(*other.scratch_);
  if (bit_ >= 0) current_ = scratch_.get();
}

WalkIterator& WalkIterator::operator=(const WalkIterator& other) {
  if (this != &other) *this = WalkIterator(other);
  return *this;
}

WalkIterator::WalkIterator(WalkIterator&&) noexcept = default;
WalkIterator& WalkIterator::operator=(WalkIterator&&) noexcept = default;
WalkIterator::~WalkIterator() = default;

bool operator==(const WalkIterator& a, const WalkIterator& b) {
  if (a.bit_ != b.bit_) return false;
  if (a.bit_ >= 0) return a.stack_.back().node == b.stack_.back().node;
  return a.current_ == b.current_;
}

void WalkIterator::_enter_bit(const TagNode& owner, std::size_t bit) {
  if (!scratch_) scratch_ = std::make_unique<TagNode>();
  owner._fill_bit(*scratch_, bit);
  current_ = scratch_.get();
  bit_ = static_cast<int>(bit);
}

WalkIterator& WalkIterator::operator++() {
  // A bit has no children, so only a stored node can descend.
  if (bit_ < 0 && current_ != nullptr) {
    const std::size_t count = with_bits_ ? current_->child_count() : current_->children.size();
    if (count > 0) {
      stack_.push_back({current_, 0});
    }
  }
  bit_ = -1;
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    const TagNode& owner = *top.node;
    const std::size_t stored = owner.children.size();
    const std::size_t count = with_bits_ ? owner.child_count() : stored;
    if (top.next_child < count) {
      const std::size_t index = top.next_child++;
      if (index < stored) current_ = &owner.children[index];
      else _enter_bit(owner, index - stored);
      return *this;
    }
    stack_.pop_back();
  }
  current_ = nullptr;
  return *this;
}

bool TagNode::is_monitorable() const {
  switch (kind) {
    case NodeKind::ARRAY:
    case NodeKind::UDT:
    case NodeKind::BUILTIN:
    case NodeKind::RECURSIVE_REFERENCE:
    case NodeKind::DEPTH_LIMIT:
      return false;
    default:
      break;
  }
  if (equals_ignoring_case(data_type.str(), "dint")) return true;
  return is_leaf();
}

namespace {

bool matches(const TagNode& node, const std::string& needle) {
  return needle.empty() || contains_lowered(node.name, needle) || contains_lowered(node.full_path, needle) ||
         contains_lowered(node.data_type.str(), needle);
}

}  // namespace

void TagNode::_search_into(const TagNode& node, const std::string& needle, std::vector<const TagNode*>& found) {
  if (matches(node, needle)) found.push_back(&node);
  for (const TagNode& c : node.children) _search_into(c, needle, found);
  if (!node.dint_bits) return;
  // Bits are tested as transient nodes; only a match is made to last.
  TagNode bit;
  for (std::size_t n = 0; n < TagNode::BIT_COUNT; ++n) {
    node._fill_bit(bit, n);
    if (matches(bit, needle)) found.push_back(&node.child(node.children.size() + n));
  }
}

std::vector<const TagNode*> TagNode::search(std::string_view query) const {
  const std::string needle = lower(trim(query));
  std::vector<const TagNode*> found;
  _search_into(*this, needle, found);
  return found;
}

const Text& TagNode::parent_type() const {
  if (meta.shape == NodeMetadata::Shape::DINT_BIT ||
      (meta.shape == NodeMetadata::Shape::NODE && meta.has_parent))
    return meta.parent_type;
  return empty_text();
}

std::string TagNode::parent_path() const {
  // A member's path is its structure's path + "." + name; a bit's is the DINT's path + ".N" (its name).
  std::size_t suffix = 0;
  if (meta.shape == NodeMetadata::Shape::DINT_BIT) suffix = name.size();
  else if (meta.shape == NodeMetadata::Shape::NODE && meta.has_parent) suffix = name.size() + 1;
  else return {};
  if (suffix > full_path.size()) return {};
  return full_path.substr(0, full_path.size() - suffix);
}

}  // namespace kelmora::models
