// SPDX-License-Identifier: Apache-2.0
#include "kelmora/image/project_file.hpp"
#include "text/ascii_case.hpp"

#include "kelmora/image/image_internal.hpp"
#include "kelmora/models/json_limits.hpp"
#include "kelmora/models/regular_file.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>
#include <sstream>

// A build without pugixml (the Windows cross build: Debian has no MinGW build of it) reads no project
// files and says so; everything else here works the same.
#ifndef KELMORA_NO_PROJECT_FILES
#include <pugixml.hpp>
#endif

namespace kelmora::image {

using json = nlohmann::ordered_json;

namespace {

// The root tag of a path: "Program:Main.Step" of "Program:Main.Step.3", "Motor1" of "Motor1.Run".
std::string_view root_of(std::string_view path) {
  std::size_t start = 0;
  if (path.size() > 8 && text::lower(path.substr(0, 8)) == "program:") {
    start = path.find('.');
    if (start == std::string_view::npos) return path;
    ++start;
  }
  std::size_t end = path.find_first_of(".[", start);
  return end == std::string_view::npos ? path : path.substr(0, end);
}

#ifndef KELMORA_NO_PROJECT_FILES
void append(json& object, const std::string& key, json value) {
  // Keys are unique by construction: skip ordered_json's linear search.
  auto& entries = object.get_ref<json::object_t&>();
  static_cast<std::vector<std::pair<const std::string, json>>&>(entries).emplace_back(key, std::move(value));
}

struct AtomicInfo {
  const char* name;
  unsigned bits;
  bool is_signed;
  bool real;
};

constexpr AtomicInfo ATOMIC_INFO[] = {
    {"BOOL", 1, false, false},  {"SINT", 8, true, false},   {"INT", 16, true, false},   {"DINT", 32, true, false},
    {"LINT", 64, true, false},  {"USINT", 8, false, false}, {"UINT", 16, false, false}, {"UDINT", 32, false, false},
    {"ULINT", 64, false, false}, {"REAL", 32, true, true},   {"LREAL", 64, true, true},  {"BYTE", 8, false, false},
    {"WORD", 16, false, false}, {"DWORD", 32, false, false}, {"LWORD", 64, false, false},
};

const AtomicInfo* atomic_info(std::string_view name) {
  for (const auto& a : ATOMIC_INFO)
    if (name == a.name) return &a;
  return nullptr;
}

// Structures every controller knows without a definition in the file.
bool predefined_structure(std::string_view name) {
  return name == "STRING" || name == "TIMER" || name == "COUNTER" || name == "CONTROL";
}

// Bytes of an ASCII literal as the programming software writes it: 'text' with $-escapes
// ($$, $', $L, $N, $P, $R, $T and $hh).
std::string ascii_literal(std::string_view text) {
  text = models::trim(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (i + 1 < text.size() && hex(e) >= 0 && hex(text[i + 1]) >= 0) {
      out += static_cast<char>(hex(e) * 16 + hex(text[i + 1]));
      ++i;
      continue;
    }
    switch (e) {
      case 'L': case 'l': out += '\n'; break;
      case 'N': case 'n': out += "\r\n"; break;
      case 'P': case 'p': out += '\f'; break;
      case 'R': case 'r': out += '\r'; break;
      case 'T': case 't': out += '\t'; break;
      default: out += e; break;  // $$ and $'
    }
  }
  return out;
}

// Text of an element that holds text directly or in its first localized child.
std::string element_text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_cdata || child.type() == pugi::node_pcdata) out += child.value();
  std::string_view trimmed = models::trim(out);
  if (trimmed.empty()) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) return element_text(child);
    return {};
  }
  std::string clean;
  clean.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '\r') clean += c;
  return clean;
}

std::string description_of(const pugi::xml_node& node) {
  pugi::xml_node d = node.child("Description");
  return d ? element_text(d) : std::string();
}

// Tags hold at most this many bytes (as in image files); dimensions beyond it are refused before anything
// is laid out.
constexpr std::uint64_t MAX_TAG_BYTES = std::uint64_t{64} << 20;

// A whole number written only with digits ("12"), or nothing: "-5", "+5", "5abc", "1e3" and "" are not.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Dimensions as the export writes them: "10", "2 3", "2,3,4" (and "[1,2]" for an element's index). Zeros
// are kept (an index of 0; a dimension of 0 is a scalar's). Nothing for anything else, so a loose number
// is never half read.
std::optional<std::vector<std::uint64_t>> number_list(std::string_view text, bool brackets) {
  text = models::trim(text);
  if (brackets) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(" ,", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (!part.empty() || (end < text.size() && text[end] == ',')) {
      auto v = whole_number(part);
      if (!v || out.size() == 3) return std::nullopt;
      out.push_back(*v);
    }
    at = end + 1;
  }
  return out;
}
// A light scanner over the export's text, for what is cut out before the XML parser runs.

// Past the comment or CDATA section that starts at `at` (either may hold anything), or nullopt.
std::optional<std::size_t> skip_special(const std::string& text, std::size_t at) {
  if (text.compare(at, 4, "<!--") == 0) {
    std::size_t end = text.find("-->", at + 4);
    return end == std::string::npos ? text.size() : end + 3;
  }
  if (text.compare(at, 9, "<![CDATA[") == 0) {
    std::size_t end = text.find("]]>", at + 9);
    return end == std::string::npos ? text.size() : end + 3;
  }
  return std::nullopt;
}

// Whether the element `name` starts at `at`: "<Tags>", "<Tags ...", "<Tags/>", not "<TagsX".
bool element_at(const std::string& text, std::size_t at, std::string_view name) {
  if (at + 1 + name.size() >= text.size() || text[at] != '<' || text.compare(at + 1, name.size(), name) != 0) return false;
  const char next = text[at + 1 + name.size()];
  return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
}

// One past the end of the element `name` that starts at `at`, or npos when it is not closed. Elements of
// that name must not nest (true of Routines, Tags and Tag).
std::size_t element_end(const std::string& text, std::size_t at, std::string_view name) {
  const std::size_t tag_end = text.find('>', at);
  if (tag_end == std::string::npos) return std::string::npos;
  if (text[tag_end - 1] == '/') return tag_end + 1;
  const std::string close = "</" + std::string(name) + ">";
  std::size_t scan = text.find('<', tag_end + 1);
  while (scan != std::string::npos) {
    if (auto past = skip_special(text, scan)) {
      scan = text.find('<', *past);
      continue;
    }
    if (text.compare(scan, close.size(), close) == 0) return scan + close.size();
    scan = text.find('<', scan + 1);
  }
  return std::string::npos;
}

// Spaces in place of [from, to), newlines kept so that lines still count right.
void blank(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (text[i] != '\n') text[i] = ' ';
}

