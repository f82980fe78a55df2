// SPDX-License-Identifier: Apache-2.0
#pragma once

// The version comes from the build (project() in CMakeLists.txt), the one place it is set.
#ifndef KELMORA_VERSION
#error "KELMORA_VERSION is defined by the build"
#endif

namespace kelmora {

inline constexpr const char* APP_NAME = "Kelmora Ovrin";
inline constexpr const char* APP_VERSION = KELMORA_VERSION;
inline constexpr const char* APP_DISPLAY_NAME = "Kelmora Ovrin " KELMORA_VERSION;

}  // namespace kelmora
