// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/definitions_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>


namespace kelmora::plc {

using Json = nlohmann::ordered_json;

namespace {

// ordered_json finds keys by linear search; keys that are unique by construction skip it, which keeps
// a map of 100,000 tags from costing quadratic time.
void append(Json& object, const std::string& key, Json value) {
  auto& entries = object.get_ref<Json::object_t&>();
  static_cast<std::vector<std::pair<const std::string, Json>>&>(entries).emplace_back(key, std::move(value));
}

Json three(const std::vector<std::int64_t>& dimensions) {
  Json out = Json::array();
  for (std::size_t i = 0; i < 3; ++i) out.push_back(i < dimensions.size() ? dimensions[i] : 0);
  return out;
}

class JsonWriter {
 public:
  JsonWriter(const Definitions& definitions, std::size_t max_entries)
      : definitions_(definitions), max_entries_(max_entries) {}

  // Counts the member definitions the JSON would hold, each type's count computed once, and refuses
  // before writing when they pass the limit.
  void check() {
    std::vector<std::size_t> sizes(definitions_.structures.size(), 0);
    std::vector<std::uint8_t> state(definitions_.structures.size(), 0);  // 0 new, 1 open, 2 done
    const auto structure_of = [&](const ValueDefinition& v) -> std::optional<std::uint32_t> {
      if (v.structure && *v.structure < sizes.size()) return v.structure;
      return std::nullopt;
    };
    const auto add = [this](std::size_t a, std::size_t b) { return a > max_entries_ - std::min(b, max_entries_) ? max_entries_ + 1 : a + b; };
    // Iterative post-order: types may nest thousands deep.
    const auto size_of = [&](std::uint32_t root) {
      std::vector<std::pair<std::uint32_t, std::size_t>> stack{{root, 0}};
      while (!stack.empty()) {
        auto& [index, next] = stack.back();
        const StructureDefinition& s = definitions_.structures[index];
        if (state[index] == 2) {
          stack.pop_back();
          continue;
        }
        state[index] = 1;
        if (next < s.members.size()) {
          const auto child = structure_of(s.members[next++].value);
          if (child && state[*child] == 0) stack.push_back({*child, 0});
          continue;
        }
        std::size_t total = 0;
        for (const MemberDefinition& m : s.members) {
          total = add(total, 1);
          // A type met again on its own way down (only a hand-made table can do that) counts once.
          if (const auto child = structure_of(m.value); child && state[*child] == 2) total = add(total, sizes[*child]);
        }
        sizes[index] = total;
        state[index] = 2;
        stack.pop_back();
      }
      return sizes[root];
    };
    std::size_t total = 0;
    for (const TagDefinition& tag : definitions_.tags)
      if (const auto s = structure_of(tag.value)) total = add(total, size_of(*s));
    for (std::uint32_t i = 0; i < definitions_.structures.size(); ++i)
      if (definitions_.structures[i].described) total = add(total, size_of(i));
    if (total > max_entries_) fail();
  }

  Json value(const ValueDefinition& v, bool member) {
    Json d = Json::object();
    d["data_type_name"] = v.type_name;
    d["data_type"] = v.structure ? description(*v.structure) : Json(v.type_name);
    d["tag_type"] = v.tag_type.empty() ? "atomic" : v.tag_type;
    if (!member) d["external_access"] = v.external_access;
    if (member && v.offset) d["offset"] = *v.offset;
    if (member && v.bit) d["bit"] = *v.bit;
    d["dimensions"] = three(v.dimensions);
    if (!member && !v.type_class.empty()) d["type_class"] = v.type_class;
    return d;
  }

  Json description(std::uint32_t index) {
    const StructureDefinition& s = definitions_.structures.at(index);
    Json members = Json::object();
    for (const MemberDefinition& m : s.members) {
      if (++entries_ > max_entries_) fail();
      append(members, m.name, value(m.value, true));
    }
    Json d{{"name", s.name},
           {"internal_tags", std::move(members)},
           {"template_id", s.template_id},
           {"structure_handle", s.structure_handle},
           {"structure_size", s.structure_size}};
    if (!s.unavailable.empty()) d["unavailable"] = s.unavailable;
    return d;
  }

 private:
  [[noreturn]] void fail() const {
    throw DefinitionsTooLarge("The definitions would need more than " + std::to_string(max_entries_) +
                              " member entries written out: their structure types nest too widely to print.");
  }

