// SPDX-License-Identifier: Apache-2.0
#pragma once

// The upload over an open session: identity, controller name, the tag lists of both scopes and every
// structure type the tags use, within the bounds of the options.

#include <optional>
#include <string>

#include "eip/client.hpp"
#include "eip/session.hpp"

namespace eip::detail {

// Throws Error on a refusal, a broken reply or a bound passed.
Upload upload(Session& session, const ClientOptions& options);
Identity read_identity(Session& session);
// Nothing when the controller does not tell a printable name, with the reason in `why` when given;
// only a failed connection throws.
std::optional<std::string> read_controller_name(Session& session, std::string* why = nullptr);
// The wall clock into `up` (controller_clock_us, local_clock_us). Throws Error on a refusal or a
// malformed reply.
void read_clock(Session& session, Upload& up);

}  // namespace eip::detail
