// SPDX-License-Identifier: Apache-2.0
// A controller that lies: lengths and counts it does not deliver, huge templates and names, types
// nested past any limit, partial transfers that never end. The client must give a readable error
// within its deadline and keep its memory bounded.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "kelmora/plc/controller_info_json.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "reliability/fake_controller.hpp"
#include "reliability/process_stats.hpp"

namespace kelmora::reliability {
namespace {

using namespace std::chrono_literals;
using eip::Bytes;

constexpr auto DEADLINE = 500ms;
constexpr auto TRANSFER_LIMIT = 2000ms;
// Peak growth allowed for one hostile exchange. AddressSanitizer holds freed memory back in its
// quarantine (256 MiB by default), which the bound must leave room for.
#if defined(__SANITIZE_ADDRESS__)
constexpr long MEMORY_BOUND_KIB = (64 + 256) * 1024;
#else
constexpr long MEMORY_BOUND_KIB = 64 * 1024;
#endif
constexpr std::uint16_t TAG_LIST_IDS[] = {1, 2, 8, 10};

// A small healthy controller: identity, one DINT tag "Count", reads answer 7. Cases override parts.
struct Script {
  std::function<std::optional<Bytes>(const eip::Request&)> controller_name = {};
  std::function<std::optional<Bytes>(const eip::Request&)> tag_list = {};
  std::function<std::optional<Bytes>(const eip::Request&)> template_attributes = {};
  std::function<std::optional<Bytes>(const eip::Request&)> read_template = {};
  std::function<std::optional<Bytes>(const eip::Request&)> read_tag = {};
  std::function<std::optional<Bytes>(const eip::Request&)> multiple = {};
};

bool is_class(const eip::Request& r, std::uint32_t cls) {
  for (const auto& seg : r.path)
    if (const auto* c = std::get_if<eip::ClassSegment>(&seg)) return c->id == cls;
  return false;
}

std::uint32_t instance_of(const eip::Request& r) {
  for (const auto& seg : r.path)
    if (const auto* i = std::get_if<eip::InstanceSegment>(&seg)) return i->id;
  return 0;
}

eip::SymbolEntry entry(std::uint32_t instance, std::string name, eip::SymbolType type) {
  eip::SymbolEntry e;
  e.instance = instance;
  e.name = std::move(name);
  e.type = type;
  return e;
}

Bytes dint_reply(std::uint8_t service, std::int32_t v) {
  Bytes data{eip::type_code::DINT, 0};
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  return FakeController::reply(service, 0, data);
}

FakeController::CipHandler handler(Script s) {
  return [s = std::move(s)](const eip::Request& r) -> std::optional<Bytes> {
    if (r.service == eip::service::GET_ATTRIBUTES_ALL && is_class(r, eip::cip_class::CONTROLLER_NAME) && s.controller_name)
      return s.controller_name(r);
    if (r.service == eip::service::GET_ATTRIBUTES_ALL) {
      eip::Identity id;
      id.vendor_id = 1;
      id.device_type = 14;
      id.product_name = "Liar";
      return FakeController::reply(r.service, 0, eip::encode_identity(id));
    }
    if (r.service == eip::service::GET_INSTANCE_ATTRIBUTE_LIST) {
      if (s.tag_list) return s.tag_list(r);
      if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front()))
        return FakeController::reply(r.service, 0);
      return FakeController::reply(r.service, 0,
                                   eip::encode_tag_list({entry(1, "Count", eip::SymbolType::atomic(eip::type_code::DINT))}, TAG_LIST_IDS));
    }
    if (r.service == eip::service::GET_ATTRIBUTE_LIST && is_class(r, eip::cip_class::TEMPLATE) && s.template_attributes)
      return s.template_attributes(r);
    if (r.service == eip::service::READ_TEMPLATE && is_class(r, eip::cip_class::TEMPLATE) && s.read_template)
      return s.read_template(r);
    if (r.service == eip::service::MULTIPLE_SERVICE_PACKET && s.multiple) return s.multiple(r);
    if ((r.service == eip::service::READ_TAG || r.service == eip::service::READ_TAG_FRAGMENTED) &&
        !is_class(r, eip::cip_class::TEMPLATE)) {
      if (s.read_tag) return s.read_tag(r);
      return dint_reply(r.service, 7);
    }
    return FakeController::reply(r.service, eip::status::SERVICE_NOT_SUPPORTED);
  };
}

