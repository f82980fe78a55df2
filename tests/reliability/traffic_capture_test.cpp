// SPDX-License-Identifier: Apache-2.0
// Real traffic between the client and the simulator, recorded by a proxy in between: every reply the
// simulator sent must decode through the same decoders the client uses. With KELMORA_SEED_DIR set,
// the recorded bytes are also written out as the fuzz targets' seed corpora.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eip/client.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/upload_json.hpp"
#include "reliability/fake_controller.hpp"
#include "tools/plcsim/simulator.hpp"

namespace kelmora::reliability {
namespace {

using eip::Bytes;

struct Exchange {
  Bytes request;
  Bytes reply;  // empty for UnRegisterSession
};

// Forwards one client at a time to `upstream_port`, keeping every request with its reply.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { _serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    close_socket(listener_);
  }
  std::string path() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  void _serve() {
    while (!stop_) {
      if (poll_one(listener_, 50) <= 0) continue;
      const Socket client = accept_client(listener_);
      if (client == NO_SOCKET) continue;
      const Socket upstream = connect_loopback(upstream_port_);
      if (upstream != NO_SOCKET) {
        _relay(client, upstream);
        close_socket(upstream);
      }
      close_socket(client);
    }
  }

  void _relay(Socket client, Socket upstream) {
    while (!stop_) {
      std::optional<Bytes> request = read_frame(client, std::chrono::milliseconds(100));
      if (!request) {
        if (peer_gone(client)) return;
        continue;
      }
      if (!write_all(upstream, *request)) return;
      Exchange x{*request, {}};
      const bool unregister = (*request)[0] == 0x66 && (*request)[1] == 0;
      if (!unregister) {
        std::optional<Bytes> reply = read_frame(upstream, std::chrono::seconds(5));
        if (!reply || !write_all(client, *reply)) return;
        x.reply = std::move(*reply);
      }
      std::lock_guard lock(mutex_);
      exchanges_.push_back(std::move(x));
    }
  }

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  Socket listener_ = NO_SOCKET;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

// The CIP message inside an encapsulation frame, connected or not; empty for other commands.
Bytes cip_of(const Bytes& frame) {
  const eip::EncapHeader h = eip::decode_encap_header(frame);
  const eip::ByteView body = eip::ByteView(frame).subspan(eip::ENCAP_HEADER_SIZE);
  if (h.command == eip::command::SEND_RR_DATA) return eip::decode_unconnected(body).cip;
  if (h.command == eip::command::SEND_UNIT_DATA) return eip::decode_connected(body).cip;
  return {};
}

std::optional<std::uint32_t> class_of(const eip::Request& r) {
  for (const auto& seg : r.path)
    if (const auto* c = std::get_if<eip::ClassSegment>(&seg)) return c->id;
  return std::nullopt;
}

// Seeds by fuzz target, named by content so that a second capture adds nothing twice.
class Seeds {
 public:
  void add(const std::string& target, Bytes bytes) {
    if (per_target_[target] >= 40) return;
    if (seen_[target].insert(bytes).second) ++per_target_[target];
  }
  void write(const std::filesystem::path& root) const {
    for (const auto& [target, set] : seen_) {
      std::filesystem::create_directories(root / target);
      for (const Bytes& b : set) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
        char name[32];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
        std::ofstream(root / target / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                     static_cast<std::streamsize>(b.size()));
      }
    }
  }
  std::size_t count(const std::string& target) const {
    auto it = seen_.find(target);
    return it == seen_.end() ? 0 : it->second.size();
  }

 private:
  // Shorter first, then byte by byte. The plain vector order calls the library's three-way compare,
  // in which GCC 12 at -O3 reports a false -Wstringop-overread.
  struct ByteOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
      if (a.size() != b.size()) return a.size() < b.size();
      const auto [i, j] = std::mismatch(a.begin(), a.end(), b.begin());
      return i != a.end() && *i < *j;
    }
  };
  std::map<std::string, std::set<Bytes, ByteOrder>> seen_;
  std::map<std::string, std::size_t> per_target_;
};

