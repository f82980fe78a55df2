// SPDX-License-Identifier: Apache-2.0
#include "eip/cip.hpp"

#include <functional>
#include <random>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace eip {
namespace {

using ::testing::HasSubstr;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(Reader, ReadsLittleEndianAndRefusesToReadPastTheEnd) {
  const Bytes data = B({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA});
  Reader r(data, "test reply");
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0x12345678u);
  try {
    r.u16();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The test reply is truncated: it needs 2 more bytes at offset 6 but only 1 remain.");
  }
  EXPECT_EQ(r.u8(), 0xAA);  // a failed read consumes nothing
  EXPECT_TRUE(r.at_end());
}

TEST(Encapsulation, HeaderRoundTripsAndCarriesTheDataLength) {
  EncapHeader h;
  h.command = command::SEND_RR_DATA;
  h.session = 0xDEADBEEF;
  h.status = 0;
  h.context = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes data = B({9, 9, 9});
  const Bytes wire = encode_encap(h, data);
  ASSERT_EQ(wire.size(), 24u + 3);
  EXPECT_EQ(wire[0], 0x6F);
  EXPECT_EQ(wire[2], 3);
  const EncapHeader back = decode_encap_header(wire);
  h.length = 3;
  EXPECT_EQ(back, h);
  EXPECT_THROW(decode_encap_header(ByteView(wire).first(23)), Error);
}

TEST(CommonPacketFormat, ConnectedAndUnconnectedMessagesRoundTrip) {
  const Bytes cip = B({0x4C, 0x02, 0x91, 0x01, 'A', 0x00, 0x01, 0x00});
  const ConnectedMessage c = decode_connected(connected_command_data(0x11223344, 7, cip));
  EXPECT_EQ(c.connection_id, 0x11223344u);
  EXPECT_EQ(c.sequence, 7);
  EXPECT_EQ(c.cip, cip);
  EXPECT_EQ(decode_unconnected(unconnected_command_data(cip, 10)).cip, cip);
  // Items of the wrong kind are refused instead of being taken for the message.
  EXPECT_THROW(decode_connected(unconnected_command_data(cip)), Error);
  EXPECT_THROW(decode_unconnected(connected_command_data(1, 1, cip)), Error);
}

