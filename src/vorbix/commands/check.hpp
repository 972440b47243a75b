#pragma once
// `vorbix check`: the pre-commit attestation gate inside the tool, and the
// process section it derives from the change's ledger into the pending file.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorbix/agents/commit_command.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::check {

using Path = std::filesystem::path;

// The gate: passes (returns) when the pending attestation matches the staged
// changes and its fields validate; ends with CommandExit{1} otherwise.
void check(bool no_verify);

// The gate as an agent's before-tool hook runs it (Gemini CLI's shell tool,
// whose commands run with git's hooks off): HEAD and the branch tips are
// noted for the call in every set-up repository its line names, and for
// each `git commit` the line runs in a set-up repository (its own: `cd`,
// `-C`, the git dir and work tree, the tool's dir_path) the answer denies
// with the gate's text (the staged diff's hash in full) unless the gate
// passes. A commit that stages its own paths (-a, a pathspec, --only) is
// checked on the index git will build for it, whose hash its refusal
// prints; an empty commit that does not amend is nothing staged. A line
// that commits nothing starts no git. A line that stages and then commits,
// or whose commit's index cannot be known before it runs, is denied with
// the way out. SKIP_ATTESTATION=1 in the hook's environment or the command
// waives it. Prints one JSON object, always exits 0.
void check_from_hook(const std::optional<std::string>& agent);

// Whether a commit with nothing new staged, which the gate runs inside,
// rewords HEAD's recorded change: HEAD is recorded, and the committing git
// does not plainly make a new, empty commit (`--allow-empty` without
// --amend), as its command line says where it can be read. Never throws.
bool _rewords_recorded_head(const Path& repo_root);

// What a shell command line asks of git commit: none when no part of it
// runs `git commit`; `waived` when SKIP_ATTESTATION=1 is assigned for it.
struct CommitCall {
  bool waived = false;
};
std::optional<CommitCall> _commit_call(const std::string& command);

// One shell call of an agent's before- and after-tool rows: where its line
// starts (the payload's cwd, then the tool's dir_path), the session (the
// payload's session_id, else GEMINI_SESSION_ID) and the key both rows
// derive from the session and the call's input.
struct ShellCall {
  Path start;
  std::string session;
  std::string key;
};
ShellCall _shell_call(const Json& payload);

// The work tree a `git commit` of the line runs in, as git resolves it; a
// run naming its git dir or work tree has them set in this process too, so
// that what the hook asks git next is about the same repository.
std::optional<Path> _run_repository(const agents::commit_command::GitCommitRun& run);

// The set-up repositories a call's line names (where it starts, `cd`, `-C`,
// `make -C`, GIT_DIR, GIT_WORK_TREE), each the top of its work tree, as
// their files say; starts no git.
std::vector<Path> _call_repositories(const std::string& line, const ShellCall& call);

// HEAD of `repo_root` as the call found it, noted before it runs and taken
// (once) after it; the note names no commit for an unborn branch. None
// when no note was taken for the call. Never throws.
void _note_call_head(const Path& repo_root, const ShellCall& call);
// What was noted before the call: HEAD, and each local branch's tip by ref.
struct CallNote {
  std::string head;
  std::map<std::string, std::string> tips;
};
std::optional<CallNote> _take_call_note(const Path& repo_root, const ShellCall& call);
// Each local branch's tip now, by ref; from the files where they answer.
std::map<std::string, std::string> _branch_tips(const Path& repo_root);
// HEAD's full sha; "" for an unborn branch, none when git cannot tell; from
// the files where they answer.
std::optional<std::string> _head_sha(const Path& repo_root);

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
