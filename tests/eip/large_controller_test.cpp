// SPDX-License-Identifier: Apache-2.0
// A controller with more symbols than 16 bits can number: the tag list continues past instance 65,535
// and reads by Symbol instance address those tags with 32-bit instance segments.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/simulator.hpp"

namespace {

using namespace eip;

constexpr std::size_t TAGS = 100'000;

std::string tag_name(std::size_t i) { return "T_" + std::to_string(i); }

std::shared_ptr<const kelmora::image::ControllerImage> large_image() {
  std::string tags;
  tags.reserve(TAGS * 48);
  for (std::size_t i = 0; i < TAGS; ++i) {
    if (i) tags += ',';
    tags += R"({"name": ")" + tag_name(i) + R"(", "type": "DINT", "value": )" + std::to_string(i) + "}";
  }
  return std::make_shared<const kelmora::image::ControllerImage>(kelmora::image::ControllerImage::parse(
      R"({"identity": {"name": "Large", "revision": "33.11"}, "controller_tags": [)" + tags + "]}", "large"));
}

TEST(LargeController, TagsPastInstance65535AreListedAndReadByTheirInstance) {
  kelmora::plcsim::Simulator sim(large_image());
  sim.start();
  Client client(sim.path());
  const Upload& upload = client.upload();
  ASSERT_EQ(upload.tags.size(), TAGS);
  std::uint32_t highest = 0;
  for (const auto& tag : upload.tags) highest = std::max(highest, tag.instance);
  ASSERT_GT(highest, 0xFFFFu) << "the fixture must number its symbols past 16 bits";

  std::vector<std::string> names;
  names.reserve(TAGS);
  for (std::size_t i = 0; i < TAGS; ++i) names.push_back(tag_name(i));
  const std::size_t before = client.stats().requests;
  const std::vector<ReadResult> results = client.read(names);
  const std::size_t requests = client.stats().requests - before;
  ASSERT_EQ(results.size(), TAGS);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < TAGS; ++i) {
    if (results[i].error.empty() && results[i].value == Value(static_cast<std::int64_t>(i))) continue;
    if (++wrong <= 5) ADD_FAILURE() << names[i] << ": error '" << results[i].error << "'";
  }
  EXPECT_EQ(wrong, 0u);
  // By instance, and packed to within a packet of the bound the instance paths allow (packing goes in
  // order, the bound does not): fewer round trips than by name.
  EXPECT_LE(requests, client.packing_bound(names) + 1);
  ClientOptions by_name;
  by_name.instance_paths = false;
  Client named(sim.path(), by_name);
  named.upload();
  EXPECT_LT(requests, named.packing_bound(names));
}

}  // namespace
