#pragma once
// Pieces the log's files share; not part of the module's interface.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::records::internal {

inline const platform::log::Logger& logger() {
  return platform::log::get("vorbix_divedovor.services.sync_service");
}

// Git tracks the log or a side file of it: they are the team's, and no
// writer here changes them (a cache is left unwritten, a line refused).
inline bool tracked_by_git(const std::filesystem::path& log) noexcept {
  return shared_services::shared::tracks_log(log);
}
inline void refuse_if_tracked(const std::filesystem::path& log) {
  if (tracked_by_git(log)) throw OSError(std::string(shared_services::shared::TRACKED_LOG_REASON));
}

// The log a file of its family belongs to: the log itself, or the log a
// side file's name extends (log.jsonl.index, log.jsonl.synced, ...).
inline std::filesystem::path log_of(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const std::size_t at = name.find(".jsonl");
  if (at == std::string::npos || at + 6 == name.size()) return file;
  return file.parent_path() / name.substr(0, at + 6);
}
// Whether a link in the place of the log or a side file gives way to the
// file written: only where git tracks none of them.
inline bool link_replaceable(const std::filesystem::path& file) noexcept {
  try {
    return !tracked_by_git(log_of(file));
  } catch (...) {
    return false;
  }
}
// The log or one of its side files opened as data (platform/fs): none when
// it is missing or no regular file, and when git tracks the log or a side
// file, which makes the whole family the team's, never read here.
inline platform::fs::DataFile try_open_log_file(const std::filesystem::path& file) noexcept {
  if (tracked_by_git(log_of(file))) return {};
  return platform::fs::try_open_data(file);
}

inline std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a line's "commit" member as written (a sha has nothing to
// escape), or none: what a line is looked up by before it is parsed.
inline std::optional<std::string_view> commit_text_of(std::string_view line) {
  const std::size_t key = line.find("\"commit\"");
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t at = key + 8;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || line[at] != ':') return std::nullopt;
  ++at;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  const std::size_t close = line.find('"', at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(at + 1, close - at - 1);
}

}  // namespace vorbix::records::internal
