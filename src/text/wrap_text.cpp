// SPDX-License-Identifier: Apache-2.0
#include "text/wrap_text.hpp"

#include <vector>

namespace kelmora::text {
namespace {

std::size_t columns(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// Where a wrapped line of `line` continues.
std::size_t hanging_indent(std::string_view line, std::size_t width) {
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  const std::size_t gap = line.find("  ", first);
  if (gap != std::string_view::npos) {
    const std::size_t second = line.find_first_not_of(' ', gap);
    if (second != std::string_view::npos && second <= width / 2) return second;
  }
  return first;
}

void wrap_line(std::string_view line, std::size_t width, std::string& out) {
  // A line ending on "\\" goes on in the next one as written.
  if (columns(line) <= width || (!line.empty() && line.back() == '\\')) {
    out.append(line);
    return;
  }
  const std::size_t indent = hanging_indent(line, width);
  const std::size_t first = line.find_first_not_of(' ');
  std::string current(line.substr(0, first));
  bool empty = true;  // nothing but the indentation on the current line
  std::size_t at = first;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    // A word with the blanks before it (kept as they are inside a line, dropped at a break).
    std::size_t start = at;
    while (start > 0 && line[start - 1] == ' ' && !empty) --start;
    const std::string_view word = line.substr(at, end - at);
    const std::string_view blanks = empty ? std::string_view() : line.substr(start, at - start);
    if (!empty && columns(current) + columns(blanks) + columns(word) > width) {
      out.append(current).append("\n");
      current.assign(indent, ' ');
      current.append(word);
    } else {
      current.append(blanks).append(word);
    }
    empty = false;
    at = line.find_first_not_of(' ', end);
    if (at == std::string_view::npos) break;
  }
  out.append(current);
}

}  // namespace

std::string wrap_text(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::string paragraph;
  std::size_t hang = 0;
  const auto flush = [&] {
    wrap_line(paragraph, width, out);
    paragraph.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t first = line.find_first_not_of(' ');
    // A line that goes on at the place where the paragraph's lines continue joins it, unless it
    // starts an item of its own ("--option ...") or ends a line on purpose ("\").
    const bool joins = i > 0 && !paragraph.empty() && first != std::string_view::npos && first == hang &&
                       !(first > 0 && line[first] == '-') && paragraph.back() != '\\';
    if (joins) {
      paragraph.append(" ").append(line.substr(first));
      continue;
    }
    if (i > 0) {
      flush();
      out += '\n';
    }
    paragraph.assign(line);
    hang = first == std::string_view::npos ? 0 : hanging_indent(line, width);
  }
  flush();
  return out;
}

}  // namespace kelmora::text
