// SPDX-License-Identifier: Apache-2.0
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "command.hpp"
#include "kelmora/models/memory_reserve.hpp"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Everything the program prints is UTF-8; so is its code page (see the manifest).
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::ios::sync_with_stdio(false);
  kelmora::models::install_memory_reserve();
  kelmora::cli::keep_results_until_exit();
  std::vector<std::string> words(argv + 1, argv + argc);
  return kelmora::cli::run_cli(words, std::cout, std::cerr);
}
