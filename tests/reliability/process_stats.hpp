#pragma once

// What this process holds, read from /proc: open descriptors, threads and peak resident memory.

#include <dirent.h>

#include <fstream>
#include <string>

namespace kelmora::reliability {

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

}  // namespace kelmora::reliability
