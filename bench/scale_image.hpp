// SPDX-License-Identifier: Apache-2.0
#pragma once

// The generated controllers of the connect and command-line benchmarks (no Qt here).

#include <string>

#include <nlohmann/json.hpp>

// A controller image named `name` with a drive structure (Ready, Fault, Current) and a motor structure
// (Run, Faulted, Speed, Code, a TIMER Delay and a nested Drive); the caller adds the tags.
inline nlohmann::ordered_json motor_line_image(const char* name) {
  using json = nlohmann::ordered_json;
  json doc;
  doc["identity"] = {{"name", name}, {"product_name", "1756-L85E/B"}, {"revision", "33.11"}, {"serial", 4242}};
  doc["data_types"] = {
      {"DRIVE_T", {{"members", json::array({{{"name", "Ready"}, {"type", "BOOL"}}, {{"name", "Fault"}, {"type", "BOOL"}},
                                            {{"name", "Current"}, {"type", "REAL"}}})}}},
      {"MOTOR_T", {{"members", json::array({{{"name", "Run"}, {"type", "BOOL"}}, {{"name", "Faulted"}, {"type", "BOOL"}},
                                            {{"name", "Speed"}, {"type", "REAL"}}, {{"name", "Code"}, {"type", "DINT"}},
                                            {{"name", "Delay"}, {"type", "TIMER"}}, {{"name", "Drive"}, {"type", "DRIVE_T"}}})}}}};
  return doc;
}

// Per ten tags: three DINTs, two BOOLs, two REALs, an INT, a DINT[8] and a MOTOR_T (TIMER, nested
// drive): 480 nodes, 48 a tag.
inline nlohmann::ordered_json scale_line_image(int count) {
  using json = nlohmann::ordered_json;
  json doc = motor_line_image("Scale_Line");
  const char* words[] = {"Conveyor", "Valve", "Pump", "Jam", "Interlock", "Speed", "Temp", "Pressure", "Alarm", "Count"};
  const char* types[] = {"DINT", "BOOL", "DINT", "REAL", "DINT", "BOOL", "REAL", "INT", "DINT", "MOTOR_T"};
  json tags = json::array();
  json program = json::array();
  for (int i = 0; i < count; ++i) {
    json tag = {{"name", std::string(words[(i / 10) % 10]) + "_" + std::to_string(i)}, {"type", types[i % 10]}};
    if (i % 10 == 8) tag["dims"] = json::array({8});
    (i % 5 == 4 ? program : tags).push_back(tag);
  }
  doc["controller_tags"] = tags;
  doc["programs"] = {{"MainProgram", program}};
  return doc;
}

// The monitor benchmarks' tags: "Station_0_Value", "Station_1_Value", ...
inline std::string station_tag_name(std::size_t i) { return "Station_" + std::to_string(i) + "_Value"; }

// DINT tags; every step-th one counts up every 0.1 s.
inline std::string station_image_json(std::size_t tag_count, std::size_t step) {
  std::string tags, behaviors;
  for (std::size_t i = 0; i < tag_count; ++i) {
    if (i) tags += ",";
    tags += R"({"name": ")" + station_tag_name(i) + R"(", "type": "DINT", "value": 7})";
    if (step != 0 && i % step == 0) {
      if (!behaviors.empty()) behaviors += ",";
      behaviors += R"({"tag": ")" + station_tag_name(i) + R"(", "kind": "counter", "step": 1, "period_s": 0.1})";
    }
  }
  return R"({"identity": {"name": "Bench", "product_name": "1756-L83E/B", "vendor_id": 1, "device_type": 14,
    "product_code": 166, "revision": "33.11", "serial": 1, "slot": 0}, "controller_tags": [)" +
         tags + R"(], "behaviors": [)" + behaviors + "]}";
}
