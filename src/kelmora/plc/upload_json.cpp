// SPDX-License-Identifier: Apache-2.0
#include "kelmora/plc/upload_json.hpp"

#include "kelmora/plc/controller_info_json.hpp"
#include "kelmora/plc/definitions_json.hpp"
#include "kelmora/plc/eip_driver.hpp"

namespace kelmora::plc {

UploadedDefinitions definitions_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot) {
  UploadedDefinitions out;
  out.information = to_json(information_from_upload(upload, slot));
  JsonDefinitions json = to_json(typed_definitions_from_upload(upload));
  out.tags = std::move(json.tags);
  out.data_types = std::move(json.data_types);
  return out;
}

}  // namespace kelmora::plc