// Blanks out the routines (rungs, structured text, function blocks), which are never read and make up
// most of a large export, so the XML parser builds no nodes for them.
void blank_routines(std::string& text) {
  std::size_t at = text.find('<');
  while (at != std::string::npos) {
    if (auto past = skip_special(text, at)) {
      at = text.find('<', *past);
      continue;
    }
    if (!element_at(text, at, "Routines")) {
      at = text.find('<', at + 1);
      continue;
    }
    const std::size_t end = element_end(text, at, "Routines");
    if (end == std::string::npos) return;  // damaged: the parser reports it
    blank(text, at, end);
    at = text.find('<', end);
  }
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A date-and-time literal: DT#1970-01-01-00:00:00.000_000Z (microseconds since 1970, UTC) or
// LDT#2022-01-01-06:00:00.100_100_100Z (nanoseconds); the zone is Z, +hh:mm, -hh:mm or absent (UTC).
std::optional<std::int64_t> date_time_literal(std::string_view text) {
  std::string up = models::upper(models::trim(text));
  std::int64_t unit = 0;  // ticks per second
  std::string_view t = up;
  for (auto [prefix, per_second] : {std::pair<std::string_view, std::int64_t>{"LDT#", 1'000'000'000},
                                    {"DATE_AND_TIME#", 1'000'000}, {"DT#", 1'000'000}}) {
    if (t.substr(0, prefix.size()) == prefix) {
      t.remove_prefix(prefix.size());
      unit = per_second;
      break;
    }
  }
  if (unit == 0) return std::nullopt;
  std::size_t at = 0;
  auto digits = [&](std::size_t n, std::int64_t& out) {
    if (at + n > t.size()) return false;
    auto v = whole_number(t.substr(at, n));
    if (!v) return false;
    out = static_cast<std::int64_t>(*v);
    at += n;
    return true;
  };
  auto expect = [&](char c) { return at < t.size() && t[at++] == c; };
  std::int64_t y, mo, d, h, mi, s;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d) || !expect('-') || !digits(2, h) ||
      !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::int64_t scale = unit;
    bool any = false;
    while (at < t.size() && ((t[at] >= '0' && t[at] <= '9') || t[at] == '_')) {
      if (t[at] != '_') {
        if (scale == 1) return std::nullopt;  // finer than the type holds
        scale /= 10;
        fraction += (t[at] - '0') * scale;
        any = true;
      }
      ++at;
    }
    if (!any) return std::nullopt;
  }
  std::int64_t zone_s = 0;
  if (at < t.size() && t[at] == 'Z') {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const bool minus = t[at++] == '-';
    std::int64_t zh, zm;
    if (!digits(2, zh) || !expect(':') || !digits(2, zm)) return std::nullopt;
    zone_s = (zh * 3600 + zm * 60) * (minus ? -1 : 1);
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                               mi * 60 + s - zone_s;
  if (seconds > std::numeric_limits<std::int64_t>::max() / unit - 1 || seconds < std::numeric_limits<std::int64_t>::min() / unit + 1)
    return std::nullopt;
  return seconds * unit + fraction;
}

// A duration literal: T#1d_2h_3m_4s_5ms_6us (TIME#, microseconds) or LT#...ns (LTIME#, nanoseconds),
// with an optional minus after the '#'.
std::optional<std::int64_t> duration_literal(std::string_view text) {
  std::string up = models::upper(models::trim(text));
  std::string_view t = up;
  bool nano = false;
  bool found = false;
  for (auto [prefix, ns] : {std::pair<std::string_view, bool>{"LTIME#", true}, {"LT#", true}, {"TIME#", false}, {"T#", false}}) {
    if (t.substr(0, prefix.size()) == prefix) {
      t.remove_prefix(prefix.size());
      nano = ns;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  bool minus = false;
  if (!t.empty() && t.front() == '-') minus = true, t.remove_prefix(1);
  const std::int64_t ns_per_tick = nano ? 1 : 1000;
  struct Unit {
    std::string_view name;
    std::int64_t ns;
  };
  const Unit units[] = {{"D", 86'400'000'000'000}, {"H", 3'600'000'000'000}, {"MS", 1'000'000}, {"M", 60'000'000'000},
                        {"S", 1'000'000'000},      {"US", 1'000},            {"NS", 1}};
  std::int64_t total_ns = 0;
  bool any = false;
  std::size_t at = 0;
  while (at < t.size()) {
    if (t[at] == '_') {
      ++at;
      continue;
    }
    std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    auto n = whole_number(t.substr(start, at - start));
    if (!n) return std::nullopt;
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (t.substr(at, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    if (unit == nullptr) return std::nullopt;
    at += unit->name.size();
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / unit->ns)) return std::nullopt;
    const std::int64_t add = static_cast<std::int64_t>(*n) * unit->ns;
    if (total_ns > std::numeric_limits<std::int64_t>::max() - add) return std::nullopt;
    total_ns += add;
    any = true;
  }
  if (!any || total_ns % ns_per_tick != 0) return std::nullopt;
  const std::int64_t ticks = total_ns / ns_per_tick;
  return minus ? -ticks : ticks;
}

// Time and date types of current versions, read as the integers that hold them: TIME32 is 32 bits of
// microseconds, TIME and DT 64 bits of microseconds, LTIME and LDT 64 bits of nanoseconds.
const char* time_storage(std::string_view type) {
  if (type == "TIME32") return "DINT";
  if (type == "TIME" || type == "LTIME" || type == "DT" || type == "LDT") return "LINT";
  return nullptr;
}

std::string storage_type(std::string type) {
  if (type == "BIT") return "BOOL";
  if (const char* s = time_storage(type)) return s;
  return type;
}

// An element that cannot be read: the element (or the piece of it at fault) and why. The element's
// reader catches it, leaves the element out and records a warning.
struct LeftOut {
  pugi::xml_node node;
  std::string message;
};

struct PendingTag {
  std::string name;
  std::optional<std::string> program;
  json entry;                 // the image's tag entry; for an alias only "name" and "external_access"
  std::string alias_for;      // empty for a base tag
  std::size_t line = 0;       // of the <Tag> element, for messages
  std::string element;        // "<Tag Name=\"X\">"
  std::optional<std::string> text;  // a string type's Format="String" value, set once the types are known

  std::string full_name() const { return program ? "Program:" + *program + "." + name : name; }
};

struct PendingType {
  std::string name;
  json members = json::array();
  std::size_t line = 0;
  std::string element;
};

// What the root's TargetType names, for a partial export.
constexpr std::pair<std::string_view, std::string_view> TARGET_KINDS[] = {
    {"DataType", "data type"}, {"AddOnInstructionDefinition", "add-on instruction"}, {"Program", "program"},
    {"Routine", "routine"},    {"Rung", "rungs"},                                    {"Module", "module"},
    {"Tag", "tag"},            {"Trend", "trend"},                                   {"Task", "task"},
};

class ProjectReader {
 public:
  ProjectReader(std::string text, std::string source) : text_(std::move(text)), source_(std::move(source)) {}

  Project read() {
    auto notes = std::make_shared<ProjectNotes>();
    notes_ = notes.get();
    check_root();
    blank_routines(text_);
    read_tag_sections();
    {
      pugi::xml_document doc;
      // In place, and without end-of-line conversion, so that offsets still count the file's lines.
      const unsigned options = pugi::parse_default & ~pugi::parse_eol;
      pugi::xml_parse_result result = doc.load_buffer_inplace(text_.data(), text_.size(), options);
      if (result.status == pugi::status_no_document_element)
        throw ImageError(source_ + ": not an L5X project export: the file holds no XML element.");
      if (!result) {
        throw ImageError(source_ + ": line " + std::to_string(line_at(result.offset)) +
                         ": not well-formed XML: " + result.description() + ".");
      }
      pugi::xml_node root = doc.document_element();
      if (std::string_view(root.name()) != "RSLogix5000Content")
        throw ImageError(source_ + ": not an L5X project export: the root element is <" + std::string(root.name()) +
                         "> (line " + std::to_string(line_at(root.offset_debug())) + "), not <RSLogix5000Content>.");
      read_target(root);
      pugi::xml_node controller = root.child("Controller");
      if (!controller) fail(root, "holds no <Controller>, so it is not an export of a Logix project");
      read_controller(controller);
    }
    text_.clear();
    text_.shrink_to_fit();
    ControllerImage image = build_image();
    std::stable_sort(warnings_.begin(), warnings_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> warnings;
    warnings.reserve(warnings_.size());
    for (auto& [line, text] : warnings_) warnings.push_back(std::move(text));
    return Project{std::move(image), std::move(undescribed_), std::move(notes), std::move(warnings), partial_};
  }

 private:
  // Elements are met in file order, so counting on from the last answer keeps this linear. Offsets are
  // relative to the piece being parsed, which starts at `piece_offset_`.
  std::size_t line_at(std::ptrdiff_t offset) const {
    if (offset < 0) return 0;
    offset += static_cast<std::ptrdiff_t>(piece_offset_);
    auto at = static_cast<std::size_t>(std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(text_.size())));
    if (at < cursor_offset_) cursor_offset_ = 0, cursor_line_ = 1;
    cursor_line_ += static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(cursor_offset_),
                                                        text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    cursor_offset_ = at;
    return cursor_line_;
  }

  static std::string element_name(const pugi::xml_node& node) {
    std::string out = "<" + std::string(node.name());
    if (pugi::xml_attribute n = node.attribute("Name")) out += " Name=\"" + std::string(models::excerpt(n.value())) + "\"";
    return out + ">";
  }

  [[noreturn]] void fail(const pugi::xml_node& node, const std::string& message) const {
    throw ImageError(source_ + ": line " + std::to_string(line_at(node.offset_debug())) + ": " + element_name(node) +
                     " " + message + ".");
  }

  [[noreturn]] static void leave_out(const pugi::xml_node& node, std::string message) { throw LeftOut{node, std::move(message)}; }

  void warn(std::size_t line, std::string text) { warnings_.emplace_back(line, "line " + std::to_string(line) + ": " + std::move(text)); }

  // `what` ("<Tag Name="A">", "<Member Name="B"> of <DataType Name="U">") is left out for the reason `e`
  // gives; the line is that of the piece at fault.
  void warn(const pugi::xml_node& element, const std::string& what, const LeftOut& e) {
    const pugi::xml_node& at = e.node ? e.node : element;
    warn(line_at(at.offset_debug()), what + " is left out: " + (at == element ? "it " : element_name(at) + " ") + e.message);
  }

  static std::string need(const pugi::xml_node& node, const char* attribute) {
    pugi::xml_attribute a = node.attribute(attribute);
    if (!a || std::string_view(a.value()).empty()) leave_out(node, std::string("has no ") + attribute);
    return a.value();
  }

  // Dimensions of a tag or member; empty for a scalar. Anything but whole numbers, or more elements than
  // a tag can hold, leaves the element out.
  static std::vector<std::uint32_t> dimensions(const pugi::xml_node& node, const char* attribute) {
    pugi::xml_attribute a = node.attribute(attribute);
    if (!a) return {};
    auto list = number_list(a.value(), false);
    if (!list) leave_out(node, std::string("has the ") + attribute + " \"" + models::excerpt(a.value()) + "\", which are not whole numbers");
    std::vector<std::uint32_t> out;
    std::uint64_t product = 1;
    for (std::uint64_t d : *list) {
      if (d == 0) continue;
      if (d > MAX_TAG_BYTES || (product *= d) > MAX_TAG_BYTES)
        leave_out(node, std::string("has the ") + attribute + " \"" + a.value() + "\", more elements than a tag of " +
                            std::to_string(MAX_TAG_BYTES >> 20) + " MiB holds");
      out.push_back(static_cast<std::uint32_t>(d));
    }
    return out;
  }

  // The first element must be the export's root; checked on the text, before anything is parsed.
  void check_root() const {
    std::size_t at = text_.find('<');
    while (at != std::string::npos && (text_.compare(at, 2, "<?") == 0 || text_.compare(at, 2, "<!") == 0)) {
      std::size_t end = text_.compare(at, 4, "<!--") == 0 ? text_.find("-->", at) : text_.find('>', at);
      at = end == std::string::npos ? end : text_.find('<', end);
    }
    if (at == std::string::npos) throw ImageError(source_ + ": not an L5X project export: the file holds no XML element.");
    if (element_at(text_, at, "RSLogix5000Content")) return;
    std::size_t name_end = text_.find_first_of(" \t\r\n/>", at + 1);
    const std::string name = text_.substr(at + 1, (name_end == std::string::npos ? text_.size() : name_end) - at - 1);
    throw ImageError(source_ + ": not an L5X project export: the root element is <" + name + "> (line " +
                     std::to_string(line_at(static_cast<std::ptrdiff_t>(at))) + "), not <RSLogix5000Content>.");
  }

  void read_target(const pugi::xml_node& root) {
    const std::string target = root.attribute("TargetType").value();
    if (target.empty() || target == "Controller") return;
    std::string kind = target;
    for (auto [type, text] : TARGET_KINDS)
      if (target == type) kind = text;
    const std::string name = root.attribute("TargetName").value();
    partial_ = "Partial export: " + kind + (name.empty() ? "" : " " + models::excerpt(name)) + " (no controller)";
  }

  // Reads every <Tag> of the controller's and the programs' <Tags> one at a time, each parsed on its own,
  // then blanks the sections out: the tags of a large export would otherwise be parsed all at once, and
  // their nodes need several times the memory of their text.
  void read_tag_sections() {
    const unsigned options = pugi::parse_default & ~pugi::parse_eol;
    std::optional<std::string> program;
    pugi::xml_document piece;
    std::size_t at = text_.find('<');
    while (at != std::string::npos) {
      if (auto past = skip_special(text_, at)) {
        at = text_.find('<', *past);
        continue;
      }
      if (element_at(text_, at, "Program")) {
        const std::size_t tag_end = text_.find('>', at);
        if (tag_end == std::string::npos) return;
        std::string start = text_.substr(at, tag_end + 1 - at);
        if (start[start.size() - 2] != '/') start.insert(start.size() - 1, "/");
        pugi::xml_document head;
        program = head.load_buffer(start.data(), start.size(), options) ? head.first_child().attribute("Name").value() : "";
        at = text_.find('<', tag_end);
        continue;
      }
      if (text_.compare(at, 10, "</Program>") == 0) program.reset();
      if (!element_at(text_, at, "Tags")) {
        at = text_.find('<', at + 1);
        continue;
      }
      const std::size_t end = element_end(text_, at, "Tags");
      if (end == std::string::npos) return;  // damaged: the parser reports it
      std::size_t scan = text_.find('<', text_.find('>', at) + 1);
      while (scan != std::string::npos && scan < end) {
        if (auto past = skip_special(text_, scan)) {
          scan = text_.find('<', *past);
          continue;
        }
        if (!element_at(text_, scan, "Tag")) {
          scan = text_.find('<', scan + 1);
          continue;
        }
        const std::size_t tag_end = element_end(text_, scan, "Tag");
        if (tag_end == std::string::npos || tag_end > end) break;  // the parser reports it
        piece_offset_ = scan;
        pugi::xml_parse_result result = piece.load_buffer_inplace(text_.data() + scan, tag_end - scan, options);
        if (!result)
          throw ImageError(source_ + ": line " + std::to_string(line_at(result.offset)) + ": not well-formed XML: " +
                           result.description() + ".");
        read_tag(piece.document_element(), program && !program->empty() ? program : std::nullopt);
        piece_offset_ = 0;
        scan = text_.find('<', tag_end);
      }
      piece.reset();
      blank(text_, at, end);
      at = text_.find('<', end);
    }
  }

  void read_controller(const pugi::xml_node& controller) {
    std::string name = controller.attribute("Name").value();
    if (name.empty() && !partial_.empty()) name = "Project";
    if (name.empty()) fail(controller, "has no Name");
    identity_["name"] = name;
    // Only what the file holds: no catalogue number, revision or serial is made up.
    const std::string processor = controller.attribute("ProcessorType").value();
    if (processor.size() <= 255)
      identity_["product_name"] = processor;
    else
      warn(line_at(controller.offset_debug()), element_name(controller) + ": its ProcessorType is left out: it is longer than 255 characters");
    if (identity_.find("product_name") == identity_.end()) identity_["product_name"] = "";
    if (pugi::xml_attribute major = controller.attribute("MajorRev")) {
      auto ma = whole_number(major.value());
      auto mi = whole_number(controller.attribute("MinorRev").value());
      if (ma && mi && *ma <= 255 && *mi <= 255)
        identity_["revision"] = std::to_string(*ma) + "." + std::to_string(*mi);
      else
        warn(line_at(controller.offset_debug()), element_name(controller) + ": its revision is left out: MajorRev \"" +
                                                     models::excerpt(major.value()) + "\" and MinorRev \"" +
                                                     models::excerpt(controller.attribute("MinorRev").value()) +
                                                     "\" are not a MAJOR.MINOR revision");
    }
    if (pugi::xml_attribute sn = controller.attribute("ProjectSN")) {
      std::optional<std::uint64_t> serial = radix_number(sn.value());
      if (serial && *serial != 0 && *serial <= 0xFFFFFFFFu) identity_["serial"] = *serial;
    }

    for (pugi::xml_node t : controller.child("DataTypes").children("DataType")) {
      try {
        read_data_type(t);
      } catch (const LeftOut& e) {
        warn(t, element_name(t), e);
        left_out_types_.insert(t.attribute("Name").value());
      }
    }
    for (pugi::xml_node a : controller.child("AddOnInstructionDefinitions").children("AddOnInstructionDefinition")) {
      try {
        read_add_on(a);
      } catch (const LeftOut& e) {
        warn(a, element_name(a), e);
        left_out_types_.insert(a.attribute("Name").value());
      }
    }
    pugi::xml_node modules = controller.child("Modules");
    for (pugi::xml_node m : modules.children("Module"))
      if (std::string_view(m.attribute("Name").value()) == m.attribute("ParentModule").value()) controller_module_ = m.attribute("Name").value();
    for (pugi::xml_node m : modules.children("Module")) read_module(m);
    for (pugi::xml_node t : controller.child("Tags").children("Tag")) read_tag(t, std::nullopt);
    for (pugi::xml_node p : controller.child("Programs").children("Program")) {
      std::string program = p.attribute("Name").value();
      if (program.empty()) {
        warn(line_at(p.offset_debug()), element_name(p) + " is left out: it has no Name");
        continue;
      }
      programs_.push_back(program);
      for (pugi::xml_node t : p.child("Tags").children("Tag")) read_tag(t, program);
    }
  }

  void read_data_type(const pugi::xml_node& node) {
    PendingType type{need(node, "Name"), json::array(), line_at(node.offset_debug()), element_name(node)};
    if (std::string_view(node.attribute("Family").value()) == "StringFamily") string_types_.insert(type.name);
    for (pugi::xml_node m : node.child("Members").children("Member")) {
      // Hidden members are the hosts of BOOL members; the layout makes them again.
      if (m.attribute("Hidden").as_bool()) continue;
      try {
        std::string name = need(m, "Name");
        std::string data_type = need(m, "DataType");
        if (data_type == "BIT") {
          if (pugi::xml_attribute bit = m.attribute("BitNumber")) {
            auto n = whole_number(bit.value());
            if (!n || *n > 31) leave_out(m, "has the BitNumber \"" + models::excerpt(bit.value()) + "\", which is not a bit number from 0 to 31");
            declared_bits_.push_back({type.name, name, static_cast<unsigned>(*n), line_at(m.offset_debug())});
          }
        }
        json member{{"name", name}, {"type", storage_type(data_type)}};
        if (pugi::xml_attribute d = m.attribute("Dimension")) {
          auto dim = whole_number(d.value());
          if (!dim) leave_out(m, "has the Dimension \"" + models::excerpt(d.value()) + "\", which is not a whole number");
          if (*dim > MAX_TAG_BYTES) leave_out(m, "has the Dimension \"" + std::string(d.value()) + "\", more elements than a tag holds");
          if (*dim > 0) member["dims"] = json::array({*dim});
        }
        if (std::string d = description_of(m); !d.empty()) notes_->describe_member(type.name, name, std::move(d));
        type.members.push_back(std::move(member));
      } catch (const LeftOut& e) {
        warn(m, element_name(m) + " of " + type.element, e);
        damaged_types_.insert(type.name);
      }
    }
    add_type(node, std::move(type));
  }

  void read_add_on(const pugi::xml_node& node) {
    PendingType type{need(node, "Name"), json::array(), line_at(node.offset_debug()), element_name(node)};
    json enable_in{{"name", "EnableIn"}, {"type", "BOOL"}};
    json enable_out{{"name", "EnableOut"}, {"type", "BOOL"}};
    json rest = json::array();
    auto add = [&](const pugi::xml_node& p) {
      try {
        std::string name = need(p, "Name");
        json member{{"name", name}, {"type", storage_type(need(p, "DataType"))}};
        std::vector<std::uint32_t> dims = dimensions(p, "Dimensions");
        if (!dims.empty()) member["dims"] = dims;
        if (std::string d = description_of(p); !d.empty()) notes_->describe_member(type.name, name, std::move(d));
        if (name == "EnableIn") enable_in = std::move(member);
        else if (name == "EnableOut") enable_out = std::move(member);
        else rest.push_back(std::move(member));
      } catch (const LeftOut& e) {
        warn(p, element_name(p) + " of " + type.element, e);
        damaged_types_.insert(type.name);
      }
    };
    for (pugi::xml_node p : node.child("Parameters").children("Parameter")) {
      // InOut parameters are references to the caller's tags and alias parameters share their target's
      // storage: neither is a member of its own.
      if (std::string_view(p.attribute("Usage").value()) == "InOut") continue;
      if (std::string_view(p.attribute("TagType").value()) == "Alias") continue;
      add(p);
    }
    for (pugi::xml_node l : node.child("LocalTags").children("LocalTag")) add(l);
    // An instance's decorated data may show what has no storage of its own (alias and InOut
    // parameters): its values keep only the members above.
    damaged_types_.insert(type.name);
    type.members.push_back(std::move(enable_in));
    type.members.push_back(std::move(enable_out));
    for (json& m : rest) type.members.push_back(std::move(m));
    add_type(node, std::move(type));
  }

  void add_type(const pugi::xml_node& node, PendingType type) {
    if (type_index_.count(type.name) != 0 || atomic_info(type.name) != nullptr || predefined_structure(type.name) ||
        time_storage(type.name) != nullptr)
      leave_out(node, "defines the type " + type.name + " a second time");
    type_index_.emplace(type.name, types_.size());
    types_.push_back(std::move(type));
  }

  // A type learnt from the decorated data of a tag whose type the file does not define: a built-in one
  // (PID, FBD_TIMER), an encrypted add-on instruction's or a module-defined one ("AB:1756_DI:I:0"). The
  // decorated data names every member with its type and dimensions; nested types are learnt on the way.
  void learn_types(const pugi::xml_node& node) {
    const std::string_view kind = node.name();
    if (kind == "Array" || kind == "ArrayMember") {
      // Every element is of the one type: the first tells it.
      for (pugi::xml_node e = node.child("Element"); e; e = e.next_sibling("Element"))
        for (pugi::xml_node inner = e.first_child(); inner; inner = inner.next_sibling())
          if (inner.type() == pugi::node_element) return learn_types(inner);
      return;
    }
    if (kind != "Structure" && kind != "StructureMember") return;
    const std::string name = node.attribute("DataType").value();
    const bool learn = !name.empty() && atomic_info(name) == nullptr && !predefined_structure(name) &&
                       time_storage(name) == nullptr && learnt_index_.count(name) == 0;
    if (learn) learnt_index_.emplace(name, std::numeric_limits<std::size_t>::max());  // being learnt
    PendingType type;
    if (learn) type = {name, json::array(), line_at(node.offset_debug()), "<" + std::string(kind) + " DataType=\"" + models::excerpt(name) + "\">"};
    for (pugi::xml_node m = node.first_child(); m; m = m.next_sibling()) {
      const std::string_view member_kind = m.name();
      if (member_kind != "DataValueMember" && member_kind != "ArrayMember" && member_kind != "StructureMember") continue;
      if (member_kind != "DataValueMember") learn_types(m);
      if (!learn) continue;
      json member{{"name", need(m, "Name")}, {"type", storage_type(need(m, "DataType"))}};
      if (member_kind == "ArrayMember") {
        std::vector<std::uint32_t> dims = dimensions(m, "Dimensions");
        if (dims.size() != 1) leave_out(m, "is an array member without one dimension");
        member["dims"] = json::array({dims[0]});
      }
      type.members.push_back(std::move(member));
    }
    if (!learn) return;
    if (type.members.empty()) {
      learnt_index_.erase(name);
      return;
    }
    learnt_index_[name] = learnt_.size();
    learnt_.push_back(std::move(type));
  }

  void read_module(const pugi::xml_node& module) {
    std::string name = module.attribute("Name").value();
    if (name.empty()) return;
    // Modules are named as the logic names them: one reached over Ethernet by its own name ("Remote_IO:I"),
    // one on a backplane by its chassis and slot ("Local:3:I" in the controller's chassis, "Rack2:3:I" under
    // the adapter Rack2).
    std::string prefix = name;
    pugi::xml_node upstream;
    for (pugi::xml_node port : module.child("Ports").children("Port"))
      if (port.attribute("Upstream").as_bool()) upstream = port;
    const std::string parent = module.attribute("ParentModule").value();
    const std::string slot = upstream.attribute("Address").value();
    if (upstream && models::upper(upstream.attribute("Type").value()) != "ETHERNET" && !parent.empty() && parent != name &&
        !slot.empty())
      prefix = (parent == controller_module_ ? std::string("Local") : parent) + ":" + slot;
    pugi::xml_node comms = module.child("Communications");
    const std::string what_module = " of module \"" + models::excerpt(name) + "\"";
    auto module_tag = [&](const pugi::xml_node& tag, const std::string& suffix) {
      const std::string what = "<" + std::string(tag.name()) + ">" + what_module;
      try {
        PendingTag pending;
        pending.name = prefix + ":" + suffix;
        pending.line = line_at(tag.offset_debug());
        pending.element = what;
        pugi::xml_node structure = decorated(tag).child("Structure");
        if (!structure) leave_out(tag, "holds no decorated data of " + pending.name);
        if (seen_names_.count(text::lower(pending.name)) != 0) leave_out(tag, "names the tag " + pending.name + ", which is already defined");
        learn_types(structure);
        pending.entry = json{{"name", pending.name}, {"type", need(structure, "DataType")}};
        if (std::string access = tag.attribute("ExternalAccess").value(); !access.empty()) pending.entry["external_access"] = access;
        json value = value_of(structure);
        if (!value.is_null()) pending.entry["value"] = std::move(value);
        comments(tag, pending.name);
        if (std::string d = description_of(tag); !d.empty()) notes_->describe(pending.name, std::move(d));
        seen_names_.insert(text::lower(pending.name));
        module_tags_.push_back(std::move(pending));
      } catch (const LeftOut& e) {
        warn(tag, what, e);
      }
    };
    if (pugi::xml_node config = comms.child("ConfigTag")) module_tag(config, "C");
    for (pugi::xml_node c : comms.child("Connections").children("Connection")) {
      std::string in = c.attribute("InputTagSuffix").value();
      std::string out = c.attribute("OutputTagSuffix").value();
      if (pugi::xml_node i = c.child("InputTag")) module_tag(i, in.empty() ? "I" : in);
      if (pugi::xml_node o = c.child("OutputTag")) module_tag(o, out.empty() ? "O" : out);
    }
  }

  static pugi::xml_node decorated(const pugi::xml_node& tag) {
    for (pugi::xml_node d : tag.children("Data"))
      if (std::string_view(d.attribute("Format").value()) == "Decorated") return d;
    return {};
  }

  void comments(const pugi::xml_node& tag, const std::string& full_name) {
    for (pugi::xml_node c : tag.child("Comments").children("Comment")) {
      std::string operand = c.attribute("Operand").value();
      std::string text = element_text(c);
      if (operand.empty() || text.empty()) continue;
      notes_->describe(full_name + operand, std::move(text));
    }
  }

  void read_tag(const pugi::xml_node& node, const std::optional<std::string>& program) {
    try {
      read_tag_body(node, program);
    } catch (const LeftOut& e) {
      warn(node, element_name(node), e);
      std::string name = node.attribute("Name").value();
      left_out_names_.insert(text::lower(program ? "Program:" + *program + "." + name : name));
    }
  }

  void read_tag_body(const pugi::xml_node& node, const std::optional<std::string>& program) {
    PendingTag tag;
    tag.name = need(node, "Name");
    tag.program = program;
    tag.line = line_at(node.offset_debug());
    tag.element = element_name(node);
    const std::string full = tag.full_name();
    if (seen_names_.count(text::lower(full)) != 0) leave_out(node, "names a tag that is already defined");
    tag.entry = json{{"name", tag.name}};
    if (std::string access = node.attribute("ExternalAccess").value(); !access.empty()) tag.entry["external_access"] = access;
    if (std::string_view(node.attribute("TagType").value()) == "Alias") {
      tag.alias_for = need(node, "AliasFor");
    } else {
      std::string type = storage_type(need(node, "DataType"));
      tag.entry["type"] = type;
      std::vector<std::uint32_t> dims = dimensions(node, "Dimensions");
      if (!dims.empty()) tag.entry["dims"] = dims;
      if (pugi::xml_node data = decorated(node)) {
        pugi::xml_node value_node = data.first_child();
        while (value_node && value_node.type() != pugi::node_element) value_node = value_node.next_sibling();
        if (value_node) {
          learn_types(value_node);
          json value = value_of(value_node);
          if (!value.is_null()) tag.entry["value"] = std::move(value);
        }
      } else if (dims.empty()) {
        // Strings (STRING and the types of the string family) are written as their text.
        for (pugi::xml_node d : node.children("Data"))
          if (std::string_view(d.attribute("Format").value()) == "String") tag.text = ascii_literal(element_text(d));
      }
    }
    if (!tag.alias_for.empty()) notes_->alias(full, tag.alias_for);
    if (std::string d = description_of(node); !d.empty()) notes_->describe(full, std::move(d));
    comments(node, full);
    seen_names_.insert(text::lower(full));
    tags_.push_back(std::move(tag));
  }

  // A number in any radix the programming software writes: 16#00FF, 2#0000_0101, 8#17, or decimal.
  static std::optional<std::uint64_t> radix_number(std::string_view text) {
    text = models::trim(text);
    int base = 10;
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
      std::string_view b = text.substr(0, hash);
      base = b == "16" ? 16 : b == "8" ? 8 : b == "2" ? 2 : 0;
      if (base == 0) return std::nullopt;
      text = text.substr(hash + 1);
    }
    std::uint64_t value = 0;
    bool any = false;
    for (char c : text) {
      if (c == '_') continue;
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (digit >= base) return std::nullopt;
      if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
        return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      any = true;
    }
    if (!any) return std::nullopt;
    return value;
  }

  // An atomic value from its text; null when the type is not atomic.
  static json atomic_value(const pugi::xml_node& node, const std::string& type_name, std::string_view text) {
    const std::string type = storage_type(type_name);
    const AtomicInfo* info = atomic_info(type);
    if (info == nullptr) return nullptr;
    std::string_view t = models::trim(text);
    auto bad = [&]() { leave_out(node, "holds the value \"" + models::excerpt(t) + "\", which is not a " + type_name); };
    if (info->real) {
      std::string s(t);
      if (s.find("#QNAN") != std::string::npos || s.find("#IND") != std::string::npos || s.find("#SNAN") != std::string::npos)
        return std::numeric_limits<double>::quiet_NaN();
      if (s.find("#INF") != std::string::npos)
        return s.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      // Only a decimal number with an optional fraction and exponent: no "inf", "nan", hexadecimal or spaces.
      std::size_t at = s.empty() || (s[0] != '-' && s[0] != '+') ? 0 : 1;
      auto digits = [&] {
        const std::size_t from = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        return at > from;
      };
      bool whole = digits();
      bool fraction = at < s.size() && s[at] == '.' && (++at, digits());
      if (!whole && !fraction) bad();
      if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        ++at;
        if (at < s.size() && (s[at] == '-' || s[at] == '+')) ++at;
        if (!digits()) bad();
      }
      if (at != s.size()) bad();
      return std::strtod(s.c_str(), nullptr);
    }
    if (info->bits == 1) {
      if (t == "1" || t == "true") return true;
      if (t == "0" || t == "false") return false;
      bad();
    }
    // Date and time (DT#, LDT#) and durations (T#, LT#) in the integers that hold them.
    if (!t.empty() && std::isalpha(static_cast<unsigned char>(t.front())) && t.find('#') != std::string_view::npos) {
      std::optional<std::int64_t> v = date_time_literal(t);
      if (!v) v = duration_literal(t);
      if (!v) bad();
      if (info->bits < 64 && (*v < -(std::int64_t{1} << (info->bits - 1)) || *v >= (std::int64_t{1} << (info->bits - 1)))) bad();
      return *v;
    }
    std::uint64_t raw = 0;
    if (!t.empty() && t.front() == '\'') {
      for (unsigned char c : ascii_literal(t)) raw = (raw << 8) | c;
    } else if (t.find('#') != std::string_view::npos) {
      auto v = radix_number(t);
      if (!v) bad();
      raw = *v;
    } else {
      bool negative = !t.empty() && t.front() == '-';
      auto v = radix_number(negative ? t.substr(1) : t);
      if (!v) bad();
      // Checked here rather than by the image, which would lay out the whole file again for each.
      auto too_big = [&] {
        leave_out(node, "holds the value \"" + models::excerpt(t) + "\", which does not fit a " + type_name);
      };
      const std::uint64_t top = info->bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << info->bits) - 1;
      if (!negative) {
        if (!info->is_signed) {
          if (*v > top) too_big();
          return *v;
        }
        if (*v > top / 2) too_big();
        return static_cast<std::int64_t>(*v);
      }
      if (*v == 0) return std::int64_t{0};
      if (!info->is_signed || *v > top / 2 + 1) too_big();
      return static_cast<std::int64_t>(~*v + 1);
    }
    // A bit pattern: cut to the type's width and read signed types as two's complement.
    if (info->bits < 64) raw &= (std::uint64_t{1} << info->bits) - 1;
    if (!info->is_signed) return raw;
    if (info->bits < 64 && (raw >> (info->bits - 1)) != 0) raw |= ~((std::uint64_t{1} << info->bits) - 1);
    return static_cast<std::int64_t>(raw);
  }

  // The value a piece of decorated data holds, in the image's form; null for nothing usable.
  static json value_of(const pugi::xml_node& node) {
    std::string_view kind = node.name();
    std::string type = node.attribute("DataType").value();
    if (kind == "DataValue" || kind == "DataValueMember") {
      if (pugi::xml_attribute v = node.attribute("Value")) return atomic_value(node, type, v.value());
      return ascii_literal(element_text(node));  // the DATA of a string
    }
    if (kind == "Array" || kind == "ArrayMember") {
      std::vector<std::uint32_t> dims = dimensions(node, "Dimensions");
      std::uint64_t total = 1;
      for (auto d : dims) total *= d;
      json list = json::array();
      const json filler = atomic_info(storage_type(type)) ? (type == "BOOL" ? json(false) : json(0)) : type == "STRING" ? json("") : json::object();
      for (pugi::xml_node e : node.children("Element")) {
        const char* index_text = e.attribute("Index").value();
        std::optional<std::vector<std::uint64_t>> index = number_list(index_text, true);
        if (!index || index->empty()) leave_out(e, "has the Index \"" + models::excerpt(index_text) + "\", which is not an index");
        if (index->size() != dims.size()) leave_out(e, "has an index outside its array");
        std::uint64_t linear = 0;
        for (std::size_t i = 0; i < index->size(); ++i) {
          if ((*index)[i] >= dims[i]) leave_out(e, "has an index outside its array");
          linear = linear * dims[i] + (*index)[i];
        }
        if (linear >= total) leave_out(e, "has an index outside its array");
        json v;
        if (pugi::xml_attribute a = e.attribute("Value")) {
          v = atomic_value(e, type, a.value());
        } else {
          pugi::xml_node inner = e.first_child();
          while (inner && inner.type() != pugi::node_element) inner = inner.next_sibling();
          if (inner) v = value_of(inner);
        }
        if (v.is_null()) continue;
        while (list.size() < linear) list.push_back(filler);
        if (list.size() == linear) list.push_back(std::move(v));
        else list[static_cast<std::size_t>(linear)] = std::move(v);
      }
      return list.empty() ? json(nullptr) : list;
    }
    if (kind == "Structure" || kind == "StructureMember") {
      json map = json::object();
      for (pugi::xml_node m = node.first_child(); m; m = m.next_sibling()) {
        if (m.type() != pugi::node_element) continue;
        std::string name = m.attribute("Name").value();
        if (name.empty()) continue;
        json v = value_of(m);
        if (v.is_null()) continue;
        // The characters of a string type other than STRING are its SINT array.
        if (v.is_string() && name == "DATA" && type != "STRING") v = sint_codes(v.get<std::string>());
        append(map, name, std::move(v));
      }
      if (type == "STRING") {
        auto data = map.find("DATA");
        std::string s = data != map.end() && data->is_string() ? data->get<std::string>() : std::string();
        if (auto len = map.find("LEN"); len != map.end() && len->is_number_integer()) {
          auto n = len->get<std::int64_t>();
          if (n >= 0 && static_cast<std::size_t>(n) < s.size()) s.resize(static_cast<std::size_t>(n));
        }
        return s;
      }
      return map.empty() ? json(nullptr) : map;
    }
    return nullptr;
  }

  static json sint_codes(const std::string& text) {
    json codes = json::array();
    for (unsigned char c : text) codes.push_back(static_cast<std::int64_t>(static_cast<std::int8_t>(c)));
    return codes;
  }

  bool known_type(const std::string& name) const {
    return atomic_info(name) != nullptr || predefined_structure(name) || type_index_.count(name) != 0;
  }

  // Why a type is missing, for the warnings of what uses it.
  std::string missing_type(const std::string& name) const {
    if (left_out_types_.count(name) != 0) return "its type " + name + " was left out";
    return "the file holds neither a definition of the type " + name + " nor decorated data that shows its members";
  }

  void remove_type(std::size_t i) {
    left_out_types_.insert(types_[i].name);
    type_index_.erase(types_[i].name);
    types_.erase(types_.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& [n, index] : type_index_)
      if (index > i) --index;
  }

  // Leaves out what refers to a type that neither the file nor the controller defines: a type without its
  // members cannot be laid out, so each loss is reported instead.
  void drop_unknown_types() {
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::size_t i = 0; i < types_.size(); ++i) {
        PendingType& t = types_[i];
        json kept = json::array();
        for (json& m : t.members) {
          const std::string member_type = m.at("type").get<std::string>();
          if (known_type(member_type)) {
            kept.push_back(std::move(m));
          } else {
            warn(t.line, t.element + ": member " + m.at("name").get<std::string>() + " is left out: " + missing_type(member_type));
            damaged_types_.insert(t.name);
          }
        }
        t.members = std::move(kept);
        if (t.members.empty()) {
          warn(t.line, t.element + " is left out: none of its members can be read");
          remove_type(i);
          changed = true;
          break;
        }
      }
    }
  }

  // The decorated data of a type that lost a member still names it: such values keep only the members
  // the type has, so that one bad member does not take every tag of its type with it.
  void prune_values() {
    if (damaged_types_.empty()) return;
    for (bool grew = true; grew;) {
      grew = false;
      for (const PendingType& t : types_) {
        if (damaged_types_.count(t.name) != 0) continue;
        for (const json& m : t.members)
          if (damaged_types_.count(m.at("type").get<std::string>()) != 0) {
            damaged_types_.insert(t.name);
            grew = true;
            break;
          }
      }
    }
    for (PendingTag& t : tags_) {
      auto type = t.entry.find("type");
      auto value = t.entry.find("value");
      if (type != t.entry.end() && value != t.entry.end() && damaged_types_.count(type->get<std::string>()) != 0)
        prune(*value, type->get<std::string>());
    }
  }

  void prune(json& value, const std::string& type_name) const {
    if (value.is_array()) {
      for (json& e : value) prune(e, type_name);
      return;
    }
    auto it = type_index_.find(type_name);
    if (!value.is_object() || it == type_index_.end()) return;
    std::unordered_map<std::string, std::string> members;  // name -> type
    for (const json& m : types_[it->second].members) members.emplace(m.at("name").get<std::string>(), m.at("type").get<std::string>());
    json kept = json::object();
    for (auto& [name, v] : value.items()) {
      auto m = members.find(name);
      if (m == members.end()) continue;
      if (damaged_types_.count(m->second) != 0) prune(v, m->second);
      append(kept, name, std::move(v));
    }
    value = std::move(kept);
  }

  void drop_tags_of_unknown_types() {
    std::vector<PendingTag> kept;
    kept.reserve(tags_.size());
    for (PendingTag& t : tags_) {
      if (t.alias_for.empty()) {
        const std::string type = t.entry.at("type").get<std::string>();
        if (!known_type(type)) {
          if (left_out_types_.count(type) == 0) {
            UndescribedTag u{t.full_name(), type, {}, t.entry.value("external_access", ""), missing_type(type)};
            if (auto d = t.entry.find("dims"); d != t.entry.end()) u.dims = d->get<std::vector<std::uint32_t>>();
            undescribed_names_.insert(text::lower(u.name));
            undescribed_.push_back(std::move(u));
          } else {
            warn(t.line, t.element + " is left out: " + missing_type(type));
            left_out_names_.insert(text::lower(t.full_name()));
          }
          continue;
        }
      }
      kept.push_back(std::move(t));
    }
    tags_ = std::move(kept);
  }

  json document() const {
    json doc = json::object();
    doc["identity"] = identity_;
    json types = json::object();
    for (const PendingType& t : types_) append(types, t.name, json{{"members", t.members}});
    if (!types.empty()) doc["data_types"] = std::move(types);
    json controller = json::array();
    json programs = json::object();
    for (const std::string& p : programs_) append(programs, p, json::array());
    for (const PendingTag& t : tags_) {
      if (t.entry.find("type") == t.entry.end()) continue;
      if (t.program) programs[*t.program].push_back(t.entry);
      else controller.push_back(t.entry);
    }
    doc["controller_tags"] = std::move(controller);
    if (!programs.empty()) doc["programs"] = std::move(programs);
    return doc;
  }

  // Gives each alias tag the type, dimensions and value of what it names, following aliases of aliases. An
  // alias whose target is not in the file, was left out or cannot be read is itself left out.
  void resolve_aliases(const ControllerImage& image) {
    std::unordered_map<std::string, const PendingTag*> aliases;  // lower-cased full name
    for (const PendingTag& t : tags_)
      if (!t.alias_for.empty()) aliases.emplace(text::lower(t.full_name()), &t);
    std::vector<bool> drop(tags_.size(), false);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      PendingTag& t = tags_[i];
      if (t.alias_for.empty()) continue;
      auto leave = [&](const std::string& why) {
        warn(t.line, t.element + " is left out: it aliases " + t.alias_for + ", which " + why);
        left_out_names_.insert(text::lower(t.full_name()));
        drop[i] = true;
      };
      std::string target = t.alias_for;
      const ImageTag* found = nullptr;
      ResolvedPath path;
      std::string problem;
      for (int hops = 0; found == nullptr && problem.empty(); ++hops) {
        if (hops > 64) {
          problem = "is in a loop of aliases";
          break;
        }
        // A program's alias may name one of the program's own tags or a controller tag.
        std::vector<std::string> candidates;
        if (t.program) candidates.push_back("Program:" + *t.program + "." + target);
        candidates.push_back(target);
        std::string next;
        for (const std::string& c : candidates) {
          std::string base = text::lower(root_of(c));
          if (auto a = aliases.find(base); a != aliases.end()) {
            if (a->second == &t) problem = "is in a loop of aliases";  // back at the start
            next = a->second->alias_for + c.substr(root_of(c).size());
            break;
          }
          if (image.find_tag(root_of(c)) != nullptr) {
            try {
              path = image.resolve(c);
              found = path.tag;
            } catch (const ImageError& e) {
              problem = std::string("cannot be read: ") + e.what();
            }
            break;
          }
          if (left_out_names_.count(base) != 0) {
            problem = "was left out";
            break;
          }
          if (undescribed_names_.count(base) != 0) {
            problem = "is of a type whose members the file does not show";
            break;
          }
        }
        if (found != nullptr || !problem.empty()) break;
        if (next.empty()) problem = "is not a tag of the " + std::string(partial_.empty() ? "project" : "export");
        target = next;
      }
      if (!problem.empty()) {
        leave(problem);
        continue;
      }
      t.entry["type"] = path.type->name;
      std::span<const std::uint8_t> bytes(found->initial);
      bytes = bytes.subspan(path.offset);
      plc::Value value;
      if (!path.dims.empty()) {
        std::vector<std::uint32_t> dims = path.dims;
        t.entry["dims"] = dims;
        value = decode_elements(*path.type, static_cast<std::uint32_t>(path.element_count()), bytes);
      } else {
        value = decode_value(*path.type, bytes, path.bit);
      }
      t.entry["value"] = to_json(value);
    }
    std::vector<PendingTag> kept;
    for (std::size_t i = 0; i < tags_.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(tags_[i]));
    tags_ = std::move(kept);
  }

  static json to_json(const plc::Value& v) {
    return std::visit(
        [](const auto& x) -> json {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
          } else if constexpr (std::is_same_v<T, plc::Value::List>) {
            json list = json::array();
            for (const auto& e : x) list.push_back(to_json(e));
            return list;
          } else if constexpr (std::is_same_v<T, plc::Value::Map>) {
            json map = json::object();
            for (const auto& [k, e] : x) append(map, k, to_json(e));
            return map;
          } else {
            return json(x);
          }
        },
        v.storage());
  }

  // What an image error names ("controller_tags[3]", "programs.Main[2]", "data_types.MOTOR_T"): the index
  // of that tag in tags_, or the type's index in types_.
  struct Culprit {
    std::optional<std::size_t> tag;
    std::optional<std::size_t> type;
  };
  Culprit culprit(const std::string& message) const {
    auto index_after = [&](std::size_t at) -> std::optional<std::size_t> {
      std::size_t close = message.find(']', at);
      if (close == std::string::npos) return std::nullopt;
      auto n = whole_number(std::string_view(message).substr(at, close - at));
      if (!n) return std::nullopt;
      return static_cast<std::size_t>(*n);
    };
    auto nth = [&](const std::optional<std::string>& program, std::size_t wanted) -> std::optional<std::size_t> {
      std::size_t n = 0;
      for (std::size_t i = 0; i < tags_.size(); ++i) {
        const PendingTag& t = tags_[i];
        if (t.entry.find("type") == t.entry.end() || t.program != program) continue;
        if (n++ == wanted) return i;
      }
      return std::nullopt;
    };
    if (auto at = message.find("controller_tags["); at != std::string::npos) {
      if (auto i = index_after(at + 16)) return {nth(std::nullopt, *i), {}};
    } else if (auto p = message.find("programs."); p != std::string::npos) {
      std::size_t open = message.find('[', p);
      if (open != std::string::npos)
        if (auto i = index_after(open + 1)) return {nth(message.substr(p + 9, open - p - 9), *i), {}};
    } else if (auto d = message.find("data_types."); d != std::string::npos) {
      std::size_t end = message.find_first_of(" .[", d + 11);
      std::string name = message.substr(d + 11, end == std::string::npos ? std::string::npos : end - d - 11);
      if (auto it = type_index_.find(name); it != type_index_.end()) return {{}, it->second};
    }
    // A cycle names its types: the first of them goes.
    const std::string cycle = "data types contain each other by value: ";
    if (auto c = message.find(cycle); c != std::string::npos) {
      const std::size_t from = c + cycle.size();
      const std::string first = message.substr(from, message.find(" -> ", from) - from);
      if (auto it = type_index_.find(first); it != type_index_.end()) return {{}, it->second};
    }
    // Messages about one type name it in quotes ("data type name "X" is not ...").
    for (std::size_t i = 0; i < types_.size(); ++i)
      if (message.find("\"" + types_[i].name + "\"") != std::string::npos && message.find("data type") != std::string::npos)
        return {{}, i};
    return {};
  }

  // The image of what is left; a tag or type the image refuses is left out with the image's reason, and
  // the rest is laid out again.
  ControllerImage checked_image() {
    for (;;) {
      try {
        return ControllerImage::from_json(document(), source_);
      } catch (const ImageError& e) {
        std::string message = e.what();
        if (message.rfind(source_ + ": ", 0) == 0) message = message.substr(source_.size() + 2);
        if (!message.empty() && message.back() == '.') message.pop_back();
        const Culprit c = culprit(message);
        if (c.tag) {
          const PendingTag& t = tags_[*c.tag];
          warn(t.line, t.element + " is left out: " + message);
          left_out_names_.insert(text::lower(t.full_name()));
          tags_.erase(tags_.begin() + static_cast<std::ptrdiff_t>(*c.tag));
        } else if (c.type) {
          warn(types_[*c.type].line, types_[*c.type].element + " is left out: " + message);
          remove_type(*c.type);
          drop_unknown_types();
          drop_tags_of_unknown_types();
        } else {
          throw ImageError(source_ + ": " + message + ".");
        }
      }
    }
  }

  // The layout packs BOOL members as the controller does; a file that places one elsewhere is read with
  // the controller's layout, and says so.
  void check_bits(const ControllerImage& image) {
    for (const DeclaredBit& d : declared_bits_) {
      const DataType* type = image.find_type(d.type);
      const Member* member = type ? type->member(d.member) : nullptr;
      if (member == nullptr || !member->bit || *member->bit == d.bit) continue;
      warn(d.line, "member " + d.member + " of " + d.type + " is bit " +
                          std::to_string(d.bit) + " of its host in the file but bit " + std::to_string(*member->bit) +
                          " in the controller's layout, which is used");
    }
  }

  // A string type's text as its value: STRING takes the text, a type of the string family its LEN and DATA.
  void string_values() {
    for (PendingTag& t : tags_) {
      if (!t.text) continue;
      const std::string type = t.entry.at("type").get<std::string>();
      if (type == "STRING") {
        t.entry["value"] = *t.text;
      } else if (string_types_.count(type) != 0) {
        t.entry["value"] = json{{"LEN", static_cast<std::int64_t>(t.text->size())}, {"DATA", sint_codes(*t.text)}};
      }
      t.text.reset();
    }
  }

  ControllerImage build_image() {
    // Types only decorated data shows: built-in, encrypted add-on instruction and module-defined ones.
    for (PendingType& t : learnt_)
      if (type_index_.count(t.name) == 0 && left_out_types_.count(t.name) == 0) {
        type_index_.emplace(t.name, types_.size());
        types_.push_back(std::move(t));
      }
    learnt_.clear();
    drop_unknown_types();
    // Module-defined tags first, as the controller lists them.
    tags_.insert(tags_.begin(), std::make_move_iterator(module_tags_.begin()), std::make_move_iterator(module_tags_.end()));
    module_tags_.clear();
    drop_tags_of_unknown_types();
    prune_values();
    string_values();
    const bool has_aliases = std::any_of(tags_.begin(), tags_.end(), [](const PendingTag& t) { return !t.alias_for.empty(); });
    ControllerImage image = checked_image();
    if (has_aliases) {
      resolve_aliases(image);
      image = checked_image();
    }
    check_bits(image);
    return image;
  }

  std::string text_;
  std::size_t piece_offset_ = 0;
  mutable std::size_t cursor_offset_ = 0;
  mutable std::size_t cursor_line_ = 1;
  std::string source_;
  std::string partial_;
  ProjectNotes* notes_ = nullptr;
  json identity_ = json::object();
  std::string controller_module_ = "Local";
  std::vector<std::string> programs_;
  std::vector<PendingType> types_;
  std::unordered_map<std::string, std::size_t> type_index_;
  std::vector<PendingType> learnt_;
  std::unordered_map<std::string, std::size_t> learnt_index_;
  std::set<std::string> left_out_types_;
  // Types whose decorated values may name members they do not have: those that lost a member (each loss
  // with its warning) and add-on instructions.
  std::set<std::string> damaged_types_;
  std::set<std::string> string_types_;
  std::vector<PendingTag> tags_;
  std::vector<PendingTag> module_tags_;
  struct DeclaredBit {
    std::string type;
    std::string member;
    unsigned bit;
    std::size_t line;
  };
  std::vector<DeclaredBit> declared_bits_;
  std::set<std::string> seen_names_;
  std::unordered_set<std::string> left_out_names_;
  std::vector<UndescribedTag> undescribed_;
  std::unordered_set<std::string> undescribed_names_;
  std::vector<std::pair<std::size_t, std::string>> warnings_;  // line, text
};
#endif

}  // namespace

