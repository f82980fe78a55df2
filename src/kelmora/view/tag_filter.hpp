// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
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
// children are a contiguous run of `child_rows`.
struct VisibleTree {
  struct Row {
    const models::TagNode* node = nullptr;  // for a DINT bit's row, its DINT
    std::int32_t parent = -1;       // row index, -1 for a root row
    std::int32_t position = 0;      // index among its parent's (or the roots') rows
    std::int32_t first_child = 0;   // into child_rows
    std::int32_t child_count = 0;
    std::int32_t bit = -1;          // the bit of `node` the row shows, or -1 for `node` itself
  };
  std::vector<Row> rows;
  std::vector<std::int32_t> roots;       // row indices of the root rows, in order
  std::vector<std::int32_t> child_rows;  // row indices
  std::size_t size() const { return rows.size(); }
  // The node a row shows. A bit's node is made, with its DINT's other bits, the first time it is asked
  // for, so rows of bits nobody looks at cost no nodes.
  const models::TagNode& node(std::int32_t row) const {
    const Row& r = rows[static_cast<std::size_t>(row)];
    return r.bit < 0 ? *r.node : r.node->child(r.node->children.size() + static_cast<std::size_t>(r.bit));
  }
  // The full path a row shows, without making a bit's node.
  std::string full_path(std::int32_t row) const {
    const Row& r = rows[static_cast<std::size_t>(row)];
    return r.bit < 0 ? r.node->full_path : r.node->bit_path(static_cast<std::size_t>(r.bit));
  }
  std::int32_t child(std::int32_t row, std::int32_t position) const {
    return child_rows[static_cast<std::size_t>(rows[static_cast<std::size_t>(row)].first_child + position)];
  }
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
  bool _bit_passes(std::uint32_t dint_serial, std::size_t bit, const Pass& pass) const;

  std::shared_ptr<const std::vector<models::TagNode>> roots_;
  // Per node in walk order, DINT bits left out.
  std::string keys_;                    // "name\x1fpath\x1ftype" of each node, lower-cased, back to back
  std::vector<std::uint32_t> key_starts_;  // one more than nodes
  std::vector<std::uint8_t> buckets_;      // index into BROWSER_TYPES
  std::vector<std::uint8_t> dint_bits_;
  std::vector<std::uint32_t> subtree_sizes_;
};

}  // namespace kelmora::ui
