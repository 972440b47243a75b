/*
 * Answers one tool call from the analysis agent as a JSON value, after deciding what that call may
 * touch. The tool name and the argument types are checked first. Status and diff then go to git
 * with pathspecs that leave out the hidden files found by a listing run, while the other tools
 * have their path judged and go through the general executor under a filter. One hiding rule,
 * built on the resolved root, decides in each of these places.
 */
#include "vorbix/bootstrap/tool_executor.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/executor.hpp"
#include "vorbix/tools/git_tools.hpp"

namespace vorbix::bootstrap::tool_executor {

namespace stdfs = std::filesystem;
namespace git_tools = tools::git_tools;
using hidden_files::Visibility;

namespace {

// Hidden paths one git call may leave out by name; past this the argument
// list would grow beyond what a command line holds.
constexpr std::size_t kMaxHiddenPaths = 2000;

// Works as an allowlist: a name missing here is refused before its arguments are looked at.
const std::set<std::string>& served_tools() {
  static const std::set<std::string> names = {"read_file", "read_file_chunked", "list_files", "grep",
                                              "git_status", "git_log", "git_diff"};
  return names;
}

// Both helpers fill the same three keys and set the unused one to null, so a reader need not test
// which keys exist.
Json failure(const std::string& text) { return Json{{"success", false}, {"data", nullptr}, {"error", text}}; }

Json success(const std::string& text) { return Json{{"success", true}, {"data", text}, {"error", nullptr}}; }

// Links in the root are resolved because the hiding rule compares resolved files with it: if /link
// stands for /data/repo, a file resolved to /data/repo/a.txt would otherwise count as outside.
stdfs::path canonical_root(const stdfs::path& given) {
  std::error_code ec;
  stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(given), ec);
  return ec ? stdfs::absolute(given) : root;
}

// The order matters: a process that did not start, or ran out of time, has no exit status worth
// showing.
std::string git_failure(const platform::process::RunResult& r) {
  if (!r.started) return "could not run git";
  if (r.timed_out) return "git did not finish in time";
  const std::string err = platform::text::strip(platform::text::decode_lossy(r.err));
  return err.empty() ? "git exited with status " + std::to_string(r.exit_code) : err;
}

}  // namespace

// rule_ is built from root_, which works because the class declares root_ first; swapping the two
// members would hand the rule an unset path.
BootstrapToolExecutor::BootstrapToolExecutor(const stdfs::path& repo_root_path)
    : root_(canonical_root(repo_root_path)), rule_(root_) {}

