#pragma once
// The steps of the sync run that its parts share, and the few calls into
// agent-side hook upkeep and agent guidance, kept together in neighbours.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::sync::detail {

using Path = std::filesystem::path;

// The linked road: archive (unless project linking did), upload, spend
// summary, change-spec steps and the context refresh. Ends with
// CommandExit{1} when the key is missing or the upload failed.
void _linked_road(const Path& repo_root, const Json& cfg,
                  const std::optional<services::sync_service::AttestationResult>& linking_archive, bool hook_mode);

// ---- context_refresh.cpp

// What the post-commit run did about the context refresh.
enum class RefreshStart { started, running, recent, failed };
// Starts `<own executable> sync --context-refresh` detached in `repo_root`,
// unless a refresh of the repository runs or ended moments ago; the child
// holds the repository's refresh lock until it ends.
RefreshStart _start_context_refresh(const Path& repo_root);
// The child's run: the context refresh under the hook's network budget,
// the workspace untouched, the cache written file by file atomically; then
// the lock's time set to its end. Prints nothing; never raises.
void _run_context_refresh(const Path& repo_root) noexcept;

// What the unlinked road tells the user about records that wait.
void _report_unlinked(const std::optional<Path>& repo_root, const Json& cfg,
                      const std::optional<services::sync_service::ProjectResolution>& resolution);

// ---- neighbours.cpp

// Session-start upkeep: the retired outside tool's leftovers, retired hook
// rows, then the tool's own rows and git blocks healed. Never raises.
void _heal_session_hooks(const Path& repo_root, const Json& cfg) noexcept;
// The SessionStart hook output object for the summary text, or null.
Json _session_start_payload(const std::string& summary);
// The project an agent instruction file of the workspace names, else null.
Json _declared_project(const Path& workspace);

// Agent guidance as seeding needs it.
// Every agent that can receive the managed block, sorted by name.
std::vector<std::string> _seedable_agents();
// A user's agent name as a seedable agent, or none.
std::optional<std::string> _resolve_seed_agent(const std::string& raw);
// The seedable agents whose instruction file exists under `dir`.
std::vector<std::string> _detect_seedable(const Path& dir);
// Writes the managed block and skills for `agents` in `dir`; the agents
// written, in the order given.
std::vector<std::string> _seed_agents(const Path& dir, const std::vector<std::string>& agents);
// The distinct platform skills npx installed under `dir`.
std::size_t _platform_skill_count(const Path& dir);

}  // namespace vorbix::commands::sync::detail
