// SPDX-License-Identifier: Apache-2.0
// The maps an upload yields must equal the offline reader's for the same image, so that both trees
// are identical. Here the upload is rebuilt from exactly the bytes the controller would serve (symbol
// type words, template attributes, template definitions), without a network.
#include <filesystem>

#include <gtest/gtest.h>

#include "kelmora/image/controller_image.hpp"
#include "kelmora/plc/eip_driver.hpp"
#include "kelmora/plc/upload_json.hpp"
#include "kelmora/plc/tag_tree_json.hpp"

namespace kelmora::plc {
namespace {

eip::Upload upload_as_served(const image::ControllerImage& img) {
  eip::Upload up;
  for (const image::ImageTag& tag : img.tags()) {
    eip::TagInfo info;
    info.name = tag.full_name();
    info.type.raw = tag.symbol_type;
    for (std::size_t i = 0; i < tag.dims.size() && i < 3; ++i) info.dimensions[i] = tag.dims[i];
    info.external_access = static_cast<eip::ExternalAccess>(image::access_code(tag.external_access));
    up.tags.push_back(info);
  }
  for (const image::DataType* t : img.structures()) {
    const eip::TemplateAttributes attributes{t->definition_size_words, t->size,
                                             static_cast<std::uint16_t>(t->members.size()), t->structure_handle};
    const eip::Bytes served(t->template_definition.begin(),
                            t->template_definition.begin() +
                                static_cast<std::ptrdiff_t>(std::min(t->template_definition.size(),
                                                                     eip::template_definition_bytes(t->definition_size_words))));
    up.templates.emplace(t->template_id, eip::decode_template(t->template_id, attributes, served));
  }
  return up;
}

std::vector<std::filesystem::path> images() {
  std::vector<std::filesystem::path> out{std::filesystem::path(KELMORA_FIXTURES_DIR) / "small_line.json"};
  const auto demo = std::filesystem::path(KELMORA_SOURCE_DIR) / "examples/demo-plant";
  if (!std::filesystem::is_directory(demo)) return out;
  for (const auto& e : std::filesystem::directory_iterator(demo))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

TEST(UploadDefinitions, EqualTheOfflineReadersMapsForEveryImage) {
  for (const auto& file : images()) {
    const image::ControllerImage img = image::ControllerImage::load_file(file.string());
    const image::Definitions offline = img.to_definitions();
    // The uploaded templates are those the tags reach, as the client's upload walks them.
    eip::Upload up = upload_as_served(img);
    const UploadedDefinitions online = definitions_from_upload(up);
    EXPECT_EQ(online.tags, offline.tags) << file;
    EXPECT_EQ(online.data_types, offline.data_types) << file;
    if (online.tags != offline.tags) {
      for (const auto& [name, def] : offline.tags.items())
        if (online.tags.value(name, nlohmann::ordered_json()) != def)
          ADD_FAILURE() << name << "\n offline " << def.dump() << "\n online  " << online.tags.value(name, nlohmann::ordered_json()).dump();
    }
  }
}

// A type the controller would not describe: the tag stays, as a structure without members, and the
// tree tells why in the node's metadata.
TEST(UploadDefinitions, ARefusedTemplateKeepsItsTagWithTheReason) {
  eip::Upload up;
  eip::TagInfo tag;
  tag.name = "Axis1";
  tag.type = eip::SymbolType::structure(0x0F20);
  up.tags.push_back(tag);
  eip::Template t;
  t.id = 0x0F20;
  t.name = "Template 0x0F20";
  t.unavailable = "The controller refused to read the definition of this structure type: Privilege violation.";
  up.templates.emplace(t.id, t);
  const UploadedDefinitions defs = definitions_from_upload(up);
  const auto& def = defs.tags.at("Axis1");
  EXPECT_EQ(def.at("tag_type"), "struct");
  EXPECT_EQ(def.at("data_type_name"), "Template 0x0F20");
  EXPECT_TRUE(def.at("data_type").at("internal_tags").empty());
  const auto roots = JsonTagTreeBuilder(defs.tags, defs.data_types).build();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].children.empty());
  EXPECT_EQ(roots[0].tag_type, "struct");
  EXPECT_NE(roots[0].meta.type_class.str().find("Privilege violation"), std::string::npos);
}

}  // namespace
}  // namespace kelmora::plc
