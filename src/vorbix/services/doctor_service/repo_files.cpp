// The checks of what the repository shares: a simple-git-hooks set-up that
// would delete the post-commit hook, and whether the harness files are
// committed so that a clone arrives wired.
#include <algorithm>
#include <system_error>

#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/doctor_service/internal.hpp"

namespace vorbix::services::doctor_service::detail {

namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;
using internal::row;
using platform::json::member;

// Serves both as the package name looked up in the dependency maps and as the top-level
// package.json key that holds the tool's settings.
constexpr const char* kSimpleGitHooks = "simple-git-hooks";
// These are parsed and judged by preserves(); the script variants below are only searched as text.
constexpr const char* kJsonConfigs[] = {".simple-git-hooks.json", "simple-git-hooks.json"};
// The tool loads its .mjs files like its .js files.
constexpr const char* kScriptConfigs[] = {".simple-git-hooks.js", ".simple-git-hooks.cjs", ".simple-git-hooks.mjs",
                                          "simple-git-hooks.js",  "simple-git-hooks.cjs",  "simple-git-hooks.mjs"};

// A JSON file's value; nullopt when it cannot be read or is no JSON.
std::optional<Json> json_file(const Path& file) {
  // Both exceptions stop here, because one that escaped would turn the whole check into a crash
  // row and leave the remaining candidate files untried.
  try {
    return internal::parse_json_file(file);
  } catch (const OSError&) {
  } catch (const UnicodeDecodeError&) {
  }
  return std::nullopt;
}

// Since simple-git-hooks 2.13 an array keeps only the hooks it names, so it
// preserves the post-commit hook only when it names it.
bool preserves(const Json& block) {
  if (!block.is_object()) return false;
  const Json& option = member(block, "preserveUnused");
  // The array case must come before the truthiness test, which does not look at the names. So
  // ["pre-commit"] gives false, ["pre-commit", "post-commit"] gives true, and a plain true reaches
  // the last line and gives true.
  if (option.is_array()) return std::find(option.begin(), option.end(), Json("post-commit")) != option.end();
  return platform::value_text::truthy(option);
}

// Testing for a map first lets a "dependencies" member of another type count as lacking the key.
bool has_key(const Json& map, const char* key) { return map.is_object() && map.contains(key); }

// Works on the path text alone, without resolving links, so `file` has to start with the same
// spelling of `repo_root`: /r and /r/.mcp.json give .mcp.json.
std::string relative_name(const Path& repo_root, const Path& file) { return file.lexically_relative(repo_root).string(); }

std::vector<std::string> sorted_names(const Path& repo_root, const std::vector<Path>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(relative_name(repo_root, file));
  std::sort(names.begin(), names.end());
  return names;
}

// git <command> -- <names>: the candidates it lists, or nothing when git
// cannot answer; exit statuses up to `max_ok` count as an answer.
std::set<Path> listed_by_git(const Path& repo_root, const char* command, const std::vector<Path>& candidates,
                             int max_ok) {
  // The candidates must not be empty: `git ls-files --` without names lists all tracked files
  // below the directory. check_shareable_harness returns before either query when it has no files
  // to ask about.
  std::vector<std::string> args{command, "--"};
  for (const auto& file : candidates) args.push_back(relative_name(repo_root, file));
  const auto result = internal::git(repo_root, args);
  // A failed query gives the same empty set as one that listed nothing, so callers cannot tell the
  // two apart. With `max_ok` 1, statuses 0 and 1 are answers and 128 is a failure.
  if (!result.started || result.timed_out || result.exit_code < 0 || result.exit_code > max_ok) return {};
  std::set<Path> listed;
  // Joining each name back to `repo_root` restores the form the candidates had, which the
  // contains() test in check_shareable_harness relies on.
  for (const auto& line : text::splitlines(text::decode_lossy(result.out)))
    if (!line.empty()) listed.insert(repo_root / line);
  return listed;
}

}  // namespace

// One file that preserves the hooks is enough; a file that exists but does not say so leaves the
// search running.
bool _simple_git_hooks_config_preserves(const Path& repo_root) {
  for (const char* name : kJsonConfigs) {
    const Path file = repo_root / name;
    if (!internal::is_file(file)) continue;
    if (const auto value = json_file(file); value && preserves(*value)) return true;
  }
  // The script is never run, so only the literal text counts: `preserveUnused : true` matches, a
  // value computed elsewhere in the script does not.
  static const auto& pattern = platform::regex::cached(R"(preserveUnused\s*:\s*true)");
  for (const char* name : kScriptConfigs) {
    const Path file = repo_root / name;
    if (!internal::is_file(file)) continue;
    // The try block sits inside the loop so that one unreadable script does not keep the later
    // names from being searched.
    try {
      if (pattern.search(internal::read_utf8(file))) return true;
    } catch (const OSError&) {
    } catch (const UnicodeDecodeError&) {
    }
  }
  return false;
}

