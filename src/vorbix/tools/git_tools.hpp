#pragma once
// git status, log and diff as tools whose failures come back as data, and the
// plain queries (origin URL, is-a-repository, current branch) that answer null.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::tools::executor {
struct ToolResult;  // include "vorbix/tools/executor.hpp" to use the tools' results
}

namespace vorbix::tools::git_tools {

using executor::ToolResult;

// Every failure of the git reader. Callers that report a missing repository
// by name test not_a_repository(); every other reason carries git's message.
class GitError : public vorbix::Error {
 public:
  enum class Reason { command_failed, not_a_repository, git_missing, timed_out };
  GitError(Reason reason, const std::string& message);
  Reason reason() const noexcept { return reason_; }
  bool not_a_repository() const noexcept { return reason_ == Reason::not_a_repository; }

 private:
  Reason reason_;
};

// True for the failures every function here absorbs (GitError, OS and
// filesystem errors, value, type and index errors, time-outs).
bool in_catch_set(const std::exception& e) noexcept;

// Runs `git <args>` in cwd as a read: 10 s time-out, no prompt, no optional
// locks, never a shell. Never throws for git's failures; they are in the result.
platform::process::RunResult run_git_read(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// An opened repository: the top of the work tree that contains the path.
struct Repo {
  std::filesystem::path work_tree;
};

// Searches upward from repo_root; throws GitError (not_a_repository) when no
// repository contains it. Never cached: every call opens afresh.
Repo _get_repo(const std::filesystem::path& repo_root);

// `git status` in the repository; failures of the catch set come back as
// success=false ("Not a git repository" when there is none). `pathspec`
// (relative to the top of the work tree) narrows what git looks at.
ToolResult git_status(const std::filesystem::path& repo_root, const std::vector<std::string>& pathspec = {});
// `git log -<n> --oneline`: the last n commits, one line each.
ToolResult git_log(const std::filesystem::path& repo_root, long long n = 5);
// `git diff <base> <head>`; a base or head beginning with "-" is refused
// before git runs, and neither is ever read as a path.
ToolResult get_diff(const std::filesystem::path& repo_root, const std::string& base, const std::string& head,
                    const std::vector<std::string>& pathspec = {});

// The URL configured for the remote "origin" exactly as written (userinfo
// included), or nullopt: no origin, no repository, any catch-set failure.
std::optional<std::string> get_remote_url(const std::filesystem::path& repo_root);
// True when a repository contains repo_root.
bool is_git_repo(const std::filesystem::path& repo_root);
// The branch HEAD points to; nullopt when detached, outside a repository or on
// any catch-set failure.
std::optional<std::string> get_current_branch(const std::filesystem::path& repo_root);

}  // namespace vorbix::tools::git_tools