std::optional<std::string> BootstrapToolExecutor::refusal(const std::string& path) const {
  if (auto outside = tools::executor::_validate_path_in_repo(path, root_)) return outside->substr(7);
  switch (rule_.classify(path)) {
    case Visibility::outside:
      return "Path outside repository: " + path;
    case Visibility::hidden:
      return "Path not available: " + path;
    case Visibility::shown:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> BootstrapToolExecutor::git_pathspec(const stdfs::path& work_tree,
                                                                            std::vector<std::string> listing,
                                                                            bool status_lines,
                                                                            std::string& error) const {
  std::vector<std::string> pathspec = hidden_files::HidingRule::git_excludes();
  listing.insert(listing.end(), pathspec.begin(), pathspec.end());
  const std::vector<std::string> filters = platform::git::filters_off(work_tree);
  // These arguments go in front of the subcommand, where git takes its global options; the
  // pathspecs went to the end, after the "--".
  listing.insert(listing.begin(), filters.begin(), filters.end());
  const platform::process::RunResult r = git_tools::run_git_read(work_tree, listing);
  if (!r.ok()) {
    error = git_failure(r);
    return std::nullopt;
  }
  std::size_t hidden = 0;
  for (const std::string& entry : platform::text::split(r.out, std::string(1, '\0'))) {
    // Status entries begin with two status letters and a blank.
    const std::string path = status_lines ? (entry.size() > 3 ? entry.substr(3) : std::string()) : entry;
    // Anything not shown is excluded, so with a work tree wider than the root the files outside
    // the root are left out too.
    if (path.empty() || rule_.classify(work_tree / path) == Visibility::shown) continue;
    // The 2000th hidden path still passes and the 2001st fails the request, since dropping the
    // surplus would let git print those files.
    if (++hidden > kMaxHiddenPaths) {
      error = "Too many hidden files are involved; narrow the request";
      return std::nullopt;
    }
    // The literal magic makes git take "*" or "[" in a file name as plain characters.
    pathspec.push_back(":(exclude,literal)" + path);
  }
  return pathspec;
}

Json BootstrapToolExecutor::git_tool(const std::string& tool_name, const Json& tool_args) const {
  git_tools::Repo repo;
  try {
    repo = git_tools::_get_repo(root_);
  } catch (const git_tools::GitError& e) {
    return failure(e.not_a_repository() ? "Not a git repository" : e.what());
  }
  std::string error;
  if (tool_name == "git_status") {
    // Renames split in two, so that neither side hides behind the other.
    auto pathspec = git_pathspec(repo.work_tree, {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                                  "--no-renames", "--"},
                                 true, error);
    if (!pathspec) return failure(error);
    const auto r = git_tools::git_status(root_, *pathspec);
    return r.success ? success(r.data.get<std::string>()) : failure(r.error.value_or(""));
  }
  std::string revs[2];
  const char* names[2] = {"base", "head"};
  for (int i = 0; i < 2; ++i) {
    if (!tool_args.contains(names[i])) return failure(std::string("Missing required argument: ") + names[i]);
    revs[i] = tool_args.at(names[i]).get<std::string>();
    // Git would read such a value as an option instead of a revision.
    if (!revs[i].empty() && revs[i].front() == '-')
      return failure("Invalid " + std::string(names[i]) + " '" + revs[i] + "': a revision may not begin with '-'");
    // A blob ("HEAD:.env") would be diffed whole, past every pathspec.
    if (!revs[i].empty() &&
        !git_tools::run_git_read(repo.work_tree, {"rev-parse", "--verify", "--quiet", revs[i] + "^{commit}"}).ok())
      return failure("Invalid " + std::string(names[i]) + " '" + revs[i] + "': not a commit");
  }
  // Compares the same two revisions as the diff below, so hidden files are known by name before
  // content is printed.
  auto pathspec = git_pathspec(repo.work_tree, {"diff", "--name-only", "-z", "--no-renames", revs[0], revs[1], "--"},
                               false, error);
  if (!pathspec) return failure(error);
  const auto r = git_tools::get_diff(root_, revs[0], revs[1], *pathspec);
  return r.success ? success(r.data.get<std::string>()) : failure(r.error.value_or(""));
}

Json BootstrapToolExecutor::execute_tool(const std::string& tool_name, const Json& tool_args) const {
  try {
    if (!served_tools().count(tool_name)) return failure("Unknown tool: " + tool_name);
    if (!tool_args.is_object()) return failure("Arguments must be an object");
    // Checked before any get<std::string>() below; a null value fails here as well.
    for (const auto& [key, value] : tool_args.items()) {
      bool text_arg = key == "path" || key == "pattern" || key == "base" || key == "head";
      if (text_arg && !value.is_string()) return failure("Argument '" + key + "' must be text");
    }
    if (tool_name == "git_status" || tool_name == "git_diff") return git_tool(tool_name, tool_args);
    if (tool_args.contains("path")) {
      std::string path = tool_args.at("path").get<std::string>();
      if (auto refused = refusal(path)) return failure(*refused);
      if (tool_name == "read_file" || tool_name == "read_file_chunked") {
        // stat follows links, so a link to a FIFO, whose opening could block, is refused too. A
        // missing file passes on to the inner executor.
        struct stat st {};
        if (::stat((stdfs::path(path).is_absolute() ? stdfs::path(path) : root_ / path).c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
          return failure("Not a regular file: " + path);
      }
    }
    tools::executor::ToolExecutor inner(root_);
    // Listing and search judge every entry before they open it.
    inner.set_path_filter([this](const stdfs::path& p) { return rule_.classify(p) == Visibility::shown; });
    std::string text = inner.execute_legacy(tool_name, tool_args);
    if (text.rfind("Error: ", 0) == 0) return failure(text.substr(7));
    return success(text);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace vorbix::bootstrap::tool_executor
