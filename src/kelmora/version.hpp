#pragma once

namespace kelmora {

inline constexpr const char* APP_NAME = "Kelmora Ovrin";
inline constexpr const char* APP_VERSION = "0.1.0";
inline constexpr const char* APP_DISPLAY_NAME = "Kelmora Ovrin 0.1.0";

}  // namespace kelmora
