// SPDX-License-Identifier: Apache-2.0
#include "kelmora/image/controller_image.hpp"
#include "text/ascii_case.hpp"
#include "kelmora/plc/definitions_json.hpp"
#include "kelmora/plc/definitions_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <set>
#include <sstream>

#include "kelmora/image/image_internal.hpp"
#include "kelmora/models/json_limits.hpp"
#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/models/regular_file.hpp"

namespace kelmora::image {

using json = nlohmann::ordered_json;

namespace {

struct AtomicSpec {
  const char* name;
  std::uint16_t code;
  std::uint32_t size;
};

constexpr AtomicSpec ATOMICS[] = {
    {"BOOL", 0xC1, 1},  {"SINT", 0xC2, 1},  {"INT", 0xC3, 2},   {"DINT", 0xC4, 4},  {"LINT", 0xC5, 8},
    {"USINT", 0xC6, 1}, {"UINT", 0xC7, 2},  {"UDINT", 0xC8, 4}, {"ULINT", 0xC9, 8}, {"REAL", 0xCA, 4},
    {"LREAL", 0xCB, 8}, {"BYTE", 0xD1, 1},  {"WORD", 0xD2, 2},  {"DWORD", 0xD3, 4}, {"LWORD", 0xD4, 8},
};

// Bigger than any controller's memory for one tag; keeps a typo in "dims" from exhausting ours.
constexpr std::size_t MAX_TAG_BYTES = std::size_t{64} << 20;
constexpr std::uint16_t FIRST_USER_TEMPLATE = 0x0100;
constexpr std::uint16_t LAST_USER_TEMPLATE = 0x0EFF;
const std::string HIDDEN_PREFIX = "ZZZZZZZZZZ";

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::uint16_t crc16(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(byte) << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void finish_template(DataType& type) {
  std::vector<std::uint8_t> def;
  for (const Member& m : type.members) {
    put16(def, m.template_info);
    put16(def, m.template_type);
    put32(def, m.offset);
  }
  // A user type's name carries two characters per member after ";n": visibility ('H' hidden host,
  // 'E' exposed) and access ('A' all access). Predefined types carry their bare name.
  std::string head = type.template_name;
  if (!type.predefined) {
    head += ";n";
    for (const Member& m : type.members) {
      head += m.hidden ? 'H' : 'E';
      head += 'A';
    }
  }
  def.insert(def.end(), head.begin(), head.end());
  def.push_back(0);
  for (const Member& m : type.members) {
    def.insert(def.end(), m.name.begin(), m.name.end());
    def.push_back(0);
  }
  type.template_definition = std::move(def);
  // As a controller reports it: the data plus 23 bytes, in words rounded up. A client reads
  // size x 4 - 23 bytes (some ask for a little more) and gets what there is.
  type.definition_size_words = static_cast<std::uint32_t>((type.template_definition.size() + 23 + 3) / 4);
  if (!type.predefined) type.structure_handle = crc16(type.template_definition);
}

bool valid_identifier(std::string_view name, bool allow_colon) {
  // Module-defined names join a module's name (up to 40) with its slot and connection ("Rack_Name:3:I").
  const std::size_t longest = allow_colon && name.find(':') != std::string_view::npos ? 127 : 40;
  if (name.empty() || name.size() > longest) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (allow_colon && c == ':');
  });
}

// What valid_identifier accepts, as the messages explain it.
constexpr std::string_view NAME_RULE =
    " (a Logix name holds only the ASCII letters A-Z and a-z, digits and underscores, starts with a letter or an "
    "underscore and has at most 40 characters)";

std::string quote(std::string_view s) { return std::string("\"").append(models::excerpt(s)).append("\""); }

plc::Value to_value(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<std::int64_t>();
    case json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::array: {
      plc::Value::List list;
      for (const auto& e : j) list.push_back(to_value(e));
      return list;
    }
    case json::value_t::object: {
      plc::Value::Map map;
      for (const auto& [k, v] : j.items()) map.emplace_back(k, to_value(v));
      return map;
    }
    default: return {};
  }
}

}  // namespace

std::string_view text(ExternalAccess access) {
  switch (access) {
    case ExternalAccess::READ_WRITE: return "Read/Write";
    case ExternalAccess::READ_ONLY: return "Read Only";
    case ExternalAccess::NONE: return "None";
  }
  return "Read/Write";
}

std::optional<ExternalAccess> parse_external_access(std::string_view t) {
  for (auto a : {ExternalAccess::READ_WRITE, ExternalAccess::READ_ONLY, ExternalAccess::NONE})
    if (text(a) == t) return a;
  return std::nullopt;
}

std::uint8_t access_code(ExternalAccess access) {
  switch (access) {
    case ExternalAccess::READ_WRITE: return 0;
    case ExternalAccess::READ_ONLY: return 2;
    case ExternalAccess::NONE: return 3;
  }
  return 0;
}

std::string_view text(BehaviorKind kind) {
  switch (kind) {
    case BehaviorKind::TOGGLE: return "toggle";
    case BehaviorKind::SINE: return "sine";
    case BehaviorKind::SAWTOOTH: return "sawtooth";
    case BehaviorKind::RAMP: return "ramp";
    case BehaviorKind::COUNTER: return "counter";
    case BehaviorKind::SEQUENCE: return "sequence";
  }
  return "toggle";
}

