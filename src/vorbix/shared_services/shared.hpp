#pragma once
// Services every command shares: the repository root, the local
// configuration, the API key and URL in effect, the
// staged-diff hash, the hook payload and the git author.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix {

// The command line's own error: a message meant for the user that ends the
// command with one error line and status 1. get_repo_root raises it outside a
// repository and resolve_api_context for an API URL that is not permitted;
// callers that must stay quiet catch it like any other error.
class CommandError : public Error {
 public:
  explicit CommandError(const std::string& message) : Error(message, "CommandError") {}
};

}  // namespace vorbix

namespace vorbix::shared_services::shared {

using Path = std::filesystem::path;

// --- Repository --------------------------------------------------------------

// The top of the git work tree around the current directory (the nearest
// ancestor holding .git, a directory or a worktree's file); nullopt outside.
std::optional<Path> find_repo_root();
// The same; throws CommandError outside a repository.
Path get_repo_root();

// --- Local configuration -----------------------------------------------------

// .vorbix/.platform/config.yaml, else the older vorbix/.platform/config.yaml,
// .vorbix/config.yaml or .vorbix/config.json (the first that exists); always
// a map (empty when missing or unreadable).
Json load_local_config(const Path& repo_root);
// Writes the whole map to .vorbix/.platform/config.yaml atomically, adding
// `installed_at` (UTC text) when the map lacks it. Throws when it cannot.
void save_local_config(const Path& repo_root, const Json& config);
// Whether the repository has been set up (any of the four files above).
bool local_config_exists(const Path& repo_root);
// The same map for a caller that must tell "none" from "damaged": empty when
// no file exists (or it is empty); throws ValueError naming the file when
// the one that would be read cannot be read, does not parse or holds no map.
Json load_local_config_checked(const Path& repo_root);
// The one way to change keys of the local configuration: loads it checked,
// lets `change` edit the map and saves it when it changed. A damaged file is
// never replaced: the load throws first and nothing is written.
void update_local_config(const Path& repo_root, const std::function<void(Json&)>& change);

// --- API context -------------------------------------------------------------

// (api_key, api_url) in effect. The key comes from VORBIX_API_KEY, else the
// global configuration; the URL from VORBIX_API_URL, else the global
// configuration, else the build's default. A repository's local api_url is
// honoured only when it names that same URL. Throws CommandError ("... is not
// permitted ...") when the local api_url names another URL, or when the URL
// is neither https nor http to a loopback host. An empty key means that the
// user has not signed in. The key never appears in an error or a log line.
std::pair<std::string, std::string> resolve_api_context(const std::optional<Path>& repo_root);

// The context mode of this invocation (defined with the session mode).
struct ContextModeResult { std::string mode; std::optional<std::filesystem::path> repo_root; Json project_id; std::string api_key; std::string api_url; };
ContextModeResult resolve_context_mode(bool force_local = false);

// --- Staged diff ------------------------------------------------------------

// Lowercase hex SHA-256 of `git diff --staged` with every CR removed,
// streamed; git runs in `repo_root` (else the current directory) with a 10 s
// timeout. Throws Error when git cannot produce the diff, so that a failure
// can never pass for a hash.
std::string get_staged_diff_hash(const std::optional<Path>& repo_root = std::nullopt);
// The same hash, or nullopt when git cannot run or times out, or the diff is
// blank. Throws nothing but the user's interrupt.
std::optional<std::string> find_staged_diff_hash(const std::optional<Path>& repo_root = std::nullopt);

// What the commit gate hashed: the commit the change follows, the tree the
// index gives it, and the staged diff's hash. Noted beside the pending
// attestation, so that the commit's own post-commit run knows its patch's
// hash without asking git again; the parent and tree name the one change
// the hash belongs to.
struct StagedNote {
  std::string parent;
  std::string tree;
  std::string diff_hash;
};
// get_staged_diff_hash in the work tree `repo_root`, noting what it hashed
// when HEAD and the index name it plainly and stayed as they were meanwhile;
// `started` is called once git runs (or could not be started). Throws as
// get_staged_diff_hash does; a note that cannot be written is left out.
std::string hash_and_note_staged_diff(const Path& repo_root, const std::function<void()>& started = {});
// The note, when one is there and well formed.
std::optional<StagedNote> read_staged_note(const Path& repo_root);
// Whether the gate's last hash of an index a commit made for itself (`git
// commit -a`, a pathspec, `--only`) was `diff_hash`, on the HEAD of now: the
// hash its refusal printed, which the repository's own index does not give.
bool own_index_hash_noted(const Path& repo_root, const std::string& diff_hash);

// What a `git commit` that stages its own paths commits from, as git builds
// it: with `all` (-a), the index with every tracked file's change (git add
// -u); else HEAD's tree with the paths `pathspecs` name (read in
// `directory`, as the command's git reads them) as the work tree holds them.
struct OwnIndexCommit {
  bool all = false;
  std::vector<std::string> pathspecs;
  Path directory;
};
struct OwnIndexHash {
  // The staged-diff hash of that index, as the gate inside the commit takes it.
  std::optional<std::string> hash;
  // Else why it cannot be known before the commit runs, and whether that is
  // git's own refusal of the commit (a pathspec that names nothing).
  std::string why_not;
  bool git_refuses = false;
};
// Builds that index in a private copy (GIT_INDEX_FILE), never touching the
// repository's own, with no filter or other program the configuration names
// and a timeout for each git; the blobs it stages are written as `git add`
// writes them. The hash is noted as the gate notes a commit's own index,
// on HEAD, so that `vorbix attest` takes it; on a branch with no commit yet
// there is none to note it on, and no hash. Never throws.
OwnIndexHash own_index_diff_hash(const Path& repo_root, const OwnIndexCommit& commit);

// --- Hooks and git -----------------------------------------------------------

// The JSON value a hook wrote to standard input; null for a terminal, empty
// or invalid input. Never blocks on a terminal and never throws.
Json read_hook_payload();

// {"name", "email"} from git's configuration in the repository (members only
// when known); an empty map when nothing is known.
Json detect_git_author(const Path& repo_root);

// --- Repository upkeep -------------------------------------------------------

// The lines the tool needs in .gitignore.
extern const std::vector<std::string> VORBIX_GITIGNORE_ENTRIES;
// Adds the missing `entries` to .gitignore (atomically) and returns those
// added; existing lines are left as they are.
std::vector<std::string> ensure_gitignore(const Path& repo_root, const std::vector<std::string>& entries);

// Turns a single .vorbix file (the oldest layout) into
// .vorbix/.platform/config.yaml with the same content. Does nothing when
// .vorbix is not a regular file. Throws OSError on failure, leaving the old
// file in place.
void migrate_vorbix_file_to_dir(const Path& repo_root);

// Removes the older .vorbix/config.yaml and .vorbix/config.json once the
// current configuration exists (they are never read then). Never follows a
// symlink; never throws.
void cleanup_legacy_repo_residue(const Path& repo_root) noexcept;

}  // namespace vorbix::shared_services::shared
