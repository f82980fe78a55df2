// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelmora::models {

// Deeper than any profile or controller image can sensibly nest (a structure value nests once per
// structure or array level), and shallow enough that the recursive code behind a parse has stack to
// spare on any thread.
inline constexpr std::size_t MAX_JSON_DEPTH = 200;

// The offset of the first bracket that opens an array or object deeper than `max_depth`, or nothing.
// A linear scan without recursion that skips strings; run it before parsing a document from outside.
std::optional<std::size_t> json_nesting_too_deep(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// A key that an object of a JSON text holds twice: the key as written between its quotes, and the
// line (from 1) of its second appearance.
struct DuplicateKey {
  std::string key;
  std::size_t line = 0;
};

// The first key repeated within one object, or nothing. A linear scan without recursion; run it on a
// text that parsed (the JSON library keeps the last of repeated keys without a word).
std::optional<DuplicateKey> json_duplicate_key(std::string_view text);

// At most `max_chars` bytes of `text` for a message, with "..." when cut (never inside a UTF-8
// character). Error messages quote bad input only through this.
std::string excerpt(std::string_view text, std::size_t max_chars = 60);

// A JSON library's parse error without the library's own tag, with the input it quotes cut to an
// excerpt: "at line 2, column 1: syntax error while parsing value - ...".
std::string brief_parse_error(std::string_view message);

// Empties `document` from the leaves up without allocating (the library's own destructor needs memory
// in proportion to a document's size, which may be exactly what has run out). Recurses once per level
// of nesting: for documents within MAX_JSON_DEPTH.
void release_json(nlohmann::ordered_json& document) noexcept;

// Releases a document with release_json when the scope ends, however it ends. Declare it right after
// the document.
class ReleasedOnExit {
 public:
  explicit ReleasedOnExit(nlohmann::ordered_json& document) : document_(document) {}
  ~ReleasedOnExit() { release_json(document_); }
  ReleasedOnExit(const ReleasedOnExit&) = delete;
  ReleasedOnExit& operator=(const ReleasedOnExit&) = delete;

 private:
  nlohmann::ordered_json& document_;
};

}  // namespace kelmora::models
