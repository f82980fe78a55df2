// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/models/tag_node.hpp"

namespace kelmora::ui {

// The browser's type drop-down, in order.
inline const std::array<std::string_view, 12> BROWSER_TYPES = {
    "All", "BOOL", "SINT", "INT", "DINT", "LINT", "REAL", "STRING", "TIMER", "COUNTER", "CONTROL", "Other"};

// The type bucket of a data type: the first of BOOL ... CONTROL that equals it, or that followed by "["
// begins it; otherwise "Other".
std::string_view simple_type(std::string_view data_type);
// A DINT's bit node (".0" to ".31"), which the browser hides unless asked to show bits. Structure
// members with a bit number are not affected: their parent type is their structure.
bool is_anonymous_dint_bit(const models::TagNode& node);

// The rows a filter leaves, as a tree over the forest's nodes. Rows are stored flat; each row's
// children are a contiguous run of `child_rows`. A DINT's shown bits have no stored row: the DINT's row
// carries them as a mask, as its last children, so showing every bit of a large controller costs no
// memory per bit.
struct VisibleTree {
  // A row as the model names it: a stored row's index, or for a bit without a stored row
  // BIT_ROWS + its DINT's row * 32 + the bit number.
  using RowId = std::int64_t;
  static constexpr RowId BIT_ROWS = RowId{1} << 40;
  struct Row {
    const models::TagNode* node = nullptr;
    std::int32_t parent = -1;       // row index, -1 for a root row
    std::int32_t position = 0;      // index among its parent's (or the roots') rows
    std::int32_t first_child = 0;   // into child_rows
    std::int32_t child_count = 0;   // stored children; the shown bits follow them
    std::uint32_t bits = 0;         // the bits of `node` (a DINT with `dint_bits`) shown, bit n for bit n
  };
  std::vector<Row> rows;
  std::vector<std::int32_t> roots;       // row indices of the root rows, in order
  std::vector<std::int32_t> child_rows;  // row indices
  std::size_t bit_rows = 0;              // shown bits, over all rows' masks

  // Every row shown, stored or a bit.
  std::size_t size() const { return rows.size() + bit_rows; }

  static bool is_bit(RowId id) { return id >= BIT_ROWS; }
  static RowId bit_row(std::int32_t dint_row, std::size_t bit) {
    return BIT_ROWS + (static_cast<RowId>(dint_row) << 5) + static_cast<RowId>(bit);
  }
  static std::int32_t dint_row(RowId id) { return static_cast<std::int32_t>((id - BIT_ROWS) >> 5); }
  static std::size_t bit_of(RowId id) { return static_cast<std::size_t>((id - BIT_ROWS) & 31); }
  // Whether `id` names a row of this tree.
  bool contains(RowId id) const;

  // The node a row shows. A bit's node is made, with its DINT's other bits, the first time it is asked
  // for, so rows of bits nobody looks at cost no nodes.
  const models::TagNode& node(RowId id) const {
    if (!is_bit(id)) return *stored(id).node;
    const models::TagNode& dint = *stored(dint_row(id)).node;
    return dint.child(dint.children.size() + bit_of(id));
  }
  // The full path a row shows, without making a bit's node.
  std::string full_path(RowId id) const {
    return is_bit(id) ? stored(dint_row(id)).node->bit_path(bit_of(id)) : stored(id).node->full_path;
  }
  // The parent row, -1 for a root row.
  RowId parent(RowId id) const { return is_bit(id) ? dint_row(id) : stored(id).parent; }
  // The index among its parent's (or the roots') rows.
  std::int32_t position(RowId id) const;
  std::int32_t child_count(RowId id) const;
  RowId child(RowId id, std::int32_t position) const;

  // Every row, each stored one followed by its bits.
  template <typename Visit>
  void for_each_row(Visit&& visit) const {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto row = static_cast<std::int32_t>(r);
      visit(RowId{row});
      for (std::uint32_t mask = rows[r].bits; mask != 0; mask &= mask - 1)
        visit(bit_row(row, static_cast<std::size_t>(std::countr_zero(mask))));
    }
  }

 private:
  const Row& stored(RowId id) const { return rows[static_cast<std::size_t>(id)]; }
};

struct TagFilter {
  std::string query;        // as typed; trimmed and lower-cased when applied
  std::string type = "All";
  bool show_dint_bits = false;
};

// Precomputes, once per forest, what each refresh needs (lower-cased search texts, type buckets, bit
// flags, subtree sizes), so a refresh on every key release is one pass with no allocation per node.
class TagFilterIndex {
 public:
  explicit TagFilterIndex(std::shared_ptr<const std::vector<models::TagNode>> roots);

  VisibleTree apply(const TagFilter& filter) const;
  std::size_t node_count() const { return buckets_.size(); }
  const std::vector<models::TagNode>& roots() const { return *roots_; }

 private:
  struct Pass;
  void _index_node(const models::TagNode& node);
  std::int32_t _insert(const models::TagNode& node, std::uint32_t& serial, std::int32_t parent, Pass& pass) const;
  bool _passes(std::uint32_t serial, const Pass& pass) const;
  // The bits of a DINT the filter keeps, bit n for bit n.
  std::uint32_t _bit_mask(std::uint32_t dint_serial, const Pass& pass) const;

  std::shared_ptr<const std::vector<models::TagNode>> roots_;
  // Per node in walk order, DINT bits left out.
  std::string keys_;                    // "name\x1fpath\x1ftype" of each node, lower-cased, back to back
  std::vector<std::uint32_t> key_starts_;  // one more than nodes
  std::vector<std::uint8_t> buckets_;      // index into BROWSER_TYPES
  std::vector<std::uint8_t> dint_bits_;
  std::vector<std::uint32_t> subtree_sizes_;
};

}  // namespace kelmora::ui