void ProjectNotes::describe(std::string_view full_path, std::string text) {
  std::string key = text::lower(full_path);
  if (root_of(key).size() != key.size()) {
    // Every path on the way down to the described node, so that a walk looks up paths only there.
    std::unordered_set<std::string>& ways = roots_with_paths_[std::string(root_of(key))];
    for (std::size_t at = key.find_first_of(".[", root_of(key).size()); at != std::string::npos; at = key.find_first_of(".[", at + 1))
      ways.insert(key.substr(0, at));
    ways.insert(key);
  }
  by_path_[key].description = std::move(text);
}

void ProjectNotes::describe_member(std::string_view type_name, std::string_view member_name, std::string text) {
  members_[std::string(type_name)][text::lower(member_name)].description = std::move(text);
}

void ProjectNotes::alias(std::string_view full_path, std::string target) { by_path_[text::lower(full_path)].alias_for = std::move(target); }

const models::NodeNotes* ProjectNotes::find(std::string_view full_path) const {
  auto it = by_path_.find(text::lower(full_path));
  return it == by_path_.end() ? nullptr : &it->second;
}

void ProjectNotes::attach(std::vector<models::TagNode>& roots) const {
  using MemberMap = std::unordered_map<std::string, models::NodeNotes>;
  std::unordered_map<const std::string*, const MemberMap*> by_type;  // interned type text -> its members
  auto members_of = [&](const models::Text& type) -> const MemberMap* {
    auto [it, inserted] = by_type.try_emplace(&type.str(), nullptr);
    if (inserted) {
      auto found = members_.find(type.str());
      it->second = found == members_.end() ? nullptr : &found->second;
    }
    return it->second;
  };
  std::string key;
  // `container`: the members of the structure type the node belongs to, or nullptr. `ways`: the paths
  // that lead to a comment below the root, or nullptr when there is none.
  auto visit = [&](auto& self, models::TagNode& node, const MemberMap* container,
                   const std::unordered_set<std::string>* ways) -> void {
    const models::NodeNotes* notes = nullptr;
    bool on_the_way = false;
    if (ways != nullptr) {
      key = text::lower(node.full_path);
      on_the_way = ways->count(key) != 0;
      if (on_the_way)
        if (auto it = by_path_.find(key); it != by_path_.end()) notes = &it->second;
    }
    if (notes == nullptr && container != nullptr) {
      key = text::lower(node.name);
      if (auto it = container->find(key); it != container->end()) notes = &it->second;
    }
    node.meta.notes = notes;
    const bool structure = node.kind == models::NodeKind::UDT || node.kind == models::NodeKind::BUILTIN ||
                           (node.kind == models::NodeKind::ARRAY_ELEMENT && !node.children.empty() &&
                            node.children.front().meta.shape != models::NodeMetadata::Shape::DINT_BIT);
    const MemberMap* inner = structure ? members_of(node.data_type) : nullptr;
    for (models::TagNode& child : node.children) self(self, child, inner, on_the_way ? ways : nullptr);
    // A DINT's bits are described by their paths alone.
    if (node.dint_bits && on_the_way) {
      std::array<const models::NodeNotes*, 32> bits{};
      bool any = false;
      for (std::size_t n = 0; n < bits.size(); ++n) {
        key = text::lower(node.full_path + "." + std::to_string(n));
        if (ways->count(key) == 0) continue;
        if (auto it = by_path_.find(key); it != by_path_.end()) {
          bits[n] = &it->second;
          any = true;
        }
      }
      if (any) node.meta.bit_notes = &bit_notes_.emplace_back(bits);
    }
  };
  for (models::TagNode& root : roots) {
    const std::string root_key = text::lower(root.full_path);
    const auto ways = roots_with_paths_.find(root_key);
    visit(visit, root, nullptr, ways == roots_with_paths_.end() ? nullptr : &ways->second);
    if (root.meta.notes == nullptr)
      if (auto it = by_path_.find(root_key); it != by_path_.end()) root.meta.notes = &it->second;
  }
}

