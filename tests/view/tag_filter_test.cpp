// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/tag_filter.hpp"

#include <set>

#include <gtest/gtest.h>

#include "ui/tag_fixture.hpp"

namespace kelmora::ui {
namespace {

using testing::sample_forest;

TEST(TagFilterRules, SimpleTypeBuckets) {
  const std::pair<const char*, const char*> cases[] = {
      {"BOOL", "BOOL"},       {"dint", "DINT"},     {"DINT[10]", "DINT"},    {"REAL[2][3]", "REAL"},
      {"INT", "INT"},         {"SINT", "SINT"},     {"LINT", "LINT"},        {"STRING", "STRING"},
      {"TIMER", "TIMER"},     {"COUNTER", "COUNTER"}, {"CONTROL", "CONTROL"}, {"DINTX", "Other"},
      {"UDINT", "Other"},     {"DWORD", "Other"},   {"ConveyorType", "Other"}, {"", "Other"},
      {"TIMER[4]", "TIMER"},
  };
  for (const auto& [type, bucket] : cases) EXPECT_EQ(simple_type(type), bucket) << type;
}

TEST(TagFilterRules, OnlyBitsOfADintAreAnonymous) {
  const auto forest = sample_forest();
  const auto& roots = *forest;
  EXPECT_TRUE(is_anonymous_dint_bit(roots[1].children[0]));   // Motor_Count.0
  EXPECT_FALSE(is_anonymous_dint_bit(roots[3].children[3]));  // Conveyor.Jam: bit 3 of a structure
  EXPECT_FALSE(is_anonymous_dint_bit(roots[1]));
  models::TagNode named = roots[1].children[5];
  named.name = "Spare";
  EXPECT_FALSE(is_anonymous_dint_bit(named));
}

// Every row's children point back at it in order, and every stored row's node is one of the forest's.
void expect_consistent(const VisibleTree& tree, const std::vector<models::TagNode>& forest) {
  std::set<const models::TagNode*> nodes;
  models::walk_forest(forest, [&](const models::TagNode& node) { nodes.insert(&node); });
  std::size_t reached = tree.roots.size();
  std::size_t visited = 0;
  tree.for_each_row([&](VisibleTree::RowId row) {
    ++visited;
    ASSERT_TRUE(tree.contains(row)) << row;
    if (!VisibleTree::is_bit(row)) {
      ASSERT_TRUE(nodes.count(tree.rows[static_cast<std::size_t>(row)].node)) << row;
    }
    for (std::int32_t k = 0; k < tree.child_count(row); ++k) {
      const VisibleTree::RowId child = tree.child(row, k);
      ASSERT_EQ(tree.parent(child), row);
      ASSERT_EQ(tree.position(child), k);
      ASSERT_EQ(tree.full_path(child).rfind(tree.full_path(row), 0), 0u);
      ++reached;
    }
  });
  EXPECT_EQ(visited, tree.size());
  EXPECT_EQ(reached, tree.size());
}

TEST(TagFilterIndex, RowsFormOneConsistentTreeUnderEveryFilter) {
  const auto forest = testing::sample_forest();
  const TagFilterIndex index(forest);
  for (const bool bits : {false, true})
    for (const char* query : {"", "conv", "acc", ".3", "zzz"})
      for (std::string_view type : BROWSER_TYPES) {
        SCOPED_TRACE(std::string(query) + " " + std::string(type) + (bits ? " bits" : ""));
        expect_consistent(index.apply({query, std::string(type), bits}), *forest);
      }
}

TEST(TagFilterIndex, BitsOfADintAreRowsThatNameTheirDint) {
  // A DINT as the tree builder makes it: its bits are a flag, made into nodes only when asked for.
  models::TagNode word = testing::leaf("Word", "Word", "DINT");
  word.dint_bits = true;
  const auto forest = std::make_shared<const std::vector<models::TagNode>>(std::vector<models::TagNode>{word});
  const TagFilterIndex index(forest);

  EXPECT_EQ(index.apply({"", "All", false}).size(), 1u);
  const VisibleTree all = index.apply({"", "All", true});
  expect_consistent(all, *forest);
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(all.rows.size(), 1u) << "a shown bit has no stored row";
  ASSERT_EQ(all.child_count(0), 32);
  const VisibleTree::RowId fifth = all.child(0, 5);
  EXPECT_EQ(VisibleTree::dint_row(fifth), 0);
  EXPECT_EQ(all.full_path(fifth), "Word.5");
  const models::TagNode& bit = all.node(fifth);
  EXPECT_EQ(bit.name, ".5");
  EXPECT_EQ(bit.full_path, "Word.5");
  EXPECT_EQ(bit.data_type.str(), "BOOL");
  EXPECT_EQ(&bit, &forest->front().child(5)) << "the row shows the DINT's own bit node";

  // The filter tests each bit's own texts.
  const VisibleTree one = index.apply({"word.5", "All", true});
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one.full_path(one.child(0, 0)), "Word.5");
  // A match may run from the DINT's path into the bit's name.
  const std::vector<std::pair<const char*, int>> shown = {
      {"rd.3", 3}, {"d.1", 11}, {".3", 3}, {"bool", 32}, {"word", 32}, {"w", 32}, {"5", 3}, {"word.32", 0}};
  for (const auto& [query, bits] : shown) {
    const VisibleTree found = index.apply({query, "All", true});
    EXPECT_EQ(found.size() == 0 ? 0 : found.child_count(0), bits) << query;
  }
  EXPECT_EQ(index.apply({"", "BOOL", true}).child_count(0), 32);
  EXPECT_EQ(index.apply({"", "REAL", true}).size(), 0u);
}

}  // namespace
}  // namespace kelmora::ui