std::optional<BehaviorKind> parse_behavior_kind(std::string_view t) {
  for (auto k : {BehaviorKind::TOGGLE, BehaviorKind::SINE, BehaviorKind::SAWTOOTH, BehaviorKind::RAMP,
                 BehaviorKind::COUNTER, BehaviorKind::SEQUENCE})
    if (text(k) == t) return k;
  return std::nullopt;
}

std::string Identity::revision() const { return std::to_string(revision_major) + "." + std::to_string(revision_minor); }

std::size_t Member::byte_size() const {
  if (array_length == 0) return type->size;
  if (type->atomic && type->code == CODE_BOOL) return array_length / 8;
  return std::size_t{type->size} * array_length;
}

const Member* DataType::member(std::string_view member_name) const {
  for (const Member& m : members)
    if (m.name == member_name) return &m;
  return nullptr;
}

std::uint16_t symbol_type(const DataType& type, std::size_t dimension_count) {
  auto dims = static_cast<std::uint16_t>((dimension_count & 3u) << 13);
  if (type.is_structure()) return static_cast<std::uint16_t>(STRUCT_BIT | dims | (type.template_id & 0x0FFF));
  if (type.code == CODE_BOOL && dimension_count > 0) return static_cast<std::uint16_t>(dims | CODE_DWORD);
  return static_cast<std::uint16_t>(dims | type.code);
}

std::string ImageTag::full_name() const { return program ? "Program:" + *program + "." + name : name; }

