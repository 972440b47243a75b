#pragma once
// The staged-diff hash as every road computes it: the gate, the skip marker
// and the post-commit match hash the same bytes, whatever git's settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::shared_services::shared {

// The staged-diff hash is the SHA-256 of git's patch with every CR removed,
// as plain `git diff --staged` prints it under git's own defaults. These
// arguments pin every setting that could change or kill the patch (external
// diff, textconv, colour, prefixes, renames, order, context, path quoting):
// git's -c pins, `command`, the patch options, then `revisions`.
std::vector<std::string> diff_hash_args(std::string_view command, const std::vector<std::string>& revisions);

// Seconds git has to print the staged patch wherever the tool hashes it (the
// gate's own call, `check`, `attest`, the MCP attestation): a change the
// gate's pipeline hashes, however large, is one `attest` takes too. Past it
// the message says the change is too large and how to attest it by hand.
inline constexpr double STAGED_DIFF_HASH_TIMEOUT = 600.0;
// The staged-diff hash (as get_staged_diff_hash) with `timeout` seconds for
// git. Throws Error.
std::string staged_diff_hash_within(const std::optional<std::filesystem::path>& repo_root, double timeout);

// The staged-diff hash of the index `index` (GIT_INDEX_FILE) against HEAD,
// git run in `repo_root`. Throws Error as get_staged_diff_hash does.
std::string index_diff_hash(const std::filesystem::path& repo_root, const std::filesystem::path& index);
// Notes `hash` as the gate's last hash of an index a commit made for
// itself on HEAD `head`, which `vorbix attest` then takes. Never throws.
void note_own_index(const std::filesystem::path& repo_root, const std::string& head, const std::string& hash) noexcept;

// Whether the patch between `from` and `to` (the empty tree for a root
// commit) hashes to `wanted` as the staged diff of that change did, also
// when only git's abbreviation of object ids changed since (a gc packed the
// objects and ids grew a digit). False when git cannot tell.
bool commit_diff_matches(const std::filesystem::path& repo_root, const std::string& from, const std::string& to,
                         const std::string& wanted);
// That patch's hash with git's abbreviation of today; none when git fails.
std::optional<std::string> commit_diff_hash(const std::filesystem::path& repo_root, const std::string& from,
                                            const std::string& to);

}  // namespace vorbix::shared_services::shared
