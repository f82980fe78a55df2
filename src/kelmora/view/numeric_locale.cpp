// SPDX-License-Identifier: Apache-2.0
#include "kelmora/view/numeric_locale.hpp"

#include <clocale>
#include <cstring>

#ifndef _WIN32
#include <locale.h>
#endif

namespace kelmora::ui {

void keep_c_numeric_locale() { std::setlocale(LC_NUMERIC, "C"); }

#ifdef _WIN32

CNumericScope::CNumericScope() {
  previous_mode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  if (const char* name = std::setlocale(LC_NUMERIC, nullptr)) {
    std::strncpy(previous_name_, name, sizeof previous_name_ - 1);
  }
  std::setlocale(LC_NUMERIC, "C");
}

CNumericScope::~CNumericScope() {
  if (previous_name_[0] != '\0') std::setlocale(LC_NUMERIC, previous_name_);
  _configthreadlocale(previous_mode_);
}

#else

CNumericScope::CNumericScope() {
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  locale_t base = duplocale(current);
  if (base == static_cast<locale_t>(nullptr)) return;
  locale_t numeric = newlocale(LC_NUMERIC_MASK, "C", base);
  if (numeric == static_cast<locale_t>(nullptr)) {
    freelocale(base);
    return;
  }
  scoped_ = numeric;
  previous_ = uselocale(numeric);
}

CNumericScope::~CNumericScope() {
  if (scoped_ == nullptr) return;
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(scoped_));
}

#endif

}  // namespace kelmora::ui
