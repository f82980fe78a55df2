// SPDX-License-Identifier: Apache-2.0
// Time from pressing "Connect & Load Tags" to the status line "Connected read-only to ... Definitions
// loaded." for a generated controller of 10,000 tags on the simulator (loopback), offscreen. Includes the
// upload, the tree, fault discovery on the worker and state discovery on the user-interface thread.
// Run: build/bench/bench_ui_machine_window_connect [repetitions]
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/ui/machine_window.hpp"
#include "tools/plcsim/simulator.hpp"

#include "connect_machine_window.hpp"

namespace {

using json = nlohmann::ordered_json;

// 10,000 tags: atomics with maintenance-style names, motor structures with nested drives, program tags.
json generate_image() {
  json doc = motor_line_image("Bench_Line");
  const char* words[] = {"Conveyor", "Valve", "Pump", "Jam", "Interlock", "Speed", "Temp", "Pressure", "Alarm", "Count"};
  const char* atomics[] = {"BOOL", "DINT", "REAL", "INT"};
  json tags = json::array();
  json program = json::array();
  for (int i = 0; i < 10'000; ++i) {
    json tag = {{"name", std::string(words[i % 10]) + "_" + std::to_string(i)},
                {"type", i % 10 == 9 ? "MOTOR_T" : atomics[i % 4]}};
    (i % 5 == 4 ? program : tags).push_back(tag);
  }
  doc["controller_tags"] = tags;
  doc["programs"] = {{"MainProgram", program}};
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto image = std::make_shared<const kelmora::image::ControllerImage>(
      kelmora::image::ControllerImage::from_json(generate_image(), "bench"));
  kelmora::plcsim::Simulator sim(image);
  sim.start();
  const auto folder = std::filesystem::temp_directory_path() / "kelmora_bench_connect";

  auto* root = new QWidget;
  auto* window = window_for(root, folder, sim.path());

  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    const std::optional<double> took = connect_and_wait(*window, 5);
    if (!took) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    times.push_back(*took);
  }
  std::sort(times.begin(), times.end());
  std::printf("button to \"Definitions loaded.\": median %.1f ms, min %.1f ms, max %.1f ms over %d runs; %s\n",
              times[times.size() / 2], times.front(), times.back(), repetitions, window->findChild<QLabel*>("tag_count_label")->text().toStdString().c_str());
  delete root;
  sim.stop();
  std::filesystem::remove_all(folder);
  return 0;
}
