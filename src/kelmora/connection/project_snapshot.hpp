// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "kelmora/connection/controller_connection.hpp"

namespace kelmora::connection {

// A snapshot from a project file (.L5X) instead of a controller: the same tags, tree and diagnostic
// candidates an upload of that controller gives, its nodes annotated with the project's descriptions
// and alias targets. The snapshot's path is the file's path.
struct ProjectSnapshot {
  ControllerSnapshot snapshot;
  std::vector<std::string> warnings;  // what the file holds that could not be read and was left out
  std::string partial;                // "Partial export: ..." for less than a whole controller, else empty
};

// Throws image::ImageError naming the file, the element and its line.
ProjectSnapshot load_project_snapshot(const std::string& file);

}  // namespace kelmora::connection
