#pragma once
// Reading files and listing directories inside a repository for the tool
// executor; every path is confined to the repository and large files are streamed.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::tools::executor {
struct ToolResult;  // include "vorbix/tools/executor.hpp" to use the results
}

namespace vorbix::tools::file_tools {

using executor::ToolResult;

// Whether a walk may show the entry at this path (as reached, below the
// root); an entry it refuses is neither opened, listed nor descended into.
// An empty filter admits everything.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

// Largest text a read returns; longer output ends with a truncation notice.
inline constexpr std::size_t MAX_READ_BYTES = 1u << 20;
// Most entries a listing returns.
inline constexpr std::size_t MAX_LIST_ENTRIES = 1000;

// The first max_lines lines of a text file (relative paths under repo_root);
// a notice follows when the file holds more.
ToolResult read_file(const std::string& path, const std::filesystem::path& repo_root, long long max_lines = 500);

// max_lines lines from line start_line (1 is the first); a notice names the
// next start line when more follow.
ToolResult read_file_chunked(const std::string& path, const std::filesystem::path& repo_root,
                             long long start_line = 1, long long max_lines = 100);

// Repository-relative paths under the directory `path` that match the glob
// `pattern` ("*", "?", "[...]", "**" for any depth), sorted, directories with
// a trailing "/". Symbolic links that leave the repository are left out,
// and so is what `admit` refuses.
ToolResult list_files(const std::string& path, const std::filesystem::path& repo_root, const std::string& pattern = "*",
                      const PathFilter& admit = {});

// nullopt when the glob stays below the directory it is applied to; otherwise
// why it is refused (absolute, or a ".." part).
std::optional<std::string> validate_pattern(const std::string& pattern);

// --- What the search tools share ----------------------------------------------------

// The canonical form of `path` (relative paths under repo_root) when the
// containment rule accepts it; otherwise the refusal without "Error: ".
struct Target {
  std::filesystem::path resolved;  // empty when refused
  std::filesystem::path root;      // canonical repo_root
  std::string refusal;
};
Target resolve_in_repo(const std::string& path, const std::filesystem::path& repo_root);

// The entries of `dir` sorted by name, without ".git"; unreadable: empty.
std::vector<std::filesystem::directory_entry> sorted_entries(const std::filesystem::path& dir);

// "/"-separated path of `p` relative to `root`.
std::string relative_text(const std::filesystem::path& p, const std::filesystem::path& root);

// True when the first bytes of the stream hold a NUL (the stream is rewound).
bool looks_binary(std::istream& in);

}  // namespace vorbix::tools::file_tools
