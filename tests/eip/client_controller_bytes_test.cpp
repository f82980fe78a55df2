// SPDX-License-Identifier: Apache-2.0
// The client against the bytes a Logix controller sends: BOOL arrays listed as words, BOOL members named
// by their host byte, TIMER status bits in byte 3, tag lists that fill the connection, template reads
// that end early, refused templates, connection ids and reply sizes, reads by symbol instance.

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "reliability/fake_controller.hpp"

namespace eip {
namespace {

using kelmora::reliability::FakeController;
using ::testing::HasSubstr;

constexpr std::uint16_t IDS[] = {1, 2, 8, 10};
constexpr std::uint16_t FLAGS_TEMPLATE = 0x0F83;  // TIMER
constexpr std::uint16_t UDT_ID = 0x0100;

SymbolEntry entry(std::uint32_t instance, std::string name, SymbolType type, std::array<std::uint32_t, 3> dims = {}) {
  SymbolEntry e;
  e.instance = instance;
  e.name = std::move(name);
  e.type = type;
  e.dimensions = dims;
  return e;
}

// The TIMER template exactly as a controller serves it (docs/controller-facts.md): CTL, a DWORD at 0,
// PRE, ACC, then the status bits named by byte 3 of CTL.
TemplateDefinition timer_template() {
  TemplateDefinition d;
  d.name = "TIMER";
  d.full_name = "TIMER";
  const SymbolType dint = SymbolType::atomic(type_code::DINT);
  const SymbolType boolean = SymbolType::atomic(type_code::BOOL);
  d.members = {{"CTL", 0, SymbolType::atomic(type_code::DWORD), 0}, {"PRE", 0, dint, 4},   {"ACC", 0, dint, 8},
               {"EN", 7, boolean, 3},                               {"TT", 6, boolean, 3}, {"DN", 5, boolean, 3}};
  return d;
}

// A user type with nine BOOLs (two hidden host bytes) and a BOOL[64] member counted in words.
TemplateDefinition udt_template() {
  TemplateDefinition d;
  d.name = "CELL_T";
  d.full_name = "CELL_T;n0123";
  const SymbolType sint = SymbolType::atomic(type_code::SINT);
  const SymbolType boolean = SymbolType::atomic(type_code::BOOL);
  d.members.push_back({"ZZZZZZZZZZCELL_T0", 0, sint, 0});
  for (std::uint32_t b = 0; b < 8; ++b) d.members.push_back({std::string("B").append(std::to_string(b)), b, boolean, 0});
  d.members.push_back({"ZZZZZZZZZZCELL_T1", 0, sint, 1});
  d.members.push_back({"B8", 0, boolean, 1});
  d.members.push_back({"Bits", 2, SymbolType::atomic(type_code::DWORD, 1), 4});
  return d;
}

struct Served {
  TemplateDefinition definition;
  std::uint32_t structure_size;
  std::uint16_t handle;
};

// A scripted controller with a few tags; records every path it is asked to read.
struct Plant {
  std::uint8_t revision_major = 33;
  std::size_t extra_tags = 0;           // DINTs "T0".. listed after the others
  std::uint16_t connection_size = 4002;  // the reply size a tag-list reply fills
  bool refuse_udt = false;
  std::mutex mutex;
  std::vector<Path> read_paths;
  std::size_t tag_list_requests = 0;
  std::map<std::uint16_t, Served> templates;

  Plant() {
    templates[FLAGS_TEMPLATE] = {timer_template(), 12, FLAGS_TEMPLATE};
    templates[UDT_ID] = {udt_template(), 12, 0xBEEF};
  }

  std::vector<SymbolEntry> entries() const {
    std::vector<SymbolEntry> out = {
        entry(1, "Flags", SymbolType::atomic(type_code::DWORD, 1), {2, 0, 0}),  // BOOL[64]
        entry(5, "T1", SymbolType::structure(FLAGS_TEMPLATE)),
        entry(9, "Cell", SymbolType::structure(UDT_ID)),
        entry(12, "Program:Main", SymbolType{0x1068}),
    };
    for (std::size_t i = 0; i < extra_tags; ++i)
      out.push_back(entry(static_cast<std::uint32_t>(100 + i), std::string("T").append(std::to_string(i)),
                          SymbolType::atomic(type_code::DINT)));
    return out;
  }

