#include "kelmora/plc/tag_tree_builder.hpp"
#include "kelmora/models/tag_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "kelmora/errors.hpp"

namespace kelmora::plc {

using models::NodeKind;
using models::NodeMetadata;
using models::TagNode;
using models::Text;
using Json = TagTreeBuilder::Json;

const std::vector<TagTreeBuilder::BuiltinFallback> TagTreeBuilder::BUILTIN_MEMBER_FALLBACKS = {
    {"COUNTER",
     {{"PRE", Json{{"tag_type", "atomic"}, {"data_type_name", "DINT"}}},
      {"ACC", Json{{"tag_type", "atomic"}, {"data_type_name", "DINT"}}}}},
};

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Texts every forest repeats; interned once instead of once per node.
struct CommonTexts {
  Text atomic{"atomic"};
  Text array{"array"};
  Text controller{"Controller"};
  Text program{"Program"};
  Text boolean{"BOOL"};
  Text dint{"DINT"};
};
const CommonTexts& common() {
  static const CommonTexts texts;
  return texts;
}

const Json& zero_dimensions() {
  static const Json zeros = Json::array({0, 0, 0});
  return zeros;
}

// "Non-empty" and "set" in the sense of the uploaded maps: present, not null, not zero, not empty.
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
  return value->dump();
}

std::optional<std::int64_t> whole_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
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
    out.reserve(value.size());
    for (const Json& item : value) {
      const auto d = list_dimension(item);
      if (d && *d > 0) out.push_back(*d);
    }
  } else if (const auto n = whole_number(&value); n && *n > 0) {
    out.push_back(*n);
  }
  return out;
}

