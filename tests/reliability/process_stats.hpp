// SPDX-License-Identifier: Apache-2.0
#pragma once

// What this process holds: open descriptors (handles on Windows), threads and peak resident memory,
// read from /proc on Linux and from the process's own counters on Windows.

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <fstream>
#include <string>

namespace kelmora::reliability {

#ifdef _WIN32

inline int open_descriptors() {
  DWORD handles = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}

inline int thread_count() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snapshot);
  return n;
}

// Windows cannot reset the peak, so the growth counts from the start of the process: never less than
// the real growth since construction.
class PeakMemory {
 public:
  PeakMemory() : start_(kib(false)) {}
  long growth_kib() const { return kib(true) - start_; }

 private:
  static long kib(bool peak) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>((peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / 1024);
  }
  long start_;
};

#else

inline int count_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the directory stream itself
}

inline int open_descriptors() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Peak resident memory reached since construction, above the resident memory at construction.
class PeakMemory {
 public:
  PeakMemory() {
    // Writing 5 resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = status_kib("VmRSS");
  }
  long growth_kib() const { return status_kib("VmHWM") - start_; }

 private:
  long start_;
};

#endif

}  // namespace kelmora::reliability