struct Outcome {
  std::string error;  // empty when the client succeeded
  std::chrono::milliseconds elapsed{};
  long peak_growth_kib = 0;
};

// Connects, uploads and reads `tags`; a per-tag error counts as the client's answer too.
Outcome run_client(FakeController& plc, const std::vector<std::string>& tags = {"Count"},
                   const std::function<void(eip::ClientOptions&)>& adjust = {}) {
  PeakMemory peak;
  const auto begin = std::chrono::steady_clock::now();
  Outcome out;
  try {
    eip::ClientOptions o;
    o.timeout = DEADLINE;
    o.transfer_timeout = TRANSFER_LIMIT;
    if (adjust) adjust(o);
    eip::Client client(plc.path(), o);
    client.upload();
    for (const eip::ReadResult& r : client.read(tags))
      if (!r.error.empty()) out.error = r.error;
    client.close();
  } catch (const eip::Error& e) {
    out.error = e.what();
  }
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  out.peak_growth_kib = peak.growth_kib();
  std::printf("  %ld KiB peak growth, %lld ms: %s\n", out.peak_growth_kib, static_cast<long long>(out.elapsed.count()),
              out.error.empty() ? "accepted" : out.error.c_str());
  return out;
}

// A readable error: a short text, not a dump of bytes.
void expect_readable(const std::string& error) {
  ASSERT_FALSE(error.empty());
  EXPECT_LT(error.size(), 400u) << error;
  for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "unprintable byte in: " << error;
}

// A well-formed frame around a CIP reply, with the header length replaced.
Bytes lying_length(const eip::EncapHeader& request, std::uint16_t claimed, const Bytes& cip) {
  eip::EncapHeader h = request;
  Bytes data = eip::connected_command_data(0, 0, cip);
  Bytes frame = eip::encode_encap(h, data);
  frame[2] = static_cast<std::uint8_t>(claimed & 0xFF);
  frame[3] = static_cast<std::uint8_t>(claimed >> 8);
  return frame;
}

struct LieCase {
  const char* name;
  Script script;
  FakeController::FrameHandler frame;
};

TEST(HostileController, LengthsAndCountsThatTheBytesDoNotHoldAreReadableErrors) {
  const auto tag_list_bytes = [](Bytes bytes) {
    return [bytes](const eip::Request& r) -> std::optional<Bytes> { return FakeController::reply(r.service, 0, bytes); };
  };
  // Name length 65,535 with four characters behind it.
  Bytes long_name{1, 0, 0, 0, 0xFF, 0xFF, 'A', 'B', 'C', 'D'};
  // A Multiple Service Packet claiming 60,000 replies in eight bytes.
  const auto msp_count = [](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, 0, Bytes{0x60, 0xEA, 4, 0, 0xCC, 0, 0, 0});
  };
  // A reply whose extended status claims 255 words.
  const auto status_words = [](const eip::Request& r) -> std::optional<Bytes> {
    return Bytes{static_cast<std::uint8_t>(r.service | 0x80), 0, 0xFF, 0xFF, 0x05, 0x21};
  };
  const std::vector<LieCase> cases = {
      {"header claims 65535 bytes", {}, [](const eip::EncapHeader& h, const Bytes& cip) -> std::optional<Bytes> {
         return lying_length(h, 0xFFFF, cip);
       }},
      {"header claims more than it sends", {}, [](const eip::EncapHeader& h, const Bytes& cip) -> std::optional<Bytes> {
         return lying_length(h, 4000, cip);
       }},
      {"CPF claims 65535 items", {}, [](const eip::EncapHeader& h, const Bytes&) -> std::optional<Bytes> {
         return eip::encode_encap(h, Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xA1, 0, 4, 0});
       }},
      {"tag name of 65535 characters", {.tag_list = tag_list_bytes(long_name)}, {}},
      {"tag list entry cut short", {.tag_list = tag_list_bytes(Bytes{1, 0, 0, 0, 5, 0, 'C', 'o'})}, {}},
      {"packet claims 60000 replies", {.multiple = msp_count}, {}},
      {"extended status claims 255 words", {.multiple = status_words}, {}},
  };
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController plc(handler(c.script), c.frame);
    // Two tags so that the reads go out as one Multiple Service Packet.
    const Outcome out = run_client(plc, {"Count", "Count"});
    expect_readable(out.error);
    EXPECT_LT(out.elapsed, 4 * DEADLINE) << out.error;
    EXPECT_LT(out.peak_growth_kib, MEMORY_BOUND_KIB) << out.error;
  }
}

