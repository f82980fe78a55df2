// SPDX-License-Identifier: Apache-2.0
#include "kelmora/ui/app_icon.hpp"

#include <string>
#include <system_error>

namespace kelmora::ui {

QIcon application_icon(const std::filesystem::path& program_folder) {
  QIcon icon;
  if (!program_folder.empty()) {
    const auto apps = program_folder.parent_path() / "share" / "icons" / "hicolor";
    for (const int size : ICON_SIZES) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      const auto file = apps / folder / "apps" / (std::string(ICON_NAME) + ".png");
      std::error_code ignored;
      if (std::filesystem::is_regular_file(file, ignored))
        icon.addFile(QString::fromStdString(file.string()), QSize(size, size));
    }
  }
  if (!icon.isNull()) return icon;
  return QIcon::fromTheme(QString::fromUtf8(ICON_NAME));
}

}  // namespace kelmora::ui
