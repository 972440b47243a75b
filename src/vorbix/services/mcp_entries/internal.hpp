#pragma once
// What the parts of MCP registration share: how an agent's MCP JSON file is
// opened, and the comparison that decides whether an entry is current.
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::services::mcp_entries::detail {

// Registration reports through its results, so a file it cannot use gets no
// warning. Its files share the hook rows' layout: a file keeps one form
// whichever step wrote it last.
inline hooks::installer::TransactionOptions file_options() {
  hooks::installer::TransactionOptions options;
  options.quiet = true;
  return options;
}

// Deep equality in which the order of object members does not count.
inline bool same_value(const Json& a, const Json& b) {
  platform::json::DumpOptions sorted;
  sorted.sort_keys = true;
  return platform::json::dumps(a, sorted) == platform::json::dumps(b, sorted);
}

}  // namespace vorbix::services::mcp_entries::detail
