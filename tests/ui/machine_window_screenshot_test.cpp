// SPDX-License-Identifier: Apache-2.0
#include <QPixmap>
#include <QScrollArea>

#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

// Renders the machine window, connected and monitoring, to PNGs under the build folder so its look
// can be checked by eye; the test fails only when the window cannot be drawn.
TEST_F(MachineWindowTest, Screenshots) {
  const auto shots = std::filesystem::path(KELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  connect_window();
  type_tags("Line_Speed\nPart_Count\nRecipe_Name\nMotor_Hours");
  window->add_favorites({"Line_Speed", "Part_Count"});
  window->add_dashboard_tags({"Part_Count"});
  set_text_of(window, "running_tag_entry", "Cell.Running");
  start_and_wait("Line_Speed");
  plc_state->set("Part_Count", plc::Value(101));
  ASSERT_TRUE(eventually([&] { return cell("Part_Count", LiveValuesModel::CHANGE_COUNT) == "1"; }));
  root->show();
  for (const auto& [size, name] : {std::pair{QSize(1240, 800), "machine_window.png"},
                                   std::pair{root->minimumSize(), "machine_window_min.png"}}) {
    root->resize(size);
    QApplication::processEvents();
    const QPixmap image = root->grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
  }
  root->resize(1240, 800);
  QApplication::processEvents();
  EXPECT_TRUE(window->left_panel()->widget()->grab().save(QString::fromStdString((shots / "machine_window_left_column.png").string())));
  auto* discovery = window->show_machine_state_discovery();
  QApplication::processEvents();
  EXPECT_TRUE(discovery->grab().save(QString::fromStdString((shots / "machine_state_discovery.png").string())));
  stop_and_wait();
}

}  // namespace
}  // namespace kelmora::ui::testing
