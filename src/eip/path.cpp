// SPDX-License-Identifier: Apache-2.0
#include "eip/path.hpp"

#include <algorithm>

namespace eip {

namespace {

void logical(Writer& w, std::uint8_t base, std::uint32_t id, bool allow32) {
  if (id <= 0xFF) {
    w.u8(base);
    w.u8(static_cast<std::uint8_t>(id));
  } else if (id <= 0xFFFF) {
    w.u8(static_cast<std::uint8_t>(base + 1));
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(id));
  } else {
    if (!allow32) throw Error("A class or attribute id above 65535 cannot be encoded in a path.");
    w.u8(static_cast<std::uint8_t>(base + 2));
    w.u8(0);
    w.u32(id);
  }
}

struct SegmentEncoder {
  Writer& w;
  void operator()(const ClassSegment& s) const { logical(w, 0x20, s.id, true); }
  void operator()(const InstanceSegment& s) const { logical(w, 0x24, s.id, true); }
  void operator()(const ElementSegment& s) const { logical(w, 0x28, s.index, true); }
  void operator()(const AttributeSegment& s) const { logical(w, 0x30, s.id, false); }
  void operator()(const SymbolicSegment& s) const {
    if (s.name.empty() || s.name.size() > 0xFF)
      throw Error("A symbolic path segment must hold 1 to 255 characters.");
    w.u8(0x91);
    w.u8(static_cast<std::uint8_t>(s.name.size()));
    w.text(s.name);
    if (s.name.size() % 2 != 0) w.u8(0);
  }
  void operator()(const PortSegment& s) const {
    if (s.link.empty() || s.link.size() > 0xFF) throw Error("A port segment needs a link address of 1 to 255 bytes.");
    const bool big_port = s.port >= 0x0F;
    const std::uint8_t port_bits = big_port ? 0x0F : static_cast<std::uint8_t>(s.port);
    if (s.link.size() == 1) {
      w.u8(port_bits);
      if (big_port) w.u16(s.port);
      w.u8(s.link[0]);
      return;
    }
    w.u8(static_cast<std::uint8_t>(0x10 | port_bits));
    w.u8(static_cast<std::uint8_t>(s.link.size()));
    if (big_port) w.u16(s.port);
    w.bytes(s.link);
    if (s.link.size() % 2 != 0) w.u8(0);
  }
};

std::uint32_t logical_value(Reader& r, std::uint8_t format) {
  switch (format) {
    case 0: return r.u8();
    case 1: r.skip(1); return r.u16();
    case 2: r.skip(1); return r.u32();
    default: throw Error("The path holds a logical segment of an unknown size format.");
  }
}

}  // namespace

void encode_path(Writer& out, const Path& path) {
  SegmentEncoder encoder{out};
  for (const Segment& s : path) std::visit(encoder, s);
}

Bytes encode_path(const Path& path) {
  Writer w;
  encode_path(w, path);
  return w.take();
}

Path decode_path(ByteView bytes) {
  if (bytes.size() % 2 != 0) throw Error("A path must be a whole number of 16-bit words.");
  Reader r(bytes, "path");
  Path path;
  while (!r.at_end()) {
    const std::uint8_t type = r.u8();
    if (type < 0x20) {
      PortSegment p;
      const bool extended = (type & 0x10) != 0;
      p.port = type & 0x0F;
      std::size_t link_size = 1;
      if (extended) link_size = r.u8();
      if (p.port == 0x0F) p.port = r.u16();
      if (link_size == 0) throw Error("The path holds a port segment with an empty link address.");
      ByteView link = r.bytes(link_size);
      p.link.assign(link.begin(), link.end());
      if (extended && link_size % 2 != 0) r.skip(1);
      path.emplace_back(std::move(p));
      continue;
    }
    if (type == 0x91) {
      const std::uint8_t length = r.u8();
      if (length == 0) throw Error("The path holds an empty symbolic segment.");
      SymbolicSegment s{r.text(length)};
      if (length % 2 != 0) r.skip(1);
      path.emplace_back(std::move(s));
      continue;
    }
    const std::uint8_t format = type & 0x03;
    switch (type & 0xFC) {
      case 0x20: path.emplace_back(ClassSegment{logical_value(r, format)}); break;
      case 0x24: path.emplace_back(InstanceSegment{logical_value(r, format)}); break;
      case 0x28: path.emplace_back(ElementSegment{logical_value(r, format)}); break;
      case 0x30:
        if (format == 2) throw Error("The path holds a 32-bit attribute segment, which does not exist.");
        path.emplace_back(AttributeSegment{logical_value(r, format)});
        break;
      default: throw Error("The path holds a segment of unsupported type " + hex(type) + ".");
    }
  }
  return path;
}

Path logical_path(std::uint32_t class_id, std::uint32_t instance, std::optional<std::uint32_t> attribute) {
  Path p{ClassSegment{class_id}, InstanceSegment{instance}};
  if (attribute) p.emplace_back(AttributeSegment{*attribute});
  return p;
}

PortSegment backplane_port(std::uint8_t slot) { return PortSegment{1, Bytes{slot}}; }

PortSegment ethernet_port(std::string_view address) {
  return PortSegment{2, Bytes(address.begin(), address.end())};
}

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

