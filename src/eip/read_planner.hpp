// SPDX-License-Identifier: Apache-2.0
#pragma once

// Planning a batch of tag reads, without a socket: which path each name is read by, how many bytes
// its request and reply take, and how the reads are packed into Multiple Service Packets that fit the
// connection both ways. A read whose reply cannot share a packet goes alone, in fragments.
//
//   eip::ReadPlanner planner(eip::LARGE_CONNECTION_SIZE, &upload, /*instance_paths=*/true);
//   eip::ReadBatch batch = planner.plan_batch({"Motor1.Speed", "Counts[3]"});
//   for (const eip::ReadPacket& p : batch.packets) ... send p.request (checked for reads only when planned)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "eip/client.hpp"

namespace eip {

// Sizes around packed reads, in bytes.
inline constexpr std::size_t REQUEST_HEADER_SIZE = 2;        // service, path size in words
inline constexpr std::size_t MESSAGE_ROUTER_PATH_SIZE = 4;   // class 0x02, instance 1
inline constexpr std::size_t ITEM_COUNT_SIZE = 2;            // number of packed services
inline constexpr std::size_t ITEM_OFFSET_SIZE = 2;           // one offset per packed service
inline constexpr std::size_t FRAGMENT_OFFSET_SIZE = 4;       // what Read Tag Fragmented adds to Read Tag
// Around the packed items: request header, Message Router path, count; reply header, count.
inline constexpr std::size_t PACKED_REQUEST_OVERHEAD = REQUEST_HEADER_SIZE + MESSAGE_ROUTER_PATH_SIZE + ITEM_COUNT_SIZE;
inline constexpr std::size_t PACKED_REPLY_OVERHEAD = REPLY_HEADER_SIZE + ITEM_COUNT_SIZE;
// A packet with less room than this left takes no further read: the smallest read and its offset.
inline constexpr std::size_t SMALLEST_PACKED_READ = 8;
inline constexpr std::size_t MAX_PACKED_READS = 0xFFFF;

// The elements of one read of an array too long for one request's 16-bit element count.
struct ReadRange {
  std::size_t first = 0;       // in the order the controller keeps them (BOOL arrays: 32-bit words)
  std::uint16_t elements = 0;
};

// How one name is read. Set once per batch; the reply's bytes are gathered elsewhere.
struct ReadPlan {
  std::string name;
  Path path;
  std::uint16_t elements = 1;
  std::optional<unsigned> bit;       // a bit of an integer, or of a BOOL array word
  std::optional<std::size_t> bools;  // a whole BOOL array: this many BOOLs
  std::optional<SymbolType> type;    // element type when the upload tells it
  std::uint32_t instance = 0;        // the tag's Symbol instance, when the upload lists it
  std::size_t root_segments = 0;     // leading segments that name the tag ("Program:X", name)
  bool whole_array = false;
  std::size_t value_bytes = 0;       // expected value bytes (a guess unless `sized`)
  bool sized = false;                // the upload tells value_bytes: a reply of another size is wrong
  std::size_t request_bytes = 0;     // the encoded Read Tag request
  std::size_t reply_bytes = 0;       // its reply, header and value
  bool fragmented = false;           // read alone with Read Tag Fragmented
  // Set for a whole array of more than 65,535 elements: read in these ranges, each from its first
  // element (element segments after `path`), joined in order. `array_dims` are the array's
  // dimensions in the elements read (a BOOL array: its words).
  std::vector<ReadRange> ranges;
  std::vector<std::uint32_t> array_dims;
  std::string error;                 // set: the name cannot be read, nothing is sent for it
};

// One round trip: a single Read Tag or a Multiple Service Packet of several.
struct ReadPacket {
  std::vector<std::size_t> reads;  // indexes into ReadBatch::plans, in packing order
  CheckedRequest request;          // its bytes, passed by the read-only policy when planned
};

struct ReadBatch {
  std::vector<std::string> names;
  std::vector<ReadPlan> plans;            // in the caller's order
  std::vector<ReadPacket> packets;        // the packed reads
  std::vector<std::size_t> fragmented;    // plans read alone in fragments, after the packets
};

// `plan.path` followed by the element segments of the range's first element.
Path range_path(const ReadPlan& plan, const ReadRange& range);

class ReadPlanner {
 public:
  // `upload` (may be null: names only, sizes guessed) must outlive the planner. Instance paths are
  // used for tags the upload lists when `instance_paths` is set.
  ReadPlanner(std::uint16_t connection_size, const Upload* upload = nullptr, bool instance_paths = false);

  // CIP bytes a connected message may take each way.
  std::size_t capacity() const { return capacity_; }

  ReadPlan plan(const std::string& name) const;
  // First fit: each packet takes, in the caller's order, every remaining read that still fits both
  // ways.
  ReadBatch plan_batch(const std::vector<std::string>& names) const;
  // Lower bound of round trips for `names`: their packed bytes over the room of a packet each way,
  // plus the fragments of the reads that go alone.
  std::size_t packing_bound(const std::vector<std::string>& names) const;

 private:
  struct Root;
  std::optional<std::string> split_bit(ReadPlan& plan) const;
  bool find_root(ReadPlan& plan, Root& root) const;
  bool resolve_members(ReadPlan& plan, Root& root) const;
  void size_value(ReadPlan& plan, Root& root) const;
  void use_instance_path(ReadPlan& plan) const;
  void size_request(ReadPlan& plan, const std::string& base) const;

  std::size_t capacity_;
  const Upload* upload_;
  bool instance_paths_;
  std::unordered_map<std::string, const TagInfo*> tags_;
};

}  // namespace eip
