// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace kelmora::models {

// Memory set aside for the moment an allocation fails. Unwinding after std::bad_alloc runs destructors
// that may allocate themselves (freeing a large JSON document does), and an allocation failing there
// ends the process. Once installed, a failing allocation first gives the reserve back, then throws
// std::bad_alloc as usual, so the unwinding that follows has room. Install it once at start-up; re-arm
// it after an operation has ended with "Not enough memory". A destructor that allocates outside of
// unwinding is not covered: free large JSON documents with release_json (json_limits.hpp).
void install_memory_reserve(std::size_t bytes = 64u << 20);
// Sets the reserve aside again when it was spent; true when it is in place.
bool rearm_memory_reserve();

}  // namespace kelmora::models