std::size_t ImageTag::element_count() const {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

std::size_t ImageTag::element_size() const {
  if (!dims.empty() && type->atomic && type->code == CODE_BOOL) return 4;
  return type->size;
}

std::size_t ResolvedPath::element_count() const {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

std::size_t ResolvedPath::byte_size() const {
  if (bit) return 1;
  if (type->atomic && type->code == CODE_BOOL && !dims.empty()) return (element_count() + 31) / 32 * 4;
  return element_count() * type->size;
}

// Reads and validates one image document. Every error names the source, what is wrong and where.
class ImageReader {
 public:
  ImageReader(const json& doc, std::string source) : doc_(doc), source_(std::move(source)) {}

  ControllerImage read() {
    image_.impl_ = std::make_unique<ControllerImage::Impl>();
    if (!doc_.is_object()) fail("the image is not a JSON object");
    for (const auto& [key, value] : doc_.items()) {
      if (key != "identity" && key != "data_types" && key != "controller_tags" && key != "programs" &&
          key != "behaviors" && key != "simulator")
        fail("unknown key " + quote(key) + " at the top level");
    }
    if (!doc_.contains("identity")) fail("the image has no \"identity\"");
    read_identity(doc_.at("identity"));
    add_builtin_types();
    if (doc_.contains("data_types")) read_data_types(doc_.at("data_types"));
    if (doc_.contains("controller_tags")) read_tag_list(doc_.at("controller_tags"), "controller_tags", std::nullopt);
    if (doc_.contains("programs")) read_programs(doc_.at("programs"));
    if (doc_.contains("behaviors")) read_behaviors(doc_.at("behaviors"));
    if (doc_.contains("simulator")) image_.simulator_ = doc_.at("simulator");
    return std::move(image_);
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw ImageError(source_ + ": " + message + "."); }

  void only_keys(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& where) const {
    if (!obj.is_object()) fail(where + " is not a JSON object");
    for (const auto& [key, value] : obj.items())
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) fail("unknown key " + quote(key) + " in " + where);
  }

  std::string text_of(const json& obj, const char* key, const std::string& where) const {
    const json& v = obj.at(key);
    if (!v.is_string()) fail(std::string("\"") + key + "\" in " + where + " is not a text");
    return v.get<std::string>();
  }

  template <class T>
  T whole_of(const json& obj, const char* key, const std::string& where) const {
    const json& v = obj.at(key);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
        static_cast<std::uint64_t>(v.get<std::int64_t>()) > std::numeric_limits<T>::max())
      fail(std::string("\"") + key + "\" in " + where + " is not a whole number from 0 to " +
           std::to_string(std::numeric_limits<T>::max()));
    return static_cast<T>(v.get<std::int64_t>());
  }

  double number_of(const json& obj, const char* key, const std::string& where) const {
    const json& v = obj.at(key);
    if (!v.is_number()) fail(std::string("\"") + key + "\" in " + where + " is not a number");
    return v.get<double>();
  }

  void read_identity(const json& id) {
    const std::string where = "identity";
    only_keys(id, {"name", "product_name", "vendor_id", "device_type", "product_code", "revision", "serial", "slot"}, where);
    Identity& out = image_.identity_;
    if (!id.contains("name")) fail("identity has no \"name\"");
    out.name = text_of(id, "name", where);
    if (id.contains("product_name")) out.product_name = text_of(id, "product_name", where);
    if (id.contains("vendor_id")) out.vendor_id = whole_of<std::uint16_t>(id, "vendor_id", where);
    if (id.contains("device_type")) out.device_type = whole_of<std::uint16_t>(id, "device_type", where);
    if (id.contains("product_code")) out.product_code = whole_of<std::uint16_t>(id, "product_code", where);
    if (id.contains("serial")) out.serial = whole_of<std::uint32_t>(id, "serial", where);
    if (id.contains("slot")) out.slot = whole_of<std::uint8_t>(id, "slot", where);
    if (id.contains("revision")) {
      std::string rev = text_of(id, "revision", where);
      unsigned major = 0, minor = 0;
      char dot = 0;
      std::istringstream in(rev);
      if (!(in >> major >> dot >> minor) || dot != '.' || major > 255 || minor > 255 || in.peek() != EOF)
        fail("\"revision\" in identity is not MAJOR.MINOR (like \"33.11\"): " + quote(rev));
      out.revision_major = static_cast<std::uint8_t>(major);
      out.revision_minor = static_cast<std::uint8_t>(minor);
    }
    if (out.product_name.size() > 255) fail("\"product_name\" in identity is longer than 255 characters");
    if (id.contains("product_name") && !id.contains("product_code")) out.product_code = product_code_for(out.product_name);
  }

  // A product code of the named product's family, so that a 1769 CompactLogix is not announced with a
  // 1756 code: the model's own where it is known, else its family's first (docs/controller-facts.md).
  static std::uint16_t product_code_for(std::string_view product_name) {
    struct Code {
      std::string_view catalogue;
      std::uint16_t code;
    };
    static constexpr Code MODELS[] = {{"1756-L83E", 166}, {"1756-L85E", 168}, {"1769-L33ER", 153}, {"5069-L320ER", 212}};
    static constexpr Code FAMILIES[] = {{"1756-", 166}, {"1769-", 153}, {"5069-", 212}};
    const std::string name = text::upper(product_name);
    for (const Code& m : MODELS)
      if (name.rfind(m.catalogue, 0) == 0 && (name.size() == m.catalogue.size() || name[m.catalogue.size()] == '/'))
        return m.code;
    for (const Code& f : FAMILIES)
      if (name.rfind(f.catalogue, 0) == 0) return f.code;
    return Identity{}.product_code;
  }

  DataType& new_type(const std::string& name) {
    auto [it, inserted] = impl().types.try_emplace(name);
    it->second.name = name;
    return it->second;
  }

  ControllerImage::Impl& impl() { return *image_.impl_; }
  const DataType& type_named(std::string_view n) { return impl().types.find(n)->second; }

  void add_builtin_types() {
    for (const auto& a : ATOMICS) {
      DataType& t = new_type(a.name);
      t.atomic = true;
      t.code = a.code;
      t.size = a.size;
      t.alignment = a.size;
    }
    auto structure = [&](const std::string& name, std::uint16_t id, const std::string& template_name) -> DataType& {
      DataType& t = new_type(name);
      t.predefined = true;
      t.template_id = id;
      t.structure_handle = id;
      t.template_name = template_name;
      t.alignment = 4;
      return t;
    };
    const DataType& dint = type_named("DINT");
    const DataType& sint = type_named("SINT");
    const DataType& boolean = type_named("BOOL");
    {
      DataType& s = structure("STRING", 0x0FCE, "ASCIISTRING82");
      s.members.push_back(Member{"LEN", &dint, 0, 0, std::nullopt, false, 0, 0xC4});
      s.members.push_back(Member{"DATA", &sint, 82, 4, std::nullopt, false, 82, 0x20C2});
      s.size = 88;
      finish_template(s);
      impl().structures.push_back(&s);
    }
    struct Builtin {
      const char* name;
      std::uint16_t id;
      std::vector<const char*> words;
      std::vector<std::pair<const char*, std::uint8_t>> bits;
    };
    // As controllers list them: a first member CTL (DWORD at 0) whose top byte holds the status bits,
    // EN being bit 31 of CTL and bit 7 of byte 3.
    const Builtin builtins[] = {
        {"TIMER", 0x0F83, {"PRE", "ACC"}, {{"EN", 7}, {"TT", 6}, {"DN", 5}}},
        {"COUNTER", 0x0F82, {"PRE", "ACC"}, {{"CU", 7}, {"CD", 6}, {"DN", 5}, {"OV", 4}, {"UN", 3}}},
        {"CONTROL", 0x0F81, {"LEN", "POS"},
         {{"EN", 7}, {"EU", 6}, {"DN", 5}, {"EM", 4}, {"ER", 3}, {"UL", 2}, {"IN", 1}, {"FD", 0}}},
    };
    constexpr std::uint32_t STATUS_BYTE = 3;
    for (const auto& b : builtins) {
      DataType& t = structure(b.name, b.id, b.name);
      t.members.push_back(Member{"CTL", &type_named("DWORD"), 0, 0, std::nullopt, false, 0, CODE_DWORD});
      std::uint32_t offset = 4;
      for (const char* w : b.words) {
        t.members.push_back(Member{w, &dint, 0, offset, std::nullopt, false, 0, 0xC4});
        offset += 4;
      }
      for (const auto& [n, bit] : b.bits)
        t.members.push_back(Member{n, &boolean, 0, STATUS_BYTE, bit, false, bit, CODE_BOOL});
      t.size = offset;
      finish_template(t);
      impl().structures.push_back(&t);
    }
  }

  void read_data_types(const json& types) {
    if (!types.is_object()) fail("\"data_types\" is not a JSON object");
    std::uint16_t next_id = FIRST_USER_TEMPLATE;
    for (const auto& [name, def] : types.items()) {
      const std::string where = "data_types." + name;
      if (impl().types.count(name) != 0) fail("data type " + quote(name) + " redefines a built-in type");
      // Module-defined types carry colons ("AB:1756_DI:I:0").
      if (!valid_identifier(name, true)) fail("data type name " + quote(name) + " is not a valid Logix name" + std::string(NAME_RULE));
      only_keys(def, {"members"}, where);
      if (!def.contains("members")) fail(where + " has no \"members\" list");
      if (!def.at("members").is_array()) fail("\"members\" of " + where + " is not a list");
      if (def.at("members").empty()) fail(where + " has an empty \"members\" list; a structure needs at least one member");
      if (next_id > LAST_USER_TEMPLATE) fail("too many data types");
      DataType& t = new_type(name);
      t.template_id = next_id++;
      t.template_name = name;
      declared_.emplace_back(name, &def.at("members"));
      impl().structures.push_back(&t);
    }
    for (const auto& [name, members] : declared_) lay_out(name);
  }

  const DataType& member_type(const std::string& type_name, const std::string& where) {
    auto it = impl().types.find(type_name);
    if (it == impl().types.end()) fail("unknown type " + quote(type_name) + " in " + where);
    return it->second;
  }

  // Lays out a user type after every type it holds by value; a type met again on the way is a cycle.
  void lay_out(const std::string& name) {
    if (laid_out_.count(name) != 0) return;
    auto active = std::find(laying_out_.begin(), laying_out_.end(), name);
    if (active != laying_out_.end()) {
      std::string chain;
      for (auto it = active; it != laying_out_.end(); ++it) chain += *it + " -> ";
      fail("data types contain each other by value: " + chain + name);
    }
    laying_out_.push_back(name);
    const json* members = nullptr;
    for (const auto& [n, m] : declared_)
      if (n == name) members = m;
    DataType& t = impl().types.find(name)->second;
    std::set<std::string> seen;
    std::uint32_t offset = 0, alignment = 4;
    std::size_t host = 0;  // index of the BOOL host being filled
    bool filling_host = false;
    std::uint8_t host_bits = 0;
    int host_count = 0;
    std::size_t index = 0;
    for (const json& m : *members) {
      const std::string where = "data_types." + name + ".members[" + std::to_string(index++) + "]";
      only_keys(m, {"name", "type", "dims"}, where);
      if (!m.contains("name") || !m.contains("type")) fail(where + " needs \"name\" and \"type\"");
      std::string member_name = text_of(m, "name", where);
      std::string type_name = text_of(m, "type", where);
      const std::string place = where + " (" + member_name + ")";
      if (!valid_identifier(member_name, false)) fail("member name " + quote(member_name) + " in " + where + " is not a valid Logix name" + std::string(NAME_RULE));
      // These would collide with the hidden members the layout adds.
      if (text::lower(member_name).rfind(text::lower(HIDDEN_PREFIX), 0) == 0 || member_name.rfind("__", 0) == 0)
        fail("member name " + quote(member_name) + " in " + where + " is reserved for hidden members");
      if (!seen.insert(text::lower(member_name)).second) fail("duplicate member " + quote(member_name) + " in data_types." + name);
      if (impl().types.find(type_name) == impl().types.end()) fail("unknown type " + quote(type_name) + " in " + place);
      bool user = std::any_of(declared_.begin(), declared_.end(), [&](const auto& d) { return d.first == type_name; });
      if (user) lay_out(type_name);
      const DataType& mt = type_named(type_name);
      std::uint32_t length = 0;
      if (m.contains("dims")) {
        auto dims = read_dims(m.at("dims"), place);
        if (dims.size() != 1) fail("member arrays have one dimension, not " + std::to_string(dims.size()) + ", in " + place);
        length = dims[0];
      }
      Member out;
      out.name = member_name;
      out.type = &mt;
      if (mt.atomic && mt.code == CODE_BOOL && length == 0) {
        if (!filling_host || host_bits == 8) {
          Member h;
          h.name = HIDDEN_PREFIX + name + std::to_string(host_count++);
          h.type = &type_named("SINT");
          h.offset = offset;
          h.hidden = true;
          h.template_type = 0xC2;
          offset += 1;
          host = t.members.size();
          filling_host = true;
          host_bits = 0;
          t.members.push_back(std::move(h));
        }
        out.offset = t.members[host].offset;
        out.bit = host_bits;
        out.template_info = host_bits;
        out.template_type = CODE_BOOL;
        ++host_bits;
        t.members.push_back(std::move(out));
        continue;
      }
      filling_host = false;
      std::uint32_t a = mt.atomic ? mt.size : mt.alignment;
      std::uint64_t size = 0;
      if (mt.atomic && mt.code == CODE_BOOL) {
        length = align_up(length, 32);
        a = 4;
        size = length / 8;
        out.template_type = static_cast<std::uint16_t>(0x2000 | CODE_DWORD);
      } else {
        size = std::uint64_t{mt.size} * (length == 0 ? 1 : length);
        out.template_type = symbol_type(mt, length == 0 ? 0 : 1);
      }
      out.array_length = length;
      // The template counts a BOOL array member in 32-bit words, any other array in elements.
      const std::uint32_t info = out.template_type == (0x2000 | CODE_DWORD) ? length / 32 : length;
      if (info > 0xFFFF) fail("member array of " + std::to_string(length) + " elements is too long in " + place);
      out.template_info = static_cast<std::uint16_t>(info);
      offset = align_up(offset, a);
      out.offset = offset;
      if (offset + size > MAX_TAG_BYTES) fail("data type " + name + " is too large");
      offset += static_cast<std::uint32_t>(size);
      alignment = std::max(alignment, a);
      t.members.push_back(std::move(out));
    }
    t.alignment = alignment;
    t.size = align_up(offset, alignment);
    finish_template(t);
    laying_out_.pop_back();
    laid_out_.insert(name);
  }

  std::vector<std::uint32_t> read_dims(const json& dims, const std::string& where) const {
    if (!dims.is_array() || dims.empty() || dims.size() > 3)
      fail("\"dims\" in " + where + " must list one to three positive whole numbers");
    std::vector<std::uint32_t> out;
    for (const json& d : dims) {
      if (!d.is_number_integer() || d.get<std::int64_t>() <= 0 || d.get<std::int64_t>() > 0x7FFFFFFF)
        fail("\"dims\" in " + where + " must list one to three positive whole numbers, not " + dims.dump());
      out.push_back(static_cast<std::uint32_t>(d.get<std::int64_t>()));
    }
    return out;
  }

  void read_tag_list(const json& list, const std::string& where_list, const std::optional<std::string>& program) {
    if (!list.is_array()) fail(quote(where_list) + " is not a list of tags");
    std::uint32_t instance = 1;
    std::size_t index = 0;
    for (const json& t : list) {
      std::string where = where_list + "[" + std::to_string(index++) + "]";
      only_keys(t, {"name", "type", "dims", "value", "external_access"}, where);
      if (!t.contains("name") || !t.contains("type")) fail(where + " needs \"name\" and \"type\"");
      ImageTag tag;
      tag.name = text_of(t, "name", where);
      where += " (" + tag.name + ")";
      if (!valid_identifier(tag.name, !program)) fail("tag name " + quote(tag.name) + " in " + where + " is not a valid Logix name" + std::string(NAME_RULE));
      if (!program && tag.name.rfind("Program:", 0) == 0) fail("tag name " + quote(tag.name) + " in " + where + " is reserved for programs");
      tag.program = program;
      std::string type_name = text_of(t, "type", where);
      auto it = impl().types.find(type_name);
      if (it == impl().types.end()) fail("unknown type " + quote(type_name) + " in " + where);
      tag.type = &it->second;
      if (t.contains("dims")) tag.dims = read_dims(t.at("dims"), where);
      const bool bool_array = tag.type->atomic && tag.type->code == CODE_BOOL && !tag.dims.empty();
      if (bool_array) {
        if (tag.dims.size() != 1) fail("BOOL arrays have one dimension in " + where);
        tag.dims[0] = align_up(tag.dims[0], 32);
      }
      if (t.contains("external_access")) {
        auto access = t.at("external_access").is_string() ? parse_external_access(t.at("external_access").get<std::string>())
                                                         : std::nullopt;
        if (!access) fail("\"external_access\" in " + where + " is not \"Read/Write\", \"Read Only\" or \"None\"");
        tag.external_access = *access;
      }
      // A BOOL array takes a bit per element, every other array its elements' size each.
      std::uint64_t bytes = bool_array ? tag.dims[0] / 8 : tag.element_size();
      for (auto d : tag.dims) {
        bytes *= bool_array ? 1 : d;
        if (bytes > MAX_TAG_BYTES) fail("tag " + where + " is larger than " + std::to_string(MAX_TAG_BYTES >> 20) + " MiB");
      }
      tag.initial.assign(static_cast<std::size_t>(bytes), 0);
      tag.symbol_type = symbol_type(*tag.type, tag.dims.size());
      tag.instance_id = instance++;
      if (t.contains("value")) {
        try {
          plc::Value v = to_value(t.at("value"));
          if (tag.dims.empty())
            encode_value(*tag.type, v, tag.initial);
          else
            encode_elements(*tag.type, static_cast<std::uint32_t>(tag.element_count()), v, tag.initial);
        } catch (const ImageError& e) {
          fail(std::string(e.what()) + " in " + where);
        }
      }
      std::string full = tag.full_name();
      if (impl().tag_index_lower.count(text::lower(full)) != 0) fail("duplicate tag " + quote(full) + " in " + where);
      impl().tag_index.emplace(full, image_.tags_.size());
      impl().tag_index_lower.emplace(text::lower(full), image_.tags_.size());
      image_.tags_.push_back(std::move(tag));
    }
  }

  void read_programs(const json& programs) {
    if (!programs.is_object()) fail("\"programs\" is not a JSON object");
    for (const auto& [name, list] : programs.items()) {
      if (!valid_identifier(name, false)) fail("program name " + quote(name) + " is not a valid Logix name" + std::string(NAME_RULE));
      image_.programs_.push_back(name);
      read_tag_list(list, "programs." + name, name);
    }
  }

  void read_behaviors(const json& list) {
    if (!list.is_array()) fail("\"behaviors\" is not a list");
    std::size_t index = 0;
    for (const json& b : list) {
      std::string where = "behaviors[" + std::to_string(index++) + "]";
      if (!b.is_object()) fail(where + " is not a JSON object");
      if (!b.contains("tag") || !b.contains("kind")) fail(where + " needs \"tag\" and \"kind\"");
      Behavior out;
      out.tag = text_of(b, "tag", where);
      where += " (" + out.tag + ")";
      auto kind = parse_behavior_kind(text_of(b, "kind", where));
      if (!kind) fail("unknown behaviour kind " + quote(b.at("kind").get<std::string>()) + " in " + where);
      out.kind = *kind;
      switch (out.kind) {
        case BehaviorKind::TOGGLE: only_keys(b, {"tag", "kind", "period_s", "phase_s"}, where); break;
        case BehaviorKind::SINE: only_keys(b, {"tag", "kind", "period_s", "phase_s", "offset", "amplitude"}, where); break;
        case BehaviorKind::SAWTOOTH:
        case BehaviorKind::RAMP: only_keys(b, {"tag", "kind", "period_s", "phase_s", "min", "max"}, where); break;
        case BehaviorKind::COUNTER: only_keys(b, {"tag", "kind", "period_s", "phase_s", "step"}, where); break;
        case BehaviorKind::SEQUENCE: only_keys(b, {"tag", "kind", "period_s", "phase_s", "values"}, where); break;
      }
      if (!b.contains("period_s")) fail(where + " needs \"period_s\"");
      out.period_s = number_of(b, "period_s", where);
      if (!(out.period_s > 0) || !std::isfinite(out.period_s)) fail("\"period_s\" in " + where + " must be more than 0");
      if (b.contains("phase_s")) out.phase_s = number_of(b, "phase_s", where);
      if (b.contains("offset")) out.offset = number_of(b, "offset", where);
      if (b.contains("amplitude")) out.amplitude = number_of(b, "amplitude", where);
      if (b.contains("min")) out.min = number_of(b, "min", where);
      if (b.contains("max")) out.max = number_of(b, "max", where);
      if (b.contains("step")) out.step = number_of(b, "step", where);
      ResolvedPath target;
      try {
        target = image_.resolve(out.tag);
      } catch (const ImageError& e) {
        fail(std::string(e.what()) + " in " + where);
      }
      if (!target.dims.empty() || (target.type->is_structure() && target.type->name != "STRING"))
        fail("behaviour target " + quote(out.tag) + " in " + where + " is not a single value");
      const DataType& type = *target.type;
      const bool is_bool = type.atomic && type.code == CODE_BOOL;
      std::vector<std::uint8_t> scratch(type.size, 0);
      auto check = [&](const plc::Value& v, const char* what) {
        try {
          encode_value(type, v, scratch, target.bit ? std::optional<std::uint8_t>(0) : std::nullopt);
        } catch (const ImageError& e) {
          fail(std::string(what) + " of " + where + ": " + e.what());
        }
      };
      switch (out.kind) {
        case BehaviorKind::TOGGLE:
          if (!is_bool) fail("a toggle needs a BOOL, but " + quote(out.tag) + " is " + type.name + " in " + where);
          break;
        case BehaviorKind::SINE:
        case BehaviorKind::SAWTOOTH:
        case BehaviorKind::RAMP:
        case BehaviorKind::COUNTER: {
          if (!type.atomic || is_bool)
            fail("a " + std::string(text(out.kind)) + " needs a number, but " + quote(out.tag) + " is " + type.name + " in " + where);
          if (out.kind == BehaviorKind::SINE) {
            check(out.offset - std::fabs(out.amplitude), "the lowest value");
            check(out.offset + std::fabs(out.amplitude), "the highest value");
          } else if (out.kind != BehaviorKind::COUNTER) {
            check(out.min, "\"min\"");
            check(out.max, "\"max\"");
          }
          break;
        }
        case BehaviorKind::SEQUENCE: {
          if (!b.contains("values") || !b.at("values").is_array() || b.at("values").empty())
            fail(where + " needs a non-empty \"values\" list");
          for (const json& v : b.at("values")) {
            out.values.push_back(to_value(v));
            check(out.values.back(), "a value");
          }
          break;
        }
      }
      image_.behaviors_.push_back(std::move(out));
    }
  }

  const json& doc_;
  std::string source_;
  ControllerImage image_;
  std::vector<std::pair<std::string, const json*>> declared_;
  std::vector<std::string> laying_out_;
  std::set<std::string> laid_out_;
};

