// SPDX-License-Identifier: Apache-2.0
// The machine window driven through every action that reaches the controller (connect, monitor,
// browse, diagnostics, stop, reconnect), against a simulator recording each service it receives:
// only reads may arrive.

#include "kelmora/image/controller_image.hpp"
#include "reliability/read_allowlist.hpp"
#include "tools/plcsim/simulator.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

TEST(WindowReadOnlyProof, NoWindowActionSendsAnythingButReads) {
  TempFolder folder;
  auto dialogs = std::make_shared<RecordingDialogs>();
  plcsim::SimulatorOptions options;
  options.max_connection_size = 504;  // several packets per batch and fragmented reads
  plcsim::Simulator sim(std::make_shared<const image::ControllerImage>(
                            image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json")),
                        options);
  sim.start();
  QPointer<QWidget> root = new QWidget;
  auto* window = new MachineWindow(root, MachineWindowOptions{{}, dialogs, folder.path()});
  set_text_of(window, "ip_entry", sim.path());

  const auto connect = [&] {
    QTest::mouseClick(child<QPushButton>(window, "connect_button"), Qt::LeftButton);
    return eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }, std::chrono::seconds(15));
  };
  ASSERT_TRUE(connect()) << text_of(window, "status_label");
  ASSERT_TRUE(window->snapshot) << text_of(window, "status_label");
  window->browse();
  window->show_diagnostics();
  set_text_of(window, "interval_entry", "0.1");
  child<QPlainTextEdit>(window, "tags_text")->setPlainText(
      "Machine_Faulted\nMotor1.Speed\nMotor1.OnDelay.DN\nCounts[2]\nCounts\nMotor1\nAlarm[33]\nGrid[1,2]\nRecipe\n"
      "Program:MainProgram.Step\nLocal:1:I\nCounts[2].5\nNo_Such_Tag");
  QTest::mouseClick(child<QPushButton>(window, "start_button"), Qt::LeftButton);
  ASSERT_TRUE(window->monitor) << text_of(window, "status_label");
  ASSERT_TRUE(eventually([&] {
    const auto found = window->latest_tag_quality.find("Motor1.Speed");
    return found != window->latest_tag_quality.end() && found->second == plc::Quality::GOOD;
  }, std::chrono::seconds(15))) << text_of(window, "status_label");
  QTest::mouseClick(child<QPushButton>(window, "stop_button"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !window->monitor; }));
  // A second connection, as after a controller restart.
  sim.restart();
  ASSERT_TRUE(connect()) << text_of(window, "status_label");
  delete root.data();

  const plcsim::Record record = sim.record();
  EXPECT_GE(record.sessions, 2u);
  EXPECT_GT(record.count(0x4C /* read tag */), 0u);
  EXPECT_EQ(reliability::outside_allowlist(record), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelmora::ui::testing