std::int64_t saturating_product(const std::vector<std::int64_t>& dimensions) {
  std::int64_t product = 1;
  for (const std::int64_t d : dimensions) {
    if (d == 0) return 0;
    if (product > kInt64Max / d) product = kInt64Max;
    else product *= d;
  }
  return product;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
  return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

using models::upper;

bool is_dint(std::string_view base_type) {
  return base_type.size() == 4 && upper(base_type) == "DINT";
}

const Text& scope_of(std::string_view path) {
  return path.starts_with("Program:") ? common().program : common().controller;
}

const Json* find_key(const Json& map, std::string_view key) {
  for (const auto& [k, v] : map.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

void append_number(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

std::optional<TagTreeBuilder::ArrayPattern::Match> TagTreeBuilder::ArrayPattern::match(std::string_view text) const {
  if (text.size() < 4 || text.back() != ']') return std::nullopt;
  const std::size_t open = text.rfind('[');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty()) return std::nullopt;
  std::int64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    count = count > (kInt64Max - digit) / 10 ? kInt64Max : count * 10 + digit;
  }
  return Match{text.substr(0, open), count};
}

TagTreeBuilder::TagTreeBuilder(const Json& tags, const Json& data_types, int max_array_elements, int max_depth)
    : tags_(tags), data_types_(data_types), max_array_elements_(max_array_elements), max_depth_(max_depth) {
  if (max_array_elements < 0) throw InvalidArgument("The array element limit must not be negative.");
  if (max_depth < 0) throw InvalidArgument("The depth limit must not be negative.");
  if (data_types_.is_object()) {
    const auto& table = data_types_.get_ref<const Json::object_t&>();
    data_type_index_.reserve(table.size());
    // The first entry wins should a map ever repeat a name, as a search of the map would.
    for (const auto& [name, definition] : table) data_type_index_.try_emplace(name, &definition);
  }
}

std::vector<TagNode> TagTreeBuilder::build() const {
  std::vector<TagNode> roots;
  if (!tags_.is_object()) return roots;
  const auto& table = tags_.get_ref<const Json::object_t&>();

  struct Root {
    std::string key;
    const std::pair<const std::string, Json>* entry;
  };
  std::vector<Root> order;
  order.reserve(table.size());
  for (const auto& entry : table) order.push_back({models::lower(entry.first), &entry});
  // std::string compares char_traits<char>, i.e. as unsigned bytes: character code order for UTF-8.
  std::stable_sort(order.begin(), order.end(), [](const Root& a, const Root& b) { return a.key < b.key; });

  roots.reserve(order.size());
  std::vector<Text> active_types;
  active_types.reserve(static_cast<std::size_t>(std::min(max_depth_, 64)) + 1);
  for (const Root& root : order) {
    const std::string& name = root.entry->first;
    roots.push_back(_build_node(name, name, Definition::of(&root.entry->second), 0, active_types, std::nullopt,
                                nullptr));
  }
  return roots;
}

TagTreeBuilder::Definition TagTreeBuilder::Definition::of(const Json* definition) {
  Definition out;
  if (definition == nullptr || !definition->is_object()) return out;
  // One pass over the entries instead of a search per key.
  const auto read = [](const Json& map, Entries& entries) {
    for (const auto& [key, value] : map.get_ref<const Json::object_t&>()) {
      const Json* v = &value;
      const std::string_view k = key;
      if (k == "data_type_name") entries.data_type_name = v;
      else if (k == "data_type") entries.data_type = v;
      else if (k == "type_class") entries.type_class = v;
      else if (k == "dimensions") entries.dimensions = v;
      else if (k == "dim") entries.dim = v;
      else if (k == "internal_tags") entries.internal_tags = v;
      else if (k == "tag_type") entries.tag_type = v;
      else if (k == "external_access") entries.external_access = v;
      else if (k == "bit") entries.bit = v;
      else if (k == "offset") entries.offset = v;
      else if (k == "name") entries.name = v;
    }
  };
  read(*definition, out.own);
  if (out.own.data_type != nullptr && out.own.data_type->is_object()) read(*out.own.data_type, out.embedded);
  return out;
}

std::string TagTreeBuilder::_raw_type_name(const Definition& definition) {
  const Entries& own = definition.own;
  if (truthy(own.data_type_name)) return entry_text(own.data_type_name);
  if (own.data_type != nullptr && own.data_type->is_string()) return own.data_type->get<std::string>();
  if (own.data_type != nullptr && own.data_type->is_object()) {
    if (truthy(definition.embedded.name)) return entry_text(definition.embedded.name);
    if (truthy(definition.embedded.data_type_name)) return entry_text(definition.embedded.data_type_name);
  }
  if (own.type_class != nullptr) return entry_text(own.type_class);
  return {};
}

TagTreeBuilder::Split TagTreeBuilder::_split_type_and_dimensions(std::string_view raw_type) {
  const std::string_view trimmed = models::trim(raw_type);
  if (const auto match = _ARRAY_PATTERN.match(trimmed)) return {match->base, {match->count}};
  return {trimmed, {}};
}

std::vector<std::int64_t> TagTreeBuilder::_dimensions(const Definition& definition,
                                                      std::vector<std::int64_t> bracket) {
  for (const Entries* source : {&definition.own, &definition.embedded}) {
    // A set "dimensions" (a list of zeros included) hides "dim": "dim" is often the number of
    // dimensions, which read as a size would turn a scalar into a one-element array.
    const Json* entry = truthy(source->dimensions) ? source->dimensions
                        : truthy(source->dim)      ? source->dim
                                                   : nullptr;
    if (entry == nullptr) continue;
    if (auto found = dimensions_of(*entry); !found.empty()) return found;
  }
  for (const Json* candidate : {definition.own.data_type_name, definition.own.type_class, definition.embedded.name,
                                definition.embedded.data_type_name, definition.embedded.type_class}) {
    if (candidate == nullptr) continue;
    const std::string text = entry_text(candidate);
    if (const auto match = _ARRAY_PATTERN.match(models::trim(text))) return {match->count};
  }
  return bracket;
}

TagTreeBuilder::Definition TagTreeBuilder::_scalar_definition(const Definition& definition, const Json& base_type) {
  Definition element = definition;
  element.own.dimensions = &zero_dimensions();
  element.own.dim = &zero_dimensions();
  element.own.data_type_name = &base_type;
  element.own.type_class = &base_type;
  const Json* data_type = definition.own.data_type;
  if (data_type != nullptr && data_type->is_string()) element.own.data_type = &base_type;
  if (data_type != nullptr && data_type->is_object()) {
    element.embedded.name = &base_type;
    element.embedded.data_type_name = &base_type;
    element.embedded.type_class = &base_type;
    element.embedded.dimensions = &zero_dimensions();
    element.embedded.dim = &zero_dimensions();
  }
  return element;
}

const Json* TagTreeBuilder::data_type_entry(std::string_view name) const {
  const auto it = data_type_index_.find(name);
  return it == data_type_index_.end() ? nullptr : it->second;
}

TagTreeBuilder::Members TagTreeBuilder::_members(const Definition& definition, const Text& base_type) const {
  const auto usable = [](const Json* map) -> const Json::object_t* {
    if (map == nullptr || !map->is_object() || map->empty()) return nullptr;
    return &map->get_ref<const Json::object_t&>();
  };
  const Json::object_t* found = usable(definition.embedded.internal_tags);
  if (found == nullptr) found = usable(definition.own.internal_tags);
  if (found == nullptr) {
    if (const Json* entry = data_type_entry(base_type.str()); entry != nullptr && entry->is_object()) {
      found = usable(find_key(*entry, "internal_tags"));
      if (found == nullptr) {
        const Json* inner = find_key(*entry, "data_type");
        if (inner != nullptr && inner->is_object()) found = usable(find_key(*inner, "internal_tags"));
      }
    }
  }
  return _with_builtin_fallbacks(found, base_type);
}

TagTreeBuilder::Members TagTreeBuilder::_with_builtin_fallbacks(const Json::object_t* members, const Text& base_type) {
  Members out;
  out.uploaded = members;
  const std::string key = upper(base_type.str());
  for (const BuiltinFallback& fallback : BUILTIN_MEMBER_FALLBACKS) {
    if (fallback.type != key) continue;
    out.fallbacks = &fallback.members;
    for (std::size_t i = 0; i < fallback.members.size(); ++i) {
      const std::string& name = fallback.members[i].name;
      const bool present = members != nullptr && std::any_of(members->begin(), members->end(), [&](const auto& m) {
                             return m.first == name;
                           });
      if (!present) out.missing_fallbacks |= 1U << i;
    }
  }
  return out;
}

bool TagTreeBuilder::Members::empty() const {
  return (uploaded == nullptr || uploaded->empty()) && missing_fallbacks == 0;
}

template <class Visit>
void TagTreeBuilder::Members::for_each(Visit&& visit) const {
  if (uploaded != nullptr)
    for (const auto& [name, definition] : *uploaded) visit(std::string_view(name), definition);
  if (fallbacks != nullptr)
    for (std::size_t i = 0; i < fallbacks->size(); ++i)
      if ((missing_fallbacks & (1U << i)) != 0) visit(std::string_view((*fallbacks)[i].name), (*fallbacks)[i].definition);
}

NodeKind TagTreeBuilder::_classify(const Text& base_type, const Members& members) {
  if (contains(ATOMIC_TYPES, base_type.str()) || members.empty()) return NodeKind::ATOMIC;
  if (contains(BUILTIN_TYPES, base_type.str())) return NodeKind::BUILTIN;
  return NodeKind::UDT;
}

bool TagTreeBuilder::_hidden_member(std::string_view name) {
  const std::string head = upper(name.substr(0, 4));
  return head.starts_with("ZZZZ") || head.starts_with("__");
}

TagNode TagTreeBuilder::_build_node(std::string name, std::string path, const Definition& definition, int depth,
                                    std::vector<Text>& active_types, std::optional<NodeKind> forced_kind,
                                    const Text* parent_type) const {
  const std::string raw_type = _raw_type_name(definition);
  Split split = _split_type_and_dimensions(raw_type);
  const Text base_type(split.base);
  const bool element = forced_kind == NodeKind::ARRAY_ELEMENT;
  // Dimensions only decide whether this is an array root, which an element never is.
  if (!element) {
    std::vector<std::int64_t> dimensions = _dimensions(definition, std::move(split.dimensions));
    if (!dimensions.empty())
      return _build_array(std::move(name), std::move(path), definition, base_type, std::move(dimensions), depth,
                          active_types);
  }

  const bool depth_limited = depth >= max_depth_;
  const bool recursive =
      !depth_limited && std::find(active_types.begin(), active_types.end(), base_type) != active_types.end();
  // A node that stops here keeps no children, so its members are never needed.
  const Members members = depth_limited || recursive ? Members{} : _members(definition, base_type);

  TagNode node;
  node.name = std::move(name);
  node.full_path = std::move(path);
  node.data_type = base_type;
  node.kind = forced_kind ? *forced_kind : _classify(base_type, members);
  node.tag_type = truthy(definition.own.tag_type) ? Text(entry_text(definition.own.tag_type)) : common().atomic;
  node.scope = scope_of(node.full_path);
  node.external_access = Text(entry_text(definition.own.external_access));
  node.bit = whole_number(definition.own.bit);
  node.offset = whole_number(definition.own.offset);
  node.meta.shape = NodeMetadata::Shape::NODE;
  node.meta.raw_type = Text(raw_type);
  node.meta.type_class = Text(entry_text(definition.own.type_class));
  if (parent_type != nullptr) {
    node.meta.has_parent = true;
    node.meta.parent_type = *parent_type;
  }

  if (depth_limited) {
    node.kind = NodeKind::DEPTH_LIMIT;
    return node;
  }
  if (recursive) {
    node.kind = NodeKind::RECURSIVE_REFERENCE;
    return node;
  }
  if (members.empty() || contains(ATOMIC_TYPES, base_type.str())) {
    node.kind = element ? NodeKind::ARRAY_ELEMENT : NodeKind::ATOMIC;
    if (is_dint(base_type.str())) _add_dint_bits(node);
    return node;
  }

  std::size_t visible = 0;
  members.for_each([&](std::string_view member_name, const Json&) { visible += _hidden_member(member_name) ? 0 : 1; });
  node.children.reserve(visible);
  active_types.push_back(base_type);
  members.for_each([&](std::string_view member_name, const Json& member) {
    if (_hidden_member(member_name)) return;
    std::string member_path;
    member_path.reserve(node.full_path.size() + 1 + member_name.size());
    member_path.append(node.full_path).append(1, '.').append(member_name);
    node.children.push_back(_build_node(std::string(member_name), std::move(member_path), Definition::of(&member),
                                        depth + 1, active_types, std::nullopt, &node.data_type));
  });
  active_types.pop_back();
  return node;
}

TagNode TagTreeBuilder::_build_array(std::string name, std::string path, const Definition& definition,
                                     const Text& base_type, std::vector<std::int64_t> dimensions, int depth,
                                     std::vector<Text>& active_types) const {
  TagNode root;
  root.name = std::move(name);
  root.full_path = std::move(path);
  root.data_type = Text(_format_array_type(base_type.str(), dimensions));
  root.kind = NodeKind::ARRAY;
  root.tag_type = common().array;
  root.scope = scope_of(root.full_path);
  root.external_access = Text(entry_text(definition.own.external_access));
  root.meta.shape = NodeMetadata::Shape::ARRAY_ROOT;
  root.meta.raw_type = base_type;
  root.meta.element_count = saturating_product(dimensions);

  const auto limit = static_cast<std::int64_t>(max_array_elements_);
  const std::int64_t kept = std::min(root.meta.element_count, limit);
  if (root.meta.element_count > limit) {
    root.meta.truncated = true;
    root.meta.shown_elements = max_array_elements_;
  }

  const Json base_type_text = base_type.str();
  const Definition element = _scalar_definition(definition, base_type_text);
  root.children.reserve(static_cast<std::size_t>(kept));
  std::vector<std::int64_t> index(dimensions.size(), 0);
  std::string label;
  for (std::int64_t k = 0; k < kept; ++k) {
    label.assign(1, '[');
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (i > 0) label.push_back(',');
      append_number(label, index[i]);
    }
    label.push_back(']');
    TagNode child = _build_node(label, root.full_path + label, element, depth + 1, active_types,
                                NodeKind::ARRAY_ELEMENT, nullptr);
    child.kind = NodeKind::ARRAY_ELEMENT;
    root.children.push_back(std::move(child));
    // Row-major: the last index varies fastest.
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < dimensions[i]) break;
      index[i] = 0;
    }
  }
  root.dimensions = std::move(dimensions);
  return root;
}