ControllerImage::ControllerImage() : impl_(std::make_unique<Impl>()) {}
ControllerImage::~ControllerImage() = default;
ControllerImage::ControllerImage(ControllerImage&&) noexcept = default;
ControllerImage& ControllerImage::operator=(ControllerImage&&) noexcept = default;

ControllerImage ControllerImage::from_json(const nlohmann::ordered_json& document, const std::string& source_name) {
  return ImageReader(document, source_name).read();
}

ControllerImage ControllerImage::parse(std::string_view json_text, const std::string& source_name) {
  // The JSON library parses without recursion, but copying and walking a document recurse.
  if (const auto at = models::json_nesting_too_deep(json_text))
    throw ImageError(source_name + ": the image nests arrays and objects more than " +
                     std::to_string(models::MAX_JSON_DEPTH) + " levels deep (at byte " + std::to_string(*at) + ").");
  try {
    json doc;
    const models::ReleasedOnExit released(doc);  // the library's destructor allocates, and memory may be short
    try {
      doc = json::parse(json_text.begin(), json_text.end());
    } catch (const json::exception& e) {
      // Not only syntax errors: a number too large for a double is reported as out of range.
      throw ImageError(source_name + ": not valid JSON: " + models::brief_parse_error(e.what()));
    }
    // The library keeps the last of repeated keys: a second "programs" would silently replace the first.
    if (const auto repeated = models::json_duplicate_key(json_text))
      throw ImageError(source_name + ": line " + std::to_string(repeated->line) + ": the key \"" +
                       models::excerpt(repeated->key) + "\" appears a second time in the same object.");
    return from_json(doc, source_name);
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw ImageError("Not enough memory to read the image " + source_name + ".");
  }
}

