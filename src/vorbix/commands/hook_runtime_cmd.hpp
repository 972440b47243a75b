#pragma once
// `vorbix _hook-runtime`: the hidden operations through which the committed
// hook scripts reach the installed tool's code. Offline, writing nothing but
// the gate's note of the staged change it hashed, and reading no global
// configuration (but `run` of the post-commit script, which does what that
// script's `vorbix sync` does); committed scripts call them, so the names and
// outputs stay as they are.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::hook_runtime_cmd {

// What `validate` prints for a pending attestation's text: the warning lines
// for stderr, the "attestation fields invalid" box for stdout (empty when
// there are no field errors), and the exit status (1 only for field errors,
// 0 when the text cannot be read as YAML). The attestation is the one of
// the work tree `repo_root`.
struct Validation {
  std::string warnings;
  std::string box;
  int status = 0;
};
Validation validate_text(const std::string& content, const std::filesystem::path& repo_root);

// The whole days (at least 1) of the context cache's age when the
// configuration's cache.last_synced is older than cache.stale_after_hours
// (24 by default); nullopt when it is not, or when either cannot be read.
std::optional<long long> stale_days(const Json& config) noexcept;

// `gate [--diff-hash] CONFIG [ATTESTATION]`: the gate script's one call
// (see the command's help); `attestation` empty when none is checked.
void run_gate(const std::string& config, const std::string& attestation, bool diff_hash);

// `run SCRIPT`: what a git hook line runs where the work tree's script is
// not the one this build writes (or is missing): this build's own text of
// SCRIPT, through bash in place of this process, after one line saying that
// the work tree's copy differs, when it does. A line that names the hash of
// the text its version wrote (hooks::scripts::kWrittenHashVariable) has the
// work tree's bytes run when they hash to it, and any failure of the script
// end with hooks::scripts::kRefusedStatus; for the gate script, the gate's
// answer is handed on to it. This build's own text of the post-commit
// script runs in this process instead: its checks, the `vorbix sync` it
// calls and the lines it prints, with the statuses bash would give (a linked
// work tree that keeps its records in the main one is left to bash).
// Returns only when bash cannot be started (exit status 127), or after the
// post-commit script's steps; an unknown SCRIPT is named and runs nothing.
void run_script(const std::string& script);

}  // namespace vorbix::commands::hook_runtime_cmd
