#pragma once

#include <string_view>

namespace kelmora::monitoring {

// One compiled PCRE2 pattern (8-bit, JIT when available). Compiled once at construction and then
// shared read-only: matching allocates its match data per thread, so one instance may be used from
// any thread.
class Pattern {
 public:
  // Throws std::invalid_argument when the pattern does not compile (a programming error).
  explicit Pattern(std::string_view pattern, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&&) = delete;

  // True when the pattern matches anywhere in the text.
  bool search(std::string_view text) const;
  // True when the pattern matches the whole text.
  bool full_match(std::string_view text) const;

 private:
  bool _match(std::string_view text, bool anchored_whole) const;
  void* code_ = nullptr;       // pcre2_code_8
  void* full_code_ = nullptr;  // the same pattern wrapped as ^(?:...)$
  bool jit_ = false;
  bool full_jit_ = false;
};

}  // namespace kelmora::monitoring
