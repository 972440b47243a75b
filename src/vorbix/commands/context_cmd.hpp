#pragma once
// The `context` group: whether this session works locally or connected with
// the size of the personal tree, and the one-time upload of that tree into
// the signed-in user's personal team.
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::context_cmd {

// `context status`: two plain lines, or the envelope with as_json.
void status(bool as_json);

// `context import-personal`: writes what the personal team lacks, then
// records the import in the meta file; a later run only reports it.
void import_personal(bool as_json);

// The service-side body of one personal rule: the contract's keys whose
// value is present and not null, in that order.
Json rule_body(const Json& rule);

}  // namespace vorbix::commands::context_cmd
