// SPDX-License-Identifier: Apache-2.0
#include "eip/read_planner.hpp"

#include <algorithm>
#include <variant>

#include "eip/client_detail.hpp"
#include "text/count_text.hpp"

namespace eip {

namespace {

// Reply bytes reserved for a value whose type the upload does not tell (a read without upload): the
// largest atomic value.
constexpr std::size_t UNKNOWN_VALUE_BYTES = 8;
constexpr unsigned MAX_BIT = 64;
constexpr std::size_t MAX_RANGE_ELEMENTS = 0xFFFF;  // a read's element count is 16 bits

std::size_t divide_up(std::size_t n, std::size_t d) { return (n + d - 1) / d; }

}  // namespace

// What the walk along a name knows so far: the type reached and its remaining dimensions.
struct ReadPlanner::Root {
  SymbolType type;
  std::vector<std::uint32_t> dims;
  std::optional<unsigned> array_bit;  // a BOOL array element: its bit in the word read
};

ReadPlanner::ReadPlanner(std::uint16_t connection_size, const Upload* upload, bool instance_paths)
    : capacity_(connection_size > SEQUENCE_COUNT_SIZE ? connection_size - SEQUENCE_COUNT_SIZE : 0u),
      upload_(upload),
      instance_paths_(instance_paths && upload != nullptr) {
  if (upload_ == nullptr) return;
  tags_.reserve(upload_->tags.size());
  for (const TagInfo& t : upload_->tags) tags_.emplace(t.name, &t);
}

// "Counts.5" names bit 5 of Counts: splits it off and returns the rest of the name, or sets the error.
std::optional<std::string> ReadPlanner::split_bit(ReadPlan& plan) const {
  const std::string& name = plan.name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size() ||
      name.find_first_not_of("0123456789", dot + 1) != std::string::npos)
    return name;
  const auto n = detail::whole_number(std::string_view(name).substr(dot + 1));
  if (!n || *n >= MAX_BIT) {
    plan.error = "'" + name + "' names bit " + name.substr(dot + 1) + ", but integers have at most 64 bits.";
    return std::nullopt;
  }
  plan.bit = static_cast<unsigned>(*n);
  return name.substr(0, dot);
}

// The uploaded tag the path starts with ("Name" or "Program:X.Name").
bool ReadPlanner::find_root(ReadPlan& plan, Root& root) const {
  if (upload_ == nullptr || plan.path.empty()) return false;
  std::string name = std::get<SymbolicSegment>(plan.path[0]).name;
  std::size_t segments = 1;
  if (is_program_symbol(name)) {
    if (plan.path.size() < 2 || !std::holds_alternative<SymbolicSegment>(plan.path[1])) return false;
    name += "." + std::get<SymbolicSegment>(plan.path[1]).name;
    segments = 2;
  }
  const auto it = tags_.find(name);
  if (it == tags_.end()) return false;
  plan.instance = it->second->instance;
  plan.root_segments = segments;
  root.type = it->second->type;
  for (unsigned d = 0; d < root.type.dimensions(); ++d) root.dims.push_back(it->second->dimensions[d]);
  return true;
}

// Walks the elements and members after the root. Returns true with root at the type the name ends on;
// false when the walk leaves what the upload can tell (the controller then answers for the name), or
// when the name ends on a BOOL member, whose type is then set.
bool ReadPlanner::resolve_members(ReadPlan& plan, Root& root) const {
  const auto& templates = upload_->templates;
  for (std::size_t i = plan.root_segments; i < plan.path.size(); ++i) {
    if (std::holds_alternative<ElementSegment>(plan.path[i])) {
      std::size_t n = 0;
      while (i + n < plan.path.size() && std::holds_alternative<ElementSegment>(plan.path[i + n])) ++n;
      if (n != root.dims.size()) return false;  // let the controller answer for a wrong index count
      if (detail::is_bool_array(root.type)) {
        auto& el = std::get<ElementSegment>(plan.path[i]);
        root.array_bit = el.index % 32;
        el.index /= 32;
      }
      root.dims.clear();
      i += n - 1;
      continue;
    }
    const auto& member_name = std::get<SymbolicSegment>(plan.path[i]).name;
    if (!root.dims.empty() || !root.type.is_struct() || root.array_bit) return false;
    const auto tt = templates.find(root.type.template_id());
    if (tt == templates.end()) return false;
    const TemplateMember* member = nullptr;
    for (const TemplateMember& m : tt->second.members)
      if (m.name == member_name) member = &m;
    if (member == nullptr) return false;
    if (!member->type.is_struct() && member->type.atomic_code() == type_code::BOOL && member->type.dimensions() == 0) {
      plan.type = member->type;  // a BOOL member is read by its name; the controller answers with a BOOL
      return false;
    }
    root.type = member->type;
    root.dims.clear();
    if (root.type.dimensions() > 0) root.dims.push_back(member->info);
  }
  return true;
}

