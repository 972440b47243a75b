#pragma once
// Deterministic checks of a project's constraint rules against a change: the
// staged diff, the changed paths and the working tree. Offline; never prints.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/wildcard.hpp"

namespace vorbix::services::guardrail_evaluator {

// One result per constraint rule in force, in rule order: {"slug", "passed",
// "unevaluated", "severity", "message"}. A rule that cannot be evaluated is
// reported unevaluated, never left out and never passed. Throws TypeError
// when `rules` holds anything but maps.
Json evaluate_guardrails(const Json& rules, std::string_view diff_text, const std::vector<std::string>& changed_files,
                         const std::filesystem::path& codebase_path);

// --- Shared by the checks (exposed for the tests) ----------------------------

inline constexpr std::size_t _MAX_PATTERN_LEN = 1000;

namespace detail {
// The added text of one diff by `file_patterns`, cut once for every rule of
// one evaluation (cutting a large diff into lines is the costly part).
using AddedLinesMemo = std::map<std::vector<std::string>, std::string>;
}  // namespace detail

// The rule's configuration as given (a map when usable), or null.
Json _parse_config(const Json& rule);

// The outcome {"passed", "message"} of the check `check_type` names, or the
// unevaluated outcome for a type no check handles or a configuration key of
// another form than the check reads.
Json _evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                     const std::vector<std::string>& changed_files, const std::filesystem::path& codebase_path,
                     detail::AddedLinesMemo* memo = nullptr);

// The added lines of the whole diff, joined by LF.
std::string _added_lines(std::string_view diff_text);

// The added lines of the changed files that fit one of `file_patterns`.
std::string _added_lines_for_files(std::string_view diff_text, const std::vector<std::string>& changed_files,
                                   const std::vector<std::string>& file_patterns,
                                   bool windows = platform::wildcard::kWindowsNames);

// Whether `filepath` wildcard-matches one of `patterns` (false for none).
bool _file_matches_patterns(std::string_view filepath, const std::vector<std::string>& patterns,
                            bool windows = platform::wildcard::kWindowsNames);

namespace detail {

// A configuration key of another form than the check reads: the rule is
// reported unevaluated with a message naming the key.
struct BadConfig {
  std::string key;
  std::string expected;
};

// The key as a list of texts; `fallback` when absent or null. Throws BadConfig.
std::vector<std::string> text_list(const Json& config, const char* key, std::vector<std::string> fallback = {});
// The key as a text; "" when absent or null. Throws BadConfig.
std::string text_value(const Json& config, const char* key);

Json outcome(bool passed, std::string message);
// {"passed": false, "unevaluated": true, "message"}.
Json unevaluated(std::string message);

Json _check_diff_must_not_contain(const Json& config, std::string_view diff_text,
                                  const std::vector<std::string>& changed_files, AddedLinesMemo* memo = nullptr);
Json _check_diff_must_contain(const Json& config, std::string_view diff_text,
                              const std::vector<std::string>& changed_files, AddedLinesMemo* memo = nullptr);
Json _check_paths_must_exist(const Json& config, const std::filesystem::path& codebase_path);
Json _check_sibling_file_required(const Json& config, const std::vector<std::string>& changed_files,
                                  const std::filesystem::path& codebase_path);
Json _check_max_file_lines(const Json& config, const std::vector<std::string>& changed_files,
                           const std::filesystem::path& codebase_path);
Json _check_file_must_exist_when(const Json& config, const std::vector<std::string>& changed_files,
                                 const std::filesystem::path& codebase_path);

}  // namespace detail

}  // namespace vorbix::services::guardrail_evaluator