ControllerImage ControllerImage::load_file(const std::string& path) {
  std::string text;
  try {
    // The name is UTF-8 on every platform; a plain string would be read in the Windows code page.
    text = models::read_regular_file(std::filesystem::path(std::u8string(path.begin(), path.end())), MAX_FILE_BYTES);
  } catch (const models::FileReadError& e) {
    if (e.problem() == models::FileReadError::Problem::CANNOT_OPEN)
      throw ImageError(path + ": cannot open the image file" + (e.detail().empty() ? "" : " (" + e.detail() + ")") + ".");
    if (e.problem() == models::FileReadError::Problem::OUT_OF_MEMORY) throw ImageError(e.what());
    throw ImageError(path + ": the image file " + e.reason() + ".");
  }
  return parse(text, path);
}

nlohmann::ordered_json ControllerImage::identity_map() const {
  return json{{"name", identity_.name},
              {"product_name", identity_.product_name},
              {"vendor_id", identity_.vendor_id},
              {"device_type", identity_.device_type},
              {"product_code", identity_.product_code},
              {"revision", identity_.revision()},
              {"serial", identity_.serial},
              {"slot", identity_.slot}};
}

const ImageTag* ControllerImage::find_tag(std::string_view full_name) const {
  auto it = impl_->tag_index.find(full_name);
  if (it != impl_->tag_index.end()) return &tags_[it->second];
  // Logix names are case-insensitive.
  auto lo = impl_->tag_index_lower.find(text::lower(full_name));
  return lo == impl_->tag_index_lower.end() ? nullptr : &tags_[lo->second];
}

