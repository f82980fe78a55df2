// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a shell command line prints on its standard output (POSIX popen).

#include <array>
#include <cstdio>
#include <string>

namespace kelmora::test {

inline std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
  }
  return output;
}

}  // namespace kelmora::test
