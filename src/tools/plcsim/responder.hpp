// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eip/cip.hpp"
#include "kelmora/image/controller_image.hpp"
#include "tools/plcsim/bad_request.hpp"
#include "tools/plcsim/options.hpp"
#include "tools/plcsim/record.hpp"

namespace kelmora::plcsim {

// What one TCP client has set up with the simulator.
struct LinkState {
  std::uint32_t session = 0;       // 0 until RegisterSession
  bool counted = false;            // holds one of the sessions the cap allows
  std::uint32_t requests = 0;      // encapsulation requests received
  std::uint64_t generation = 0;    // the controller "boot" the link belongs to
  struct Connection {
    std::uint32_t o_t_id;
    std::uint32_t t_o_id;
    std::uint16_t serial;
    std::uint16_t vendor;
    std::uint32_t originator_serial;
    std::uint16_t size;
    std::size_t record_index;
  };
  std::vector<Connection> connections;
};

// What a refused Forward Open carries: the connection's serial, vendor and originator serial as the
// request gave them, and no remaining path.
std::vector<std::uint8_t> forward_open_refusal_data(const eip::ForwardOpen& request);

// The answer to one encapsulation request.
struct Outcome {
  std::vector<std::uint8_t> reply;  // empty: nothing to send
  bool close = false;               // close the link after sending the reply
  double stall_seconds = 0.0;       // hold the reply this long first
};

// The controller behind the socket: decodes encapsulation and CIP requests, answers the read services
// from the image, refuses everything else. It always answers as a healthy controller would; the
// misbehaviour a test asks for is put on by a FaultInjector in front of it. Safe to call from several
// I/O threads at once.
class Responder {
 public:
  Responder(std::shared_ptr<const image::ControllerImage> image, const SimulatorOptions& options);

  Outcome handle(LinkState& link, std::span<const std::uint8_t> frame);
  void link_opened(LinkState& link);
  // The link's socket is closed: its session, if any, no longer counts against the cap.
  void link_closed(LinkState& link);
  // The endpoint ListIdentity reports.
  void set_endpoint(const std::string& host, std::uint16_t port);

  // The tag path a Read Tag (Fragmented) request names, by name or by Symbol instance
  // ("Program:Main.Step", "Motor1.Speed", "Counts[2]"); nothing for any other request and for one this
  // controller answers with an error whatever the tag.
  std::optional<std::string> read_target(std::span<const std::uint8_t> cip_request) const;
  // For a request answered in front of the responder: it still arrived on the link, and a refused
  // Forward Open still counts as one.
  void received(LinkState& link);
  void refused_forward_open(std::uint8_t service);

  Record record() const;
  void clear_record();
  // Forget every session and connection and start values and behaviours over.
  void restart();
  std::uint64_t generation() const;

  struct CipReply {
    std::uint8_t status = 0;
    std::vector<std::uint16_t> extended;
    std::vector<std::uint8_t> data;
    std::optional<std::uint8_t> reply_service;  // set when an embedded reply stands in for ours
  };
  struct Segment;
  struct Context;

 private:
  struct Location {
    std::size_t tag_index = 0;
    const image::ImageTag* tag = nullptr;
    std::size_t offset = 0;
    const image::DataType* type = nullptr;  // of one element
    std::optional<std::uint8_t> bit;        // a BOOL held in a byte
    std::size_t available = 1;              // elements from here to the end of the array
  };

