#pragma once
// What the parts of the OpenCode adapter share: its logger and the stores.
#include <optional>
#include <string>
#include <vector>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace vorbix::agents::opencode::internal {

const platform::log::Logger& logger();

// Every store is opened read-only with a 1 s wait for locks, so that no
// reader can roll back another program's journal or checkpoint its WAL.
platform::sqlite::Database open_store(const Path& file);

// The repository root as the stores record it: absolute, links resolved.
std::string resolved_root(const Path& repo_root);

// The *.db entries of .opencode, then its *.sqlite entries, in listing
// order; empty when .opencode is no directory.
std::vector<Path> legacy_candidates(const Path& repo_root);

}  // namespace vorbix::agents::opencode::internal