const DataType* ControllerImage::find_type(std::string_view name) const {
  auto it = impl_->types.find(name);
  return it == impl_->types.end() ? nullptr : &it->second;
}

std::vector<const DataType*> ControllerImage::structures() const { return impl_->structures; }

const DataType* ControllerImage::find_template(std::uint16_t template_id) const {
  for (const DataType* t : impl_->structures)
    if (t->template_id == template_id) return t;
  return nullptr;
}

plc::Definitions ControllerImage::typed_definitions() const {
  const auto value = [](const DataType& type) {
    plc::ValueDefinition v;
    v.type_name = type.name;
    v.tag_type = type.atomic ? "atomic" : "struct";
    if (!type.atomic) v.structure = type.template_id;
    return v;
  };
  std::vector<plc::TagDefinition> tags;
  tags.reserve(tags_.size());
  for (const ImageTag& tag : tags_) {
    plc::TagDefinition d{tag.full_name(), value(*tag.type)};
    for (const std::uint32_t n : tag.dims)
      if (n != 0) d.value.dimensions.push_back(n);
    d.value.external_access = std::string(text(tag.external_access));
    tags.push_back(std::move(d));
  }
  std::map<std::uint16_t, const DataType*> by_id;
  for (const DataType* t : impl_->structures) by_id.emplace(t->template_id, t);
  return plc::write_definitions(std::move(tags), [&](std::uint16_t id) -> std::optional<plc::StructureDefinition> {
    const auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    const DataType& type = *it->second;
    plc::StructureDefinition s;
    s.name = type.name;
    s.template_id = type.template_id;
    s.structure_handle = type.structure_handle;
    s.structure_size = type.size;
    s.members.reserve(type.members.size());
    for (const Member& m : type.members) {
      plc::MemberDefinition d{m.name, value(*m.type)};
      d.value.offset = m.offset;
      if (m.bit) d.value.bit = *m.bit;
      if (m.array_length != 0) d.value.dimensions.push_back(m.array_length);
      s.members.push_back(std::move(d));
    }
    return s;
  });
}

