// SPDX-License-Identifier: Apache-2.0
// Templates as controllers write them (docs/controller-facts.md): the built-in CONTROL, TIMER and
// COUNTER with their CTL DWORD, and a two-member user type whose name carries ";n" and two characters
// per member. The same bytes feed the client (checked against the tree it builds) and are what the
// simulator must send for an image with those types.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "plcsim/plcsim_wire.hpp"
#include "reliability/fake_controller.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora {
namespace {

using eip::Bytes;
using reliability::FakeController;

// One template as a controller sends it: member entries {info, type, offset}, the name, then the
// member names, each NUL-terminated. Written out here from the listings, not by the codec under test.
struct FixtureTemplate {
  std::uint16_t id;
  std::uint16_t handle;
  std::uint32_t structure_size;
  std::string name;  // as on the wire, suffix included
  struct M {
    const char* name;
    std::uint16_t info;
    std::uint16_t type;
    std::uint32_t offset;
  };
  std::vector<M> members;

  Bytes bytes() const {
    Bytes out;
    for (const M& m : members) {
      for (std::uint16_t v : {m.info, m.type}) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      }
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(m.offset >> (8 * i)));
    }
    const auto text = [&](const std::string& s) {
      out.insert(out.end(), s.begin(), s.end());
      out.push_back(0);
    };
    text(name);
    for (const M& m : members) text(m.name);
    return out;
  }
  std::uint32_t definition_words() const { return static_cast<std::uint32_t>((bytes().size() + 23 + 3) / 4); }
};

constexpr std::uint16_t DWORD = 0xD3, DINT = 0xC4, BOOL = 0xC1, SINT = 0xC2;

// CONTROL 0x0F81, 12 bytes, handle 0x0F81: CTL 0 DWORD, LEN 4, POS 8, EN 3:7 ... FD 3:0.
const FixtureTemplate CONTROL{0x0F81, 0x0F81, 12, "CONTROL",
                              {{"CTL", 0, DWORD, 0}, {"LEN", 0, DINT, 4}, {"POS", 0, DINT, 8},
                               {"EN", 7, BOOL, 3}, {"EU", 6, BOOL, 3}, {"DN", 5, BOOL, 3}, {"EM", 4, BOOL, 3},
                               {"ER", 3, BOOL, 3}, {"UL", 2, BOOL, 3}, {"IN", 1, BOOL, 3}, {"FD", 0, BOOL, 3}}};
const FixtureTemplate TIMER{0x0F83, 0x0F83, 12, "TIMER",
                            {{"CTL", 0, DWORD, 0}, {"PRE", 0, DINT, 4}, {"ACC", 0, DINT, 8},
                             {"EN", 7, BOOL, 3}, {"TT", 6, BOOL, 3}, {"DN", 5, BOOL, 3}}};
const FixtureTemplate COUNTER{0x0F82, 0x0F82, 12, "COUNTER",
                              {{"CTL", 0, DWORD, 0}, {"PRE", 0, DINT, 4}, {"ACC", 0, DINT, 8},
                               {"CU", 7, BOOL, 3}, {"CD", 6, BOOL, 3}, {"DN", 5, BOOL, 3}, {"OV", 4, BOOL, 3},
                               {"UN", 3, BOOL, 3}}};
// A user type of two members: its hidden BOOL host and one BOOL; "HA" and "EA" after ";n".
const FixtureTemplate MY_UDT{0x0100, 0x5A17, 4, "MY_UDT;nHAEA",
                             {{"ZZZZZZZZZZMY_UDT0", 0, SINT, 0}, {"Flag", 0, BOOL, 0}}};

const std::vector<const FixtureTemplate*>& fixtures() {
  static const std::vector<const FixtureTemplate*> all = {&CONTROL, &TIMER, &COUNTER, &MY_UDT};
  return all;
}

std::uint32_t instance_of(const eip::Request& r) {
  for (const auto& s : r.path)
    if (const auto* i = std::get_if<eip::InstanceSegment>(&s)) return i->id;
  return 0;
}

bool is_class(const eip::Request& r, std::uint32_t cls) {
  for (const auto& s : r.path)
    if (const auto* c = std::get_if<eip::ClassSegment>(&s)) return c->id == cls;
  return false;
}

