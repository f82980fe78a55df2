// SPDX-License-Identifier: Apache-2.0
#pragma once

// The (service, target) pairs a read-only client may send, checked against what the simulator
// recorded. Targets are objects by name; any tag path counts as "tag".

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "eip/cip.hpp"
#include "tools/plcsim/record.hpp"

namespace kelmora::reliability {

inline const std::set<std::pair<std::uint8_t, std::string>>& read_allowlist() {
  static const std::set<std::pair<std::uint8_t, std::string>> allowed = {
      {eip::service::GET_ATTRIBUTES_ALL, "Identity"},
      {eip::service::GET_ATTRIBUTES_ALL, "Controller Name"},
      {eip::service::FORWARD_OPEN, "Connection Manager"},
      {eip::service::LARGE_FORWARD_OPEN, "Connection Manager"},
      {eip::service::FORWARD_CLOSE, "Connection Manager"},
      {eip::service::GET_INSTANCE_ATTRIBUTE_LIST, "Symbol"},
      {eip::service::GET_ATTRIBUTE_LIST, "Template"},
      {eip::service::GET_ATTRIBUTE_LIST, "Wall Clock"},
      {eip::service::READ_TEMPLATE, "Template"},
      {eip::service::MULTIPLE_SERVICE_PACKET, "Message Router"},
      {eip::service::READ_TAG, "tag"},
      {eip::service::READ_TAG_FRAGMENTED, "tag"},
  };
  return allowed;
}

// Every request the simulator saw that is not on the list (refused ones included), as readable lines.
inline std::vector<std::string> outside_allowlist(const plcsim::Record& record) {
  static const std::set<std::string> objects = {"Identity", "Controller Name", "Connection Manager", "Symbol", "Template",
                                                "Message Router", "Wall Clock"};
  std::vector<std::string> out;
  for (const plcsim::ServiceCount& s : record.refused)
    out.push_back("refused " + eip::service_name(s.service) + " (" + eip::hex(s.service) + ") to " + s.target);
  for (const plcsim::ServiceCount& s : record.services) {
    const bool object = objects.count(s.target) != 0 || s.target.rfind("class 0x", 0) == 0;
    if (read_allowlist().count({s.service, object ? s.target : "tag"}) == 0)
      out.push_back(eip::service_name(s.service) + " (" + eip::hex(s.service) + ") to " + s.target);
  }
  return out;
}

}  // namespace kelmora::reliability
