// SPDX-License-Identifier: Apache-2.0
#include "kelmora/models/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

namespace kelmora::models {

namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<std::size_t> reserve_bytes{0};

void on_allocation_failure() {
  void* spare = reserve.exchange(nullptr);
  if (spare != nullptr) std::free(spare);
  // Already unwinding, inside a destructor: throwing from here would end the process, so the
  // allocation is tried again in the room just freed.
  if (spare != nullptr && std::uncaught_exceptions() > 0) return;
  throw std::bad_alloc();
}

}  // namespace

void install_memory_reserve(std::size_t bytes) {
  reserve_bytes = bytes;
  rearm_memory_reserve();
  std::set_new_handler(on_allocation_failure);
}

bool rearm_memory_reserve() {
  if (reserve.load() != nullptr) return true;
  // Left untouched: only the address space is held until it is needed. Where even that is short, a
  // smaller reserve still covers most of what unwinding needs.
  void* spare = nullptr;
  for (std::size_t bytes = reserve_bytes.load(); spare == nullptr && bytes >= (1u << 20); bytes /= 2)
    spare = std::malloc(bytes);
  if (spare == nullptr) return false;
  void* expected = nullptr;
  if (!reserve.compare_exchange_strong(expected, spare)) std::free(spare);
  return true;
}

}  // namespace kelmora::models
