#pragma once
// `vorbix attest`: the pending attestation written from flags, and `attest
// add`, which attaches it to a recorded commit, backfills a commit of a past
// agent session, or captures HEAD after an agent's `git commit`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::attest {

using Path = std::filesystem::path;

// The options of `vorbix attest`; absent means not given.
struct AttestOptions {
  bool show_example = false;
  std::optional<std::string> staged_diff_hash, agent, provider, model, summary, agent_id, rules, arch_changes,
      provenance, task_type, timestamp;
  bool no_verify = false;
};
// Writes the pending attestation, or prints the template with --example.
// Ends with CommandExit{1} on a refusal, before anything is written.
void attest(const AttestOptions& options);

// The statement the flags make for the change `options.staged_diff_hash`:
// the JSON flags parsed, the field rules applied unless verification is
// off. Prints why and ends with CommandExit{1} on a refusal.
Json _statement_from_flags(const AttestOptions& options, const Path& repo_root);

// Writes `attestation` as the pending file: "---", the YAML block (non-ASCII
// escaped), "---", replacing any earlier file atomically.
void write_pending_attestation(const Path& repo_root, const Json& attestation);

// The options of `vorbix attest add`. With `--commit` and a statement's
// flags (`--model`, `--summary`, ... in `statement`) it attests that
// recorded commit's own change with them.
struct AddOptions {
  std::optional<std::string> commit, session_id, task_type, agent;
  bool from_hook = false;
  bool user_level = false;
  AttestOptions statement;
};
void add(const AddOptions& options);

// The hook path of `attest add --from-hook`: reads the after-tool payload,
// records the commit a completed `git commit` made in the repository the
// command ran in (for Gemini CLI: the HEAD that moved during the call, as
// the before-tool row noted it; else a fresh HEAD), uploads best-effort
// within 5 s and prints the one nudge line for an unattested commit. Never
// raises for an ordinary failure (the user's interrupt passes) and writes
// nothing else.
void _add_from_hook(const std::optional<std::string>& agent);

namespace detail {

inline constexpr int _FRESH_HEAD_SECONDS = 1800;
inline constexpr double _HOOK_UPLOAD_BUDGET = 5.0;

bool _tool_failed(const Json& payload);
bool _head_is_fresh(const Path& repo_root);
// Whether the shell line runs `git commit` (agents/commit_command's reading).
bool _is_git_commit(const std::string& command);
// The command that attests the recorded commit `sha` with a statement of
// its own: complete but for the model and summary, shown as <…>.
std::string _attest_commit_command(const std::string& sha);
// The nudge for the commits a call left recorded without an attestation,
// oldest first, and the one among them (if any) recorded so because the
// pending attestation named another change: each named, with the command
// that attests it.
std::string _nudge_text(const std::vector<std::string>& shas, const std::optional<std::string>& mismatched = {});

}  // namespace detail

}  // namespace vorbix::commands::attest
