// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>

#include <QIcon>

namespace kelmora::ui {

inline constexpr const char* ICON_NAME = "kelmora-ovrin";  // also the desktop file's name
inline constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

// The program's icon as installed: the icon theme's "kelmora-ovrin" when the desktop has it (the
// package installs it in the hicolor theme), else the PNGs installed beside the program under any
// prefix (<bin>/../share/icons/hicolor/NxN/apps). An empty icon when neither is there.
QIcon application_icon(const std::filesystem::path& program_folder);

}  // namespace kelmora::ui