// A structure type of `members` DINT members, each named `name_bytes` long.
struct HugeTemplate {
  std::uint16_t members;
  std::size_t name_bytes;
  Bytes definition;
  eip::TemplateAttributes attributes;

  HugeTemplate(std::uint16_t count, std::size_t name_length) : members(count), name_bytes(name_length) {
    eip::TemplateDefinition d;
    d.name = "HUGE_T";
    d.full_name = "HUGE_T;n00000000";
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = std::string("M").append(std::to_string(i));
      if (name.size() < name_length) name.append(name_length - name.size(), 'x');
      d.members.push_back({name, 0, eip::SymbolType::atomic(eip::type_code::DINT), i * 4});
    }
    definition = eip::encode_template_definition(d);
    attributes.definition_words = eip::template_definition_words(definition.size());
    attributes.structure_size = count * 4u;
    attributes.member_count = count;
    attributes.handle = 0x1234;
  }
};

Script serving(const HugeTemplate& t, std::size_t chunk) {
  Script s;
  s.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    return FakeController::reply(r.service, 0, eip::encode_tag_list({entry(1, "Big", eip::SymbolType::structure(0x0100))}, TAG_LIST_IDS));
  };
  s.template_attributes = [&t](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, 0, eip::encode_template_attributes(t.attributes));
  };
  s.read_template = [&t, chunk](const eip::Request& r) -> std::optional<Bytes> {
    const eip::ReadTemplateRequest q = eip::decode_read_template(r.data);
    if (q.offset >= t.definition.size()) return FakeController::reply(r.service, 0);
    const std::size_t n = std::min<std::size_t>(chunk, t.definition.size() - q.offset);
    const bool last = q.offset + n >= t.definition.size();
    return FakeController::reply(r.service, last ? 0 : eip::status::PARTIAL_TRANSFER,
                                 eip::ByteView(t.definition).subspan(q.offset, n));
  };
  return s;
}

TEST(HostileController, HugeTemplatesAndNamesStayWithinBoundedMemory) {
  struct Case {
    const char* name;
    std::uint16_t members;
    std::size_t name_bytes;
  };
  const std::vector<Case> cases = {
      {"65535 members", 65535, 0},
      {"member names of 64 KiB", 8, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HugeTemplate t(c.members, c.name_bytes);
    FakeController plc(handler(serving(t, 3900)));
    const Outcome out = run_client(plc, {});
    // Accepting such a type is as good as refusing it; what matters is the bound.
    if (!out.error.empty()) expect_readable(out.error);
    EXPECT_LT(out.peak_growth_kib, 4 * MEMORY_BOUND_KIB);
  }
}

TEST(HostileController, StructuresNestedPastTheDepthLimitFailTheReadNotTheProgram) {
  // Type 0x100 holds 0x101 holds 0x102 ... 0x100 + depth - 1, which holds one DINT.
  constexpr std::uint16_t DEPTH = 200;
  std::map<std::uint16_t, Bytes> definitions;
  for (std::uint16_t i = 0; i < DEPTH; ++i) {
    eip::TemplateDefinition d;
    d.name = "NEST" + std::to_string(i);
    d.full_name = d.name + ";n";
    const eip::SymbolType inner = i + 1 < DEPTH ? eip::SymbolType::structure(static_cast<std::uint16_t>(0x100 + i + 1))
                                                 : eip::SymbolType::atomic(eip::type_code::DINT);
    d.members.push_back({"Inner", 0, inner, 0});
    definitions[static_cast<std::uint16_t>(0x100 + i)] = eip::encode_template_definition(d);
  }
  Script s;
  s.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    return FakeController::reply(r.service, 0, eip::encode_tag_list({entry(1, "Deep", eip::SymbolType::structure(0x100))}, TAG_LIST_IDS));
  };
  s.template_attributes = [&](const eip::Request& r) -> std::optional<Bytes> {
    const auto id = static_cast<std::uint16_t>(instance_of(r));
    eip::TemplateAttributes a;
    a.definition_words = eip::template_definition_words(definitions.at(id).size());
    a.structure_size = 4;
    a.member_count = 1;
    a.handle = id;
    return FakeController::reply(r.service, 0, eip::encode_template_attributes(a));
  };
  s.read_template = [&](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, 0, definitions.at(static_cast<std::uint16_t>(instance_of(r))));
  };
  s.read_tag = [](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, 0, Bytes{0xA0, 0x02, 0x00, 0x01, 7, 0, 0, 0});
  };
  FakeController plc(handler(s));
  const Outcome out = run_client(plc, {"Deep"});
  expect_readable(out.error);
  EXPECT_NE(out.error.find("deeper"), std::string::npos) << out.error;
}

