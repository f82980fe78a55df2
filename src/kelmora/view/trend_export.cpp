// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/trend_export.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <xlsxwriter.h>

#include "kelmora/view/local_time.hpp"
#include "kelmora/view/numeric_locale.hpp"

namespace kelmora::ui {
namespace {

constexpr std::size_t EXCEL_TIME_TEXT_LENGTH = 23;  // "%Y-%m-%d %H:%M:%S.000"

std::size_t character_count(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::filesystem::path partial = path;
  partial += ".partial";
  return partial;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<ExportFailure> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (!error) return std::nullopt;
  remove_quietly(from);
  return ExportFailure{true, to.string() + ": " + error.message()};
}

}  // namespace

std::string trend_csv(const std::vector<std::string>& tag_names, const std::vector<ExportRow>& rows) {
  std::string out = "\xEF\xBB\xBF";
  out += "Timestamp";
  for (const std::string& tag : tag_names) out.append(",").append(csv_field(tag));
  out += "\r\n";
  for (const ExportRow& row : rows) {
    out += iso_local_millis(row.time);
    for (const auto& value : row.values) {
      out += ',';
      if (value) out += csv_number(*value);
    }
    out += "\r\n";
  }
  return out;
}

std::optional<ExportFailure> write_trend_csv(const std::filesystem::path& path,
                                             const std::vector<std::string>& tag_names,
                                             const std::vector<ExportRow>& rows) {
  const std::string bytes = trend_csv(tag_names, rows);
  const auto partial = partial_path(path);
  {
    errno = 0;
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
      const int code = errno;
      return ExportFailure{true, partial.string() + ": " + (code != 0 ? std::strerror(code) : "cannot be opened")};
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      remove_quietly(partial);
      return ExportFailure{true, path.string() + ": the file could not be written completely"};
    }
  }
  return move_into_place(partial, path);
}

std::vector<double> excel_column_widths(const std::vector<std::string>& tag_names, const std::vector<ExportRow>& rows) {
  std::vector<std::size_t> longest(tag_names.size() + 1, 0);
  longest[0] = std::string_view("Timestamp").size();
  for (std::size_t c = 0; c < tag_names.size(); ++c) longest[c + 1] = character_count(tag_names[c]);
  if (!rows.empty()) longest[0] = std::max(longest[0], EXCEL_TIME_TEXT_LENGTH);
  for (const ExportRow& row : rows)
    for (std::size_t c = 0; c < row.values.size() && c < tag_names.size(); ++c)
      if (row.values[c]) longest[c + 1] = std::max(longest[c + 1], plc::real_text(*row.values[c]).size());
  std::vector<double> widths;
  widths.reserve(longest.size());
  for (const std::size_t length : longest)
    widths.push_back(static_cast<double>(std::min<std::size_t>(std::max<std::size_t>(length + 2, 12), 32)));
  return widths;
}

std::optional<ExportFailure> write_trend_excel(const std::filesystem::path& path,
                                               const std::vector<std::string>& tag_names,
                                               const std::vector<ExportRow>& rows) {
  const auto partial = partial_path(path);
  // The writer opens its file only when closing and then reports a bare code; opening it here first
  // gives the user the system's reason.
  {
    errno = 0;
    std::FILE* probe = std::fopen(partial.string().c_str(), "wb");
    if (probe == nullptr) {
      const int code = errno;
      return ExportFailure{true, partial.string() + ": " + (code != 0 ? std::strerror(code) : "cannot be opened")};
    }
    std::fclose(probe);
  }

  // The writer prints its numbers (times, values, widths) with the C library, which follows the
  // locale: a decimal comma there would make a workbook that spreadsheet programs reject.
  const CNumericScope c_numbers;
  lxw_workbook* workbook = workbook_new(partial.string().c_str());
  if (workbook == nullptr) {
    remove_quietly(partial);
    return ExportFailure{false, "The spreadsheet writer could not start a workbook."};
  }
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, EXCEL_SHEET_NAME);

  lxw_format* header = workbook_add_format(workbook);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x1F6D3A);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* time_format = workbook_add_format(workbook);
  format_set_num_format(time_format, "yyyy-mm-dd hh:mm:ss.000");
  lxw_format* number_format = workbook_add_format(workbook);
  format_set_num_format(number_format, "0.000");

  const auto last_column = static_cast<lxw_col_t>(tag_names.size());
  worksheet_write_string(sheet, 0, 0, "Timestamp", header);
  for (std::size_t c = 0; c < tag_names.size(); ++c)
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c + 1), tag_names[c].c_str(), header);
  worksheet_set_row(sheet, 0, 22, nullptr);

  lxw_row_t r = 1;
  for (const ExportRow& row : rows) {
    const LocalTime local = to_local_time(row.time);
    lxw_datetime when{local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                      local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec + local.second_fraction};
    worksheet_write_datetime(sheet, r, 0, &when, time_format);
    for (std::size_t c = 0; c < row.values.size() && c < tag_names.size(); ++c)
      if (row.values[c]) worksheet_write_number(sheet, r, static_cast<lxw_col_t>(c + 1), *row.values[c], number_format);
    ++r;
  }

  worksheet_freeze_panes(sheet, 1, 0);
  worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(rows.size()), last_column);
  const auto widths = excel_column_widths(tag_names, rows);
  for (std::size_t c = 0; c < widths.size(); ++c)
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), widths[c], nullptr);
  worksheet_gridlines(sheet, LXW_SHOW_SCREEN_GRIDLINES);

  const lxw_error result = workbook_close(workbook);
  if (result != LXW_NO_ERROR) {
    remove_quietly(partial);
    const bool file_error = result == LXW_ERROR_CREATING_XLSX_FILE || result == LXW_ERROR_CREATING_TMPFILE ||
                            result == LXW_ERROR_ZIP_FILE_OPERATION || result == LXW_ERROR_ZIP_FILE_ADD;
    return ExportFailure{file_error, lxw_strerror(result)};
  }
  return move_into_place(partial, path);
}

}  // namespace kelmora::ui
