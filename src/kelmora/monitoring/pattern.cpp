#define PCRE2_CODE_UNIT_WIDTH 8
#include "kelmora/monitoring/pattern.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelmora::monitoring {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A boolean match needs only the overall match; one block per thread serves every pattern.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  return data.get();
}

pcre2_code* compile(const std::string& pattern, bool caseless, bool& jit) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("Pattern " + pattern + " does not compile: " + reinterpret_cast<const char*>(message) +
                                ".");
  }
  jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return code;
}

}  // namespace

Pattern::Pattern(std::string_view pattern, bool caseless) {
  const std::string text(pattern);
  code_ = compile(text, caseless, jit_);
  try {
    full_code_ = compile("^(?:" + text + ")$", caseless, full_jit_);
  } catch (...) {
    pcre2_code_free(static_cast<pcre2_code*>(code_));
    throw;
  }
}

Pattern::Pattern(Pattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      full_code_(std::exchange(other.full_code_, nullptr)),
      jit_(other.jit_),
      full_jit_(other.full_jit_) {}

Pattern::~Pattern() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_code_free(static_cast<pcre2_code*>(full_code_));
}

bool Pattern::search(std::string_view text) const { return _match(text, false); }
bool Pattern::full_match(std::string_view text) const { return _match(text, true); }

bool Pattern::_match(std::string_view text, bool anchored_whole) const {
  auto* code = static_cast<pcre2_code*>(anchored_whole ? full_code_ : code_);
  const bool jit = anchored_whole ? full_jit_ : jit_;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  pcre2_match_data* data = thread_match_data();
  // Byte-wise matching (no UTF mode): any text is safe to match, valid UTF-8 or not.
  const int rc = jit ? pcre2_jit_match(code, subject, text.size(), 0, 0, data, nullptr)
                     : pcre2_match(code, subject, text.size(), 0, 0, data, nullptr);
  return rc >= 0;
}

}  // namespace kelmora::monitoring