TEST(HostileController, PartialTransfersThatNeverEndAreCutOff) {
  // Each flood answers "more follows" with a little new data, for ever.
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> tags;
    const char* says;
  };
  Script tag_list;
  tag_list.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    const std::uint32_t start = instance_of(r);
    return FakeController::reply(r.service, eip::status::PARTIAL_TRANSFER,
                                 eip::encode_tag_list({entry(start, "T" + std::to_string(start),
                                                             eip::SymbolType::atomic(eip::type_code::DINT))}, TAG_LIST_IDS));
  };
  static const HugeTemplate small(2, 0);
  Script templ = serving(small, 4);
  templ.read_template = [](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, eip::status::PARTIAL_TRANSFER, Bytes{1, 2, 3, 4});
  };
  Script fragments;
  fragments.read_tag = [](const eip::Request& r) -> std::optional<Bytes> {
    return FakeController::reply(r.service, eip::status::PARTIAL_TRANSFER, Bytes{eip::type_code::DINT, 0, 1, 2, 3, 4});
  };
  const std::vector<Case> cases = {
      {"tag list", tag_list, {}, "given up"},
      // The announced definition size bounds this one before the clock does.
      {"template definition", templ, {}, "than its size announced"},
      // The upload sizes Count: the flood ends at its four bytes. A name it does not list has only the clock.
      {"fragmented read of a listed tag", fragments, {"Count"}, "The controller went on sending Count past its 4 bytes."},
      {"fragmented read of an unlisted name", fragments, {"Unlisted"}, "given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController plc(handler(c.script));
    const Outcome out = run_client(plc, c.tags);
    expect_readable(out.error);
    EXPECT_NE(out.error.find(c.says), std::string::npos) << out.error;
    EXPECT_LT(out.elapsed, TRANSFER_LIMIT + 4 * DEADLINE) << out.error << " after " << plc.cip_requests() << " requests";
    EXPECT_LT(out.peak_growth_kib, MEMORY_BOUND_KIB);
  }
}

// The controller scope lists `programs` programs and each program `tags_each` DINT tags, every listing
// complete and well within the transfer limit: only the upload's own bounds can stop it.
Script endless_listing(std::uint32_t programs, std::uint32_t tags_each, std::chrono::milliseconds per_reply = {}) {
  Script s;
  s.tag_list = [=](const eip::Request& r) -> std::optional<Bytes> {
    if (per_reply.count() > 0) std::this_thread::sleep_for(per_reply);
    const std::uint32_t start = std::max<std::uint32_t>(instance_of(r), 1);
    const bool program_scope = !r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front());
    const std::uint32_t total = program_scope ? tags_each : programs;
    std::vector<eip::SymbolEntry> entries;
    for (std::uint32_t i = start; i <= total && entries.size() < 100; ++i)
      entries.push_back(program_scope ? entry(i, "Tag" + std::to_string(i), eip::SymbolType::atomic(eip::type_code::DINT))
                                      : entry(i, "Program:P" + std::to_string(i), eip::SymbolType::atomic(eip::type_code::DINT)));
    const bool last = entries.empty() || entries.back().instance >= total;
    return FakeController::reply(r.service, last ? 0 : eip::status::PARTIAL_TRANSFER, eip::encode_tag_list(entries, TAG_LIST_IDS));
  };
  return s;
}

