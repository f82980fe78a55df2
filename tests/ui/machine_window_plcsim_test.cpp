// SPDX-License-Identifier: Apache-2.0
#include <QLabel>
#include <QPlainTextEdit>
#include <cstdlib>

#include "eip/status.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"
#include "ui/machine_window_fixture.hpp"

namespace kelmora::ui::testing {
namespace {

bool detail_is_number(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// The machine window against the controller simulator on loopback, through the real client.
struct SimulatedMachineWindow : ::testing::Test {
  TempFolder folder;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::unique_ptr<plcsim::Simulator> sim;
  QPointer<QWidget> root = new QWidget;
  MachineWindow* window = nullptr;

  void SetUp() override {
    sim = std::make_unique<plcsim::Simulator>(std::make_shared<const image::ControllerImage>(
        image::ControllerImage::load_file(KELMORA_FIXTURES_DIR "/small_line.json")));
    sim->start();
    window = new MachineWindow(root, MachineWindowOptions{{}, dialogs, folder.path()});
    set_text_of(window, "ip_entry", sim->path());
  }
  void TearDown() override {
    if (window && window->monitor) window->monitor->stop(1.0);
    delete root.data();
    sim->stop();
  }
  std::string cell(const std::string& tag, int column) const {
    const auto found = window->live_items.find(tag);
    return found == window->live_items.end() ? "" : window->live_values().cell(found->second, column);
  }
};

TEST_F(SimulatedMachineWindow, ConnectsMonitorsAndReportsAFailingTag) {
  QTest::mouseClick(child<QPushButton>(window, "connect_button"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }, std::chrono::seconds(15)))
      << text_of(window, "status_label");
  ASSERT_TRUE(window->snapshot) << text_of(window, "status_label");
  EXPECT_EQ(text_of(window, "status_label"), "Connected read-only to " + sim->path() + ". Definitions loaded.");
  // The identity object names the product; the line carries what the client reports.
  EXPECT_NE(text_of(window, "controller_label").find(" | 1756-L83E/B | Revision 33.11 | Serial 305441741"), std::string::npos)
      << text_of(window, "controller_label");
  // Its tooltip gives the controller's clock, read after the connect (the simulator's is this computer's).
  const auto* controller_line = window->findChild<QLabel*>("controller_label");
  ASSERT_NE(controller_line, nullptr);
  const QString clock = controller_line->toolTip();
  EXPECT_TRUE(clock.startsWith("Controller clock: ")) << clock.toStdString();
  EXPECT_TRUE(clock.endsWith("(within 2 s of this computer's clock)")) << clock.toStdString();
  EXPECT_EQ(text_of(window, "tag_count_label"),
            "Tags loaded: " + std::to_string(window->snapshot->tags().size()));
  EXPECT_TRUE(child<QPushButton>(window, "browse_button")->isEnabled());

  plcsim::Faults faults;
  faults.tag_errors["Recipe"] = plcsim::TagFault{};
  sim->set_faults(faults);
  set_text_of(window, "interval_entry", "0.1");
  child<QPlainTextEdit>(window, "tags_text")->setPlainText("Motor1.Speed\nRecipe\nCycle_Running\nCounts[2].5");
  QTest::mouseClick(child<QPushButton>(window, "start_button"), Qt::LeftButton);
  ASSERT_TRUE(window->monitor);
  ASSERT_TRUE(eventually([&] { return cell("Motor1.Speed", LiveValuesModel::QUALITY) == "GOOD"; }, std::chrono::seconds(15)))
      << text_of(window, "status_label");
  EXPECT_EQ(cell("Motor1.Speed", LiveValuesModel::TYPE), "REAL");
  EXPECT_EQ(cell("Counts[2].5", LiveValuesModel::TYPE), "BOOL");  // a DINT bit, typed through its DINT
  EXPECT_TRUE(detail_is_number(cell("Motor1.Speed", LiveValuesModel::VALUE))) << cell("Motor1.Speed", LiveValuesModel::VALUE);
  EXPECT_EQ(cell("Cycle_Running", LiveValuesModel::VALUE), "True");
  EXPECT_EQ(cell("Recipe", LiveValuesModel::QUALITY), "BAD");
  EXPECT_EQ(cell("Recipe", LiveValuesModel::VALUE), "—");
  bool read_error = false;
  for (const auto& line : window->change_events().lines()) read_error |= line.find("| READ ERROR | Recipe: ") != std::string::npos;
  EXPECT_TRUE(read_error);
  EXPECT_TRUE(window->communication_available());

  QTest::mouseClick(child<QPushButton>(window, "stop_button"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return !window->monitor; }));
  EXPECT_EQ(text_of(window, "status_label"), "Monitoring stopped.");
  EXPECT_TRUE(child<QPushButton>(window, "start_button")->isEnabled());
}

TEST_F(SimulatedMachineWindow, ARefusedConnectionIsReported) {
  plcsim::Faults faults;
  faults.refuse_sessions = true;
  sim->set_faults(faults);
  QTest::mouseClick(child<QPushButton>(window, "connect_button"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return child<QPushButton>(window, "connect_button")->isEnabled(); }, std::chrono::seconds(15)));
  EXPECT_EQ(text_of(window, "status_label"), "Connection failed.");
  ASSERT_TRUE(dialogs->last());
  EXPECT_EQ(dialogs->last()->title, "Connection Error");
  // The refusal's message, then what the encapsulation status means and what to check.
  const eip::StatusCodes codes{eip::encap_status::NO_RESOURCES, std::nullopt, std::nullopt};
  EXPECT_EQ(dialogs->last()->text,
            "The controller refused the request: Insufficient memory in the target.\n\n" + eip::status_advice(codes));
  EXPECT_FALSE(child<QPushButton>(window, "browse_button")->isEnabled());
}

}  // namespace
}  // namespace kelmora::ui::testing
