#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace kelmora::diagnostics {

// One compiled PCRE2 pattern (8-bit, JIT where the platform has it). Compiled once and then only read,
// so one instance may be shared by any number of threads; each match uses per-thread match data.
class Pattern {
 public:
  enum class Mode { SEARCH, FULL_MATCH };

  // Throws kelmora::InvalidArgument when the pattern does not compile.
  Pattern(std::string_view pattern, bool caseless, Mode mode = Mode::SEARCH);

  // SEARCH: found anywhere in the subject. FULL_MATCH: the whole subject matches.
  bool matches(std::string_view subject) const;

  const std::string& source() const { return source_; }
  Mode mode() const { return mode_; }
  bool caseless() const { return caseless_; }

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::string source_;
  Mode mode_;
  bool caseless_;
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

}  // namespace kelmora::diagnostics
