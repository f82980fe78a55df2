// SPDX-License-Identifier: Apache-2.0
// Files and texts with numbers, made while the process runs in a decimal-comma locale.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "command_output.hpp"
#include "decimal_comma_locale.hpp"
#include "kelmora/view/numeric_locale.hpp"
#include "kelmora/view/trend_data.hpp"
#include "kelmora/view/trend_export.hpp"

namespace kelmora::ui {
namespace {

using test::DecimalCommaLocale;

class DecimalComma : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(locale_.active()) << "localedef could not make " << DecimalCommaLocale::NAME
                                  << " (the locales package is needed)";
    folder_ = DecimalCommaLocale::folder() / "out";
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static std::vector<ExportRow> rows() {
    const TrendTime start = TrendTime{} + std::chrono::hours(24 * 365 * 56) + std::chrono::milliseconds(678);
    return {{start, {12.5, 0.25}}, {start + std::chrono::milliseconds(1500), {-3.125, std::nullopt}}};
  }

  DecimalCommaLocale locale_;
  std::filesystem::path folder_;
};

TEST_F(DecimalComma, WindowAndCsvTextsKeepTheDecimalPoint) {
  EXPECT_EQ(g_text(0.5), "0.5");
  EXPECT_EQ(g_text(1234567.0), "1.23457e+06");
  EXPECT_EQ(csv_number(2.0 / 3.0), "0.667");
  const std::string csv = trend_csv({"Speed", "Flow"}, rows());
  EXPECT_NE(csv.find(",12.5,0.25\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",-3.125,\r\n"), std::string::npos) << csv;
  const auto path = folder_ / "trend.csv";
  ASSERT_FALSE(write_trend_csv(path, {"Speed", "Flow"}, rows()));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), csv);
}

TEST_F(DecimalComma, ExcelWorkbookWritesNumbersWithAPoint) {
  const auto path = folder_ / "trend.xlsx";
  ASSERT_FALSE(write_trend_excel(path, {"Speed", "Flow"}, rows()));
  const std::string sheet = test::command_output("unzip -p '" + path.string() + "' xl/worksheets/sheet1.xml");
  ASSERT_NE(sheet.find("<sheetData>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<v>12.5</v>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<v>-3.125</v>"), std::string::npos) << sheet;
  // Times are day numbers with a fraction; widths are characters with a fraction.
  EXPECT_TRUE(std::regex_search(sheet, std::regex("<v>[0-9]+\\.[0-9]+</v>"))) << sheet;
  EXPECT_TRUE(std::regex_search(sheet, std::regex("width=\"[0-9]+\\.[0-9]+\""))) << sheet;
  EXPECT_FALSE(std::regex_search(sheet, std::regex("<v>-?[0-9]+,[0-9]"))) << sheet;
  EXPECT_FALSE(std::regex_search(sheet, std::regex("=\"[0-9]+,[0-9]+\""))) << sheet;
  // The writer's scope has given the thread its locale back.
  EXPECT_TRUE(locale_.active());
}

TEST_F(DecimalComma, TheProgramsSettingKeepsCNumbersAndTheRestOfTheLocale) {
  keep_c_numeric_locale();
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", 1.5);
  EXPECT_STREQ(buffer, "1.50");
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), DecimalCommaLocale::NAME);
}

}  // namespace
}  // namespace kelmora::ui