// A controller with one tag of each fixture type; its wall clock and name objects are missing, as on
// controllers that have none.
FakeController::CipHandler controller() {
  return [](const eip::Request& r) -> std::optional<Bytes> {
    if (r.service == eip::service::GET_ATTRIBUTES_ALL && is_class(r, eip::cip_class::IDENTITY)) {
      eip::Identity id;
      id.vendor_id = 1;
      id.device_type = 14;
      id.product_code = 166;
      id.revision_major = 33;
      id.product_name = "1756-L83E/B";
      return FakeController::reply(r.service, 0, eip::encode_identity(id));
    }
    if (r.service == eip::service::GET_INSTANCE_ATTRIBUTE_LIST) {
      if (std::holds_alternative<eip::SymbolicSegment>(r.path.front())) return FakeController::reply(r.service, 0);
      std::vector<eip::SymbolEntry> entries;
      std::uint32_t instance = 1;
      for (const auto* name : {"K1", "T1", "C1", "U1"}) {
        eip::SymbolEntry e;
        e.instance = instance;
        e.name = name;
        e.type = eip::SymbolType::structure(fixtures()[instance - 1]->id);
        entries.push_back(e);
        ++instance;
      }
      return FakeController::reply(r.service, 0, eip::encode_tag_list(entries, eip::decode_attribute_ids(r.data)));
    }
    if (is_class(r, eip::cip_class::TEMPLATE)) {
      for (const FixtureTemplate* t : fixtures()) {
        if (t->id != instance_of(r)) continue;
        const Bytes def = t->bytes();
        if (r.service == eip::service::GET_ATTRIBUTE_LIST) {
          const eip::TemplateAttributes a{t->definition_words(), t->structure_size,
                                          static_cast<std::uint16_t>(t->members.size()), t->handle};
          return FakeController::reply(r.service, 0, eip::encode_template_attributes(a, eip::decode_attribute_ids(r.data)));
        }
        const eip::ReadTemplateRequest q = eip::decode_read_template(r.data);
        if (q.offset >= def.size())
          return FakeController::reply(r.service, eip::status::GENERAL_ERROR, {}, {eip::extended::INDEX_OUT_OF_RANGE});
        const std::size_t n = std::min<std::size_t>(q.bytes, def.size() - q.offset);
        return FakeController::reply(r.service, 0, eip::ByteView(def).subspan(q.offset, n));
      }
      return FakeController::reply(r.service, eip::status::PATH_DESTINATION_UNKNOWN);
    }
    return FakeController::reply(r.service, eip::status::SERVICE_NOT_SUPPORTED);
  };
}

const models::TagNode& root(const connection::ControllerSnapshot& s, const std::string& name) {
  for (const models::TagNode& n : s.tag_tree())
    if (n.name == name) return n;
  throw std::runtime_error("no tag " + name);
}

std::vector<std::string> member_names(const models::TagNode& node) {
  std::vector<std::string> out;
  for (const models::TagNode& c : node.children) out.push_back(c.name);
  return out;
}

TEST(ControllerTemplates, TheClientBuildsTheTreeFromTemplatesAsControllersWriteThem) {
  FakeController plc(controller());
  const connection::ControllerSnapshot s = connection::ControllerConnection(plc.path() + "/0").load_snapshot();

  const models::TagNode& control = root(s, "K1");
  EXPECT_EQ(control.data_type, "CONTROL");
  EXPECT_EQ(member_names(control),
            (std::vector<std::string>{"CTL", "LEN", "POS", "EN", "EU", "DN", "EM", "ER", "UL", "IN", "FD"}));
  EXPECT_EQ(control.children[0].data_type, "DWORD");
  EXPECT_EQ(control.children[0].offset, 0);
  EXPECT_EQ(control.children[3].offset, 3);  // EN: bit 7 of byte 3
  EXPECT_EQ(control.children[3].bit, 7);
  EXPECT_EQ(control.children[10].bit, 0);  // FD: bit 0 of byte 3
  EXPECT_EQ(member_names(root(s, "T1")), (std::vector<std::string>{"CTL", "PRE", "ACC", "EN", "TT", "DN"}));
  EXPECT_EQ(member_names(root(s, "C1")), (std::vector<std::string>{"CTL", "PRE", "ACC", "CU", "CD", "DN", "OV", "UN"}));
  EXPECT_EQ(root(s, "C1").children[1].data_type, "DINT");

  // The user type is named without its suffix; its hidden host stays out of the tree.
  const models::TagNode& udt = root(s, "U1");
  EXPECT_EQ(udt.data_type, "MY_UDT");
  EXPECT_EQ(member_names(udt), (std::vector<std::string>{"Flag"}));

  // The controller has no clock and no name object: noted, and the upload went on.
  const auto& notes = s.information().at("optional_queries");
  EXPECT_TRUE(notes.contains("clock")) << notes.dump();
  EXPECT_TRUE(notes.contains("controller_name")) << notes.dump();
  EXPECT_EQ(s.information().value("product_name", ""), "1756-L83E/B");
}

