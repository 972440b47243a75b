#pragma once
// Text search over the files of a repository for the tool executor: a PCRE2
// pattern with match limits, results capped, never through a shell.
#include <cstddef>
#include <filesystem>
#include <string>

#include "vorbix/tools/file_tools.hpp"

namespace vorbix::tools::executor {
struct ToolResult;  // include "vorbix/tools/executor.hpp" to use the results
}

namespace vorbix::tools::search_tools {

using executor::ToolResult;

// The most match lines one search returns, whatever the caller asks.
inline constexpr long long MAX_GREP_RESULTS = 1000;
// Wall-clock budget of one search; a search that runs out returns what it has.
inline constexpr double GREP_TIME_BUDGET = 10.0;
// Longest line text shown in a match (code points).
inline constexpr std::size_t MAX_MATCH_LINE = 500;

// Lines matching `pattern` in the text files under `path` (a file or a
// directory, relative paths under repo_root), as "<path>:<line>:<text>" with
// repository-relative paths. A pattern that hits the match limit fails the
// search instead of running on. Every file and directory is put to `admit`
// before it is opened.
ToolResult grep(const std::string& pattern, const std::filesystem::path& repo_root, const std::string& path = ".",
                long long max_results = 100, const file_tools::PathFilter& admit = {});

}  // namespace vorbix::tools::search_tools