void TagTreeBuilder::_add_dint_bits(TagNode& node) {
  static const std::array<std::string, 32> names = [] {
    std::array<std::string, 32> out;
    // Appended rather than "." + to_string(n): GCC 12 at -O3 reports a false -Wrestrict overlap for the latter.
    for (std::size_t n = 0; n < out.size(); ++n) out[n].append(".").append(std::to_string(n));
    return out;
  }();
  node.children.reserve(node.children.size() + names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    TagNode& bit = node.children.emplace_back();
    bit.name = names[n];
    bit.full_path.reserve(node.full_path.size() + names[n].size());
    bit.full_path.append(node.full_path).append(names[n]);
    bit.data_type = common().boolean;
    bit.kind = NodeKind::ATOMIC;
    bit.tag_type = common().atomic;
    bit.scope = node.scope;
    bit.external_access = node.external_access;
    bit.bit = static_cast<std::int64_t>(n);
    bit.meta.shape = NodeMetadata::Shape::DINT_BIT;
    bit.meta.parent_type = common().dint;
  }
}

std::string TagTreeBuilder::_format_array_type(std::string_view base_type, const std::vector<std::int64_t>& dimensions) {
  std::string out(base_type);
  for (const std::int64_t d : dimensions) {
    out.push_back('[');
    append_number(out, d);
    out.push_back(']');
  }
  return out;
}

}  // namespace kelmora::plc
