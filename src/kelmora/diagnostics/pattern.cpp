#define PCRE2_CODE_UNIT_WIDTH 8
#include "kelmora/diagnostics/pattern.hpp"

#include <pcre2.h>

#include "kelmora/errors.hpp"

namespace kelmora::diagnostics {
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

void Pattern::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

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
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), options, &error,
                            &offset, nullptr));
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw InvalidArgument("Regular expression " + source_ + " does not compile: " +
                          reinterpret_cast<const char*>(message) + ".");
  }
  // Without JIT (an unsupported platform) the interpreter gives the same results, only slower.
  pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

bool Pattern::matches(std::string_view subject) const {
  static constexpr char kEmpty[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0, 0,
                             thread_match_data(), nullptr);
  return rc >= 0;
}

}  // namespace kelmora::diagnostics
