// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/trend_export.hpp"

#include <gtest/gtest.h>

namespace kelmora::ui {
namespace {

TEST(TrendExport, ColumnWidthsAreClamped) {
  ExportRow row{TrendTime{}, {1.0, std::nullopt}};
  const auto widths = excel_column_widths({"A", std::string(40, 'x')}, {row});
  EXPECT_EQ(widths, (std::vector<double>{25, 12, 32}));
  EXPECT_EQ(excel_column_widths({"A"}, {}), (std::vector<double>{12, 12}));
}

TEST(TrendExport, CsvFieldQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"Plain_Tag", "Plain_Tag"}, {"Matrix[1,2]", "\"Matrix[1,2]\""}, {"Say \"hi\"", "\"Say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\rhere", "\"cr\rhere\""},
  };
  for (const auto& [field, expected] : cases) EXPECT_EQ(csv_field(field), expected);
}

}  // namespace
}  // namespace kelmora::ui