TEST(HostileController, AnUploadStopsAtItsTagTypeAndTimeLimitsWithAMessageNamingThem) {
  // 2,000,000 tags in 1,000 programs.
  const Script listing = endless_listing(1000, 2000);
  // 600 tags of 600 different structure types.
  Script types;
  types.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    const std::uint32_t start = std::max<std::uint32_t>(instance_of(r), 1);
    std::vector<eip::SymbolEntry> entries;
    for (std::uint32_t i = start; i <= 600 && entries.size() < 100; ++i)
      entries.push_back(entry(i, std::string("S").append(std::to_string(i)),
                            eip::SymbolType::structure(static_cast<std::uint16_t>(0x100 + i))));
    return FakeController::reply(r.service, entries.back().instance >= 600 ? 0 : eip::status::PARTIAL_TRANSFER,
                                 eip::encode_tag_list(entries, TAG_LIST_IDS));
  };
  // A slow controller: every tag list reply takes 50 ms, so 1,000 programs would take hours.
  const Script slow = endless_listing(1000, 2000, 50ms);
  // A count limit is shown kept by the memory bound and by an end long before the whole listing's (of
  // 2,000,000 tags, 20,000 replies), with room for a slow machine; the time limit by an end soon after it.
  constexpr auto COUNT_STOP = 10s;
  struct Case {
    const char* name;
    Script script;
    std::function<void(eip::ClientOptions&)> limits;
    const char* says;
    std::chrono::milliseconds ends_within;
  };
  const std::vector<Case> cases = {
      {"tags", listing, [](eip::ClientOptions& o) { o.max_upload_tags = 30000; },
       "The controller lists more than 30,000 tags and programs, the most an upload accepts; the upload was given up.",
       COUNT_STOP},
      {"types", types, [](eip::ClientOptions& o) { o.max_upload_types = 300; },
       "The controller's tags use more than 300 structure types, the most an upload accepts; the upload was given up.",
       COUNT_STOP},
      {"time", slow, [](eip::ClientOptions& o) { o.upload_timeout = 1500ms; },
       "The upload was given up after 1.5 s, the time limit of an upload;", 1500ms + TRANSFER_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController plc(handler(c.script));
    const Outcome out = run_client(plc, {}, c.limits);
    expect_readable(out.error);
    EXPECT_NE(out.error.find(c.says), std::string::npos) << out.error;
    EXPECT_LT(out.elapsed, c.ends_within) << out.error;
    EXPECT_LT(out.peak_growth_kib, MEMORY_BOUND_KIB) << out.error;
  }
}

TEST(HostileController, TheDefaultLimitsHoldALargeRealController) {
  // 100 programs of 1,000 tags: far more than the largest the benchmarks use, well inside the defaults.
  FakeController plc(handler(endless_listing(100, 1000)));
  eip::ClientOptions o;
  o.timeout = DEADLINE;
  eip::Client client(plc.path(), o);
  EXPECT_EQ(client.upload().tags.size(), 100000u);
}

// A tag whose type the upload knows, answered with another type: after an online edit, say, the
// bytes must not be decoded as what the tag used to be.
TEST(HostileController, AReplyOfAnotherTypeThanTheUploadKnowsIsThatTagsError) {
  eip::TemplateDefinition motor;
  motor.name = "MOTOR_T";
  motor.full_name = "MOTOR_T;n";
  motor.members.push_back({"ZZZZZZZZZZMOTOR_T0", 0, eip::SymbolType::atomic(eip::type_code::SINT), 0});
  motor.members.push_back({"Run", 0, eip::SymbolType{static_cast<std::uint16_t>(eip::type_code::BOOL)}, 0});
  motor.members.push_back({"Speed", 0, eip::SymbolType::atomic(eip::type_code::DINT), 4});
  const Bytes motor_bytes = eip::encode_template_definition(motor);
  Script s;
  s.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    return FakeController::reply(r.service, 0,
                                 eip::encode_tag_list({entry(1, "Count", eip::SymbolType::atomic(eip::type_code::DINT)),
                                                       entry(2, "Motor", eip::SymbolType::structure(0x100)),
                                                       entry(3, "Flag", eip::SymbolType::atomic(eip::type_code::BOOL))},
                                                      TAG_LIST_IDS));
  };
  s.template_attributes = [&](const eip::Request& r) -> std::optional<Bytes> {
    eip::TemplateAttributes a;
    a.definition_words = eip::template_definition_words(motor_bytes.size());
    a.structure_size = 8;
    a.member_count = 3;
    a.handle = 0x4D4D;
    return FakeController::reply(r.service, 0, eip::encode_template_attributes(a));
  };
  s.read_template = [&](const eip::Request& r) -> std::optional<Bytes> { return FakeController::reply(r.service, 0, motor_bytes); };
  // Every read is answered with the type the name asks for, from the request's symbolic names.
  std::string answer_type;
  s.read_tag = [&](const eip::Request& r) -> std::optional<Bytes> {
    if (answer_type == "BOOL") return FakeController::reply(r.service, 0, Bytes{eip::type_code::BOOL, 0, 1});
    if (answer_type == "DINT") return dint_reply(r.service, 7);
    return FakeController::reply(r.service, 0, Bytes{0xA0, 0x02, 0x4D, 0x4D, 1, 0, 0, 0, 9, 0, 0, 0});
  };
  FakeController plc(handler(s));
  eip::ClientOptions o;
  o.timeout = DEADLINE;
  eip::Client client(plc.path(), o);
  client.upload();
  struct Case {
    const char* tag;
    const char* answer;
    const char* error;  // empty: the value is believed
  };
  const std::vector<Case> cases = {
      {"Count", "BOOL", "The controller answered with BOOL for a DINT tag."},
      {"Count", "MOTOR_T", "The controller answered with MOTOR_T for a DINT tag."},
      {"Motor", "DINT", "The controller answered with DINT for a MOTOR_T tag."},
      {"Motor.Run", "DINT", "The controller answered with DINT for a BOOL tag."},
      {"Motor.Speed", "BOOL", "The controller answered with BOOL for a DINT tag."},
      {"Count.3", "BOOL", "The controller answered with BOOL for a DINT tag."},
      {"Count", "DINT", ""},
      {"Motor", "MOTOR_T", ""},
      {"Flag", "BOOL", ""},
      {"Motor.Run", "BOOL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " answered with " + c.answer);
    answer_type = c.answer;
    const std::vector<eip::ReadResult> results = client.read({c.tag});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, c.error);
    EXPECT_EQ(std::holds_alternative<std::monostate>(results[0].value.data), *c.error != '\0');
  }
}

