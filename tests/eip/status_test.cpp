// SPDX-License-Identifier: Apache-2.0
// The status tables: every code a reply can carry has a name, what happened and what to check; the
// constants callers branch on are the table's codes.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "eip/cip.hpp"

namespace eip {
namespace {

void expect_complete(const StatusInfo& info, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_FALSE(info.constant.empty());
  EXPECT_FALSE(info.name.empty());
  // Each text is a sentence of its own, shown after "What happened:" and "What to check:".
  for (std::string_view text : {info.happened, info.check}) {
    ASSERT_GT(text.size(), 10u);
    EXPECT_TRUE(text.front() >= 'A' && text.front() <= 'Z') << text;
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
  }
  EXPECT_NE(info.happened, info.check);
}

TEST(StatusTable, EveryEntryHasANameAndBothTextsAndEachConstantAndNameIsUsedOnce) {
  // Per code set: each set's constants live in a namespace of their own.
  std::set<std::pair<int, std::string_view>> constants;
  std::set<std::pair<int, std::string_view>> names;
  for (const StatusEntry& e : encapsulation_statuses()) {
    expect_complete(e.info, "encapsulation " + hex(e.code, 4));
    EXPECT_TRUE(constants.insert({0, e.info.constant}).second) << e.info.constant;
    EXPECT_TRUE(names.insert({0, e.info.name}).second) << e.info.name;
  }
  for (const StatusEntry& e : general_statuses()) {
    expect_complete(e.info, "general " + hex(e.code));
    EXPECT_LE(e.code, 0xFFu);
    EXPECT_TRUE(constants.insert({1, e.info.constant}).second) << e.info.constant;
    EXPECT_TRUE(names.insert({1, e.info.name}).second) << e.info.name;
  }
  for (const ExtendedStatusEntry& e : extended_statuses()) {
    expect_complete(e.info, "extended " + hex(e.general) + "/" + hex(e.code, 4));
    // An extended status only means something under a general status the table knows.
    EXPECT_NE(find_general_status(e.general), nullptr) << hex(e.general);
    EXPECT_TRUE(constants.insert({2, e.info.constant}).second) << e.info.constant;
    EXPECT_TRUE(names.insert({2, e.info.name}).second) << e.info.name;
  }
  // The codes this client and the simulator act on are in the tables.
  for (std::uint8_t g : {status::SUCCESS, status::CONNECTION_FAILURE, status::PATH_SEGMENT_ERROR,
                         status::PATH_DESTINATION_UNKNOWN, status::PARTIAL_TRANSFER, status::SERVICE_NOT_SUPPORTED,
                         status::NOT_ENOUGH_DATA, status::TOO_MUCH_DATA, status::EMBEDDED_SERVICE_ERROR,
                         status::GENERAL_ERROR})
    EXPECT_NE(find_general_status(g), nullptr) << hex(g);
}

// Each constant, as the code names it, finds the table entry that bears its name: a constant cannot
// stand for another entry's code, and two entries cannot share a code.
TEST(StatusTable, TheConstantsAreTheTablesCodes) {
#define KELMORA_EIP_STATUS(code, id, ...)                                       \
  ASSERT_NE(find_encapsulation_status(encap_status::id), nullptr) << #id; \
  EXPECT_EQ(find_encapsulation_status(encap_status::id)->constant, #id);
#include "eip/status_encapsulation.inc"
#undef KELMORA_EIP_STATUS
#define KELMORA_EIP_STATUS(code, id, ...)                           \
  ASSERT_NE(find_general_status(status::id), nullptr) << #id; \
  EXPECT_EQ(find_general_status(status::id)->constant, #id);
#include "eip/status_general.inc"
#undef KELMORA_EIP_STATUS
#define KELMORA_EIP_EXTENDED(general, code, id, ...)                                        \
  ASSERT_NE(find_extended_status(status::general, extended::id), nullptr) << #id;     \
  EXPECT_EQ(find_extended_status(status::general, extended::id)->constant, #id);
#include "eip/status_extended.inc"
#undef KELMORA_EIP_EXTENDED
  // Spot checks against the numbers of the protocol, so that a code typed wrong in the list shows.
  EXPECT_EQ(status::PATH_DESTINATION_UNKNOWN, 0x05);
  EXPECT_EQ(status::EMBEDDED_SERVICE_ERROR, 0x1E);
  EXPECT_EQ(extended::OUT_OF_CONNECTIONS, 0x0113);
  EXPECT_EQ(extended::INVALID_LINK_ADDRESS, 0x0312);
  EXPECT_EQ(extended::TYPE_MISMATCH, 0x2107);
  EXPECT_EQ(encap_status::INVALID_SESSION, 0x0064u);
}

TEST(StatusTable, AnyCodesAReplyCanCarryGetNamesAndAdvice) {
  // Every general status a reply can hold, with and without an extended word the table lacks.
  for (unsigned g = 0; g <= 0xFF; ++g) {
    const auto general = static_cast<std::uint8_t>(g);
    for (const std::optional<std::uint16_t> ext : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0x7777}}) {
      const Reply reply = decode_reply(encode_reply(
          {service::READ_TAG, general, ext ? std::vector<std::uint16_t>{*ext} : std::vector<std::uint16_t>{}, {}}));
      const StatusCodes codes = reply.codes();
      ASSERT_EQ(codes.general, general);
      ASSERT_EQ(codes.extended, ext);
      const StatusInfo info = status_info(codes);
      expect_complete(info, "general " + hex(general));
      const StatusInfo* known = find_general_status(general);
      // A known general status speaks for an unknown extended word; an unknown one says it is unknown.
      EXPECT_EQ(info.constant, known != nullptr ? known->constant : "UNKNOWN");
      EXPECT_FALSE(general_status_text(general).empty());
      EXPECT_EQ(status_advice(codes),
                "What happened: " + std::string(info.happened) + "\nWhat to check: " + std::string(info.check));
    }
  }
  // A known extended word is more precise than its general status.
  const StatusInfo slot = status_info({std::nullopt, status::CONNECTION_FAILURE, extended::INVALID_LINK_ADDRESS});
  EXPECT_EQ(slot.constant, "INVALID_LINK_ADDRESS");
  EXPECT_NE(slot.check.find("slot"), std::string_view::npos);
  // The same word under another general status is not that entry.
  EXPECT_EQ(status_info({std::nullopt, status::GENERAL_ERROR, extended::INVALID_LINK_ADDRESS}).constant, "GENERAL_ERROR");
  EXPECT_EQ(status_info({encap_status::NO_RESOURCES, std::nullopt, std::nullopt}).constant, "NO_RESOURCES");
  EXPECT_EQ(status_info({0x4242u, std::nullopt, std::nullopt}).constant, "UNKNOWN");
  EXPECT_EQ(status_advice({}), "");

  // The short texts of messages stay the table's names.
  EXPECT_EQ(encap_status_text(encap_status::SUCCESS), "");
  EXPECT_EQ(encap_status_text(encap_status::INVALID_SESSION), "Invalid session handle");
  EXPECT_EQ(encap_status_text(0x4242), "Encapsulation status 0x4242");
  EXPECT_EQ(extended_status_text(status::GENERAL_ERROR, extended::OFFSET_OUT_OF_RANGE), "Offset out of range");
}

}  // namespace
}  // namespace eip
