// SPDX-License-Identifier: Apache-2.0
#pragma once

// EPATH: the segments of a CIP path (class, instance, attribute, element, symbolic, port), their
// encoding, tag names as paths and routes through bridge modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "eip/wire.hpp"

namespace eip {

struct ClassSegment {
  std::uint32_t id = 0;
  friend bool operator==(const ClassSegment&, const ClassSegment&) = default;
};
struct InstanceSegment {
  std::uint32_t id = 0;
  friend bool operator==(const InstanceSegment&, const InstanceSegment&) = default;
};
struct AttributeSegment {
  std::uint32_t id = 0;
  friend bool operator==(const AttributeSegment&, const AttributeSegment&) = default;
};
struct ElementSegment {
  std::uint32_t index = 0;
  friend bool operator==(const ElementSegment&, const ElementSegment&) = default;
};
struct SymbolicSegment {
  std::string name;
  friend bool operator==(const SymbolicSegment&, const SymbolicSegment&) = default;
};
// A hop of a route: port 1 is the backplane (link = the slot), port 2 an Ethernet port (link = the
// ASCII IP address).
struct PortSegment {
  std::uint16_t port = 0;
  Bytes link;
  friend bool operator==(const PortSegment&, const PortSegment&) = default;
};

using Segment = std::variant<ClassSegment, InstanceSegment, AttributeSegment, ElementSegment, SymbolicSegment,
                             PortSegment>;
using Path = std::vector<Segment>;

// The segments only (no size byte); always a whole number of 16-bit words.
void encode_path(Writer& out, const Path& path);
Bytes encode_path(const Path& path);
// Decodes exactly `bytes` (a whole number of words).
Path decode_path(ByteView bytes);

// Class/instance[/attribute] as a path.
Path logical_path(std::uint32_t class_id, std::uint32_t instance, std::optional<std::uint32_t> attribute = {});
PortSegment backplane_port(std::uint8_t slot);
PortSegment ethernet_port(std::string_view address);

// "Program:Main.Motor[3].Speed" -> symbolic, symbolic, element 3, symbolic. Indices may be
// comma-separated ("A[1,2]"). Throws Error on a malformed name. A trailing bit number (".5") is not a
// controller member: strip it before calling this.
Path tag_path(std::string_view tag);
// The tag name a symbolic path stands for (inverse of tag_path).
std::string tag_name(const Path& path);
std::string describe(const Path& path);  // "class 0x6B instance 0x1" / "'Motor' [3]" for messages

}  // namespace eip
