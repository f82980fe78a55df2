// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/tag_filter.hpp"
#include "text/ascii_case.hpp"

#include <algorithm>
#include <bit>

namespace kelmora::ui {
namespace {

constexpr char KEY_SEPARATOR = '\x1f';
constexpr std::uint8_t OTHER_BUCKET = BROWSER_TYPES.size() - 1;

std::uint8_t bucket_index(std::string_view data_type) {
  const std::string upper = text::upper(data_type);
  for (std::size_t i = 1; i < BROWSER_TYPES.size() - 1; ++i) {
    const std::string_view name = BROWSER_TYPES[i];
    if (upper == name) return static_cast<std::uint8_t>(i);
    if (upper.size() > name.size() && upper.starts_with(name) && upper[name.size()] == '[')
      return static_cast<std::uint8_t>(i);
  }
  return OTHER_BUCKET;
}

// The bucket of every DINT bit.
const std::uint8_t BOOL_BUCKET = bucket_index("BOOL");

std::optional<std::uint8_t> type_index(std::string_view type) {
  for (std::size_t i = 0; i < BROWSER_TYPES.size(); ++i)
    if (BROWSER_TYPES[i] == type) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

static_assert(models::TagNode::BIT_COUNT == 32, "a row's bit mask holds a DINT's bits");

}  // namespace

std::string_view simple_type(std::string_view data_type) { return BROWSER_TYPES[bucket_index(data_type)]; }

bool is_anonymous_dint_bit(const models::TagNode& node) {
  if (!node.bit) return false;
  if (models::lower(node.parent_type().str()) != "dint") return false;
  std::string_view name = models::trim(node.name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool VisibleTree::contains(RowId id) const {
  if (id < 0) return false;
  if (!is_bit(id)) return static_cast<std::size_t>(id) < rows.size();
  const std::int32_t dint = dint_row(id);
  return static_cast<std::size_t>(dint) < rows.size() && (stored(dint).bits >> bit_of(id) & 1u) != 0;
}

std::int32_t VisibleTree::position(RowId id) const {
  if (!is_bit(id)) return stored(id).position;
  const Row& dint = stored(dint_row(id));
  const std::uint32_t below = dint.bits & ((std::uint32_t{1} << bit_of(id)) - 1);
  return dint.child_count + std::popcount(below);
}

std::int32_t VisibleTree::child_count(RowId id) const {
  if (is_bit(id)) return 0;
  const Row& row = stored(id);
  return row.child_count + std::popcount(row.bits);
}

VisibleTree::RowId VisibleTree::child(RowId id, std::int32_t position) const {
  const Row& row = stored(id);
  if (position < row.child_count) return child_rows[static_cast<std::size_t>(row.first_child + position)];
  // The bit that is the k-th set one of the mask.
  std::uint32_t mask = row.bits;
  for (std::int32_t k = position - row.child_count; k > 0; --k) mask &= mask - 1;
  return bit_row(static_cast<std::int32_t>(id), static_cast<std::size_t>(std::countr_zero(mask)));
}

TagFilterIndex::TagFilterIndex(std::shared_ptr<const std::vector<models::TagNode>> roots)
    : roots_(roots ? std::move(roots) : std::make_shared<const std::vector<models::TagNode>>()) {
  key_starts_.push_back(0);
  for (const models::TagNode& root : *roots_) _index_node(root);
}

void TagFilterIndex::_index_node(const models::TagNode& node) {
  const std::size_t serial = buckets_.size();
  const auto append_lower = [this](std::string_view text) {
    for (char c : text) keys_ += text::ascii_lower(c);
  };
  append_lower(node.name);
  keys_ += KEY_SEPARATOR;
  append_lower(node.full_path);
  keys_ += KEY_SEPARATOR;
  append_lower(node.data_type.str());
  key_starts_.push_back(static_cast<std::uint32_t>(keys_.size()));
  buckets_.push_back(bucket_index(node.data_type.str()));
  dint_bits_.push_back(is_anonymous_dint_bit(node) ? 1 : 0);
  subtree_sizes_.push_back(1);
  // A DINT's bits get no entries: their texts follow from the DINT's (see _bit_mask).
  for (const models::TagNode& child : node.children) _index_node(child);
  subtree_sizes_[serial] = static_cast<std::uint32_t>(buckets_.size() - serial);
}

struct TagFilterIndex::Pass {
  std::string needle;
  std::uint8_t type = 0;  // 0: All
  bool show_bits = false;
  VisibleTree tree;
  std::vector<std::int32_t> pending;  // children of the rows being built, innermost last
};

std::int32_t TagFilterIndex::_insert(const models::TagNode& node, std::uint32_t& serial, std::int32_t parent,
                                     Pass& pass) const {
  const std::uint32_t s = serial;
  if (dint_bits_[s] != 0 && !pass.show_bits) {
    serial += subtree_sizes_[s];
    return -1;
  }
  ++serial;
  const auto row = static_cast<std::int32_t>(pass.tree.rows.size());
  pass.tree.rows.push_back({&node, parent, 0, 0, 0});
  const bool keep = _passes(s, pass);

  const std::size_t mark = pass.pending.size();
  for (const models::TagNode& child : node.children) {
    const std::int32_t child_row = _insert(child, serial, row, pass);
    if (child_row >= 0) pass.pending.push_back(child_row);
  }
  // Bits are leaves that the DINT's row carries as a mask, so neither a row nor a node is made here.
  const std::uint32_t bits = pass.show_bits && node.dint_bits ? _bit_mask(s, pass) : 0;
  const std::size_t children = pass.pending.size() - mark;
  if (!keep && children == 0 && bits == 0) {
    // Neither the node nor anything below it qualifies; its failed children already removed themselves.
    pass.tree.rows.resize(static_cast<std::size_t>(row));
    return -1;
  }
  auto& entry = pass.tree.rows[static_cast<std::size_t>(row)];
  entry.first_child = static_cast<std::int32_t>(pass.tree.child_rows.size());
  entry.child_count = static_cast<std::int32_t>(children);
  entry.bits = bits;
  pass.tree.bit_rows += static_cast<std::size_t>(std::popcount(bits));
  for (std::size_t i = 0; i < children; ++i) {
    const std::int32_t child_row = pass.pending[mark + i];
    pass.tree.rows[static_cast<std::size_t>(child_row)].position = static_cast<std::int32_t>(i);
    pass.tree.child_rows.push_back(child_row);
  }
  pass.pending.resize(mark);
  return row;
}

bool TagFilterIndex::_passes(std::uint32_t serial, const Pass& pass) const {
  if (pass.type != 0 && buckets_[serial] != pass.type) return false;
  if (pass.needle.empty()) return true;
  const std::string_view key(keys_.data() + key_starts_[serial], key_starts_[serial + 1] - key_starts_[serial]);
  return key.find(pass.needle) != std::string_view::npos;
}

std::uint32_t TagFilterIndex::_bit_mask(std::uint32_t dint_serial, const Pass& pass) const {
  constexpr std::uint32_t ALL = ~std::uint32_t{0};
  if (pass.type != 0 && pass.type != BOOL_BUCKET) return 0;
  // A bit's texts: its name (".5"), its path (the DINT's path and the name) and its type, BOOL.
  if (pass.needle.empty() || std::string_view("bool").find(pass.needle) != std::string_view::npos) return ALL;
  const std::string_view key(keys_.data() + key_starts_[dint_serial],
                             key_starts_[dint_serial + 1] - key_starts_[dint_serial]);
  const std::size_t path_start = key.find(KEY_SEPARATOR) + 1;
  const std::string_view path = key.substr(path_start, key.find(KEY_SEPARATOR, path_start) - path_start);
  if (path.find(pass.needle) != std::string_view::npos) return ALL;
  // Otherwise only a match in the name, or one that runs from the path into it, is left.
  std::string text(path.substr(path.size() - std::min(path.size(), pass.needle.size() - 1)));
  const std::size_t tail = text.size();
  std::uint32_t mask = 0;
  for (std::size_t bit = 0; bit < models::TagNode::BIT_COUNT; ++bit) {
    text.resize(tail);
    text += models::TagNode::bit_name(bit);
    if (text.find(pass.needle) != std::string::npos) mask |= std::uint32_t{1} << bit;
  }
  return mask;
}

VisibleTree TagFilterIndex::apply(const TagFilter& filter) const {
  Pass pass;
  pass.needle = models::lower(models::trim(filter.query));
  pass.show_bits = filter.show_dint_bits;
  const auto type = type_index(filter.type);
  pass.type = type.value_or(0);
  // A query can never match across the separators between a node's texts.
  if (pass.needle.find(KEY_SEPARATOR) != std::string::npos) return {};
  pass.tree.rows.reserve(buckets_.size() / 4 + 16);
  std::uint32_t serial = 0;
  for (const models::TagNode& root : *roots_) {
    const std::int32_t row = _insert(root, serial, -1, pass);
    if (row >= 0) {
      pass.tree.rows[static_cast<std::size_t>(row)].position = static_cast<std::int32_t>(pass.tree.roots.size());
      pass.tree.roots.push_back(row);
    }
  }
  return std::move(pass.tree);
}

}  // namespace kelmora::ui
