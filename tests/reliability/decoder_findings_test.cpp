// SPDX-License-Identifier: Apache-2.0
// Inputs the fuzz targets found that broke a decoder, kept as regression cases.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/profiles/profile_store.hpp"

namespace kelmora::reliability {
namespace {

// JSON numbers too large for a double are valid JSON to the grammar but not to the parser, which
// reports them with its own kind of error.
const std::vector<std::string> OVERFLOWING_NUMBERS = {
    "2222222222222222222.22222222222E222000000004073709551615",
    "{\"identity\": {\"serial\": 1e999}}",
    "[-1e400]",
};

TEST(DecoderFindings, ImagesWithNumbersBeyondADoubleAreImageErrors) {
  for (const std::string& text : OVERFLOWING_NUMBERS) {
    SCOPED_TRACE(text);
    try {
      image::ControllerImage::parse(text, "big.json");
      ADD_FAILURE() << "parsed";
    } catch (const image::ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("big.json"), std::string::npos) << e.what();
    }
  }
}

TEST(DecoderFindings, ProfilesWithNumbersBeyondADoubleAreProfileErrors) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-findings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const profiles::ProfileStore store(dir);
  for (const std::string& text : {std::string("{\"name\": \"P\", \"plc_path\": \"x\", \"poll_seconds\": 1e999, \"tags\": []}"),
                                  OVERFLOWING_NUMBERS.front()}) {
    SCOPED_TRACE(text);
    std::ofstream(dir / "P.json", std::ios::binary | std::ios::trunc) << text;
    try {
      store.load("P");
      ADD_FAILURE() << "loaded";
    } catch (const profiles::ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find("P.json"), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelmora::reliability
