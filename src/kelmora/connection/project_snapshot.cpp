// SPDX-License-Identifier: Apache-2.0
#include "kelmora/connection/project_snapshot.hpp"

#include "kelmora/image/project_file.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::connection {

ProjectSnapshot load_project_snapshot(const std::string& file) {
  image::Project project = image::read_project_file(file);
  std::vector<models::ControllerTag> records;
  std::vector<models::TagNode> roots;
  {
    // The definitions live only as long as the records and the tree are being made.
    const plc::Definitions definitions = project.typed_definitions();
    records = sorted_tag_records(definitions);
    roots = plc::TagTreeBuilder(definitions).build();
  }

  // The nodes point into the notes, so the tree owns them.
  struct Forest {
    std::vector<models::TagNode> roots;
    std::shared_ptr<const image::ProjectNotes> notes;
  };
  auto forest = std::make_shared<Forest>(Forest{std::move(roots), project.notes});
  forest->notes->attach(forest->roots);
  std::shared_ptr<const std::vector<models::TagNode>> tree(forest, &forest->roots);
  std::vector<diagnostics::DiagnosticCandidate> candidates = diagnostics::FaultDiscoveryEngine().discover(tree);
  return ProjectSnapshot{ControllerSnapshot(file, project.image.identity_map(), std::move(records), std::move(tree),
                                            std::move(candidates)),
                         std::move(project.warnings), std::move(project.partial)};
}

}  // namespace kelmora::connection
