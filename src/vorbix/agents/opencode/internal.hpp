#pragma once
// What the parts of the OpenCode adapter share: its logger and the stores.
#include <optional>
#include <string>
#include <vector>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/agents/tool_histogram.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace vorbix::agents::opencode::internal {

const platform::log::Logger& logger();

// Every store is opened read-only with a 1 s wait for locks, so that no
// reader can roll back another program's journal or checkpoint its WAL.
platform::sqlite::Database open_store(const Path& file);

// The repository root as the stores record it: absolute, links resolved.
std::string resolved_root(const Path& repo_root);

// OpenCode's data directory: $XDG_DATA_HOME/opencode, else
// ~/.local/share/opencode.
Path data_dir();

// A repository's sessions: those that ran at its root or in a directory
// below it that is not a checkout of its own. `sql` (on `directory`, with
// `params`) narrows the rows; `holds` decides each.
struct RepositoryFilter {
  std::string root;
  std::string sql;
  std::vector<platform::sqlite::Value> params;
  bool holds(const std::string& directory) const;
};
RepositoryFilter repository_filter(const Path& repo_root);

// The *.db entries of .opencode, then its *.sqlite entries, in listing
// order; empty when .opencode is no directory.
std::vector<Path> legacy_candidates(const Path& repo_root);

// What one read of a session keeps: the local facts' trace, written files
// and commands, or the uploaded histogram.
enum class ReadView { facts, telemetry };

// One session of the current store: its row's token aggregate and model,
// the responses (step-finish parts) and tool calls among its parts.
struct SessionRead {
  explicit SessionRead(std::optional<tool_histogram::MemoryKeys> memory_keys = std::nullopt);

  std::int64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
  std::optional<std::string> model;
  std::int64_t responses = 0;
  std::int64_t tools = 0;
  session_facts::TraceAgg trace;
  session_facts::JsonList written;
  session_facts::JsonList commands;
  tool_histogram::ToolHistogram histogram;

  // The token record, reasoning counted into output.
  Json token_record() const;
  void add_part(const std::string& data, ReadView view);
};

// The session `session_id` when its row ran in the repository (see
// RepositoryFilter), or anywhere when `anywhere` (a session the caller's
// evidence names: its commit may be in another repository than the one it
// started in), and the row has the token columns; none otherwise. Throws
// what the store throws.
std::optional<SessionRead> read_session(const platform::sqlite::Database& conn, const Path& repo_root,
                                        const std::string& session_id, ReadView view,
                                        std::optional<tool_histogram::MemoryKeys> memory_keys = std::nullopt,
                                        bool anywhere = false);

}  // namespace vorbix::agents::opencode::internal
