// SPDX-License-Identifier: Apache-2.0
#include "eip/upload.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eip/simulated_controller.hpp"

namespace eip::detail {
namespace {

using kelmora::plcsim::Simulator;
using kelmora::plcsim::SimulatorOptions;
using testing::path_to;
using testing::small_line;

class UploadTest : public ::testing::Test {
 protected:
  void start(SimulatorOptions sim_options = {}) {
    sim = std::make_unique<Simulator>(small_line(), sim_options);
    sim->start();
    session = std::make_unique<Session>(
        path_to(*sim), options);
    session->open();
  }
  const TagInfo* find(const Upload& up, const std::string& name) {
    for (const TagInfo& t : up.tags)
      if (t.name == name) return &t;
    return nullptr;
  }
  ClientOptions options;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Session> session;
};

struct TagCase {
  const char* name;
  std::uint8_t atomic;        // 0 for a structure
  std::string template_name;  // for a structure
  std::array<std::uint32_t, 3> dims;
};

void check_tags(const Upload& up, const std::vector<TagCase>& cases) {
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(up.tags.begin(), up.tags.end(), [&](const TagInfo& t) { return t.name == c.name; });
    ASSERT_NE(it, up.tags.end());
    EXPECT_EQ(it->dimensions, c.dims);
    if (c.atomic != 0) {
      EXPECT_FALSE(it->type.is_struct());
      EXPECT_EQ(it->type.atomic_code(), c.atomic);
    } else {
      ASSERT_TRUE(it->type.is_struct());
      auto t = up.templates.find(it->type.template_id());
      ASSERT_NE(t, up.templates.end());
      EXPECT_EQ(t->second.name, c.template_name);
    }
  }
}

TEST_F(UploadTest, ListsBothScopesWithTypesDimensionsAndTemplates) {
  for (std::size_t chunk : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(chunk == 0 ? "full replies" : "two tags per reply");
    SimulatorOptions sim_options;
    sim_options.tag_list_chunk = chunk;
    sim_options.template_chunk = chunk == 0 ? 0 : 16;
    start(sim_options);
    const Upload up = upload(*session, options);
    check_tags(up, {
                       {"Machine_Faulted", type_code::BOOL, "", {0, 0, 0}},
                       {"Motor1", 0, "MOTOR_T", {0, 0, 0}},
                       {"Counts", type_code::DINT, "", {10, 0, 0}},
                       // BOOL[40] is held in two 32-bit words: listed as DWORD[2], counted as 64 BOOLs.
                       {"Alarm", type_code::DWORD, "", {64, 0, 0}},
                       {"Grid", type_code::INT, "", {2, 3, 0}},
                       {"Recipe", 0, "STRING", {0, 0, 0}},
                       {"Program:MainProgram.Step", type_code::DINT, "", {0, 0, 0}},
                       {"Program:MainProgram.Part_Count", 0, "COUNTER", {0, 0, 0}},
                   });
    EXPECT_EQ(find(up, "Step"), nullptr);  // program tags carry their program
    const TagInfo* read_only = find(up, "Cycle_Running");
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(read_only->external_access, ExternalAccess::READ_ONLY);

    // Templates: the types the tags use, nested ones included, the unused one not.
    std::vector<std::string> names;
    for (const auto& [id, t] : up.templates) names.push_back(t.name);
    for (const char* used : {"MOTOR_T", "DRIVE_T", "TIMER", "COUNTER", "STRING"})
      EXPECT_NE(std::find(names.begin(), names.end(), used), names.end()) << used;
    EXPECT_EQ(std::find(names.begin(), names.end(), "UNUSED_T"), names.end());
    const TagInfo* motor = find(up, "Motor1");
    ASSERT_NE(motor, nullptr);
    const Template& motor_t = up.templates.at(motor->type.template_id());
    std::vector<std::string> members;
    for (const TemplateMember& m : motor_t.members)
      if (m.name.rfind("ZZZZZZZZZZ", 0) != 0) members.push_back(m.name);
    EXPECT_EQ(members, (std::vector<std::string>{"Run", "Faulted", "Speed", "FaultCode", "History", "OnDelay", "Drive"}));
    for (const TemplateMember& m : motor_t.members) {
      if (m.name == "History") {
        EXPECT_EQ(m.type.atomic_code(), 0xCA /* REAL */);
        EXPECT_EQ(m.info, 10u);
      }
      if (m.name == "Drive") {
        ASSERT_TRUE(m.type.is_struct());
        EXPECT_EQ(up.templates.at(m.type.template_id()).name, "DRIVE_T");
      }
    }
    session->close();
  }
}

TEST_F(UploadTest, ScopesCanBeLeftOut) {
  start();
  options.upload_program_tags = false;
  const Upload controller_only = upload(*session, options);
  EXPECT_NE(find(controller_only, "Counts"), nullptr);
  EXPECT_EQ(find(controller_only, "Program:MainProgram.Step"), nullptr);
  options.upload_program_tags = true;
  options.upload_controller_tags = false;
  const Upload program_only = upload(*session, options);
  EXPECT_EQ(find(program_only, "Counts"), nullptr);
  EXPECT_NE(find(program_only, "Program:MainProgram.Step"), nullptr);
}

TEST_F(UploadTest, StopsAtTheTagLimitWithTheLimitsMessage) {
  start();
  options.max_upload_tags = 3;
  try {
    upload(*session, options);
    FAIL() << "the upload passed its tag limit";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The controller lists more than 3 tags and programs, the most an upload accepts; the upload was given up.");
  }
  // Exactly as many as the controller has (8 controller tags, 1 program, 2 program tags) pass.
  options.max_upload_tags = 11;
  EXPECT_NO_THROW(upload(*session, options));
  options.max_upload_tags = 10;
  EXPECT_THROW(upload(*session, options), Error);
}

TEST_F(UploadTest, ReportsProgressUpToTheFinalCounts) {
  SimulatorOptions sim_options;
  sim_options.tag_list_chunk = 3;
  start(sim_options);
  std::vector<UploadProgress> reports;
  options.progress = [&](const UploadProgress& p) { reports.push_back(p); };
  const Upload up = upload(*session, options);
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].tags_listed, reports[i - 1].tags_listed) << i;
    EXPECT_GE(reports[i].types_read, reports[i - 1].types_read) << i;
    EXPECT_GE(reports[i].programs_listed, reports[i - 1].programs_listed) << i;
  }
  EXPECT_FALSE(reports.front().tags_done);
  const UploadProgress& last = reports.back();
  EXPECT_TRUE(last.tags_done);
  EXPECT_EQ(last.programs_total, 1u);
  EXPECT_EQ(last.programs_listed, 1u);
  EXPECT_EQ(last.tags_listed, up.tags.size());
  EXPECT_EQ(last.types_read, up.templates.size());
  EXPECT_EQ(last.types_known, up.templates.size());
}

TEST_F(UploadTest, IdentityAndControllerName) {
  start();
  const Identity id = read_identity(*session);
  EXPECT_EQ(id.vendor_id, 1u);
  EXPECT_EQ(id.product_code, 166u);
  EXPECT_EQ(read_controller_name(*session), std::optional<std::string>("Cell7_Test"));
  session->close();
  SimulatorOptions old_firmware;
  old_firmware.controller_name = false;
  start(old_firmware);
  EXPECT_EQ(read_controller_name(*session), std::nullopt);
}

}  // namespace
}  // namespace eip::detail
