/*
 * Runs git as a child process and turns its exit status and output into text, results or null
 * answers. run_git checks the outcome of each command and throws GitError with a reason. The three
 * tools go through run_tool, which first finds the top of the work tree, runs the command there
 * and turns expected exceptions into failed results. The three queries catch the same set
 * themselves and answer null or false. Exceptions outside that set pass through to the caller.
 */
#include "vorbix/tools/git_tools.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/executor.hpp"

namespace vorbix::tools::git_tools {

namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

std::string kind_for(GitError::Reason reason) {
  return reason == GitError::Reason::not_a_repository ? "InvalidGitRepositoryError" : "GitCommandError";
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// Runs one read-only git command in `cwd` and returns its stdout (decoded,
// one trailing line feed removed). Throws GitError for every failure.
std::string run_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  // A missing directory is reported like one outside a repository, before any process is started.
  if (!is_dir(cwd)) throw GitError(GitError::Reason::not_a_repository, "Not a git repository: " + cwd.string());
  const process::RunResult r = run_git_read(cwd, args);
  const std::string what = "git " + (args.empty() ? std::string() : args.front());
  // Start, then time-out, then exit status: the status says something only about a process that
  // ran to its end.
  if (!r.started) throw GitError(GitError::Reason::git_missing, "could not run git in " + cwd.string());
  if (r.timed_out)
    throw GitError(GitError::Reason::timed_out,
                   what + " did not finish within " + std::to_string(int(platform::git::RunOptions().timeout)) + " s");
  if (r.exit_code != 0) {
    // The exit status does not tell a missing repository from other fatal errors, so the wording
    // on stderr decides.
    const std::string err = platform::text::strip(platform::text::decode_lossy(r.err));
    if (err.find("not a git repository") != std::string::npos)
      throw GitError(GitError::Reason::not_a_repository, err);
    throw GitError(GitError::Reason::command_failed,
                   err.empty() ? what + " exited with status " + std::to_string(r.exit_code) : err);
  }
  std::string out = platform::text::decode_lossy(r.out);
  // Just one line feed goes, so _get_repo can use the output as a path and further blank lines at
  // the end survive.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ToolResult failure(std::string message) { return ToolResult{false, nullptr, std::move(message)}; }

// The shape the three tools share: failures of the catch set become data.
template <typename F>
ToolResult run_tool(const stdfs::path& repo_root, F&& command) {
  try {
    const Repo repo = _get_repo(repo_root);
    return ToolResult{true, command(repo), std::nullopt};
  } catch (const GitError& e) {
    // GitError is caught ahead of the general handler so that a missing repository gets one fixed
    // text in place of git's own message.
    if (e.not_a_repository()) return failure("Not a git repository");
    return failure(e.what());
  } catch (const std::exception& e) {
    // The bare throw keeps the original exception type; std::bad_alloc, for one, is not in the
    // set.
    if (!in_catch_set(e)) throw;
    return failure(e.what());
  }
}

}  // namespace

GitError::GitError(Reason reason, const std::string& message) : vorbix::Error(message, kind_for(reason)), reason_(reason) {}

process::RunResult run_git_read(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  return platform::git::run_git(args, cwd);
}

bool in_catch_set(const std::exception& e) noexcept {
  return dynamic_cast<const GitError*>(&e) || dynamic_cast<const vorbix::OSError*>(&e) ||
         dynamic_cast<const vorbix::ValueError*>(&e) || dynamic_cast<const vorbix::TypeError*>(&e) ||
         dynamic_cast<const vorbix::KeyError*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
         dynamic_cast<const stdfs::filesystem_error*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
         dynamic_cast<const std::invalid_argument*>(&e);
}

Repo _get_repo(const std::filesystem::path& repo_root) {
  return Repo{stdfs::path(run_git(repo_root, {"rev-parse", "--show-toplevel"}))};
}

ToolResult git_status(const std::filesystem::path& repo_root, const std::vector<std::string>& pathspec) {
  return run_tool(repo_root, [&](const Repo& repo) {
    std::vector<std::string> args = platform::git::filters_off(repo.work_tree);
    // Git takes global options only ahead of the subcommand, so the filter settings come first;
    // "--" keeps a pathspec that begins with "-" from being read as an option.
    args.insert(args.end(), {"status", "--"});
    args.insert(args.end(), pathspec.begin(), pathspec.end());
    return run_git(repo.work_tree, args);
  });
}

// n becomes the count option, 5 giving "-5". In a repository without commits git fails, and that
// comes back as a failed result.
ToolResult git_log(const std::filesystem::path& repo_root, long long n) {
  return run_tool(repo_root, [n](const Repo& repo) {
    // A configured log.showSignature would start the configured gpg.program.
    return run_git(repo.work_tree, {"log", "-" + std::to_string(n), "--oneline", "--no-show-signature"});
  });
}

ToolResult get_diff(const std::filesystem::path& repo_root, const std::string& base, const std::string& head,
                    const std::vector<std::string>& pathspec) {
  // The closing "--" does not stop git from reading options before it, and "--output=x" as a base
  // would write a file. An empty revision passes this test and is left to git.
  if (!base.empty() && base.front() == '-') return failure("Invalid base '" + base + "': a revision may not begin with '-'");
  if (!head.empty() && head.front() == '-') return failure("Invalid head '" + head + "': a revision may not begin with '-'");
  // The closing "--" makes git read both as revisions: two paths, one of them
  // outside the repository, would otherwise turn into a diff of any two files.
  return run_tool(repo_root, [&](const Repo& repo) {
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), platform::git::patch_options().begin(), platform::git::patch_options().end());
    args.insert(args.end(), {base, head, "--"});
    args.insert(args.end(), pathspec.begin(), pathspec.end());
    return run_git(repo.work_tree, args);
  });
}

// A missing origin and a missing repository both make git fail and give nullopt, but a URL
// configured as empty comes back as an empty string.
std::optional<std::string> get_remote_url(const std::filesystem::path& repo_root) {
  try {
    // One process: --local fails outside a repository, exit 1 means no origin.
    // Only the repository's own configuration names its remotes.
    return run_git(repo_root, {"config", "--local", "--includes", "--get", "remote.origin.url"});
  } catch (const std::exception& e) {
    if (!in_catch_set(e)) throw;
    return std::nullopt;
  }
}

bool is_git_repo(const std::filesystem::path& repo_root) {
  try {
    _get_repo(repo_root);
    return true;
  } catch (const std::exception& e) {
    if (!in_catch_set(e)) throw;
    return false;
  }
}

// HEAD is read as a symbolic name, so a new branch without commits still has an answer.
std::optional<std::string> get_current_branch(const std::filesystem::path& repo_root) {
  try {
    // Exit 1 (no message under --quiet) is a detached HEAD.
    const std::string name = run_git(repo_root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const std::exception& e) {
    if (!in_catch_set(e)) throw;
    return std::nullopt;
  }
}

}  // namespace vorbix::tools::git_tools