Bytes with_prefix(std::initializer_list<std::uint8_t> prefix, eip::ByteView rest) {
  Bytes out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tag a read names, by name or by Symbol instance ("Program:X#7", "#7"), without its members
// and elements for an instance; the name as tag_name gives it otherwise.
std::string read_key(const eip::Path& path) {
  std::string program;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (const auto* s = std::get_if<eip::SymbolicSegment>(&path[i]); s != nullptr && i == 0 && eip::is_program_symbol(s->name))
      program = s->name;
    if (const auto* c = std::get_if<eip::ClassSegment>(&path[i]); c != nullptr && c->id == eip::cip_class::SYMBOL &&
                                                                   i + 1 < path.size()) {
      if (i + 2 != path.size()) return "";  // a member or element of the tag
      return program + "#" + std::to_string(std::get<eip::InstanceSegment>(path[i + 1]).id);
    }
  }
  return eip::tag_name(path);
}

std::string instance_key(const eip::TagInfo& t) {
  const std::size_t dot = t.name.find('.');
  const std::string program = t.name.rfind("Program:", 0) == 0 && dot != std::string::npos ? t.name.substr(0, dot) : "";
  return program + "#" + std::to_string(t.instance);
}

TEST(TrafficCapture, EveryReplyOfTheSimulatorDecodesAsTheClientReadsIt) {
  Seeds seeds;
  for (const char* image_name : {"small_line.json", "diagnostic_line.json", "state_line.json"}) {
    SCOPED_TRACE(image_name);
    const std::string image_file = std::string(KELMORA_FIXTURES_DIR) + "/" + image_name;
    plcsim::SimulatorOptions so;
    so.tag_list_chunk = 7;   // partial transfers even on small images
    so.template_chunk = 60;
    plcsim::Simulator sim(image::ControllerImage::load_file(image_file), so);
    sim.start();
    RecordingProxy proxy(sim.port());
    std::map<std::string, eip::SymbolType> types;
    {
      eip::Client client(proxy.path());
      const eip::Upload& up = client.upload();
      std::vector<std::string> names;
      for (const eip::TagInfo& t : up.tags) {
        names.push_back(t.name);
        types[t.name] = t.type;
        types[instance_key(t)] = t.type;
      }
      client.read(names);
      // One at a time too, so that single Read Tag replies are seen as well as packed ones.
      for (std::size_t i = 0; i < names.size() && i < 12; ++i) client.read({names[i]});
      const plc::UploadedDefinitions defs = plc::definitions_from_upload(up);
      nlohmann::ordered_json doc{{"tags", defs.tags}, {"data_types", defs.data_types}};
      seeds.add("tree_builder", text_bytes(doc.dump()));
      client.close();
    }
    std::ifstream in(image_file, std::ios::binary);
    seeds.add("image_reader", Bytes(std::istreambuf_iterator<char>(in), {}));

    const std::vector<Exchange> xs = proxy.exchanges();
    ASSERT_GT(xs.size(), 10u);
    std::map<std::uint32_t, Bytes> definitions;  // template id -> definition bytes so far
    std::map<std::uint32_t, std::uint16_t> member_counts;
    for (const Exchange& x : xs) {
      if (x.reply.empty()) continue;
      seeds.add("encapsulation", x.reply);
      ASSERT_NO_THROW(eip::decode_encap_header(x.reply));
      const Bytes request_cip = cip_of(x.request);
      if (request_cip.empty()) continue;
      const eip::Request request = eip::decode_request(request_cip);
      Bytes reply_cip;
      ASSERT_NO_THROW(reply_cip = cip_of(x.reply));
      seeds.add("cip_reply", reply_cip);
      eip::Reply reply;
      ASSERT_NO_THROW(reply = eip::decode_reply(reply_cip));
      ASSERT_EQ(reply.service, request.service);
      const auto cls = class_of(request);
      if (request.service == eip::service::GET_INSTANCE_ATTRIBUTE_LIST) {
        const std::vector<std::uint16_t> ids = eip::decode_attribute_ids(request.data);
        EXPECT_NO_THROW(eip::decode_tag_list(reply.data, ids));
        seeds.add("tag_list", with_prefix({static_cast<std::uint8_t>(ids.size() == 4 ? 1 : 0)}, reply.data));
      } else if (cls == eip::cip_class::TEMPLATE && request.service == eip::service::GET_ATTRIBUTE_LIST) {
        eip::TemplateAttributes a;
        ASSERT_NO_THROW(a = eip::decode_template_attributes(reply.data));
        std::uint32_t id = 0;
        for (const auto& seg : request.path)
          if (const auto* i = std::get_if<eip::InstanceSegment>(&seg)) id = i->id;
        member_counts[id] = a.member_count;
        seeds.add("template", with_prefix({static_cast<std::uint8_t>(a.member_count & 0xFF),
                                           static_cast<std::uint8_t>(a.member_count >> 8), 1},
                                          reply.data));
      } else if (cls == eip::cip_class::TEMPLATE && request.service == eip::service::READ_TEMPLATE) {
        std::uint32_t id = 0;
        for (const auto& seg : request.path)
          if (const auto* i = std::get_if<eip::InstanceSegment>(&seg)) id = i->id;
        Bytes& d = definitions[id];
        d.insert(d.end(), reply.data.begin(), reply.data.end());
        if (reply.ok()) {
          const std::uint16_t n = member_counts[id];
          EXPECT_NO_THROW(eip::decode_template_definition(d, n));
          seeds.add("template", with_prefix({static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0}, d));
        }
      } else if (request.service == eip::service::READ_TAG || request.service == eip::service::MULTIPLE_SERVICE_PACKET) {
        std::vector<std::pair<eip::Request, eip::Reply>> reads;
        if (request.service == eip::service::MULTIPLE_SERVICE_PACKET) {
          const auto asked = eip::decode_multiple_service(request.data);
          std::vector<Bytes> answered;
          ASSERT_NO_THROW(answered = eip::decode_multiple_service(reply.data));
          ASSERT_EQ(asked.size(), answered.size());
          for (std::size_t i = 0; i < asked.size(); ++i) {
            seeds.add("cip_reply", answered[i]);
            reads.emplace_back(eip::decode_request(asked[i]), eip::decode_reply(answered[i]));
          }
        } else {
          reads.emplace_back(request, reply);
        }
        for (const auto& [rq, rp] : reads) {
          if (!rp.ok()) continue;
          const auto type = types.find(read_key(rq.path));
          if (type == types.end() || type->second.dimensions() != 0) continue;
          EXPECT_NO_THROW(eip::decode_tag_data(rp.data));
          seeds.add("read_value", with_prefix({static_cast<std::uint8_t>(type->second.raw & 0xFF),
                                               static_cast<std::uint8_t>(type->second.raw >> 8)},
                                              rp.data));
        }
      }
    }
  }
  for (const char* target : {"encapsulation", "cip_reply", "tag_list", "template", "read_value", "tree_builder", "image_reader"})
    EXPECT_GT(seeds.count(target), 0u) << target;

  if (const char* out = std::getenv("KELMORA_SEED_DIR")) {
    for (const std::string& dir : {std::string(KELMORA_FIXTURES_DIR) + "/profiles",
                                  std::string(KELMORA_SOURCE_DIR) + "/examples/demo-plant/profiles"}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.add("profile_loader", Bytes(std::istreambuf_iterator<char>(in), {}));
      }
    }
    seeds.write(out);
  }
}

}  // namespace
}  // namespace kelmora::reliability