Definitions ControllerImage::to_definitions() const {
  plc::JsonDefinitions written = plc::to_json(typed_definitions());
  Definitions out;
  out.tags = std::move(written.tags);
  out.data_types = std::move(written.data_types);
  return out;
}

ResolvedPath ControllerImage::resolve(std::string_view path) const {
  auto error = [&](PathErrorKind kind, const std::string& what) -> PathError {
    return PathError(kind, "path " + quote(path) + ": " + what);
  };
  std::size_t pos = 0;
  if (text::lower(path.substr(0, 8)) == "program:") {
    pos = path.find('.');
    if (pos == std::string_view::npos) throw error(PathErrorKind::SYNTAX, "a program tag needs \"Program:NAME.TAG\"");
    ++pos;
  }
  std::size_t end = path.find_first_of(".[", pos);
  if (end == std::string_view::npos) end = path.size();
  if (end == pos) throw error(PathErrorKind::SYNTAX, "no tag name");
  const ImageTag* tag = find_tag(path.substr(0, end));
  if (tag == nullptr) throw error(PathErrorKind::UNKNOWN_TAG, "no tag " + quote(path.substr(0, end)));
  ResolvedPath out;
  out.tag = tag;
  out.type = tag->type;
  out.dims = tag->dims;
  pos = end;
  while (pos < path.size()) {
    if (out.bit) throw error(PathErrorKind::SYNTAX, "nothing may follow a bit");
    if (path[pos] == '[') {
      std::size_t close = path.find(']', pos);
      if (close == std::string_view::npos) throw error(PathErrorKind::SYNTAX, "unclosed \"[\"");
      if (out.dims.empty()) throw error(PathErrorKind::NOT_AN_ARRAY, "not an array");
      std::vector<std::uint64_t> indices;
      std::string_view inside = path.substr(pos + 1, close - pos - 1);
      std::size_t start = 0;
      while (true) {
        std::size_t comma = inside.find(',', start);
        std::string_view part = inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty() || part.size() > 10 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
          throw error(PathErrorKind::SYNTAX, "bad index " + quote(part));
        indices.push_back(std::stoull(std::string(part)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (indices.size() != out.dims.size())
        throw error(PathErrorKind::SYNTAX, std::to_string(out.dims.size()) + " indices needed, " + std::to_string(indices.size()) + " given");
      std::uint64_t linear = 0;
      for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= out.dims[i]) throw error(PathErrorKind::INDEX_OUT_OF_RANGE, "index out of range");
        linear = linear * out.dims[i] + indices[i];
      }
      if (out.type->atomic && out.type->code == CODE_BOOL) {
        out.offset += static_cast<std::size_t>(linear / 8);
        out.bit = static_cast<std::uint8_t>(linear % 8);
      } else {
        out.offset += static_cast<std::size_t>(linear * out.type->size);
      }
      out.dims.clear();
      pos = close + 1;
      continue;
    }
    if (path[pos] != '.') throw error(PathErrorKind::SYNTAX, "unexpected " + quote(path.substr(pos, 1)));
    std::size_t next = path.find_first_of(".[", pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(pos + 1, next - pos - 1);
    if (segment.empty()) throw error(PathErrorKind::SYNTAX, "empty member name");
    if (!out.dims.empty()) throw error(PathErrorKind::SYNTAX, "an array needs an index before " + quote(segment));
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const DataType& t = *out.type;
      bool integer = t.atomic && t.code != CODE_BOOL && t.code != 0xCA && t.code != 0xCB;
      if (!integer) throw error(PathErrorKind::BAD_BIT, "bits exist only in integers, not in " + t.name);
      if (segment.size() > 2 || std::stoul(std::string(segment)) >= t.size * 8)
        throw error(PathErrorKind::BAD_BIT, "bit " + std::string(segment) + " is outside " + t.name);
      auto n = std::stoul(std::string(segment));
      out.offset += n / 8;
      out.bit = static_cast<std::uint8_t>(n % 8);
      out.type = find_type("BOOL");
      pos = next;
      continue;
    }
    if (out.type->atomic || out.type->name == "STRING") {
      if (out.type->name != "STRING") throw error(PathErrorKind::UNKNOWN_MEMBER, out.type->name + " has no members");
    }
    const Member* m = out.type->member(segment);
    if (m == nullptr) {
      std::string lowered = text::lower(segment);
      for (const Member& candidate : out.type->members)
        if (text::lower(candidate.name) == lowered) m = &candidate;
    }
    if (m == nullptr) throw error(PathErrorKind::UNKNOWN_MEMBER, out.type->name + " has no member " + quote(segment));
    out.offset += m->offset;
    out.type = m->type;
    if (m->bit) {
      out.offset += *m->bit / 8u;
      out.bit = static_cast<std::uint8_t>(*m->bit % 8u);
    } else if (m->array_length > 0) {
      out.dims = {m->array_length};
    }
    pos = next;
  }
  return out;
}

}  // namespace kelmora::image
