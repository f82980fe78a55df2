// SPDX-License-Identifier: Apache-2.0
#include "eip/read_only.hpp"

#include <algorithm>
#include <cstring>

#include "eip/logix_services.hpp"

namespace eip {

namespace {

std::optional<std::uint32_t> instance_of(const Path& path, std::size_t from, std::uint32_t class_id) {
  if (path.size() != from + 2) return std::nullopt;
  const auto* c = std::get_if<ClassSegment>(&path[from]);
  const auto* i = std::get_if<InstanceSegment>(&path[from + 1]);
  if (c == nullptr || i == nullptr || c->id != class_id) return std::nullopt;
  return i->id;
}

bool is_object(const Path& path, std::uint32_t class_id, std::uint32_t instance) {
  const auto i = instance_of(path, 0, class_id);
  return i && *i == instance;
}

// A tag by name ("Motor1" [3] "Speed"), or by its Symbol instance (class 0x6B, instance n, then
// elements and members), either one under "Program:X".
bool is_tag_path(const Path& path) {
  std::size_t start = 0;
  if (path.size() >= 3) {
    const auto* program = std::get_if<SymbolicSegment>(&path[0]);
    if (program != nullptr && is_program_symbol(program->name) && std::holds_alternative<ClassSegment>(path[1])) start = 1;
  }
  if (start < path.size() && std::holds_alternative<ClassSegment>(path[start])) {
    if (start + 2 > path.size() || std::get<ClassSegment>(path[start]).id != cip_class::SYMBOL ||
        !std::holds_alternative<InstanceSegment>(path[start + 1]))
      return false;
    start += 2;
  } else if (path.empty() || !std::holds_alternative<SymbolicSegment>(path[0])) {
    return false;
  }
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), [](const Segment& s) {
    return std::holds_alternative<SymbolicSegment>(s) || std::holds_alternative<ElementSegment>(s);
  });
}

bool is_symbol_listing(const Path& path) {
  if (instance_of(path, 0, cip_class::SYMBOL)) return true;
  if (path.empty()) return false;
  const auto* program = std::get_if<SymbolicSegment>(&path[0]);
  return program != nullptr && is_program_symbol(program->name) && instance_of(path, 1, cip_class::SYMBOL);
}

std::optional<std::string> single_read_violation(const Request& r) {
  bool ok = false;
  switch (r.service) {
    case service::GET_ATTRIBUTES_ALL:
      ok = is_object(r.path, cip_class::IDENTITY, 1) || is_object(r.path, cip_class::CONTROLLER_NAME, 1);
      break;
    case service::FORWARD_OPEN:
    case service::LARGE_FORWARD_OPEN:
    case service::FORWARD_CLOSE: ok = is_object(r.path, cip_class::CONNECTION_MANAGER, 1); break;
    case service::GET_INSTANCE_ATTRIBUTE_LIST: ok = is_symbol_listing(r.path); break;
    case service::GET_ATTRIBUTE_LIST:
      ok = instance_of(r.path, 0, cip_class::TEMPLATE).has_value() || is_object(r.path, cip_class::WALL_CLOCK, 1);
      break;
    case service::READ_TAG: ok = is_tag_path(r.path) || instance_of(r.path, 0, cip_class::TEMPLATE).has_value(); break;
    case service::READ_TAG_FRAGMENTED: ok = is_tag_path(r.path); break;
    default: break;
  }
  if (ok) return std::nullopt;
  return "Refused to send " + service_name(r.service) + " (" + hex(r.service) + ") to " + describe(r.path) +
         ": it is not one of the reads this read-only client may send.";
}

}  // namespace

std::optional<std::string> read_only_violation(const Request& request) {
  if (request.service != service::MULTIPLE_SERVICE_PACKET) return single_read_violation(request);
  if (!is_object(request.path, cip_class::MESSAGE_ROUTER, 1))
    return "Refused to send a Multiple Service Packet to " + describe(request.path) +
           ": it may only go to the Message Router.";
  std::vector<Bytes> inner;
  try {
    inner = decode_multiple_service(request.data);
  } catch (const Error& e) {
    return std::string("Refused to send a malformed Multiple Service Packet: ") + e.what();
  }
  for (const Bytes& bytes : inner) {
    Request r;
    try {
      r = decode_request(bytes);
    } catch (const Error& e) {
      return std::string("Refused to send a Multiple Service Packet holding a malformed request: ") + e.what();
    }
    const bool tag_read = (r.service == service::READ_TAG || r.service == service::READ_TAG_FRAGMENTED) &&
                          is_tag_path(r.path);
    const bool template_read = (r.service == service::READ_TEMPLATE || r.service == service::GET_ATTRIBUTE_LIST) &&
                               instance_of(r.path, 0, cip_class::TEMPLATE).has_value();
    if (!tag_read && !template_read)
      return "Refused to send a Multiple Service Packet holding " + service_name(r.service) + " (" + hex(r.service) +
             ") to " + describe(r.path) + ": it may hold only tag and template reads.";
  }
  return std::nullopt;
}

namespace {
// Not a secret: it only has to change when any byte does.
std::uint64_t bytes_digest(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}
}  // namespace

CheckedRequest::CheckedRequest(const Request& request) : bytes_(encode_request(request)) {
  Request sent;
  try {
    sent = decode_request(bytes_);
  } catch (const Error& e) {
    throw Error(std::string("Refused to send a malformed request: ") + e.what());
  }
  if (auto violation = read_only_violation(sent)) throw Error(*violation);
  service_ = sent.service;
  digest_ = bytes_digest(bytes_);
}

bool CheckedRequest::intact() const { return !bytes_.empty() && bytes_digest(bytes_) == digest_; }

}  // namespace eip
