#pragma once
// `vorbix check`: the pre-commit attestation gate inside the tool, and the
// process section it derives from the change's ledger into the pending file.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::check {

using Path = std::filesystem::path;

// The gate: passes (returns) when the pending attestation matches the staged
// changes and its fields validate; ends with CommandExit{1} otherwise.
void check(bool no_verify);

// The gate as an agent's before-tool hook runs it (Gemini CLI's shell tool,
// whose commands run with git's hooks off): for a call that runs `git
// commit` in a set-up repository, the answer denies with the gate's text
// (the staged diff's hash in full) unless the gate passes; SKIP_ATTESTATION=1
// in the hook's environment or the command waives it. Prints one JSON
// object, always exits 0.
void check_from_hook(const std::optional<std::string>& agent);

// What a shell command line asks of git commit: none when no part of it
// runs `git commit`; `waived` when SKIP_ATTESTATION=1 is assigned for it.
struct CommitCall {
  bool waived = false;
};
std::optional<CommitCall> _commit_call(const std::string& command);

// The attestation's non-empty top-level entries as text, nothing typed, keys
// with blanks as "_"; empty for a file that is not YAML or not a mapping.
// A read or UTF-8 failure reaches the caller.
std::map<std::string, std::string> _parse_attestation(const Path& path);

// (slug, provenance type) an attestation is about; either may be none.
std::pair<std::optional<std::string>, std::optional<std::string>> _attestation_slug_and_provenance(const Json& data);

// Writes the process section derived from the change's ledger into the
// pending file (atomically, owner-only, never while it is staged) and prints
// one line about it. Never raises for an ordinary failure.
void _inject_process_section(const Path& repo_root, const Path& attestation_path,
                             const std::optional<std::vector<std::string>>& overlap = std::nullopt);

}  // namespace vorbix::commands::check