// The element count and value bytes of the type reached.
void ReadPlanner::size_value(ReadPlan& plan, Root& root) const {
  if (root.array_bit) {
    if (plan.bit) {
      plan.error = "'" + plan.name + "' names a bit of a BOOL, which has none.";
      return;
    }
    plan.bit = root.array_bit;
    plan.type = SymbolType::atomic(type_code::DWORD);
    plan.value_bytes = 4;
    plan.sized = true;
    return;
  }
  SymbolType type = root.type;
  std::size_t count = 1;
  for (std::uint32_t d : root.dims) count *= d;
  if (!root.dims.empty()) {
    plan.whole_array = true;
    if (detail::is_bool_array(type)) {
      plan.bools = count;
      count = divide_up(count, 32);
      type = SymbolType::atomic(type_code::DWORD);
    } else {
      type = SymbolType{static_cast<std::uint16_t>(type.raw & ~0x6000)};
    }
    if (count == 0) return;
    if (count > MAX_RANGE_ELEMENTS) {
      // One request counts at most 65,535 elements: longer arrays are read in ranges and joined.
      for (std::size_t first = 0; first < count; first += MAX_RANGE_ELEMENTS)
        plan.ranges.push_back({first, static_cast<std::uint16_t>(std::min(count - first, MAX_RANGE_ELEMENTS))});
      plan.array_dims = plan.bools ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(count)} : root.dims;
    } else {
      if (plan.bools) plan.path.emplace_back(ElementSegment{0});  // BOOL arrays are addressed by their words
      plan.elements = static_cast<std::uint16_t>(count);
    }
  }
  std::size_t size = 0;
  try {
    size = detail::element_size(type, upload_->templates);
  } catch (const Error&) {
    // Without a size no range can be checked: the read would not be whole.
    if (!plan.ranges.empty())
      plan.error = "'" + plan.name + "' is an array of " + kelmora::text::format_count(static_cast<std::int64_t>(count)) +
                   " elements of a type whose size the upload does not tell, so it cannot be read in ranges.";
    return;
  }
  plan.type = type;
  plan.value_bytes = size * count;
  plan.sized = true;
  // More than one value may hold is refused before anything is sent, never read in part.
  if (plan.whole_array && plan.value_bytes > detail::MAX_VALUE_BYTES)
    plan.error = "'" + plan.name + "' holds " + kelmora::text::format_count(static_cast<std::int64_t>(plan.value_bytes)) +
                 " bytes, more than the " + kelmora::text::format_count(static_cast<std::int64_t>(detail::MAX_VALUE_BYTES)) +
                 " bytes one read takes; read parts of it by their elements.";
}

Path range_path(const ReadPlan& plan, const ReadRange& range) {
  Path out = plan.path;
  // The first element's indexes, last dimension fastest, as the controller lays arrays out.
  std::vector<std::uint32_t> index(plan.array_dims.size());
  std::size_t rest = range.first;
  for (std::size_t d = plan.array_dims.size(); d-- > 0;) {
    const std::size_t n = std::max<std::uint32_t>(plan.array_dims[d], 1);
    index[d] = static_cast<std::uint32_t>(rest % n);
    rest /= n;
  }
  for (const std::uint32_t i : index) out.emplace_back(ElementSegment{i});
  return out;
}

// "Program:X" (if any), class 0x6B, instance n, then the elements and members as they were.
void ReadPlanner::use_instance_path(ReadPlan& plan) const {
  if (!instance_paths_ || plan.instance == 0) return;
  Path by_instance;
  if (plan.root_segments == 2) by_instance.push_back(plan.path[0]);
  by_instance.emplace_back(ClassSegment{cip_class::SYMBOL});
  by_instance.emplace_back(InstanceSegment{plan.instance});
  by_instance.insert(by_instance.end(), plan.path.begin() + static_cast<std::ptrdiff_t>(plan.root_segments),
                     plan.path.end());
  plan.path = std::move(by_instance);
}

