#pragma once

namespace kelmora {

inline constexpr const char* APP_NAME = "Kelmora Ovrin";
inline constexpr const char* APP_VERSION = "1.3.0";
inline constexpr const char* APP_DISPLAY_NAME = "Kelmora Ovrin 1.3.0";

}  // namespace kelmora