TEST(CommonPacketFormat, LyingCountsAndLengthsAreErrors) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"count beyond data", B({0, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
      {"item longer than data", B({0, 0, 0, 0, 0, 0, 1, 0, 0xB2, 0, 0x10, 0, 1, 2})},
      {"trailing bytes", B({0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"too short for header", B({0, 0, 0})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_THROW(decode_command_data(bytes), Error) << name;
}

// A broken Common Packet Format is reported by the field that is missing or wrong, in words.
TEST(CommonPacketFormat, ErrorsNameTheFieldThatIsMissingOrWrong) {
  const Bytes cip = B({0xCC, 0, 0, 0, 7, 0});
  Bytes no_header = connected_command_data(0x11223344, 7, cip);
  no_header.erase(no_header.begin(), no_header.begin() + 6);  // the item count comes first
  Bytes short_address = B({0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 2, 0, 1, 2, 0xB1, 0, 2, 0, 7, 0});
  Bytes no_sequence = B({0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 4, 0, 1, 2, 3, 4, 0xB1, 0, 1, 0, 7});
  Bytes one_item = B({0, 0, 0, 0, 0, 0, 1, 0, 0xA1, 0, 4, 0, 1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes data;
    bool connected;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"connected reply without interface handle and timeout", no_header, true,
       "The interface handle is 0x00A10002, not 0 (CIP); the interface handle and timeout"},
      {"five bytes", B({0, 0, 0, 0, 0}), true, "too short for its interface handle (4 bytes), timeout (2) and item count (2)"},
      {"connected address of two bytes", short_address, true, "connected address item is 2 bytes long"},
      {"connected data without its sequence count", no_sequence, true, "too short for its 2-byte sequence count"},
      {"one item", one_item, true, "holds 1 Common Packet Format items, not 2"},
      {"unconnected items in a connected reply", unconnected_command_data(cip), true,
       "address item has type 0x0000, not the connected address 0x00A1"},
      {"connected items in an unconnected reply", connected_command_data(1, 1, cip), false,
       "address item has type 0x00A1, not the null address 0x0000"},
      {"item claiming more than follows", B({0, 0, 0, 0, 0, 0, 1, 0, 0xB2, 0, 0x10, 0, 1, 2}), false,
       "item 1 (type 0x00B2) claims 16 bytes, but only 2 follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.connected) decode_connected(c.data);
      else decode_unconnected(c.data);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Path, SegmentsEncodeAsOnTheWireAndDecodeBack) {
  struct Case {
    Path path;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {logical_path(0x6B, 1), B({0x20, 0x6B, 0x24, 0x01})},
      {logical_path(0x6C, 0x0123), B({0x20, 0x6C, 0x25, 0x00, 0x23, 0x01})},
      {logical_path(0x6B, 0x00012345), B({0x20, 0x6B, 0x26, 0x00, 0x45, 0x23, 0x01, 0x00})},
      {logical_path(0x01, 1, 7), B({0x20, 0x01, 0x24, 0x01, 0x30, 0x07})},
      {Path{ClassSegment{0x0100}}, B({0x21, 0x00, 0x00, 0x01})},
      {Path{SymbolicSegment{"Motor"}}, B({0x91, 0x05, 'M', 'o', 't', 'o', 'r', 0x00})},
      {Path{SymbolicSegment{"AB"}}, B({0x91, 0x02, 'A', 'B'})},
      {Path{ElementSegment{3}, ElementSegment{300}, ElementSegment{70000}},
       B({0x28, 3, 0x29, 0, 0x2C, 0x01, 0x2A, 0, 0x70, 0x11, 0x01, 0x00})},
      {Path{backplane_port(3)}, B({0x01, 0x03})},
      {Path{ethernet_port("10.1.1.5")}, B({0x12, 0x08, '1', '0', '.', '1', '.', '1', '.', '5'})},
      {Path{ethernet_port("10.1.1.50")}, B({0x12, 0x09, '1', '0', '.', '1', '.', '1', '.', '5', '0', 0x00})},
      {Path{PortSegment{20, Bytes{4}}}, B({0x0F, 20, 0, 4})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_path(c.path), c.wire) << describe(c.path);
    EXPECT_EQ(decode_path(c.wire), c.path) << describe(c.path);
  }
}

TEST(Path, MalformedSegmentsAreErrors) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"odd length", B({0x20})},
      {"symbolic longer than data", B({0x91, 0x09, 'A', 'B'})},
      {"empty symbolic", B({0x91, 0x00})},
      {"16-bit instance cut short", B({0x25, 0x00})},
      {"unknown segment type", B({0x80, 0x00})},
      {"extended port link beyond data", B({0x12, 0x20, '1', '0'})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_THROW(decode_path(bytes), Error) << name;
}

TEST(TagPath, NamesBecomeSymbolicAndElementSegments) {
  EXPECT_EQ(tag_path("Program:Main.Motor[3].Speed"),
            (Path{SymbolicSegment{"Program:Main"}, SymbolicSegment{"Motor"}, ElementSegment{3}, SymbolicSegment{"Speed"}}));
  EXPECT_EQ(tag_path("A[1,2]"), (Path{SymbolicSegment{"A"}, ElementSegment{1}, ElementSegment{2}}));
  EXPECT_EQ(tag_path("Local:1:I.Data"), (Path{SymbolicSegment{"Local:1:I"}, SymbolicSegment{"Data"}}));
  for (const char* name : {"Program:Main.Motor[3].Speed", "A[1,2,3]", "Flags[37]", "T.PRE", "x"})
    EXPECT_EQ(tag_name(tag_path(name)), name);
}

TEST(TagPath, MalformedNamesAreErrorsThatSayWhy) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "empty"},          {"A.", "ends with '.'"},        {"A[", "whole number"},
      {"A[1", "not closed"},  {"A[x]", "whole number"},       {"A..B", "name is missing"},
      {"A B", "unexpected"},  {"Tag.5", "bit number"},        {"A[99999999999]", "too large"},
  };
  for (const auto& [name, why] : cases) {
    try {
      tag_path(name);
      ADD_FAILURE() << name << " accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(why)) << name;
    }
  }
}

TEST(TagPath, MessagesPointAtWhatIsActuallyWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Words[2 ]", "unexpected blank at position 8 in an index: indices are whole numbers separated by ',' and closed with ']'"},
      {"Words[ 2]", "an index must be a whole number, not the blank at position 7"},
      {"M\xC3\xB6tor.Run", "unexpected character '\xC3\xB6' at position 2: Logix names hold only the ASCII letters"},
      {"\xC3\x96lstand", "unexpected character '\xC3\x96' at position 1: Logix names hold only"},
      {"Line.\xC3\x9C" "bersicht", "unexpected character '\xC3\x9C' at position 6"},
      {"Motor-1", "unexpected character '-' at position 6"},
      {"A]", "unexpected character ']' at position 2"},
      {".A", "a name is missing at position 1"},
      {"A[1].[2]", "a name is missing at position 6"},
  };
  for (const auto& [name, why] : cases) {
    try {
      tag_path(name);
      ADD_FAILURE() << name << " accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(why)) << name;
      EXPECT_THAT(e.what(), HasSubstr("The tag name '" + name + "' cannot be read: ")) << name;
    }
  }
  // A name pasted by mistake is quoted by its start only.
  try {
    tag_path(std::string(5000, 'A') + " B");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_LT(std::string(e.what()).size(), 300u);
  }
}

TEST(Message, RequestsAndRepliesRoundTrip) {
  const Request req{service::READ_TAG, tag_path("Motor.Speed"), B({1, 0})};
  const Bytes wire = encode_request(req);
  EXPECT_EQ(wire[0], 0x4C);
  EXPECT_EQ(wire[1], 8);  // "Motor" and "Speed", 8 bytes each with their pad
  EXPECT_EQ(decode_request(wire), req);
  EXPECT_EQ(encoded_size(req), wire.size());

  const Reply rep{service::READ_TAG, status::GENERAL_ERROR, {0x2105}, B({})};
  const Bytes rwire = encode_reply(rep);
  EXPECT_EQ(rwire, B({0xCC, 0x00, 0xFF, 0x01, 0x05, 0x21}));
  const Reply back = decode_reply(rwire);
  EXPECT_EQ(back, rep);
  EXPECT_EQ(back.status_text(), "General error (extended status 0x2105: Index out of range)");

  EXPECT_THROW(decode_reply(B({0x4C, 0, 0, 0})), Error);         // no reply bit
  EXPECT_THROW(decode_reply(B({0xCC, 0, 0xFF, 0x03, 1, 0})), Error);  // status words beyond data
  EXPECT_THROW(decode_request(B({0x4C, 0x05, 0x91, 0x01})), Error);   // path beyond data
}

TEST(Status, TextsComeFromTheTable) {
  EXPECT_EQ(general_status_text(0x05), "Path destination unknown");
  EXPECT_EQ(general_status_text(0x08), "Service not supported");
  EXPECT_EQ(general_status_text(0x1E), "Embedded service error");
  EXPECT_EQ(general_status_text(0x42), "Unknown status 0x42");
  const std::uint16_t ext[] = {0x0113};
  EXPECT_EQ(status_text(0x01, ext), "Connection failure (extended status 0x0113: Out of connections)");
  const std::uint16_t unknown[] = {0x7777};
  EXPECT_EQ(status_text(0xFF, unknown), "General error (extended status 0x7777)");
}

TEST(ConnectionManager, ForwardOpensAndCloseRoundTripWithTheirParameters) {
  EXPECT_EQ(connection_parameters(504, false), 0x43F8u);
  EXPECT_EQ(connection_parameters(4002, true), 0x42000FA2u);
  EXPECT_EQ(connection_size(0x43F8, false), 504);
  EXPECT_EQ(connection_size(0x42000FA2, true), 4002);

  ForwardOpen fo;
  fo.to_connection_id = 0x12345678;
  fo.connection_serial = 0x4242;
  fo.vendor_id = 0x1337;
  fo.originator_serial = 0xCAFEF00D;
  fo.connection_path = {backplane_port(0), ClassSegment{2}, InstanceSegment{1}};
  for (bool large : {true, false}) {
    fo.ot_parameters = fo.to_parameters = connection_parameters(large ? 4002 : 504, large);
    const Bytes wire = encode_forward_open(fo, large);
    EXPECT_EQ(wire.size(), large ? 46u : 42u);
    EXPECT_EQ(decode_forward_open(wire, large), fo);
    for (std::size_t n = 0; n < wire.size(); ++n)
      EXPECT_THROW(decode_forward_open(ByteView(wire).first(n), large), Error) << n;
  }

  ForwardOpenReply rep{{0x4242, 0x1337, 0xCAFEF00D}, 0xAABBCCDD, 0x12345678, 2000000, 2000000, {}};
  EXPECT_EQ(decode_forward_open_reply(encode_forward_open_reply(rep)), rep);

  ForwardClose fc{{0x4242, 0x1337, 0xCAFEF00D}, 0x0A, 0x0E, fo.connection_path};
  const Bytes wire = encode_forward_close(fc);
  EXPECT_EQ(decode_forward_close(wire), fc);
  for (std::size_t n = 0; n < wire.size(); ++n) EXPECT_THROW(decode_forward_close(ByteView(wire).first(n)), Error);
  ForwardCloseReply fcr{{0x4242, 0x1337, 0xCAFEF00D}, {}};
  EXPECT_EQ(decode_forward_close_reply(encode_forward_close_reply(fcr)), fcr);
}

TEST(MultipleServicePacket, RoundTripsAndRefusesOffsetsOutsideTheData) {
  const std::vector<Bytes> msgs = {B({1, 2, 3}), B({}), B({4, 5})};
  const Bytes wire = encode_multiple_service(msgs);
  EXPECT_EQ(wire, B({3, 0, 8, 0, 11, 0, 11, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(decode_multiple_service(wire), msgs);

  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"count beyond data", B({0xFF, 0x7F, 4, 0})},
      {"offset beyond end", B({1, 0, 0x40, 0, 1})},
      {"offset into the offset table", B({2, 0, 2, 0, 6, 0, 1, 1})},
      {"offsets going backwards", B({2, 0, 7, 0, 6, 0, 1, 2})},
      {"empty", B({})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_THROW(decode_multiple_service(bytes), Error) << name;
}

TEST(TagServices, ReadTagRequestsAndRepliesRoundTrip) {
  EXPECT_EQ(decode_read_tag_data(encode_read_tag_data({10, {}}), false), (ReadTagRequest{10, {}}));
  EXPECT_EQ(decode_read_tag_data(encode_read_tag_data({1, 496}), true), (ReadTagRequest{1, 496}));
  EXPECT_THROW(decode_read_tag_data(B({1, 0}), true), Error);

  const TagData atomic{type_code::DINT, {}, B({1, 0, 0, 0})};
  EXPECT_EQ(decode_tag_data(encode_tag_data(atomic)), atomic);
  const TagData structure{type_code::STRUCTURE, 0xBEEF, B({9})};
  const Bytes wire = encode_tag_data(structure);
  EXPECT_EQ(wire, B({0xA0, 0x02, 0xEF, 0xBE, 9}));
  EXPECT_EQ(decode_tag_data(wire), structure);
  EXPECT_THROW(decode_tag_data(B({0xA0, 0x02, 0xEF})), Error);
}

TEST(TagServices, TagListRoundTripsAndSpotsSystemEntries) {
  const std::vector<std::uint16_t> ids = {1, 2, 8, 10};
  std::vector<SymbolEntry> entries(3);
  entries[0] = {1, "Motor1", SymbolType::structure(0x123), 0, 0, 0, {0, 0, 0}, 0};
  entries[1] = {0x2A, "Counts", SymbolType::atomic(type_code::DINT, 1), 0, 0, 0, {10, 0, 0}, 2};
  entries[2] = {0x1000, "Program:MainProgram", SymbolType{0x1068}, 0, 0, 0, {0, 0, 0}, 0};
  const Bytes wire = encode_tag_list(entries, ids);
  EXPECT_EQ(decode_tag_list(wire, ids), entries);
  // A prefix that ends between entries is a shorter list; any other cut is an error.
  const std::size_t first_end = encode_tag_list({entries[0]}, ids).size();
  const std::size_t second_end = encode_tag_list({entries[0], entries[1]}, ids).size();
  for (std::size_t n = 1; n < wire.size(); ++n) {
    if (n == first_end || n == second_end) {
      EXPECT_EQ(decode_tag_list(ByteView(wire).first(n), ids).size(), n == first_end ? 1u : 2u);
      continue;
    }
    EXPECT_THROW(decode_tag_list(ByteView(wire).first(n), ids), Error) << n;
  }
  const std::uint16_t unknown[] = {1, 99};
  EXPECT_THROW(decode_tag_list(wire, unknown), Error);

  EXPECT_TRUE(entries[1].type.dimensions() == 1 && !entries[1].type.is_struct());
  EXPECT_EQ(entries[0].type.template_id(), 0x123);
  struct Case {
    const char* name;
    std::uint16_t type;
    bool system;
  };
  const Case cases[] = {{"Routine:Main", 0x68, true},  {"Task:T1", 0x68, true},     {"Map:Local", 0x68, true},
                        {"Cxn:Standard", 0x68, true},  {"__ObjAddr", 0xC4, true},   {"Sys", 0x10C4, true},
                        {"Local:1:I", 0x8123, false},  {"Rack:2:C", 0x8123, false}, {"Motor_1", 0xC4, false}};
  for (const Case& c : cases) {
    SymbolEntry e;
    e.name = c.name;
    e.type.raw = c.type;
    EXPECT_EQ(is_system_symbol(e), c.system) << c.name;
  }
  EXPECT_TRUE(is_program_symbol("Program:Main"));
  EXPECT_FALSE(is_program_symbol("Program:"));
  EXPECT_FALSE(is_program_symbol("ProgramX"));
}

TEST(TemplateServices, AttributesAndDefinitionsRoundTrip) {
  const TemplateAttributes attrs{40, 88, 7, 0x5A5A};
  EXPECT_EQ(decode_template_attributes(encode_template_attributes(attrs)), attrs);
  const std::uint16_t partial[] = {4, 5, 2};
  EXPECT_THROW(decode_template_attributes(encode_template_attributes(attrs, partial)), Error);
  // An attribute the controller does not support comes back with its status and no value.
  const std::uint16_t with_unknown[] = {4, 5, 2, 1, 9};
  EXPECT_EQ(decode_template_attributes(encode_template_attributes(attrs, with_unknown)), attrs);
  EXPECT_EQ(decode_read_template(encode_read_template({100, 400})), (ReadTemplateRequest{100, 400}));

  TemplateDefinition def;
  def.name = "MOTOR_T";
  def.full_name = "MOTOR_T;n00000000000000";
  def.members = {{"ZZZZZZZZZZMOTOR_T0", 0, SymbolType::atomic(type_code::SINT), 0},
                 {"Run", 0, SymbolType::atomic(type_code::BOOL), 0},
                 {"Faulted", 1, SymbolType::atomic(type_code::BOOL), 0},
                 {"History", 10, SymbolType::atomic(type_code::REAL, 1), 4}};
  const Bytes wire = encode_template_definition(def);
  EXPECT_EQ(decode_template_definition(wire, 4), def);
  for (std::size_t n = 0; n < wire.size(); ++n)
    EXPECT_THROW(decode_template_definition(ByteView(wire).first(n), 4), Error) << n;
  // A member count beyond the data must not allocate or read past the end.
  EXPECT_THROW(decode_template_definition(wire, 0xFFFF), Error);

  // Predefined types may carry a name without ';'.
  TemplateDefinition plain{"ASCIISTRING82", "ASCIISTRING82", {{"LEN", 0, SymbolType::atomic(type_code::DINT), 0}}};
  EXPECT_EQ(decode_template_definition(encode_template_definition(plain), 1).name, "ASCIISTRING82");

  for (std::size_t bytes : {0u, 1u, 50u, 333u})
    EXPECT_GE(template_definition_bytes(template_definition_words(bytes)), bytes);
}


// Clients ask for the template attributes in their own orders (4, 5, 2, 1; 4, 3, 2, 1; ...), some with
// ids a controller does not know. Every order of every choice, with and without an unsupported id
// among them, decodes to the values asked for; the four an upload needs are reported when missing.
TEST(TemplateServices, AttributeListInEveryOrderWithAndWithoutUnsupportedIds) {
  const TemplateAttributes attrs{0x11223344, 0x0A0B0C0D, 0x0102, 0xBEEF};
  const std::vector<std::uint16_t> known = {1, 2, 3, 4, 5};
  std::size_t cases = 0;
  for (unsigned mask = 1; mask < 32; ++mask) {
    std::vector<std::uint16_t> chosen;
    for (unsigned b = 0; b < 5; ++b)
      if ((mask & (1u << b)) != 0) chosen.push_back(known[b]);
    for (std::uint16_t unsupported : {std::uint16_t{0}, std::uint16_t{6}, std::uint16_t{0x30}}) {
      std::vector<std::uint16_t> ids = chosen;
      if (unsupported != 0) ids.push_back(unsupported);
      std::sort(ids.begin(), ids.end());
      do {
        ++cases;
        SCOPED_TRACE(::testing::PrintToString(ids));
        const Bytes wire = encode_template_attributes(attrs, ids);
        const TemplateAttributeList list = decode_template_attribute_list(wire);
        EXPECT_EQ(list.given.size(), chosen.size());
        EXPECT_EQ(list.refused, unsupported != 0 ? std::vector<std::uint16_t>{unsupported} : std::vector<std::uint16_t>{});
        // Each value lands in its own field whatever stands before it.
        if (list.has(1)) { EXPECT_EQ(list.values.handle, attrs.handle); }
        if (list.has(2)) { EXPECT_EQ(list.values.member_count, attrs.member_count); }
        if (list.has(3)) { EXPECT_EQ(list.attribute_3, 0); }
        if (list.has(4)) { EXPECT_EQ(list.values.definition_words, attrs.definition_words); }
        if (list.has(5)) { EXPECT_EQ(list.values.structure_size, attrs.structure_size); }
        const bool complete = list.has(1) && list.has(2) && list.has(4) && list.has(5);
        if (complete) {
          EXPECT_EQ(decode_template_attributes(wire), attrs);
        } else {
          EXPECT_THROW(decode_template_attributes(wire), Error);
        }
      } while (std::next_permutation(ids.begin(), ids.end()));
    }
  }
  EXPECT_GT(cases, 1000u);
  // Attribute 3 is answered with a 2-byte value, so a reader that counts on that finds the member
  // count where it expects it: 4 (id, status, UDINT), 3 (id, status, UINT), then 2.
  const std::uint16_t pycomm_order[] = {4, 3, 2, 1};
  const Bytes wire = encode_template_attributes(attrs, pycomm_order);
  ASSERT_EQ(wire.size(), 2u + 8 + 6 + 6 + 6);
  EXPECT_EQ(wire[2 + 8 + 6 + 4] | wire[2 + 8 + 6 + 5] << 8, attrs.member_count);
  // A refused attribute the upload needs is named; a given one of unknown size cannot be skipped.
  const std::uint16_t no_size[] = {4, 2, 1};
  try {
    decode_template_attributes(encode_template_attributes(attrs, no_size));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("attribute 5 (structure size)"), std::string::npos) << e.what();
  }
  const Bytes unknown_given = {1, 0, 7, 0, 0, 0, 1, 2};
  EXPECT_THROW(decode_template_attribute_list(unknown_given), Error);
}

TEST(Identity, RoundTripsInBothForms) {
  const Identity id{1, 14, 166, 33, 11, 0x3060, 305441741, "1756-L83E/B"};
  EXPECT_EQ(decode_identity(encode_identity(id)), id);
  EXPECT_EQ(decode_list_identity_item(encode_list_identity_item(id, 0x7F000001, 44818)), id);
  Bytes wire = encode_identity(id);
  wire.resize(wire.size() - 1);  // name shorter than its length byte says
  EXPECT_THROW(decode_identity(wire), Error);
}

TEST(ControllerName, RequestAndReplyRoundTripAndALyingLengthIsAnError) {
  const Request asked{service::GET_ATTRIBUTES_ALL, logical_path(cip_class::CONTROLLER_NAME, 1), {}};
  EXPECT_EQ(encode_request(asked), (Bytes{0x01, 0x02, 0x20, 0x64, 0x24, 0x01}));
  EXPECT_EQ(decode_request(encode_request(asked)), asked);

  const Bytes wire = encode_controller_name("Line3_Press");
  EXPECT_EQ(wire, (Bytes{11, 0, 'L', 'i', 'n', 'e', '3', '_', 'P', 'r', 'e', 's', 's'}));
  const Reply reply = decode_reply(encode_reply({service::GET_ATTRIBUTES_ALL, 0, {}, wire}));
  EXPECT_EQ(decode_controller_name(reply.data), "Line3_Press");
  EXPECT_EQ(decode_controller_name(encode_controller_name("")), "");

  Bytes longer = wire;
  longer.push_back(7);  // attributes after the name are not needed
  EXPECT_EQ(decode_controller_name(longer), "Line3_Press");
  for (const Bytes& bad : {Bytes{}, Bytes{5}, Bytes{12, 0, 'L', 'i'}, Bytes{0xFF, 0xFF, 'A'}})
    EXPECT_THROW(decode_controller_name(bad), Error) << bad.size();
}

TEST(AtomicTypes, TableGivesCodesNamesAndSizes) {
  struct Case {
    std::uint8_t code;
    const char* name;
    int size;
  };
  const Case cases[] = {{0xC1, "BOOL", 1},  {0xC2, "SINT", 1},  {0xC3, "INT", 2},    {0xC4, "DINT", 4},
                        {0xC5, "LINT", 8},  {0xC6, "USINT", 1}, {0xC7, "UINT", 2},   {0xC8, "UDINT", 4},
                        {0xC9, "ULINT", 8}, {0xCA, "REAL", 4},  {0xCB, "LREAL", 8},  {0xD1, "BYTE", 1},
                        {0xD2, "WORD", 2},  {0xD3, "DWORD", 4}, {0xD4, "LWORD", 8}};
  EXPECT_EQ(atomic_types().size(), std::size(cases));
  for (const Case& c : cases) {
    const AtomicType* t = atomic_type(c.code);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->size, c.size);
    EXPECT_EQ(atomic_type(std::string_view(c.name)), t);
  }
  EXPECT_EQ(atomic_type(std::uint16_t{0xA0}), nullptr);
  EXPECT_EQ(atomic_type(std::uint16_t{0x02A0}), nullptr);
  const SymbolType b = SymbolType::atomic(type_code::BOOL, 0, 5);
  EXPECT_EQ(b.atomic_code(), 0xC1);
  EXPECT_EQ(b.bool_bit(), 5u);
  EXPECT_FALSE(b.is_struct());
}

TEST(ReadOnly, OnlyTheReadServicesOnTheirTargetsPass) {
  const auto msp = [](std::vector<Request> inner) {
    std::vector<Bytes> wire;
    for (const Request& r : inner) wire.push_back(encode_request(r));
    return Request{service::MULTIPLE_SERVICE_PACKET, logical_path(2, 1), encode_multiple_service(wire)};
  };
  const Request read{service::READ_TAG, tag_path("Motor.Speed"), B({1, 0})};
  const Request write{service::WRITE_TAG, tag_path("Motor.Speed"), B({0xCA, 0, 1, 0, 0, 0, 0, 0})};
  struct Case {
    const char* name;
    Request request;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"identity", {service::GET_ATTRIBUTES_ALL, logical_path(1, 1), {}}, true},
      {"controller name", {service::GET_ATTRIBUTES_ALL, logical_path(0x64, 1), {}}, true},
      {"forward open", {service::FORWARD_OPEN, logical_path(6, 1), {}}, true},
      {"large forward open", {service::LARGE_FORWARD_OPEN, logical_path(6, 1), {}}, true},
      {"forward close", {service::FORWARD_CLOSE, logical_path(6, 1), {}}, true},
      {"tag list", {service::GET_INSTANCE_ATTRIBUTE_LIST, logical_path(0x6B, 0), {}}, true},
      {"program tag list",
       {service::GET_INSTANCE_ATTRIBUTE_LIST,
        Path{SymbolicSegment{"Program:Main"}, ClassSegment{0x6B}, InstanceSegment{5}}, {}}, true},
      {"template attributes", {service::GET_ATTRIBUTE_LIST, logical_path(0x6C, 0x123), {}}, true},
      {"wall clock", {service::GET_ATTRIBUTE_LIST, logical_path(0x8B, 1), {}}, true},
      {"wall clock of another instance", {service::GET_ATTRIBUTE_LIST, logical_path(0x8B, 2), {}}, false},
      {"wall clock set", {service::SET_ATTRIBUTE_LIST, logical_path(0x8B, 1), {}}, false},
      {"attribute list of the identity", {service::GET_ATTRIBUTE_LIST, logical_path(1, 1), {}}, false},
      {"read template", {service::READ_TEMPLATE, logical_path(0x6C, 0x123), {}}, true},
      {"read tag", read, true},
      {"read tag fragmented", {service::READ_TAG_FRAGMENTED, tag_path("Big[2]"), {}}, true},
      {"packet of reads", msp({read, read}), true},
      {"read tag by symbol instance",
       {service::READ_TAG, Path{ClassSegment{0x6B}, InstanceSegment{0x2A}, ElementSegment{3}, SymbolicSegment{"Speed"}}, {}},
       true},
      {"read program tag by symbol instance",
       {service::READ_TAG_FRAGMENTED, Path{SymbolicSegment{"Program:Main"}, ClassSegment{0x6B}, InstanceSegment{7}}, {}},
       true},
      {"packet of reads by instance", msp({{service::READ_TAG, Path{ClassSegment{0x6B}, InstanceSegment{9}}, B({1, 0})}}),
       true},
      {"write tag by symbol instance",
       {service::WRITE_TAG, Path{ClassSegment{0x6B}, InstanceSegment{0x2A}}, B({0xC4, 0, 1, 0, 0, 0, 0, 0})}, false},
      {"read-modify-write by symbol instance",
       {service::READ_MODIFY_WRITE, Path{ClassSegment{0x6B}, InstanceSegment{0x2A}}, {}}, false},
      {"packet hiding a write by instance",
       msp({read, {service::WRITE_TAG, Path{ClassSegment{0x6B}, InstanceSegment{1}}, B({0xC4, 0, 1, 0, 0, 0, 0, 0})}}), false},
      {"read tag on another class's instance", {service::READ_TAG, Path{ClassSegment{0x6C}, InstanceSegment{1}, ElementSegment{0}}, {}},
       false},
      {"read tag by a class without instance", {service::READ_TAG, Path{ClassSegment{0x6B}, SymbolicSegment{"A"}}, {}}, false},
      {"write tag", write, false},
      {"write tag fragmented", {service::WRITE_TAG_FRAGMENTED, tag_path("A"), {}}, false},
      {"read-modify-write on a tag", {service::READ_MODIFY_WRITE, tag_path("A"), {}}, false},
      {"unconnected send", {service::UNCONNECTED_SEND, logical_path(6, 1), {}}, false},
      {"set attribute", {service::SET_ATTRIBUTE_SINGLE, logical_path(1, 1, 7), {}}, false},
      {"identity reset", {service::RESET, logical_path(1, 1), {}}, false},
      {"start", {service::START, logical_path(2, 1), {}}, false},
      {"stop", {service::STOP, logical_path(2, 1), {}}, false},
      {"identity of another instance", {service::GET_ATTRIBUTES_ALL, logical_path(1, 2), {}}, false},
      {"controller name of another instance", {service::GET_ATTRIBUTES_ALL, logical_path(0x64, 2), {}}, false},
      {"controller name attribute set", {service::SET_ATTRIBUTE_SINGLE, logical_path(0x64, 1, 1), {}}, false},
      {"controller name in a packet",
       msp({{service::GET_ATTRIBUTES_ALL, logical_path(0x64, 1), {}}}), false},
      {"get all on a tag", {service::GET_ATTRIBUTES_ALL, tag_path("A"), {}}, false},
      {"forward open to a tag", {service::FORWARD_OPEN, tag_path("A"), {}}, false},
      {"read tag on an object", {service::READ_TAG, logical_path(1, 1), {}}, false},
      {"tag list of another class", {service::GET_INSTANCE_ATTRIBUTE_LIST, logical_path(0x6C, 0), {}}, false},
      {"packet hiding a write", msp({read, write}), false},
      {"packet in a packet", msp({msp({read})}), false},
      {"packet to another object", {service::MULTIPLE_SERVICE_PACKET, logical_path(6, 1), msp({read}).data}, false},
      {"malformed packet", {service::MULTIPLE_SERVICE_PACKET, logical_path(2, 1), B({5, 0})}, false},
  };
  for (const Case& c : cases) {
    const auto violation = read_only_violation(c.request);
    EXPECT_EQ(!violation.has_value(), c.allowed) << c.name << ": " << violation.value_or("");
  }
  EXPECT_THAT(*read_only_violation(write), HasSubstr("Write Tag"));
}

}  // namespace
}  // namespace eip

