// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <ctime>

namespace kelmora::ui {

struct LocalTime {
  std::tm tm{};
  int millisecond = 0;       // truncated
  double second_fraction = 0.0;  // below one second, full precision
};

inline LocalTime to_local_time(std::chrono::system_clock::time_point time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
  LocalTime local;
#ifdef _WIN32
  localtime_s(&local.tm, &seconds);
#else
  localtime_r(&seconds, &local.tm);
#endif
  const auto rest = time - whole;
  local.millisecond = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(rest).count());
  local.second_fraction = std::chrono::duration<double>(rest).count();
  return local;
}

}  // namespace kelmora::ui
