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
// Nothing when the controller does not tell a printable name; only a failed connection throws.
std::optional<std::string> read_controller_name(Session& session);

}  // namespace eip::detail
