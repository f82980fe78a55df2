// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

#include "eip/client.hpp"
#include "kelmora/plc/controller_info.hpp"
#include "kelmora/plc/definitions.hpp"
#include "kelmora/plc/value.hpp"

namespace kelmora::plc {

// The identity of an upload; `slot` is the CPU's backplane slot from the controller path, when the
// path names one.
ControllerInfo information_from_upload(const eip::Upload& upload, std::optional<std::uint8_t> slot = {});
// The tags and the structure types they reach, in the typed form the tree builder reads.
Definitions typed_definitions_from_upload(const eip::Upload& upload);

Value to_value(const eip::Value& value);

}  // namespace kelmora::plc
