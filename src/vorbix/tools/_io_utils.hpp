#pragma once
// File access for paths named from outside (tool calls, ledger references):
// containment in the repository, binary detection, text with a fallback.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorbix::tools::_io_utils {

inline constexpr std::string_view DEFAULT_ENCODING = "utf-8";
inline constexpr std::string_view FALLBACK_ENCODING = "latin-1";
inline constexpr std::size_t DEFAULT_SAMPLE_SIZE = 8192;

// A safe, resolved path, or the refusal text to show or pass on unchanged.
using SafePath = std::variant<std::filesystem::path, std::string>;

// Resolves `path` (relative ones under the root; links followed, "." and
// ".." removed, missing components kept) and returns it when it is the
// resolved root or lies under it by whole components. Otherwise one of
// "Error: Absolute path outside repository: <path>", "Error: Path outside
// repository: <path>", "Error: Invalid path '<path>': <failure>", with
// <path> as given. Never throws; existence is the caller's test.
SafePath resolve_safe_path(const std::filesystem::path& path, const std::filesystem::path& repo_root) noexcept;

// True when the first `sample_size` bytes hold a NUL byte; false for a file
// that cannot be read. Never throws.
bool is_binary_file(const std::filesystem::path& path, std::size_t sample_size = DEFAULT_SAMPLE_SIZE) noexcept;

// The whole file as UTF-8 text: decoded strictly as UTF-8, else as Latin-1;
// CR LF and lone CR become LF, a byte-order mark stays. nullopt when the
// file cannot be read (missing, a directory, no permission). Never throws.
std::optional<std::string> read_file_with_fallback(const std::filesystem::path& file_path) noexcept;

}  // namespace vorbix::tools::_io_utils
