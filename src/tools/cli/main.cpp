#include <iostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "kelmora/models/memory_reserve.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  kelmora::models::install_memory_reserve();
  std::vector<std::string> words(argv + 1, argv + argc);
  return kelmora::cli::run_cli(words, std::cout, std::cerr);
}
