#include "kelmora/connection/project_snapshot.hpp"

#include <algorithm>

#include "image/project_file.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::connection {

ProjectSnapshot load_project_snapshot(const std::string& file) {
  image::Project project = image::read_project_file(file);
  const image::Definitions definitions = project.image.to_definitions();

  std::vector<models::ControllerTag> records;
  records.reserve(definitions.tags.size());
  for (const auto& [name, definition] : definitions.tags.items())
    records.push_back(models::ControllerTag::from_definition(name, definition));
  std::stable_sort(records.begin(), records.end(), [](const models::ControllerTag& a, const models::ControllerTag& b) {
    return models::lower(a.name) < models::lower(b.name);
  });

  // The nodes point into the notes, so the tree owns them.
  struct Forest {
    std::vector<models::TagNode> roots;
    std::shared_ptr<const image::ProjectNotes> notes;
  };
  auto forest = std::make_shared<Forest>(
      Forest{plc::TagTreeBuilder(definitions.tags, definitions.data_types).build(), project.notes});
  forest->notes->attach(forest->roots);
  std::shared_ptr<const std::vector<models::TagNode>> tree(forest, &forest->roots);
  std::vector<diagnostics::DiagnosticCandidate> candidates = diagnostics::FaultDiscoveryEngine().discover(tree);
  return ProjectSnapshot{ControllerSnapshot(file, project.image.identity_map(), std::move(records), std::move(tree),
                                            std::move(candidates)),
                         std::move(project.warnings)};
}

}  // namespace kelmora::connection