DoctorCheck check_hook_manager(const Path& repo_root) {
  constexpr const char* id = "hook_manager";
  constexpr const char* label = "hook manager";
  const Path manifest = repo_root / "package.json";
  if (!internal::is_file(manifest)) return row(id, label, CheckStatus::PASS, "no package.json");
  const auto package = json_file(manifest);
  // The map test has to precede the lookups below, which treat the manifest as an object.
  if (!package || !package->is_object()) return row(id, label, CheckStatus::PASS, "package.json unreadable — skipped");
  // Any one of the three signs is enough, so a settings block without a declared dependency also
  // counts as in use.
  const bool in_use = has_key(member(*package, "dependencies"), kSimpleGitHooks) ||
                      has_key(member(*package, "devDependencies"), kSimpleGitHooks) ||
                      package->contains(kSimpleGitHooks);
  if (!in_use) return row(id, label, CheckStatus::PASS, "no hook manager detected");
  // The block in package.json is judged first, and the standalone files are opened only when it
  // does not settle the matter.
  if (preserves(member(*package, kSimpleGitHooks)) || _simple_git_hooks_config_preserves(repo_root))
    return row(id, label, CheckStatus::PASS, "simple-git-hooks preserves unmanaged hooks");
  return row(id, label, CheckStatus::WARN,
             "npm install deletes vorbix's post-commit hook; add `preserveUnused: true` to the simple-git-hooks config",
             "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json");
}

std::vector<Path> shareable_harness_paths(const Path& repo_root) {
  std::vector<Path> paths{repo_root / ".mcp.json"};
  // One hook type can spread over several files, hence the inner loop; a type for which
  // hook_file_for gives no file adds nothing.
  for (const auto& entry : agents::hook_phases::HOOK_TYPE_FILES)
    if (auto file = agents::hook_phases::hook_file_for(repo_root, entry.type))
      for (auto& row_file : hooks::installer::row_files_for(*file, entry.type)) paths.push_back(std::move(row_file));
  return paths;
}

std::set<Path> _tracked(const Path& repo_root, const std::vector<Path>& candidates) {
  // ls-files exits with 0 even when none of the names is tracked, so any higher status means the
  // query failed.
  return listed_by_git(repo_root, "ls-files", candidates, 0);
}

std::set<Path> _ignored(const Path& repo_root, const std::vector<Path>& candidates) {
  // check-ignore answers 1 when nothing is ignored.
  return listed_by_git(repo_root, "check-ignore", candidates, 1);
}

// Narrows the files in three steps, from present to untracked to ignored, and returns as soon as a
// step settles the row. The worst result is a warning.
DoctorCheck check_shareable_harness(const Path& repo_root) {
  constexpr const char* id = "shareable_harness";
  constexpr const char* label = "shareable harness";
  if (!_is_git_repo(repo_root))
    return row(id, label, CheckStatus::WARN, "not a git repository — nothing to commit into");
  std::vector<Path> present;
  for (auto& file : shareable_harness_paths(repo_root))
    if (internal::is_file(file)) present.push_back(std::move(file));
  if (present.empty()) return row(id, label, CheckStatus::WARN, "no agent config or .mcp.json written yet", "vorbix setup");
  const auto tracked = _tracked(repo_root, present);
  std::vector<Path> untracked;
  for (const auto& file : present)
    if (!tracked.contains(file)) untracked.push_back(file);
  if (untracked.empty())
    return row(id, label, CheckStatus::PASS, "committed: " + text::join(sorted_names(repo_root, present), ", "));
  const auto names = sorted_names(repo_root, untracked);
  const std::string base =
      "not committed: " + text::join(names, ", ") + " — a fresh clone or cloud container gets no vorbix harness";
  // Ignored files need a different fix, since a plain `git add` refuses them until .gitignore
  // changes. Only the untracked files are asked about.
  const auto ignored_set = _ignored(repo_root, untracked);
  if (!ignored_set.empty()) {
    const std::vector<Path> ignored(ignored_set.begin(), ignored_set.end());
    return row(id, label, CheckStatus::WARN,
               base + "; .gitignore excludes " + text::join(sorted_names(repo_root, ignored), ", "),
               "un-ignore them in .gitignore, then git add them");
  }
  return row(id, label, CheckStatus::WARN, base, "git add " + text::join(names, " "));
}

}  // namespace vorbix::services::doctor_service::detail
