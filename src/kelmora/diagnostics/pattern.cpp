// SPDX-License-Identifier: Apache-2.0
#include "kelmora/diagnostics/pattern.hpp"

#include "kelmora/models/errors.hpp"

#if defined(KELMORA_REGEX_BOOST)
#include <locale>
#include <stdexcept>

#include <boost/regex.hpp>
#else
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace kelmora::diagnostics {

#if defined(KELMORA_REGEX_BOOST)

// The C++ locale traits with the classic locale: on Windows the default traits would follow the
// user's code page, and a caseless match or \w must not change with the workstation's settings.
using Regex = boost::basic_regex<char, boost::cpp_regex_traits<char>>;

struct Pattern::Compiled {
  Regex regex;
};

Pattern::Pattern(std::string_view pattern, bool caseless, Mode mode)
    : source_(pattern), mode_(mode), caseless_(caseless) {
  namespace syntax = boost::regex_constants;
  const Regex::flag_type flags = caseless ? syntax::perl | syntax::icase : syntax::perl;
  auto compiled = std::make_unique<Compiled>();
  try {
    compiled->regex.imbue(std::locale::classic());
    compiled->regex.assign(source_.data(), source_.data() + source_.size(), flags);
  } catch (const boost::regex_error& error) {
    throw InvalidArgument("Regular expression " + source_ + " does not compile: " + error.what() + ".");
  }
  code_ = std::move(compiled);
}

bool Pattern::matches(std::string_view subject) const {
  static constexpr char EMPTY[] = "";
  const char* first = subject.data() != nullptr ? subject.data() : EMPTY;
  const char* last = first + subject.size();
  // A match that exhausts the engine's backtracking budget counts as no match, as a PCRE2 match limit does.
  try {
    return mode_ == Mode::FULL_MATCH ? boost::regex_match(first, last, code_->regex)
                                     : boost::regex_search(first, last, code_->regex);
  } catch (const std::runtime_error&) {
    return false;
  }
}

const char* Pattern::engine() { return "Boost.Regex"; }

#else

namespace {

// Match data only needs room for the whole-match pair; one block per thread serves every pattern.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ThreadMatchData() = default;
  ThreadMatchData(const ThreadMatchData&) = delete;
  ThreadMatchData& operator=(const ThreadMatchData&) = delete;
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  thread_local ThreadMatchData block;
  return block.data;
}

}  // namespace

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  explicit Compiled(pcre2_code* compiled) : code(compiled) {}
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern, bool caseless, Mode mode)
    : source_(pattern), mode_(mode), caseless_(caseless) {
  // A full match is compiled as an anchored pattern ending at \z, which JIT supports (match-time
  // anchoring would fall back to the interpreter).
  const std::string compiled = mode == Mode::FULL_MATCH ? "(?:" + source_ + ")\\z" : source_;
  std::uint32_t options = 0;
  if (caseless) options |= PCRE2_CASELESS;
  if (mode == Mode::FULL_MATCH) options |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), options,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw InvalidArgument("Regular expression " + source_ +
                          " does not compile: " + reinterpret_cast<const char*>(message) + ".");
  }
  code_ = std::make_unique<const Compiled>(code);
  // Without JIT (an unsupported platform) the interpreter gives the same results, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

bool Pattern::matches(std::string_view subject) const {
  static constexpr char EMPTY[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : EMPTY;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0, 0,
                             thread_match_data(), nullptr);
  return rc >= 0;
}

const char* Pattern::engine() { return "PCRE2"; }

#endif

Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

}  // namespace kelmora::diagnostics