plc::Definitions Project::typed_definitions() const {
  plc::Definitions d = image.typed_definitions();
  for (const UndescribedTag& u : undescribed) {
    std::optional<std::uint32_t> index = d.find_structure(u.type);
    if (!index) {
      plc::StructureDefinition s;
      s.name = u.type;
      s.unavailable = u.reason;
      index = static_cast<std::uint32_t>(d.structures.size());
      d.structures.push_back(std::move(s));
    }
    plc::TagDefinition t;
    t.name = u.name;
    t.value.type_name = u.type;
    t.value.structure = index;
    t.value.tag_type = "struct";
    t.value.external_access = u.external_access.empty() ? "Read/Write" : u.external_access;
    t.value.dimensions.assign(u.dims.begin(), u.dims.end());
    t.value.type_class = u.reason;
    d.tags.push_back(std::move(t));
  }
  return d;
}

#ifdef KELMORA_NO_PROJECT_FILES
Project parse_project(std::string_view, const std::string& source_name) {
  throw ImageError(source_name + ": this build of the program reads no project files (.L5X).");
}

Project read_project_file(const std::string& path) {
  throw ImageError(path + ": this build of the program reads no project files (.L5X).");
}
#else
Project parse_project(std::string_view xml, const std::string& source_name) {
  return ProjectReader(std::string(xml), source_name).read();
}

Project read_project_file(const std::string& path) {
  std::string text;
  try {
    text = models::read_regular_file(path, MAX_PROJECT_FILE_BYTES);
  } catch (const models::FileReadError& e) {
    if (e.problem() == models::FileReadError::Problem::CANNOT_OPEN)
      throw ImageError(path + ": cannot open the project file" + (e.detail().empty() ? "" : " (" + e.detail() + ")") + ".");
    if (e.problem() == models::FileReadError::Problem::OUT_OF_MEMORY) throw ImageError(e.what());
    throw ImageError(path + ": the project file " + e.reason() + ".");
  }
  return ProjectReader(std::move(text), path).read();
}
#endif

}  // namespace kelmora::image
