// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelmora::plcsim {

// How often one CIP service reached one target. `target` is the object ("Identity", "Symbol",
// "Template", "Connection Manager", "Message Router", or "class 0x.." for others) or, for a service on
// a tag, the tag path as sent ("Motor1.Speed").
struct ServiceCount {
  std::uint8_t service = 0;
  std::string target;
  std::size_t count = 0;
};

// One Forward Open the simulator granted, and whether it has been closed since.
struct ConnectionRecord {
  std::uint32_t o_t_id = 0;  // the simulator's id, carried in every connected address item
  std::uint32_t t_o_id = 0;  // the client's id
  std::uint16_t serial = 0;
  bool large = false;        // Large Forward Open (0x5B) rather than Forward Open (0x54)
  std::uint16_t size = 0;    // granted connection size in bytes
  bool closed = false;       // by Forward Close (a dropped socket or restart leaves it open)
};

// What the simulator has seen since it started (or since the record was cleared).
struct Record {
  std::size_t tcp_connections = 0;      // accepted
  std::size_t sessions = 0;             // RegisterSession granted
  std::size_t unregistered = 0;         // UnRegisterSession received
  std::size_t encapsulation_requests = 0;
  std::vector<ServiceCount> services;   // every CIP service answered, Multiple Service Packet members too
  std::vector<ServiceCount> refused;    // services outside the read set, answered 0x08
  std::vector<ConnectionRecord> connections;
  std::size_t forward_open_refused = 0;  // Forward Opens turned down (large disabled, or the fault)

  // Count for a service on a target ("" matches every target).
  std::size_t count(std::uint8_t service, const std::string& target = "") const;
  std::size_t refused_count(std::uint8_t service, const std::string& target = "") const;
};

}  // namespace kelmora::plcsim