void ReadPlanner::size_request(ReadPlan& plan, const std::string& base) const {
  if (plan.bit && plan.type && (plan.type->is_struct() || !detail::is_integer_code(plan.type->atomic_code()))) {
    static const std::map<std::uint16_t, Template> none;
    plan.error = "'" + plan.name + "' names a bit, but " + base + " is a " +
                 type_name(*plan.type, upload_ ? upload_->templates : none) + ", not an integer.";
    return;
  }
  // A ranged read's longest path is its last range's.
  plan.request_bytes = plan.ranges.empty()
                           ? encoded_size(request::read_tag(plan.path, plan.elements))
                           : encoded_size(request::read_tag(range_path(plan, plan.ranges.back()), plan.ranges.back().elements));
  if (plan.request_bytes + FRAGMENT_OFFSET_SIZE > capacity_) {
    plan.error = "The tag name '" + plan.name + "' is too long to send over this connection.";
    return;
  }
  const bool structure = plan.type && plan.type->is_struct();
  plan.reply_bytes = REPLY_HEADER_SIZE + tag_data_header_size(structure) + plan.value_bytes;
  // A reply that cannot share a packet with anything goes alone, in fragments.
  plan.fragmented =
      !plan.ranges.empty() || plan.reply_bytes + multiple_service_overhead(1) + REPLY_HEADER_SIZE > capacity_ ||
      plan.request_bytes + FRAGMENT_OFFSET_SIZE + MESSAGE_ROUTER_PATH_SIZE + multiple_service_overhead(1) > capacity_;
}

ReadPlan ReadPlanner::plan(const std::string& name) const {
  ReadPlan plan;
  plan.name = name;
  plan.value_bytes = UNKNOWN_VALUE_BYTES;
  const std::optional<std::string> base = split_bit(plan);
  if (!base) return plan;
  try {
    plan.path = tag_path(*base);
  } catch (const Error& e) {
    plan.error = e.what();
    return plan;
  }
  Root root;
  // Where the upload does not tell the whole way, the controller answers for the rest.
  if (find_root(plan, root) && resolve_members(plan, root)) {
    size_value(plan, root);
    if (!plan.error.empty()) return plan;
  }
  use_instance_path(plan);
  size_request(plan, *base);
  return plan;
}

ReadBatch ReadPlanner::plan_batch(const std::vector<std::string>& names) const {
  ReadBatch batch;
  batch.names = names;
  batch.plans.reserve(names.size());
  for (const std::string& n : names) batch.plans.push_back(plan(n));

  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < batch.plans.size(); ++i) {
    const ReadPlan& p = batch.plans[i];
    if (!p.error.empty()) continue;
    (p.fragmented ? batch.fragmented : pending).push_back(i);
  }
  std::vector<std::size_t> rest;
  while (!pending.empty()) {
    std::vector<std::size_t> reads;  // of this packet, in packing order
    std::size_t request_size = PACKED_REQUEST_OVERHEAD;
    std::size_t reply_size = PACKED_REPLY_OVERHEAD;
    rest.clear();
    bool full = false;
    for (std::size_t i : pending) {
      const ReadPlan& p = batch.plans[i];
      full = full || capacity_ - std::max(request_size, reply_size) < SMALLEST_PACKED_READ;
      const bool fits = !full && request_size + p.request_bytes + ITEM_OFFSET_SIZE <= capacity_ &&
                        reply_size + p.reply_bytes + ITEM_OFFSET_SIZE <= capacity_ &&
                        reads.size() < MAX_PACKED_READS;
      if (fits) {
        reads.push_back(i);
        request_size += p.request_bytes + ITEM_OFFSET_SIZE;
        reply_size += p.reply_bytes + ITEM_OFFSET_SIZE;
      } else {
        rest.push_back(i);
      }
    }
    Request request;
    if (reads.size() == 1) {
      const ReadPlan& p = batch.plans[reads[0]];
      request = request::read_tag(p.path, p.elements);
    } else {
      std::vector<Request> items;
      items.reserve(reads.size());
      for (std::size_t i : reads) items.push_back(request::read_tag(batch.plans[i].path, batch.plans[i].elements));
      request = request::multiple_service(items);
    }
    batch.packets.push_back(ReadPacket{std::move(reads), CheckedRequest(request)});
    pending.swap(rest);
  }
  return batch;
}

std::size_t ReadPlanner::packing_bound(const std::vector<std::string>& names) const {
  std::size_t request_bytes = 0;
  std::size_t reply_bytes = 0;
  std::size_t fragments = 0;
  for (const std::string& n : names) {
    const ReadPlan p = plan(n);
    if (!p.error.empty()) continue;
    if (p.fragmented) {
      const std::size_t per = capacity_ - REPLY_HEADER_SIZE - tag_data_header_size(p.type && p.type->is_struct());
      fragments += divide_up(p.value_bytes, per);
      continue;
    }
    request_bytes += p.request_bytes + ITEM_OFFSET_SIZE;
    reply_bytes += p.reply_bytes + ITEM_OFFSET_SIZE;
  }
  return fragments + std::max(divide_up(request_bytes, capacity_ - PACKED_REQUEST_OVERHEAD),
                              divide_up(reply_bytes, capacity_ - PACKED_REPLY_OVERHEAD));
}

}  // namespace eip