  // Value bytes of a whole tag.
  static Bytes value_of(const std::string& name) {
    if (name == "Flags") return {0x01, 0x00, 0x00, 0x80, 0x20, 0x00, 0x00, 0x00};  // bits 0, 31, 37
    if (name == "T1") return {0, 0, 0, 0xA0, 5, 0, 0, 0, 2, 0, 0, 0};             // EN and DN set
    if (name == "Cell") return {0x81, 0x01, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0};       // B0, B7, B8, Bits[30]
    if (name == "Step") return {3, 0, 0, 0};
    return {7, 0, 0, 0};
  }

  // The tag a path names and the word index, for either addressing form.
  std::pair<std::string, std::optional<std::uint32_t>> target(const Path& path) const {
    std::string name;
    std::optional<std::uint32_t> element;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (const auto* s = std::get_if<SymbolicSegment>(&path[i]); s != nullptr && !is_program_symbol(s->name)) name = s->name;
      if (const auto* n = std::get_if<InstanceSegment>(&path[i])) {
        if (i > 1) name = "Step";  // the one program tag
        for (const SymbolEntry& e : entries())
          if (e.instance == n->id && i <= 1) name = e.name;
      }
      if (const auto* e = std::get_if<ElementSegment>(&path[i])) element = e->index;
    }
    return {name, element};
  }

