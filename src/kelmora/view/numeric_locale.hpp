// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace kelmora::ui {

// Numbers the program writes (files, logs, the texts built with printf) always use a '.' decimal
// point. The desktop toolkit sets the C library's locale from the environment when it starts; this
// puts LC_NUMERIC back to "C" for the whole process, and leaves the other categories (text encoding,
// collation, messages) as the user has them.
void keep_c_numeric_locale();

// For the lifetime of the scope, this thread formats and reads numbers in the "C" locale, whatever
// the process's locale is. For libraries that print with the C library (the spreadsheet writer).
class CNumericScope {
 public:
  CNumericScope();
  ~CNumericScope();
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

 private:
#ifdef _WIN32
  int previous_mode_ = 0;        // the thread-locale mode before
  char previous_name_[64] = {};  // the numeric locale's name before
#else
  void* previous_ = nullptr;  // the thread's locale before
  void* scoped_ = nullptr;    // the locale in use, freed at the end
#endif
};

}  // namespace kelmora::ui