// Answers that cannot be true of what the upload told: each lie fails that tag's read with a message
// saying what was wrong, and the connection goes on serving the next read.
TEST(HostileController, AnswersThatCannotBeTrueOfTheUploadFailTheRead) {
  eip::TemplateDefinition motor;
  motor.name = "MOTOR_T";
  motor.full_name = "MOTOR_T;n";
  motor.members.push_back({"Speed", 0, eip::SymbolType::atomic(eip::type_code::DINT), 0});
  motor.members.push_back({"Safety", 0, eip::SymbolType::structure(0x101), 4});
  const Bytes motor_bytes = eip::encode_template_definition(motor);
  Script s;
  s.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    eip::SymbolEntry longs = entry(2, "Long", eip::SymbolType{static_cast<std::uint16_t>(eip::type_code::DINT | 0x2000)});
    longs.dimensions = {1500, 0, 0};
    return FakeController::reply(r.service, 0,
                                 eip::encode_tag_list({entry(1, "Count", eip::SymbolType::atomic(eip::type_code::DINT)), longs,
                                                       entry(3, "Motor", eip::SymbolType::structure(0x100))},
                                                      TAG_LIST_IDS));
  };
  s.template_attributes = [&](const eip::Request& r) -> std::optional<Bytes> {
    eip::TemplateAttributes a;
    a.definition_words = eip::template_definition_words(motor_bytes.size());
    a.structure_size = instance_of(r) == 0x100 ? 8 : 4;
    a.member_count = instance_of(r) == 0x100 ? 2 : 1;
    a.handle = static_cast<std::uint16_t>(0x4D00 + instance_of(r));
    return FakeController::reply(r.service, 0, eip::encode_template_attributes(a));
  };
  // The safety type's members are not told, as a controller does for safety and motion types.
  s.read_template = [&](const eip::Request& r) -> std::optional<Bytes> {
    if (instance_of(r) == 0x101) return FakeController::reply(r.service, eip::status::PRIVILEGE_VIOLATION);
    return FakeController::reply(r.service, 0, motor_bytes);
  };
  const auto dints = [](std::uint8_t service, std::uint8_t status, std::size_t bytes) {
    Bytes data{eip::type_code::DINT, 0};
    data.resize(2 + bytes, 7);
    return FakeController::reply(service, status, data);
  };
  std::function<std::optional<Bytes>(const eip::Request&)> lie;
  s.read_tag = [&](const eip::Request& r) { return lie(r); };
  FakeController plc(handler(s));
  eip::ClientOptions o;
  o.timeout = DEADLINE;
  o.transfer_timeout = TRANSFER_LIMIT;
  eip::Client client(plc.path(), o);
  client.upload();
  struct Case {
    const char* lie;
    const char* tag;
    std::function<std::optional<Bytes>(const eip::Request&)> answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a DINT of 3,002 bytes", "Count", [&](const eip::Request& r) { return dints(r.service, 0, 3002); },
       "The controller sent 3,002 bytes for Count, which needs 4."},
      {"a DINT of 2 bytes", "Count", [&](const eip::Request& r) { return dints(r.service, 0, 2); },
       "The controller sent 2 bytes for Count, which needs 4."},
      {"a DINT that says more follows", "Count", [&](const eip::Request& r) { return dints(r.service, eip::status::PARTIAL_TRANSFER, 4); },
       "The controller went on sending Count past its 4 bytes."},
      {"fragments past the array's 6,000 bytes", "Long",
       [&](const eip::Request& r) { return dints(r.service, eip::status::PARTIAL_TRANSFER, 2000); },
       "The controller went on sending Long past its 6,000 bytes."},
      {"fragments that end short of the array", "Long",
       [&](const eip::Request& r) {
         const std::uint32_t offset = eip::decode_read_tag_data(r.data, r.service == eip::service::READ_TAG_FRAGMENTED).offset.value_or(0);
         return dints(r.service, offset < 3000 ? eip::status::PARTIAL_TRANSFER : 0, 1996);
       },
       "The controller sent 5,988 bytes for Long, which needs 6,000."},
      {"a structure with a member of a type the controller would not describe", "Motor",
       [&](const eip::Request& r) { return FakeController::reply(r.service, 0, Bytes{0xA0, 0x02, 0x00, 0x4E, 1, 0, 0, 0, 9, 0, 0, 0}); },
       "The structure type Template 0x0101 cannot be decoded. The controller refused to read the definition of this "
       "structure type: Privilege violation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lie);
    lie = c.answer;
    const std::vector<eip::ReadResult> results = client.read({c.tag});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, c.error);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(results[0].value.data));
  }
  // The same connection reads a true answer afterwards.
  lie = [&](const eip::Request& r) { return dint_reply(r.service, 5); };
  EXPECT_EQ(client.read({"Count"}).at(0).value, eip::Value(std::int64_t{5}));
}

