#pragma once
// The texts that setup writes into a repository: the pre-commit attestation
// gate, the post-commit record-and-upload script, and the example attestation.
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::hooks::scripts {

// How a teammate without the tool gets it, as the scripts tell them.
inline constexpr std::string_view INSTALL_HINT =
    "in a clone of the vorbix source run sudo bash scripts/make.sh install, or install its Debian package "
    "(sudo apt install ./vorbix_*.deb)";

// The bash gate for scripts/vorbix-attestation-check.sh, stamped with this
// build's version. It needs only bash, git, the text tools and a SHA-256
// tool; through `vorbix _hook-runtime` it adds field validation, the version
// drift notice and the context age. Pure.
std::string attestation_pre_commit_script();

// The bash script for scripts/vorbix-post-commit-upload.sh: every commit
// becomes a record, through `vorbix sync` or, without it, a reduced log line
// of its own. Pure.
std::string post_commit_upload_script();

// The text this build writes for the script a hook line names by its path
// from the top of the work tree ("scripts/vorbix-attestation-check.sh" or
// "scripts/vorbix-post-commit-upload.sh"); nullopt for any other path. Pure.
std::optional<std::string> script_text(std::string_view path);

// Between a hook line and `vorbix _hook-runtime run`: the SHA-256 of the text
// the line's version wrote, whose bytes then run as the line's own test would
// let them; any failure of the script then ends the tool with kRefusedStatus,
// so that the line tells it from a tool that could not run the script.
inline constexpr std::string_view kWrittenHashVariable = "VORBIX_HOOK_SHA256";
inline constexpr int kRefusedStatus = 86;

// Between `run` and the gate script it becomes: the gate's answer, and the
// process, configuration and attestation it answers for. The script takes
// the answer only as that process and for the same questions.
inline constexpr std::string_view kGateAnswerVariable = "VORBIX_GATE_ANSWER";
inline constexpr std::string_view kGateKeyVariable = "VORBIX_GATE_KEY";
// Set by the hook line of a hook git runs after a commit other than
// post-commit (post-merge, post-rewrite, post-applypatch): its name.
inline constexpr std::string_view kGitHookVariable = "VORBIX_GIT_HOOK";
inline constexpr std::string_view kGateScriptPath = "scripts/vorbix-attestation-check.sh";
inline constexpr std::string_view kPostCommitScriptPath = "scripts/vorbix-post-commit-upload.sh";

// The complete `vorbix attest` command a refusal prints for `hash`: every
// field the gate requires, filled with valid defaults the committer may
// edit, and the model and summary placeholders to replace. Pure.
std::string attest_command(std::string_view hash);

// The gate refusal's lines for a person and for an agent, from "  Human ✧"
// to the end of the "  Agent ✧" line. A commit that stages its own paths
// (-a, a pathspec, --only) is attested by the same command: `vorbix attest`
// takes the hash the gate noted for that commit's index. Pure.
std::string human_and_agent(std::string_view hash);

// The line a stale refusal ends on: the command that attests `hash`. Pure.
std::string way_out(std::string_view hash);

// The gate's refusals as the pre-commit prints them, for the tool's own
// copies of its steps (the hook line's run of the script, `vorbix check`):
// nothing staged, no attestation for `hash`, and an attestation of another
// change than `hash`. Pure.
std::string nothing_staged_text();
std::string required_text(std::string_view hash);
std::string stale_text(std::string_view attested, std::string_view hash);

// The commented YAML template of .vorbix/.commit-attestation.yaml, between
// "---" lines. Pure.
std::string example_attestation();

}  // namespace vorbix::hooks::scripts