namespace eip {
namespace {

// Every decoder, fed mutated, cut and lengthened copies of valid messages, either decodes or throws
// eip::Error: never another exception, never a read outside the buffer (the sanitizer build checks).
TEST(HostileBytes, MutatedMessagesGiveErrorsNotCrashes) {
  const std::uint16_t ids[] = {1, 2, 8, 10};
  TemplateDefinition def{"T", "T;n", {{"A", 0, SymbolType::atomic(type_code::DINT), 0}, {"B", 3, SymbolType::atomic(type_code::BOOL), 4}}};
  ForwardOpen fo;
  fo.connection_path = {backplane_port(0), ethernet_port("10.1.1.5"), ClassSegment{2}, InstanceSegment{1}};
  SymbolEntry entry{7, "Motor", SymbolType::structure(0x100, 1), 0, 0, 0, {4, 0, 0}, 2};
  struct Target {
    const char* name;
    Bytes valid;
    std::function<void(ByteView)> decode;
  };
  const std::vector<Target> targets = {
      {"encapsulation header", encode_encap({}, Bytes(4, 1)), [](ByteView b) { decode_encap_header(b); }},
      {"command data", connected_command_data(5, 6, Bytes(10, 0x4C)), [](ByteView b) { decode_connected(b); }},
      {"path", encode_path(tag_path("Program:Main.Motor[3,70000].Speed")), [](ByteView b) { decode_path(b); }},
      {"request", encode_request({0x4C, tag_path("A.B[2]"), {1, 0}}), [](ByteView b) { decode_request(b); }},
      {"reply", encode_reply({0x4C, 0xFF, {0x2105, 1}, {1, 2}}), [](ByteView b) { decode_reply(b); }},
      {"forward open", encode_forward_open(fo, true), [](ByteView b) { decode_forward_open(b, true); }},
      {"forward open reply", encode_forward_open_reply({1, 2, 3, 4, 5, 6, 7, {1, 2}}),
       [](ByteView b) { decode_forward_open_reply(b); }},
      {"packet", encode_multiple_service({{1, 2}, {3}, {}}), [](ByteView b) { decode_multiple_service(b); }},
      {"tag data", encode_tag_data({type_code::STRUCTURE, 7, {1, 2, 3}}), [](ByteView b) { decode_tag_data(b); }},
      {"tag list", encode_tag_list({entry, entry}, ids), [&](ByteView b) { decode_tag_list(b, ids); }},
      {"template attributes", encode_template_attributes({1, 2, 3, 4}),
       [](ByteView b) { decode_template_attributes(b); }},
      {"template definition", encode_template_definition(def), [](ByteView b) { decode_template_definition(b, 2); }},
      {"identity", encode_identity({1, 2, 3, 4, 5, 6, 7, "name"}), [](ByteView b) { decode_identity(b); }},
      {"controller name", encode_controller_name("Line3_Press"), [](ByteView b) { decode_controller_name(b); }},
  };
  std::mt19937 random(20261220);
  for (const Target& t : targets) {
    for (int round = 0; round < 3000; ++round) {
      Bytes b = t.valid;
      switch (round % 3) {
        case 0:
          for (int k = 0; k < 1 + round % 4 && !b.empty(); ++k) b[random() % b.size()] = static_cast<std::uint8_t>(random());
          break;
        case 1: b.resize(random() % (b.size() + 1)); break;
        default:
          b[random() % b.size()] = 0xFF;
          b.insert(b.end(), random() % 8, static_cast<std::uint8_t>(random()));
      }
      try {
        t.decode(b);
      } catch (const Error&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << t.name << ": " << typeid(e).name() << " " << e.what();
        break;
      }
    }
  }
}

}  // namespace
}  // namespace eip