// A controller listing one tag "S" of structure type 0x100, served from `definition` with `size`.
Script structure_script(eip::TemplateDefinition definition, std::uint32_t size) {
  const Bytes def = eip::encode_template_definition(definition);
  const auto members = static_cast<std::uint16_t>(definition.members.size());
  Script s;
  s.tag_list = [](const eip::Request& r) -> std::optional<Bytes> {
    if (!r.path.empty() && std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
    return FakeController::reply(r.service, 0, eip::encode_tag_list({entry(1, "S", eip::SymbolType::structure(0x100))}, TAG_LIST_IDS));
  };
  s.template_attributes = [=](const eip::Request& r) -> std::optional<Bytes> {
    const eip::TemplateAttributes a{eip::template_definition_words(def.size()), size, members, 0x1234};
    return FakeController::reply(r.service, 0, eip::encode_template_attributes(a, eip::decode_attribute_ids(r.data)));
  };
  s.read_template = [=](const eip::Request& r) -> std::optional<Bytes> {
    const eip::ReadTemplateRequest q = eip::decode_read_template(r.data);
    if (q.offset >= def.size()) return FakeController::reply(r.service, eip::status::GENERAL_ERROR, {}, {0x2105});
    return FakeController::reply(r.service, 0, eip::ByteView(def).subspan(q.offset, std::min<std::size_t>(q.bytes, def.size() - q.offset)));
  };
  return s;
}

eip::TemplateDefinition structure(std::vector<eip::TemplateMember> members) {
  eip::TemplateDefinition d;
  d.name = "LIE_T";
  d.full_name = "LIE_T;n";
  d.members = std::move(members);
  return d;
}

// Templates that no controller could send fail the upload with what was wrong; the bounds they
// press against are accepted as they stand.
TEST(HostileController, TemplatesThatCannotBeTrueFailTheUploadWithWhatWasWrong) {
  using eip::SymbolType;
  namespace tc = eip::type_code;
  const SymbolType sint = SymbolType::atomic(tc::SINT), boolean = SymbolType::atomic(tc::BOOL);
  const SymbolType dword = SymbolType::atomic(tc::DWORD), dint = SymbolType::atomic(tc::DINT);
  struct Case {
    const char* name;
    eip::TemplateDefinition definition;
    std::uint32_t size;
    const char* says;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"BOOL at bit 8 of a byte host", structure({{"ZZZZZZZZZZLIE_T0", 0, sint, 0}, {"B", 8, boolean, 0}}), 4,
       "BOOL member B at bit 8 of byte 0, outside its host ZZZZZZZZZZLIE_T0 (SINT)"},
      {"BOOL at bit 7 of a byte host", structure({{"ZZZZZZZZZZLIE_T0", 0, sint, 0}, {"B", 7, boolean, 0}}), 4, nullptr},
      {"BOOL at bit 32 of a DWORD host", structure({{"W", 0, dword, 0}, {"B", 32, boolean, 0}}), 4,
       "BOOL member B at bit 32 of byte 0, outside its host W (DWORD)"},
      {"BOOL at bit 31 of a DWORD host", structure({{"W", 0, dword, 0}, {"B", 31, boolean, 0}}), 4, nullptr},
      {"BOOL past the structure without a host", structure({{"D", 0, dint, 0}, {"B", 0, boolean, 9}}), 8,
       "outside the structure"},
      {"member beyond the structure's size", structure({{"A", 0, dint, 0}, {"D", 0, dint, 8}}), 8,
       "member D at bytes 8 to 12, beyond its size of 8 bytes"},
      {"array member beyond the structure's size", structure({{"A", 10, SymbolType::atomic(tc::DINT, 1), 0}}), 36,
       "member A at bytes 0 to 40, beyond its size of 36 bytes"},
      {"structure size of 0xFFFFFFFF", structure({{"A", 0, dint, 0}}), 0xFFFFFFFFu, "a size of 4294967295 bytes"},
      {"member that ends at the size", structure({{"A", 0, dint, 0}, {"D", 0, dint, 4}}), 8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController plc(handler(structure_script(c.definition, c.size)));
    const Outcome out = run_client(plc, {"Count"});
    if (c.says == nullptr) {
      EXPECT_EQ(out.error, "");
      continue;
    }
    expect_readable(out.error);
    EXPECT_NE(out.error.find(c.says), std::string::npos) << out.error;
  }
}

// The identity, the controller's name and its clock only describe it: one that fails is noted in the
// snapshot's metadata and the upload goes on; the product name stays.
TEST(HostileController, OptionalQueriesThatFailAreNotedAndTheUploadGoesOn) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const eip::Request&)> answer;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"name longer than its reply", [](const eip::Request& r) { return FakeController::reply(r.service, 0, Bytes{200, 0, 'A', 'B'}); },
       "The controller name reply is malformed"},
      {"name of unprintable bytes", [](const eip::Request& r) { return FakeController::reply(r.service, 0, Bytes{2, 0, 0x01, 0xFF}); },
       "unprintable"},
      {"name reply bigger than the connection",
       [](const eip::Request& r) {
         Bytes name{0xA0, 0x0F};
         name.resize(4002, 'N');
         return FakeController::reply(r.service, 0, name);
       },
       "does not keep to the connection size"},
      {"name object refused", [](const eip::Request& r) { return FakeController::reply(r.service, eip::status::SERVICE_NOT_SUPPORTED); },
       "no name object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.controller_name = c.answer;
    FakeController plc(handler(s));
    eip::ClientOptions o;
    o.timeout = DEADLINE;
    eip::Client client(plc.path(), o);
    const eip::Upload& up = client.upload();
    ASSERT_EQ(up.tags.size(), 1u);
    const nlohmann::ordered_json info = plc::to_json(plc::information_from_upload(up));
    EXPECT_EQ(info.value("name", ""), "Liar");  // the product name, kept
    ASSERT_TRUE(info.contains("optional_queries")) << info.dump();
    const std::string note = info["optional_queries"].value("controller_name", "");
    EXPECT_NE(note.find(c.note), std::string::npos) << note;
    // The fake has no wall clock: refused, noted, not an error.
    EXPECT_NE(info["optional_queries"].value("clock", "").find("refused"), std::string::npos) << info.dump();
    EXPECT_EQ(client.read({"Count"}).at(0).error, "");
    client.close();
  }
}

// A reply whose Common Packet Format lacks its interface handle and timeout is named for that.
TEST(HostileController, ACommonPacketFormatWithoutItsHeaderIsNamedInWords) {
  FakeController plc(handler({}), [](const eip::EncapHeader& h, const Bytes& cip) -> std::optional<Bytes> {
    Bytes data = eip::connected_command_data(FakeController::O_T_ID, 1, cip);
    data.erase(data.begin(), data.begin() + 6);
    return eip::encode_encap(h, data);
  });
  const Outcome out = run_client(plc);
  expect_readable(out.error);
  EXPECT_NE(out.error.find("interface handle and timeout"), std::string::npos) << out.error;
}

}  // namespace
}  // namespace kelmora::reliability
