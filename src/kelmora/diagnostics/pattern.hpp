// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelmora::diagnostics {

// One compiled regular expression in Perl syntax, matched byte-wise (ASCII classes and caseless
// matching). The engine is PCRE2 with JIT where the build selects it and Boost.Regex elsewhere (the
// Windows build); both give the same answers for the program's patterns. Compiled once and then only
// read, so one instance may be shared by any number of threads.
class Pattern {
 public:
  enum class Mode { SEARCH, FULL_MATCH };

  // Throws kelmora::InvalidArgument when the pattern does not compile.
  Pattern(std::string_view pattern, bool caseless, Mode mode = Mode::SEARCH);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // SEARCH: found anywhere in the subject. FULL_MATCH: the whole subject matches.
  bool matches(std::string_view subject) const;

  const std::string& source() const { return source_; }
  Mode mode() const { return mode_; }
  bool caseless() const { return caseless_; }

  // "PCRE2" or "Boost.Regex": the engine this build matches with.
  static const char* engine();

 private:
  struct Compiled;
  std::string source_;
  Mode mode_;
  bool caseless_;
  std::unique_ptr<const Compiled> code_;
};

}  // namespace kelmora::diagnostics