TEST(ControllerTemplates, TheSimulatorSendsTheSameBytes) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(R"({
      "identity": {"name": "T", "revision": "33.11"},
      "data_types": {"MY_UDT": {"members": [{"name": "Flag", "type": "BOOL"}]}},
      "controller_tags": [{"name": "K1", "type": "CONTROL"}, {"name": "T1", "type": "TIMER"},
                          {"name": "C1", "type": "COUNTER"}, {"name": "U1", "type": "MY_UDT"}]})"));
  plcsim::Simulator sim(image);
  sim.start();
  plcsim::testing::RawPeer peer(sim.port());
  ASSERT_EQ(peer.register_session(), 0u);
  ASSERT_TRUE(peer.open(true, 4002).ok());
  for (const FixtureTemplate* t : fixtures()) {
    SCOPED_TRACE(t->name);
    const auto path = eip::logical_path(eip::cip_class::TEMPLATE, t->id);
    const auto attributes = eip::decode_template_attributes(
        peer.connected({eip::service::GET_ATTRIBUTE_LIST, path, eip::encode_attribute_ids(eip::TEMPLATE_ATTRIBUTE_IDS)})->data);
    EXPECT_EQ(attributes.member_count, t->members.size());
    EXPECT_EQ(attributes.structure_size, t->structure_size);
    EXPECT_EQ(attributes.definition_words, t->definition_words());
    // Predefined types: the handle is the template id. A user type's handle is the simulator's own.
    if (t->id >= 0x0F00) {
      EXPECT_EQ(attributes.handle, t->handle);
    }
    const auto reply = peer.connected({eip::service::READ_TEMPLATE, path, eip::encode_read_template({0, 500})});
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->data, t->bytes());
  }
}

// The simulator answers the wall clock with its own time; the client reads it after connecting and
// the snapshot says how far it is off. A controller without the object is no error.
TEST(ControllerClock, TheSnapshotCarriesTheControllerClockAndItsDifference) {
  const auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::parse(
      R"({"identity": {"name": "T", "product_name": "1769-L33ER/A", "revision": "33.11"},
          "controller_tags": [{"name": "D", "type": "DINT"}]})"));
  struct Case {
    bool has_clock;
    double offset_s;
  };
  for (const Case& c : {Case{true, 0.0}, Case{true, 90.0}, Case{true, -3600.0}, Case{false, 0.0}}) {
    SCOPED_TRACE(std::to_string(c.offset_s) + (c.has_clock ? "" : " no clock"));
    plcsim::SimulatorOptions options;
    options.wall_clock = c.has_clock;
    options.wall_clock_offset_s = c.offset_s;
    plcsim::Simulator sim(image, options);
    sim.start();
    const auto s = connection::ControllerConnection("127.0.0.1:" + std::to_string(sim.port()) + "/0").load_snapshot();
    if (c.has_clock) {
      EXPECT_NEAR(s.information().value("clock_offset_s", 1e9), c.offset_s, 1.0) << s.information().dump();
      EXPECT_FALSE(s.information().contains("optional_queries")) << s.information().dump();
    } else {
      EXPECT_FALSE(s.information().contains("controller_clock_us"));
      EXPECT_THAT(s.information()["optional_queries"].value("clock", ""), ::testing::HasSubstr("refused its clock"));
    }
    // The identity a 1769 image gives without a product code: a 1769 code, not the 1756 default.
    EXPECT_EQ(s.information().value("product_code", 0), 153);
  }
}

}  // namespace
}  // namespace kelmora
