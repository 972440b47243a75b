#pragma once
// Where a work tree's repository lives, as git finds it, and this machine's
// own record that the repository is set up here (part of the shared services).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::shared_services::shared {

using Path = std::filesystem::path;

// Where git keeps a work tree's repository, under the names the roads that
// ask it have always used.
using RepoLayout = platform::git::RepoLayout;
using platform::git::main_work_tree;
using platform::git::repo_layout;

// Whether the repository around `repo_root` is set up on this machine: this
// machine's own record, a file in the repository's common git directory
// (which no clone carries and all linked work trees share), never a tracked
// file. A repository set up by an earlier version (its configuration
// untracked, vorbix's blocks in its own hooks directory) gets the record
// here, once, with one line saying so. Answered once per process; never throws.
bool set_up_here(const Path& repo_root) noexcept;
// While one is in scope, set_up_here writes nothing: a repository set up
// by an earlier version is answered set up, and recorded by a later run. For
// the roads that only read (`setup doctor`).
class ReadOnlyAnswers {
 public:
  ReadOnlyAnswers() noexcept;
  ~ReadOnlyAnswers();
  ReadOnlyAnswers(const ReadOnlyAnswers&) = delete;
  ReadOnlyAnswers& operator=(const ReadOnlyAnswers&) = delete;

 private:
  bool was_;
};
// Whether the record of the repository whose top is `top`, found from the
// files alone, was written by another build than this one: a record naming
// another build or none, or no record where an earlier version's wiring
// stands (its untracked configuration, vorbix's blocks in its own hooks).
// Costs a few file reads and no process. Never throws.
bool wired_by_another_build(const Path& top) noexcept;
// The build the record names as the last to wire the repository ("" for a
// record that names none); nullopt without a record. Never throws.
std::optional<std::string> recorded_setup_build(const Path& repo_root) noexcept;
// Names this build in the record as the one whose wiring stands now.
// Throws OSError when it cannot.
void record_wiring_build(const Path& repo_root);
// Writes the record (atomically), with the project id when one is given, so
// that set_up_here answers true from now on. Throws OSError when it cannot.
void record_set_up(const Path& repo_root, const Json& project_id = Json());
// Forgets that the repository is set up on this machine: the record goes
// (never through a link) and set_up_here answers false from now on, so a
// later set-up starts afresh. Throws OSError when the record stays.
void forget_set_up(const Path& repo_root);
// The commit HEAD named when the repository was set up here: "" when it
// had no commit yet; nullopt for a record that does not know it (written by
// an earlier version) or none at all. Its ancestors are history from before
// set-up, which no walk records. Never throws.
std::optional<std::string> recorded_setup_head(const Path& repo_root) noexcept;
// The record's set-up moment in seconds since the epoch; nullopt when it
// has none. Never throws.
std::optional<double> recorded_setup_time(const Path& repo_root) noexcept;
inline constexpr std::string_view SETUP_HEAD_KEY = "set_up_head";
// The record's path; nullopt outside a repository.
std::optional<Path> setup_record_path(const Path& repo_root) noexcept;
// The project id the record keeps (null when none): the project of a
// repository whose tracked configuration is not read.
Json recorded_project_id(const Path& repo_root) noexcept;

// Whether git tracks files under .vorbix/ (or the older vorbix/.platform/):
// they are foreign, and vorbix reads nothing from them. Says so once per run
// in one line. Never throws.
bool tracks_vorbix_files(const Path& repo_root) noexcept;
// Whether git tracks `file` (a path under `repo_root`). Never throws.
bool is_tracked(const Path& repo_root, const Path& file) noexcept;
// The files under .vorbix/ (and the older vorbix/.platform/) that git
// tracks, relative to `repo_root` with "/" separators: one git question
// per process and work tree (none where the index cannot name them). Never
// throws.
const std::vector<std::string>& tracked_under_vorbix(const Path& repo_root) noexcept;
// Whether git tracks `file`, a record file under some work tree's .vorbix/
// (an archived record, a call's note, the pending attestation): it is then
// the team's, neither evidence nor written. Never throws.
bool is_tracked_record(const Path& file) noexcept;
// The rule for a link found where vorbix writes a record file of its own:
// it gives way to the new file where git does not track that path (the
// link itself is replaced, never followed). Never throws.
bool untracked_record(const Path& file) noexcept;
// Whether git tracks the log `log` or one of its side files: then no road
// reads, writes or uploads any of them, and the first to ask says so once,
// with the way out. Never throws.
bool tracks_log(const Path& log) noexcept;
// The reason a road gives for recording nothing into a tracked log.
inline constexpr std::string_view TRACKED_LOG_REASON =
    "git tracks .vorbix/.platform/log.jsonl in this repository, so it is the team's, not this clone's: vorbix "
    "writes and uploads none of it. To record here: git rm -r --cached .vorbix/.platform, then move the record "
    "files that came with it (log.jsonl*, attestations/) out of .vorbix/.platform";

// The record's file name in the common git directory; the hook line of a
// shared hooks folder tests it.
inline constexpr std::string_view SETUP_RECORD_NAME = "vorbix-setup.yaml";

// The line shown where a repository is not set up on this machine.
inline constexpr std::string_view NOT_SET_UP_HERE =
    "This repository is not set up on this machine — run [bold]vorbix setup[/bold] here";

// Forgets the answers kept for this process (tests).
void reset_repository_answers_for_tests() noexcept;

// Whether any local configuration file exists, whatever the record says:
// setup's own question before it writes the record. (local_config_exists
// answers true only where set_up_here does too; load_local_config reads
// nothing where it does not, and neither loader reads a file git tracks: a
// tracked configuration yields only the record's project id, and
// save_local_config leaves a tracked file alone, keeping the project id in
// the record.)
bool local_config_file_exists(const Path& repo_root);

}  // namespace vorbix::shared_services::shared
