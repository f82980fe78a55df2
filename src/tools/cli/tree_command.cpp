// SPDX-License-Identifier: Apache-2.0
#include <map>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kelmora/models/tag_node_json.hpp"
#include "command.hpp"
#include "text/count_text.hpp"
#include "offline.hpp"

namespace kelmora::cli {
namespace {

using text::format_count;

using json = nlohmann::ordered_json;

json nullable(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

void write_node(const models::TagNode& node, int depth, std::ostream& out) {
  json line;
  line["depth"] = depth;
  line["name"] = node.name;
  line["full_path"] = node.full_path;
  line["data_type"] = node.data_type.str();
  line["kind"] = std::string(models::text(node.kind));
  line["tag_type"] = node.tag_type.str();
  line["scope"] = node.scope.str();
  line["dimensions"] = node.dimensions;
  line["external_access"] = node.external_access.str();
  line["bit"] = nullable(node.bit);
  line["offset"] = nullable(node.offset);
  line["metadata"] = models::metadata_json(node);
  line["monitorable"] = node.is_monitorable();
  if (!node.description().empty()) line["description"] = std::string(node.description());
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  node.for_each_child([&](const models::TagNode& child) { write_node(child, depth + 1, out); });
}

int run_tree(const Args& args, std::ostream& out, std::ostream& err) {
  OfflineController controller = load_offline(args, err);
  for (const models::TagNode& root : controller.roots) write_node(root, 0, out);
  return EXIT_OK;
}

int run_summary(const Args& args, std::ostream& out, std::ostream& err) {
  // A project's warnings are counted here and listed on request, not poured out on every run.
  const std::string source = offline_source(args);
  if (args.flag("--warnings") && !args.option("--l5x")) throw UsageError("--warnings lists what a project file (--l5x) left out.");
  OfflineController c = args.option("--l5x") ? load_project(source) : load_offline(args, err);
  const image::Identity& id = c.image.identity();
  std::size_t program_tags = 0;
  for (const auto& tag : c.image.tags())
    if (tag.program) ++program_tags;
  std::size_t nodes = 0, monitorable = 0;
  std::map<std::string, std::size_t> kinds;
  models::walk_forest(c.roots, [&](const models::TagNode& node) {
    ++nodes;
    if (node.is_monitorable()) ++monitorable;
    ++kinds[std::string(models::text(node.kind))];
  });
  if (!c.partial.empty())
    out << c.partial << "\n";
  else  // the serial as the machine window shows it: the controller's number in decimal
    out << "Controller: " << id.name << " (" << id.product_name << ", revision " << id.revision() << ", serial "
        << id.serial << ", slot " << static_cast<int>(id.slot) << ")\n";
  out << "Tags: " << format_count(c.image.tags().size()) << " (controller " << format_count(c.image.tags().size() - program_tags)
      << ", program " << format_count(program_tags) << " in " << format_count(c.image.programs().size()) << " program"
      << (c.image.programs().size() == 1 ? "" : "s") << ")\n";
  std::string types;
  for (const plc::StructureDefinition& s : c.definitions.structures) types += (types.empty() ? "" : ", ") + s.name;
  out << "Structure types used: " << format_count(c.definitions.structures.size()) << (types.empty() ? "" : " (" + types + ")") << "\n";
  if (!c.partial.empty()) {
    // A data type or add-on instruction export holds types and no tags: name them.
    std::string held;
    std::size_t count = 0;
    for (const image::DataType* t : c.image.structures())
      if (!t->predefined) held += std::string(count++ == 0 ? "" : ", ") + t->name;
    out << "Structure types in the export: " << format_count(count) << (held.empty() ? "" : " (" + held + ")") << "\n";
  }
  out << "Behaviours: " << format_count(c.image.behaviors().size()) << "\n";
  if (!c.warnings.empty())
    out << "Left out of the project: " << format_count(c.warnings.size())
        << (args.flag("--warnings") ? "" : " (list them with --warnings)") << "\n";
  if (c.undescribed != 0)
    out << "Tags without members (the file shows none for their type): " << format_count(c.undescribed) << "\n";
  out << "Tree nodes: " << format_count(nodes) << ", monitorable " << format_count(monitorable) << "\n";
  out << "Nodes by kind:";
  for (const auto& [kind, count] : kinds) out << " " << kind << " " << format_count(count) << ";";
  out << "\n";
  constexpr std::size_t TOP_ROOTS_SHOWN = 12;
  out << "Top of the tree:\n";
  for (std::size_t i = 0; i < c.roots.size() && i < TOP_ROOTS_SHOWN; ++i) {
    const models::TagNode& root = c.roots[i];
    out << "  " << root.full_path << "  " << root.data_type << "  " << models::text(root.kind);
    if (!root.is_leaf()) out << "  (" << format_count(root.child_count()) << " children)";
    out << "\n";
  }
  if (c.roots.size() > TOP_ROOTS_SHOWN) out << "  ... and " << format_count(c.roots.size() - TOP_ROOTS_SHOWN) << " more tags\n";
  if (args.flag("--warnings") && !c.warnings.empty()) {
    out << "Left out:\n";
    for (const std::string& warning : c.warnings) out << "  " << warning << "\n";
  }
  return EXIT_OK;
}

const bool tree_registered = register_command({
    .name = "tree",
    .usage = "tree --image FILE | --l5x FILE",
    .summary = "Print the tag tree of a controller image or project file, one JSON object per node.",
    .help = "  Reads the controller image FILE (or the .L5X project file), builds the tag tree an upload of that controller gives, and\n"
            "  prints one JSON object per line for every node in walk order (roots sorted by name, each\n"
            "  root before its members, elements and DINT bits). Keys: \"depth\" (0 for a root),\n"
            "  \"name\", \"full_path\", \"data_type\", \"kind\", \"tag_type\", \"scope\", \"dimensions\",\n"
            "  \"external_access\", \"bit\", \"offset\", \"metadata\", \"monitorable\"; absent values are null.\n"
            "  From a project file, a node the project describes also has \"description\", and an alias tag's\n"
            "  metadata names its target in \"alias_for\".\n",
    .options = {"--image", "--l5x"},
    .flags = {},
    .run = run_tree,
});

const bool summary_registered = register_command({
    .name = "summary",
    .usage = "summary --image FILE | --l5x FILE [--warnings]",
    .summary = "Summarise a controller image or project file: identity, tag counts, types and the tag tree.",
    .help = "  Reads the controller image FILE (or the .L5X project file) and prints the controller's name and product, its tag counts\n"
            "  by scope, the structure types its tags use, the tree's node and monitorable node counts, the\n"
            "  nodes per kind and the first tags of the tree. Of a project file it also counts what could not\n"
            "  be read and was left out (a tag, member, type, module tag or value; the rest loads), and with\n"
            "  --warnings lists each with its line and why. A partial export is named (\"Partial export: data\n"
            "  type MY_UDT (no controller)\") in place of the controller.\n",
    .options = {"--image", "--l5x"},
    .flags = {"--warnings"},
    .run = run_summary,
});

}  // namespace
}  // namespace kelmora::cli
