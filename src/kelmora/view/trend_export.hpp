// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelmora/models/text_format.hpp"
#include "kelmora/view/trend_data.hpp"

namespace kelmora::ui {

struct ExportFailure {
  bool file_system = true;  // false: the writer itself failed
  std::string message;
};

using models::csv_field;
// The whole file: byte-order mark, header, one CR LF-terminated record per row.
std::string trend_csv(const std::vector<std::string>& tag_names, const std::vector<ExportRow>& rows);

// Both writers put the file next to its target first and move it into place only when complete, so a
// failed export never leaves a half-written file or destroys the one it would have replaced.
std::optional<ExportFailure> write_trend_csv(const std::filesystem::path& path,
                                             const std::vector<std::string>& tag_names,
                                             const std::vector<ExportRow>& rows);
std::optional<ExportFailure> write_trend_excel(const std::filesystem::path& path,
                                               const std::vector<std::string>& tag_names,
                                               const std::vector<ExportRow>& rows);

// Column widths in characters, column A first.
std::vector<double> excel_column_widths(const std::vector<std::string>& tag_names, const std::vector<ExportRow>& rows);

inline constexpr const char* EXCEL_SHEET_NAME = "Trend Data";

}  // namespace kelmora::ui