[[noreturn]] void bad_tag(std::string_view tag, const std::string& why) {
  // A name typed or pasted by mistake can be long; the start of it says which one is meant.
  std::size_t cut = std::min<std::size_t>(tag.size(), 120);
  while (cut < tag.size() && cut > 0 && (static_cast<unsigned char>(tag[cut]) & 0xC0) == 0x80) --cut;
  const std::string shown = std::string(tag.substr(0, cut)) + (cut < tag.size() ? "..." : "");
  throw Error("The tag name '" + shown + "' cannot be read: " + why + ".");
}

// The position of byte `i` as a user counts it: in characters, from 1.
std::size_t position_of(std::string_view tag, std::size_t i) {
  std::size_t characters = 0;
  for (std::size_t k = 0; k < i && k < tag.size(); ++k)
    if ((static_cast<unsigned char>(tag[k]) & 0xC0) != 0x80) ++characters;
  return characters + 1;
}

// "blank at position 8", "character 'ö' at position 2": the whole UTF-8 character, not one byte of it.
std::string character_at(std::string_view tag, std::size_t i) {
  const std::string where = " at position " + std::to_string(position_of(tag, i));
  if (tag[i] == ' ') return "blank" + where;
  std::size_t end = i + 1;
  if ((static_cast<unsigned char>(tag[i]) & 0x80) != 0)
    while (end < tag.size() && end - i < 4 && (static_cast<unsigned char>(tag[end]) & 0xC0) == 0x80) ++end;
  return "character '" + std::string(tag.substr(i, end - i)) + "'" + where;
}

[[noreturn]] void bad_name_character(std::string_view tag, std::size_t i) {
  bad_tag(tag, "unexpected " + character_at(tag, i) +
                   ": Logix names hold only the ASCII letters A-Z and a-z, digits and underscores");
}

}  // namespace

Path tag_path(std::string_view tag) {
  Path path;
  std::size_t i = 0;
  const std::size_t n = tag.size();
  if (n == 0) bad_tag(tag, "it is empty");
  while (true) {
    const std::size_t start = i;
    while (i < n && name_char(tag[i])) ++i;
    if (i == start) {
      if (i < n && std::string_view(".[],").find(tag[i]) == std::string_view::npos) bad_name_character(tag, i);
      bad_tag(tag, "a name is missing at position " + std::to_string(position_of(tag, start)));
    }
    const std::string_view name = tag.substr(start, i - start);
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      bad_tag(tag, std::string("'").append(name).append("' is a bit number, not a member"));
    if (name.size() > 0xFF) bad_tag(tag, "a name is longer than 255 characters");
    path.emplace_back(SymbolicSegment{std::string(name)});
    if (i < n && tag[i] == '[') {
      ++i;
      while (true) {
        const std::size_t digits = i;
        std::uint64_t index = 0;
        while (i < n && tag[i] >= '0' && tag[i] <= '9') {
          index = index * 10 + static_cast<std::uint64_t>(tag[i] - '0');
          if (index > 0xFFFFFFFFull) bad_tag(tag, "an index is too large");
          ++i;
        }
        if (i == digits)
          bad_tag(tag, "an index must be a whole number" + (i < n ? ", not the " + character_at(tag, i) : std::string()));
        path.emplace_back(ElementSegment{static_cast<std::uint32_t>(index)});
        if (i < n && tag[i] == ',') {
          ++i;
          continue;
        }
        if (i < n && tag[i] == ']') {
          ++i;
          break;
        }
        if (i == n) bad_tag(tag, "an index is not closed with ']'");
        bad_tag(tag, "unexpected " + character_at(tag, i) + " in an index: indices are whole numbers separated by ',' and closed with ']'");
      }
    }
    if (i == n) break;
    if (tag[i] != '.') {
      if (tag[i] == '[' || tag[i] == ']' || tag[i] == ',') bad_tag(tag, "unexpected " + character_at(tag, i));
      bad_name_character(tag, i);
    }
    ++i;
    if (i == n) bad_tag(tag, "it ends with '.'");
  }
  return path;
}

std::string tag_name(const Path& path) {
  std::string out;
  bool in_index = false;
  for (const Segment& s : path) {
    if (const auto* sym = std::get_if<SymbolicSegment>(&s)) {
      if (in_index) out += ']';
      in_index = false;
      if (!out.empty()) out += '.';
      out += sym->name;
    } else if (const auto* el = std::get_if<ElementSegment>(&s)) {
      out += in_index ? ',' : '[';
      in_index = true;
      out += std::to_string(el->index);
    } else {
      throw Error("The path is not a tag name: it holds a " + describe(Path{s}) + " segment.");
    }
  }
  if (in_index) out += ']';
  return out;
}

std::string describe(const Path& path) {
  std::string out;
  const auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (const Segment& s : path) {
    if (const auto* c = std::get_if<ClassSegment>(&s)) add("class " + hex(c->id));
    else if (const auto* in = std::get_if<InstanceSegment>(&s)) add("instance " + hex(in->id));
    else if (const auto* a = std::get_if<AttributeSegment>(&s)) add("attribute " + hex(a->id));
    else if (const auto* e = std::get_if<ElementSegment>(&s)) add(std::string("[").append(std::to_string(e->index)).append("]"));
    else if (const auto* sym = std::get_if<SymbolicSegment>(&s)) add(std::string("'").append(sym->name).append("'"));
    else if (const auto* p = std::get_if<PortSegment>(&s)) add("port " + std::to_string(p->port));
  }
  return out.empty() ? "empty path" : out;
}

}  // namespace eip
