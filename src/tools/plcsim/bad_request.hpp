// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelmora::plcsim {

// A request that does not parse; the responder turns it into the CIP status it carries.
struct BadRequest : std::runtime_error {
  std::uint8_t status;
  BadRequest(std::uint8_t general_status, const std::string& what) : std::runtime_error(what), status(general_status) {}
};

}  // namespace kelmora::plcsim
