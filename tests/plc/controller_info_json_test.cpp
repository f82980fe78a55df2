// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/controller_info_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmora::plc {
namespace {

using Json = nlohmann::ordered_json;

TEST(ControllerInfoJson, WritesTheFieldsThatAreSetInTheirOrderAndReadsThemBack) {
  ControllerInfo info;
  info.name = "Line3_Press";
  info.product_name = "1756-L83E/B";
  info.vendor_id = 1;
  info.device_type = 14;
  info.product_code = 166;
  info.revision = "33.11";
  info.serial = 4'294'967'295u;
  info.slot = 0;
  info.controller_clock_us = -5;
  info.clock_offset_s = 0.25;
  info.optional_queries = {{"clock", "refused its clock"}, {"controller_name", "no such object"}};
  const Json map = to_json(info);
  EXPECT_EQ(map.dump(),
            R"({"name":"Line3_Press","product_name":"1756-L83E/B","vendor_id":1,"device_type":14,)"
            R"("product_code":166,"revision":"33.11","serial":4294967295,"slot":0,"controller_clock_us":-5,)"
            R"("clock_offset_s":0.25,"optional_queries":{"clock":"refused its clock","controller_name":"no such object"}})");
  EXPECT_EQ(controller_info_from_json(map), info);

  EXPECT_EQ(to_json(ControllerInfo{}).dump(), "{}");
  ControllerInfo named;
  named.name = "Only_Named";
  EXPECT_EQ(to_json(named).dump(), R"({"name":"Only_Named"})");
}

TEST(ControllerInfoJson, FieldsOfTheWrongTypeOrRangeCountAsNotTold) {
  const std::vector<Json> maps = {
      Json::array({1, 2}),
      Json("Press"),
      Json{{"name", 5}, {"revision", 33.11}, {"product_name", nullptr}},
      Json{{"serial", -1}, {"slot", 256}, {"vendor_id", 65'536}, {"device_type", "14"}},
      Json{{"serial", 4'294'967'296LL}, {"product_code", -1}, {"controller_clock_us", "now"}},
      Json{{"clock_offset_s", "0.5"}, {"optional_queries", Json::array({"clock"})}},
      Json{{"optional_queries", {{"clock", 7}}}},
  };
  for (const Json& map : maps) EXPECT_EQ(controller_info_from_json(map), ControllerInfo{}) << map.dump();

  // A whole number is a clock offset too, and a negative clock reading is kept.
  const ControllerInfo info = controller_info_from_json(Json{{"clock_offset_s", 2}, {"controller_clock_us", -7}});
  EXPECT_EQ(info.clock_offset_s, 2.0);
  EXPECT_EQ(info.controller_clock_us, -7);
}

}  // namespace
}  // namespace kelmora::plc
