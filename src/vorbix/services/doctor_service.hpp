#pragma once
// The read-only health checks behind `vorbix setup doctor`: one row per
// check, each with what was found and how to fix it.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorbix::services::doctor_service {

using Path = std::filesystem::path;

enum class CheckStatus { PASS, FAIL, WARN };
// "pass", "fail", "warn".
std::string_view status_value(CheckStatus status) noexcept;

// One row of the report. Plain text: the caller escapes and styles it.
struct DoctorCheck {
  std::string id;
  std::string label;
  CheckStatus status = CheckStatus::PASS;
  std::string detail;
  std::string fix;
  bool operator==(const DoctorCheck&) const = default;
};

// Every check of the table, in table order, one row each. A check that
// fails with an error gives a FAIL row "check crashed: <kind>: <message>"
// in its place and the later checks still run; an interrupt still ends the
// run. Reads only; the only processes are git queries with a 10 s limit.
std::vector<DoctorCheck> run_doctor_checks(const Path& repo_root);

namespace detail {

// `git config <key>` in `repo_root`: the trimmed value, or nullopt when it
// is unset, empty, or git cannot run in time.
std::optional<std::string> _git_config(const Path& repo_root, const std::string& key);
// A .git entry (directory or file), or git answers core.bare there.
bool _is_git_repo(const Path& repo_root);

DoctorCheck check_git_config(const Path& repo_root);
DoctorCheck check_git_hooks(const Path& repo_root);
DoctorCheck check_project_config(const Path& repo_root);
DoctorCheck check_rules_cache(const Path& repo_root);

// (hook type, event, command) of one row an adapter declares.
using ExpectedRow = std::tuple<std::string, std::string, std::string>;
// The commands installed under `event` in a nested-shape or flat-shape
// file; empty for a missing, unreadable or foreign-shaped file. Bytes that
// are not UTF-8 throw UnicodeDecodeError. `with_comments` reads JSON with
// comments (Devin's files).
std::set<std::string> _commands_in_claude_style_hook_file(const Path& settings_path, const std::string& event,
                                                          bool with_comments = false);
std::set<std::string> _commands_in_cursor_hook_file(const Path& hooks_path, const std::string& event);
std::set<std::string> _commands_at_event(const Path& repo_root, const std::string& hook_type,
                                         const std::string& event);
// The repository-level rows of the agent's adapter, session-start row first;
// nullopt when no adapter has the name. Adapter errors pass through.
std::optional<std::vector<ExpectedRow>> _expected_agent_hook_rows(const Path& repo_root,
                                                                  const std::string& agent_name);
DoctorCheck check_agent_hooks(const Path& repo_root);
// In a repository set up on this machine where Aider works (its chat history
// file, or a recorded commit of Aider's), a warning that Aider's commits skip
// the gate unless it runs with --git-commit-verify; none elsewhere.
std::optional<DoctorCheck> check_aider(const Path& repo_root);
// Where another vorbix comes first on `path_env` (a PATH) than `self`, the
// running executable, a warning that the hooks run that one; none where
// `self` comes first or no vorbix is on it.
std::optional<DoctorCheck> check_path_shadow(std::string_view path_env, const Path& self);

// Whether a standalone simple-git-hooks file in the root preserves the
// hooks it does not manage (for an array: only when it names post-commit).
bool _simple_git_hooks_config_preserves(const Path& repo_root);
DoctorCheck check_hook_manager(const Path& repo_root);

// .mcp.json, then each agent hook file under the root, present or not.
std::vector<Path> shareable_harness_paths(const Path& repo_root);
std::set<Path> _tracked(const Path& repo_root, const std::vector<Path>& candidates);
std::set<Path> _ignored(const Path& repo_root, const std::vector<Path>& candidates);
DoctorCheck check_shareable_harness(const Path& repo_root);

}  // namespace detail

}  // namespace vorbix::services::doctor_service