  std::vector<std::uint8_t> _encapsulation_reply(std::uint16_t command, std::uint32_t session, std::uint32_t status,
                                                 std::span<const std::uint8_t> context,
                                                 std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> _list_identity() const;
  std::vector<std::uint8_t> _list_services() const;
  std::vector<std::uint8_t> _cip(Context& ctx, std::span<const std::uint8_t> message);
  CipReply _dispatch(Context& ctx, std::uint8_t service, const std::vector<Segment>& path,
                     std::span<const std::uint8_t> data);
  CipReply _identity(Context& ctx, std::uint8_t service, const std::vector<Segment>& path);
  CipReply _controller_name(Context& ctx, const std::vector<Segment>& path);
  CipReply _wall_clock(Context& ctx, std::uint8_t service, const std::vector<Segment>& path,
                       std::span<const std::uint8_t> data);
  CipReply _forward_open(Context& ctx, bool large, std::span<const std::uint8_t> data);
  CipReply _forward_close(Context& ctx, std::span<const std::uint8_t> data);
  CipReply _unconnected_send(Context& ctx, std::span<const std::uint8_t> data);
  CipReply _multiple_service(Context& ctx, std::span<const std::uint8_t> data);
  CipReply _symbol_list(Context& ctx, const std::vector<Segment>& path, std::span<const std::uint8_t> data);
  CipReply _template_attributes(Context& ctx, const std::vector<Segment>& path, std::span<const std::uint8_t> data);
  CipReply _read_template(Context& ctx, const std::vector<Segment>& path, std::span<const std::uint8_t> data);
  CipReply _read_tag(Context& ctx, bool fragmented, const std::string& tag_path, const std::vector<Segment>& path,
                     std::span<const std::uint8_t> data);
  Location _locate(const std::vector<Segment>& path) const;
  Location _locate_cached(const std::vector<Segment>& path, const std::string& tag_path);
  // The path a read names when `service` reads a tag, an instance turned into the tag's name (into
  // `named`); null for any other request. Throws BadRequest for an instance that is no tag.
  const std::vector<Segment>* _read_path(std::uint8_t service, const std::vector<Segment>& path,
                                         std::vector<Segment>& named) const;
  // Replaces a leading symbol-instance reference (class 0x6B, instance n, under "Program:X" or not) with
  // the tag's name; false when the path holds none. Throws BadRequest for an unknown instance.
  bool _instance_to_name(std::vector<Segment>& path) const;
  // Moves every behaviour to the clock's present reading; once per encapsulated request, so that the
  // reads of one packet see one instant and cost no more than one refresh.
  void _refresh_values();
  void _count(std::uint8_t service, const std::string& target, bool refused);

  struct ServedSymbol {
    std::uint32_t instance;
    std::string name;
    std::uint16_t type;
    std::uint32_t dims[3];  // a BOOL array counts its 32-bit words
    std::uint8_t access;
    std::uint16_t element_size;
    std::uint32_t software_control;
    const image::ImageTag* tag;  // null for system entries
    // The whole tag as a read finds it, resolved once; empty for system entries.
    std::optional<Location> whole;
    std::size_t slot = 0;  // its counter in direct_reads_
  };
  // A read a Multiple Service Packet answers straight from the tables: a whole tag by its Symbol
  // instance (under "Program:X" or not) or a controller tag by its name as listed, with nothing after.
  struct DirectRead {
    const ServedSymbol* symbol = nullptr;
    std::size_t elements = 1;
  };
  // Symbol instance -> position + 1 in its list, 0 where there is none.
  struct InstanceIndex {
    const std::vector<ServedSymbol>* list = nullptr;
    std::vector<std::uint32_t> positions;
    const ServedSymbol* find(std::uint32_t instance) const {
      return instance < positions.size() && positions[instance] != 0 ? &(*list)[positions[instance] - 1] : nullptr;
    }
  };
  // Whether `member` is a direct read, without allocating; anything else goes the general way.
  std::optional<DirectRead> _direct_read(std::span<const std::uint8_t> member) const;
  // The reply of a direct read onto `out` when it fits in `budget` bytes; false, nothing written, when
  // it does not. The caller holds the memory lock.
  bool _append_direct_reply(const DirectRead& read, std::size_t budget, std::vector<std::uint8_t>& out) const;
  void _index_symbols();
  struct MovingValue {
    image::Behavior behavior;
    image::ResolvedPath where;
    plc::Value initial;
  };

  std::shared_ptr<const image::ControllerImage> image_;
  SimulatorOptions options_;
  std::vector<ServedSymbol> controller_symbols_;
  std::map<std::string, std::vector<ServedSymbol>> program_symbols_;  // by "Program:X"
  std::vector<MovingValue> moving_;
  InstanceIndex controller_instances_;
  std::map<std::string, InstanceIndex, std::less<>> program_instances_;  // by "Program:X"
  std::unordered_map<std::string_view, const ServedSymbol*> controller_names_;  // as listed
  // Direct reads per symbol, added to the record when it is asked for.
  std::unique_ptr<std::atomic<std::size_t>[]> direct_reads_;
  std::size_t direct_read_slots_ = 0;
  bool instance_reads_ = false;  // firmware 21 and later answer reads by symbol instance

  // Resolved read paths by their text: a name is parsed and looked up once, not on every read.
  mutable std::mutex locations_mutex_;
  std::unordered_map<std::string, Location> locations_;

  mutable std::mutex memory_mutex_;
  std::vector<std::vector<std::uint8_t>> memory_;  // live value bytes, by tag index
  double epoch_ = 0.0;             // clock reading at the last (re)start
  double refreshed_at_ = -1.0;

  mutable std::mutex record_mutex_;
  Record record_;
  std::map<std::pair<std::uint8_t, std::string>, std::size_t> service_index_;
  std::map<std::pair<std::uint8_t, std::string>, std::size_t> refused_index_;

  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint32_t> next_session_{0x1A2B0001};
  std::atomic<std::size_t> open_sessions_{0};
  std::atomic<std::uint32_t> next_connection_{0x5E000001};
};

}  // namespace kelmora::plcsim