  const Definitions& definitions_;
  std::size_t max_entries_;
  std::size_t entries_ = 0;
};

// ---- JSON in the looser shapes the builder accepts ----

constexpr std::int64_t MAX_INT64 = std::numeric_limits<std::int64_t>::max();

// "Set" in the sense of the uploaded maps: present, not null, not zero, not empty.
bool truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  // json::empty() is false for every string, so texts are measured themselves.
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  return true;  // binary
}

// An entry as text: strings as they are, anything else in its JSON form.
std::string entry_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> whole_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(MAX_INT64)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// One entry of a dimensions list as a whole number: numbers (fractions cut) and decimal text.
std::optional<std::int64_t> list_dimension(const Json& value) {
  if (value.is_number_integer()) return whole_number(&value);
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // Both bounds exact in double; anything outside cannot be a size we could build.
    if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) {
    std::string_view text = models::trim(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::int64_t> dimensions_of(const Json& value) {
  std::vector<std::int64_t> out;
  if (value.is_array()) {
    for (const Json& item : value) {
      const auto d = list_dimension(item);
      if (d && *d > 0) out.push_back(*d);
    }
  } else if (const auto n = whole_number(&value); n && *n > 0) {
    out.push_back(*n);
  }
  return out;
}

// BASE[COUNT] with the bracket group at the very end; only the last group is split off.
struct ArraySplit {
  std::string_view base;
  std::optional<std::int64_t> count;
};
ArraySplit split_array(std::string_view text) {
  text = models::trim(text);
  if (text.size() < 4 || text.back() != ']') return {text, std::nullopt};
  const std::size_t open = text.rfind('[');
  if (open == std::string_view::npos || open == 0) return {text, std::nullopt};
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty()) return {text, std::nullopt};
  std::int64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {text, std::nullopt};
    const int digit = c - '0';
    count = count > (MAX_INT64 - digit) / 10 ? MAX_INT64 : count * 10 + digit;
  }
  return {text.substr(0, open), count};
}

struct Entries {
  const Json* data_type_name = nullptr;
  const Json* data_type = nullptr;
  const Json* type_class = nullptr;
  const Json* dimensions = nullptr;
  const Json* dim = nullptr;
  const Json* internal_tags = nullptr;
  const Json* tag_type = nullptr;
  const Json* external_access = nullptr;
  const Json* bit = nullptr;
  const Json* offset = nullptr;
  const Json* name = nullptr;
};

void read_entries(const Json& map, Entries& e) {
  for (const auto& [key, value] : map.get_ref<const Json::object_t&>()) {
    const Json* v = &value;
    const std::string_view k = key;
    if (k == "data_type_name") e.data_type_name = v;
    else if (k == "data_type") e.data_type = v;
    else if (k == "type_class") e.type_class = v;
    else if (k == "dimensions") e.dimensions = v;
    else if (k == "dim") e.dim = v;
    else if (k == "internal_tags") e.internal_tags = v;
    else if (k == "tag_type") e.tag_type = v;
    else if (k == "external_access") e.external_access = v;
    else if (k == "bit") e.bit = v;
    else if (k == "offset") e.offset = v;
    else if (k == "name") e.name = v;
  }
}

const Json* find_key(const Json& map, std::string_view key) {
  for (const auto& [k, v] : map.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

const Json::object_t* usable_members(const Json* map) {
  if (map == nullptr || !map->is_object() || map->empty()) return nullptr;
  return &map->get_ref<const Json::object_t&>();
}

class JsonReader {
 public:
  explicit JsonReader(const Json& data_types) {
    if (!data_types.is_object()) return;
    for (const auto& [name, definition] : data_types.get_ref<const Json::object_t&>())
      table_.try_emplace(name, &definition);  // the first entry wins, as a search of the map would
  }

  ValueDefinition value(const Json& definition) {
    ValueDefinition out;
    if (!definition.is_object()) return out;
    Entries own;
    Entries embedded;
    read_entries(definition, own);
    if (own.data_type != nullptr && own.data_type->is_object()) read_entries(*own.data_type, embedded);

    // The type name: the first usable of data_type_name, a text data_type, the embedded description's
    // name or data_type_name, type_class.
    if (truthy(own.data_type_name)) out.type_name = entry_text(own.data_type_name);
    else if (own.data_type != nullptr && own.data_type->is_string()) out.type_name = own.data_type->get<std::string>();
    else if (own.data_type != nullptr && own.data_type->is_object() && truthy(embedded.name)) out.type_name = entry_text(embedded.name);
    else if (own.data_type != nullptr && own.data_type->is_object() && truthy(embedded.data_type_name))
      out.type_name = entry_text(embedded.data_type_name);
    else if (own.type_class != nullptr) out.type_name = entry_text(own.type_class);

    const ArraySplit split = split_array(out.type_name);
    out.dimensions = dimensions(own, embedded);
    if (out.dimensions.empty() && split.count) out.dimensions.push_back(*split.count);

    // An array's members are those of its elements, whose type is the base split once more.
    const std::string_view member_type = out.dimensions.empty() ? split.base : split_array(split.base).base;
    out.structure = members(own, embedded, member_type);

    if (truthy(own.tag_type)) out.tag_type = entry_text(own.tag_type);
    out.external_access = entry_text(own.external_access);
    out.bit = whole_number(own.bit);
    out.offset = whole_number(own.offset);
    out.type_class = entry_text(own.type_class);
    return out;
  }

  // Reads the member lists met so far, and those they lead to. A worklist, not recursion: member lists
  // may nest as deep as the JSON does.
  std::vector<StructureDefinition> take() {
    while (!pending_.empty()) {
      const auto [index, list] = pending_.back();
      pending_.pop_back();
      fill(index, *list);
    }
    return std::move(structures_);
  }

 private:
  static std::vector<std::int64_t> dimensions(const Entries& own, const Entries& embedded) {
    for (const Entries* source : {&own, &embedded}) {
      // A set "dimensions" (a list of zeros included) hides "dim".
      const Json* entry = truthy(source->dimensions) ? source->dimensions : truthy(source->dim) ? source->dim : nullptr;
      if (entry == nullptr) continue;
      if (auto found = dimensions_of(*entry); !found.empty()) return found;
    }
    for (const Json* candidate :
         {own.data_type_name, own.type_class, embedded.name, embedded.data_type_name, embedded.type_class}) {
      if (candidate == nullptr) continue;
      const std::string text = entry_text(candidate);
      if (const ArraySplit split = split_array(text); split.count) return {*split.count};
    }
    return {};
  }

  std::optional<std::uint32_t> members(const Entries& own, const Entries& embedded, std::string_view type_name) {
    if (const Json::object_t* list = usable_members(embedded.internal_tags)) return anonymous(*list);
    if (const Json::object_t* list = usable_members(own.internal_tags)) return anonymous(*list);
    const auto entry = table_.find(type_name);
    if (entry == table_.end() || !entry->second->is_object()) return std::nullopt;
    if (const auto known = named_.find(entry->second); known != named_.end()) return known->second;
    const Json::object_t* list = usable_members(find_key(*entry->second, "internal_tags"));
    if (list == nullptr) {
      const Json* inner = find_key(*entry->second, "data_type");
      if (inner != nullptr && inner->is_object()) list = usable_members(find_key(*inner, "internal_tags"));
    }
    if (list == nullptr) return std::nullopt;
    // Registered before its members are read: a type may refer to itself by name.
    const std::uint32_t index = add(std::string(entry->first), true);
    named_.emplace(entry->second, index);
    pending_.emplace_back(index, list);
    return index;
  }

  std::uint32_t anonymous(const Json::object_t& list) {
    if (const auto known = lists_.find(&list); known != lists_.end()) return known->second;
    const std::uint32_t index = add({}, false);
    lists_.emplace(&list, index);
    pending_.emplace_back(index, &list);
    return index;
  }

  std::uint32_t add(std::string name, bool described) {
    StructureDefinition s;
    s.name = std::move(name);
    s.described = described;
    structures_.push_back(std::move(s));
    return static_cast<std::uint32_t>(structures_.size() - 1);
  }

  void fill(std::uint32_t index, const Json::object_t& list) {
    std::vector<MemberDefinition> out;
    out.reserve(list.size());
    for (const auto& [name, definition] : list) out.push_back({name, value(definition)});
    structures_[index].members = std::move(out);  // `structures_` may have grown meanwhile
  }

  std::unordered_map<std::string_view, const Json*> table_;
  std::map<const Json*, std::uint32_t> named_;
  std::map<const Json::object_t*, std::uint32_t> lists_;
  std::vector<std::pair<std::uint32_t, const Json::object_t*>> pending_;
  std::vector<StructureDefinition> structures_;
};

}  // namespace

JsonDefinitions to_json(const Definitions& definitions, std::size_t max_entries) {
  JsonWriter writer(definitions, max_entries);
  writer.check();
  JsonDefinitions out;
  for (const TagDefinition& tag : definitions.tags) append(out.tags, tag.name, writer.value(tag.value, false));
  for (std::uint32_t i = 0; i < definitions.structures.size(); ++i)
    if (definitions.structures[i].described) append(out.data_types, definitions.structures[i].name, writer.description(i));
  return out;
}

Definitions from_json(const Json& tags, const Json& data_types) {
  Definitions out;
  JsonReader reader(data_types);
  if (tags.is_object()) {
    const auto& table = tags.get_ref<const Json::object_t&>();
    out.tags.reserve(table.size());
    for (const auto& [name, definition] : table) out.tags.push_back({name, reader.value(definition)});
  }
  out.structures = reader.take();
  return out;
}

}  // namespace kelmora::plc
