// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "command.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/image/project_file.hpp"
#include "kelmora/models/tag_node.hpp"
#include "kelmora/plc/definitions.hpp"

namespace kelmora::cli {

// A controller read from an image or project file instead of a network: the image, the definitions an
// upload of it would give, and the tag tree built from them with the connection's default limits. A
// project file's notes (descriptions, alias targets) are attached to the tree.
struct OfflineController {
  image::ControllerImage image;
  plc::Definitions definitions;
  std::vector<models::TagNode> roots;
  std::shared_ptr<const image::ProjectNotes> notes;  // empty for an image; the roots point into it
  std::vector<std::string> warnings;                 // what a project file left out
  std::string partial;                               // a partial export's "Partial export: ..." line
  std::size_t undescribed = 0;                       // tags kept without members: the file shows none
};

// Throws image::ImageError for an unreadable or invalid image.
OfflineController load_offline(const std::string& image_path);
OfflineController load_project(const std::string& project_path);
// The file that `--image FILE` or `--l5x FILE` names (exactly one of them); a UsageError otherwise.
std::string offline_source(const Args& args);
// Loads what `--image` or `--l5x` names; a project's warnings go to `err`.
OfflineController load_offline(const Args& args, std::ostream& err);


}  // namespace kelmora::cli