  FakeController::CipHandler handler() {
    return [this](const Request& r) -> std::optional<Bytes> {
      const auto cls = [&]() -> std::uint32_t {
        for (const auto& s : r.path)
          if (const auto* c = std::get_if<ClassSegment>(&s)) return c->id;
        return 0;
      }();
      const auto instance = [&]() -> std::uint32_t {
        for (const auto& s : r.path)
          if (const auto* i = std::get_if<InstanceSegment>(&s)) return i->id;
        return 0;
      }();
      if (r.service == service::GET_ATTRIBUTES_ALL) {
        Identity id;
        id.vendor_id = 1;
        id.device_type = 14;
        id.revision_major = revision_major;
        id.product_name = "1756-L83E/B";
        return FakeController::reply(r.service, 0, encode_identity(id));
      }
      if (r.service == service::GET_INSTANCE_ATTRIBUTE_LIST) {
        std::lock_guard lock(mutex);
        ++tag_list_requests;
        const auto ids = decode_attribute_ids(r.data);
        if (std::holds_alternative<SymbolicSegment>(r.path.front()))
          return FakeController::reply(r.service, 0, encode_tag_list({entry(1, "Step", SymbolType::atomic(type_code::DINT))}, ids));
        // As many entries as fit the connection (less the reply header and the sequence count).
        Bytes data;
        bool more = false;
        for (const SymbolEntry& e : entries()) {
          if (e.instance < instance) continue;
          const Bytes one = encode_tag_list({e}, ids);
          if (data.size() + one.size() + 4 + 2 > connection_size) {
            more = true;
            break;
          }
          data.insert(data.end(), one.begin(), one.end());
        }
        return FakeController::reply(r.service, more ? status::PARTIAL_TRANSFER : 0, data);
      }
      if (cls == cip_class::TEMPLATE) {
        const auto it = templates.find(static_cast<std::uint16_t>(instance));
        if (it == templates.end()) return FakeController::reply(r.service, status::PATH_DESTINATION_UNKNOWN);
        const Bytes def = encode_template_definition(it->second.definition);
        if (r.service == service::GET_ATTRIBUTE_LIST) {
          TemplateAttributes a{template_definition_words(def.size()), it->second.structure_size,
                               static_cast<std::uint16_t>(it->second.definition.members.size()), it->second.handle};
          return FakeController::reply(r.service, 0, encode_template_attributes(a));
        }
        if (refuse_udt && instance == UDT_ID) return FakeController::reply(r.service, status::PRIVILEGE_VIOLATION);
        const ReadTemplateRequest q = decode_read_template(r.data);
        if (q.offset >= def.size())
          return FakeController::reply(r.service, status::GENERAL_ERROR, {}, {extended::INDEX_OUT_OF_RANGE});
        // Eight bytes per reply, so that the client follows partial transfers to the end.
        const std::size_t n = std::min<std::size_t>({q.bytes, def.size() - q.offset, 8});
        const bool partial = n < std::min<std::size_t>(q.bytes, def.size() - q.offset);
        return FakeController::reply(r.service, partial ? status::PARTIAL_TRANSFER : 0, ByteView(def).subspan(q.offset, n));
      }
      const auto read = [&](const Request& one) -> Bytes {
        {
          std::lock_guard lock(mutex);
          read_paths.push_back(one.path);
        }
        const auto [name, element] = target(one.path);
        Bytes value = value_of(name);
        Bytes data;
        if (name == "T1" || name == "Cell") {
          data = {0xA0, 0x02};
          const std::uint16_t handle = name == "T1" ? FLAGS_TEMPLATE : 0xBEEF;
          data.push_back(static_cast<std::uint8_t>(handle));
          data.push_back(static_cast<std::uint8_t>(handle >> 8));
        } else {
          data = {name == "Flags" ? type_code::DWORD : type_code::DINT, 0};
        }
        if (element) {
          if (*element >= value.size() / 4) return FakeController::reply(one.service, status::GENERAL_ERROR, {}, {extended::INDEX_OUT_OF_RANGE});
          value = Bytes(value.begin() + *element * 4, value.end());
        }
        const ReadTagRequest q = decode_read_tag_data(one.data, one.service == service::READ_TAG_FRAGMENTED);
        value.resize(std::min<std::size_t>(value.size(), std::size_t{q.elements} * 4 * (name == "T1" || name == "Cell" ? 3 : 1)));
        data.insert(data.end(), value.begin(), value.end());
        return FakeController::reply(one.service, 0, data);
      };
      if (r.service == service::MULTIPLE_SERVICE_PACKET) {
        std::vector<Bytes> replies;
        for (const Bytes& inner : decode_multiple_service(r.data)) replies.push_back(read(decode_request(inner)));
        return FakeController::reply(r.service, 0, encode_multiple_service(replies));
      }
      if (r.service == service::READ_TAG || r.service == service::READ_TAG_FRAGMENTED) return read(r);
      return FakeController::reply(r.service, status::SERVICE_NOT_SUPPORTED);
    };
  }
};

// The result of `tag` in a read of `names` (results[i] answers names[i]).
const ReadResult& result(const std::vector<std::string>& names, const std::vector<ReadResult>& results,
                         const std::string& tag) {
  for (std::size_t i = 0; i < names.size() && i < results.size(); ++i)
    if (names[i] == tag) return results[i];
  throw Error("no result for " + tag);
}

const Value& member_value(const ValueMap& map, const std::string& name) {
  for (const auto& [n, v] : map)
    if (n == name) return v;
  throw Error("no member " + name);
}

TEST(ControllerBytes, BoolArraysListedAsWordsComeBackAsBools) {
  Plant plant;
  FakeController plc(plant.handler());
  Client client(plc.path());
  const Upload& up = client.upload();
  const TagInfo& flags = up.tags.at(0);
  EXPECT_EQ(flags.name, "Flags");
  EXPECT_EQ(flags.dimensions, (std::array<std::uint32_t, 3>{64, 0, 0}));  // not BOOL[2]
  EXPECT_EQ(type_name(flags.type, up.templates), "BOOL");

  const std::vector<std::string> names{"Flags", "Flags[37]", "Flags[36]", "Flags[31]", "Flags[64]"};
  const auto results = client.read(names);
  const Value& all = result(names, results, "Flags").value;
  ASSERT_TRUE(std::holds_alternative<ValueList>(all.data)) << result(names, results, "Flags").error;
  const auto& list = std::get<ValueList>(all.data);
  ASSERT_EQ(list.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(list[i], Value(i == 0 || i == 31 || i == 37)) << i;
  EXPECT_EQ(result(names, results, "Flags[37]").value, Value(true));
  EXPECT_EQ(result(names, results, "Flags[36]").value, Value(false));
  EXPECT_EQ(result(names, results, "Flags[31]").value, Value(true));
  EXPECT_FALSE(result(names, results, "Flags[64]").error.empty());
  // Element 37 was read as word 1.
  std::lock_guard lock(plant.mutex);
  for (const Path& p : plant.read_paths)
    for (const Segment& s : p)
      if (const auto* e = std::get_if<ElementSegment>(&s)) {
        EXPECT_LE(e->index, 2u);
      }
}

TEST(ControllerBytes, BoolMembersAndTimerBitsAreReadFromTheirHostByte) {
  Plant plant;
  FakeController plc(plant.handler());
  Client client(plc.path());
  const Upload& up = client.upload();
  const Template& cell = up.templates.at(UDT_ID);
  const auto member = [&](const Template& t, const std::string& n) {
    for (const TemplateMember& m : t.members)
      if (m.name == n) return m;
    throw Error("no member " + n);
  };
  EXPECT_EQ(member(cell, "Bits").info, 64u);  // the controller said two words
  EXPECT_EQ(member(cell, "B8").offset, 1u);
  EXPECT_EQ(member(up.templates.at(FLAGS_TEMPLATE), "EN").offset, 3u);
  EXPECT_EQ(member(up.templates.at(FLAGS_TEMPLATE), "EN").info, 7u);

  const std::vector<std::string> names{"T1", "Cell"};
  const auto results = client.read(names);
  const auto& timer = std::get<ValueMap>(result(names, results, "T1").value.data);
  EXPECT_EQ(member_value(timer, "CTL"), Value(std::uint64_t{0xA0000000}));  // DWORD: EN and DN
  EXPECT_EQ(member_value(timer, "EN"), Value(true));   // bit 31 of CTL
  EXPECT_EQ(member_value(timer, "TT"), Value(false));
  EXPECT_EQ(member_value(timer, "DN"), Value(true));   // bit 29
  EXPECT_EQ(member_value(timer, "PRE"), Value(std::int64_t{5}));
  const auto& c = std::get<ValueMap>(result(names, results, "Cell").value.data);
  ASSERT_EQ(c.size(), 10u);  // B0..B8 and Bits; the hosts stay hidden
  for (std::size_t b = 0; b < 9; ++b) EXPECT_EQ(c[b].second, Value(b == 0 || b == 7 || b == 8)) << c[b].first;
  const auto& bits = std::get<ValueList>(c[9].second.data);
  ASSERT_EQ(bits.size(), 64u);
  EXPECT_EQ(bits[30], Value(true));
  EXPECT_EQ(std::count(bits.begin(), bits.end(), Value(true)), 1);
}

TEST(ControllerBytes, TagListRepliesThatFillTheConnectionAreFollowedToTheEnd) {
  for (std::uint16_t size : {std::uint16_t{4002}, std::uint16_t{504}}) {
    SCOPED_TRACE(size);
    Plant plant;
    plant.extra_tags = 1000;
    plant.connection_size = size;
    FakeController plc(plant.handler());
    ClientOptions o;
    o.large_forward_open = size > 504;
    Client client(plc.path(), o);
    const Upload& up = client.upload();
    EXPECT_EQ(up.tags.size(), 3u + 1000u + 1u);  // Flags, T1, Cell, T0..T999, Program:Main.Step
    EXPECT_EQ(up.tags.back().name, "Program:Main.Step");
    // The controller scope in replies of size - 6 bytes of entries, then the program's list.
    const std::size_t bytes = encode_tag_list(plant.entries(), IDS).size();
    std::lock_guard lock(plant.mutex);
    EXPECT_LE(plant.tag_list_requests, bytes / (size - 6u - 30u) + 1 + 1);
  }
}

TEST(ControllerBytes, TemplateReadsStopAtTheEndOfTheData) {
  // The data may be up to three bytes shorter than size x 4 - 23; a read at or past the end fails.
  for (std::size_t pad : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(pad);
    Plant plant;
    plant.templates[UDT_ID].definition.full_name += std::string(pad, 'x');
    FakeController plc(plant.handler());
    Client client(plc.path());
    const Upload& up = client.upload();
    EXPECT_EQ(up.templates.at(UDT_ID).name, "CELL_T");
    EXPECT_EQ(up.templates.at(UDT_ID).members.size(), 12u);
  }
}

TEST(ControllerBytes, ARefusedTemplateKeepsTheTagWithoutMembers) {
  Plant plant;
  plant.refuse_udt = true;
  FakeController plc(plant.handler());
  Client client(plc.path());
  const Upload& up = client.upload();
  const auto tag = std::find_if(up.tags.begin(), up.tags.end(), [](const TagInfo& t) { return t.name == "Cell"; });
  ASSERT_NE(tag, up.tags.end());
  const Template& t = up.templates.at(UDT_ID);
  EXPECT_TRUE(t.members.empty());
  EXPECT_THAT(t.unavailable, HasSubstr("Privilege violation"));
  EXPECT_FALSE(type_name(tag->type, up.templates).empty());
  EXPECT_EQ(up.templates.at(FLAGS_TEMPLATE).members.size(), 6u);  // the others are read as usual
}

TEST(ControllerBytes, ReadsGoBySymbolInstanceAfterAnUploadOnFirmware21AndLater) {
  struct Case {
    std::uint8_t revision;
    bool upload;
    bool instance_paths;
    bool by_instance;
  };
  for (const Case& c : {Case{33, true, true, true}, Case{21, true, true, true}, Case{20, true, true, false},
                        Case{33, false, true, false}, Case{33, true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.revision) + (c.upload ? " upload" : " no upload"));
    Plant plant;
    plant.revision_major = c.revision;
    FakeController plc(plant.handler());
    ClientOptions o;
    o.instance_paths = c.instance_paths;
    Client client(plc.path(), o);
    if (c.upload) client.upload();
    const std::vector<std::string> names{"Flags[37]", "Program:Main.Step", "T1.PRE"};
    const auto results = client.read(names);
    ASSERT_EQ(results.size(), names.size());
    // Without an upload the client cannot know Flags is a BOOL array, and a controller answers
    // element 37 of a two-word array with "index out of range".
    for (std::size_t i = 0; i < names.size(); ++i)
      if (c.upload || names[i] != "Flags[37]") {
        EXPECT_EQ(results[i].error, "") << names[i];
      }
    EXPECT_EQ(result(names, results, "Program:Main.Step").value, Value(std::int64_t{3}));
    std::lock_guard lock(plant.mutex);
    ASSERT_FALSE(plant.read_paths.empty());
    for (const Path& p : plant.read_paths) {
      const bool by_instance = std::any_of(p.begin(), p.end(), [](const Segment& s) {
        const auto* cls = std::get_if<ClassSegment>(&s);
        return cls != nullptr && cls->id == cip_class::SYMBOL;
      });
      EXPECT_EQ(by_instance, c.by_instance) << describe(p);
      if (by_instance && std::holds_alternative<SymbolicSegment>(p[0])) {
        // A program tag: "Program:Main", then the Symbol instance from that program's list.
        EXPECT_EQ(std::get<SymbolicSegment>(p[0]).name, "Program:Main");
        EXPECT_EQ(std::get<InstanceSegment>(p[2]).id, 1u);
      }
    }
  }
}

// A reply on the originator's connection id is accepted on the only connection; one on any other id,
// or larger than the connection, is refused with a clear error.
TEST(ControllerBytes, ConnectedRepliesAreCheckedForIdAndSize) {
  struct Case {
    const char* name;
    std::uint32_t connection_id;  // 0: the client's own T->O id
    std::size_t data_item;        // 0: the usual reply; else a reply grown to this data item size
    const char* error;            // empty: accepted
  };
  const std::vector<Case> cases = {
      {"target's id", 0, 0, ""},
      {"originator's id", FakeController::O_T_ID, 0, ""},
      {"another id", 0x12345678, 0, "another connection"},
      // Within the connection, so only the tag's read fails: too long for a DINT.
      {"exactly the connection size", 0, 4002, "The controller sent 3,994 bytes for Count, which needs 4."},
      {"one byte over the connection size", 0, 4003, "connection size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController plc([&](const Request& r) -> std::optional<Bytes> {
      if (r.service != service::READ_TAG) return FakeController::reply(r.service, status::SERVICE_NOT_SUPPORTED);
      Bytes reply = FakeController::reply(r.service, 0, Bytes{type_code::DINT, 0, 7, 0, 0, 0});
      // Trailing bytes after the DINT: they count against the connection before the value is judged.
      if (c.data_item > 0) reply.resize(c.data_item - 2, 0);
      return reply;
    });
    plc.answer_on_connection(c.connection_id);
    Client client(plc.path());
    const std::string error = [&]() -> std::string {
      try {
        return client.read({"Count"}).at(0).error;
      } catch (const Error& e) {
        return e.what();
      }
    }();
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace eip
