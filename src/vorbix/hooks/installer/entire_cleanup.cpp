// Leftovers of the retired Entire CLI: its rows in the agents' hook files,
// its lines in the git hooks, and its managed executable. The hook lines go
// before the executable, so that no hook is left calling a missing program.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;
using platform::json::member;

namespace {

// The trailing space is part of the match: "entire hooks stop" is a match, "entire hooksmith" is
// not.
constexpr std::string_view _ENTIRE_COMMAND_PREFIX = "entire hooks ";
constexpr std::array<const char*, 6> _ENTIRE_MANAGED_GIT_HOOK_NAMES = {
    "pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite", "pre-push"};
// Compared with a whole stripped line, so a differently spelled condition does not open a block.
constexpr std::string_view _ENTIRE_LEGACY_IF_BLOCK_START = "if command -v entire >/dev/null 2>&1; then";

// A row whose command is missing or not text does not match and is kept.
bool is_entire_row(const Json& row) {
  const Json& command = member(row, "command");
  return command.is_string() && text::starts_with(command.get_ref<const std::string&>(), _ENTIRE_COMMAND_PREFIX);
}

Json without_entire_rows(const Json& rows) {
  Json kept = Json::array();
  for (const auto& row : rows) {
    if (!is_entire_row(row)) kept.push_back(row);
  }
  return kept;
}

// The `hooks` map without Entire rows, or none when it holds none: emptied
// entries and events are dropped only together with a removed row.
std::optional<Json> stripped(const Json& hooks, bool entries_are_wrapped) {
  // Edits go to this copy while the loop walks the untouched original, so erasing an event cannot
  // disturb the iteration.
  Json out = hooks;
  bool changed = false;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (!it->is_array()) continue;
    Json remaining = Json::array();
    if (entries_are_wrapped) {
      for (const auto& entry : *it) {
        const Json& inner = member(entry, "hooks");
        if (!inner.is_array()) {
          remaining.push_back(entry);
          continue;
        }
        Json rows = without_entire_rows(inner);
        // The flag covers the whole map: one row removed from one event also lets entries and
        // events that were already empty elsewhere disappear.
        if (rows.size() != inner.size()) changed = true;
        if (rows.empty()) continue;
        Json copy = entry;
        copy["hooks"] = std::move(rows);
        remaining.push_back(std::move(copy));
      }
    } else {
      remaining = without_entire_rows(*it);
      if (remaining.size() != it->size()) changed = true;
    }
    if (remaining.empty()) {
      out.erase(it.key());
    } else {
      out[it.key()] = std::move(remaining);
    }
  }
  // Without a removed row the copy is thrown away, including empty entries and events it had
  // already shed.
  if (!changed) return std::nullopt;
  return out;
}

// Blank lines and lines starting with # do not count, and that includes the "#!/bin/sh" line.
bool has_real_content(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const std::string s = text::strip(line);
    if (!s.empty() && s[0] != '#') return true;
  }
  return false;
}

}  // namespace

// `entries_are_wrapped` picks the nested shape when true and the flat one when false.
bool _strip_entire_hooks_from_file(const Path& hooks_path, bool entries_are_wrapped) {
  std::error_code ec;
  if (!stdfs::exists(hooks_path, ec)) return false;
  bool removed = false;
  _config_transaction(
      hooks_path,
      [&](Json* document) {
        if (!document) return;
        auto it = document->find("hooks");
        if (it == document->end() || !it->is_object()) return;
        if (auto result = stripped(*it, entries_are_wrapped)) {
          *it = std::move(*result);
          // Set inside the transaction's callback, so it records that rows were taken out of the
          // document.
          removed = true;
        }
      },
      detail::quietly());
  return removed;
}

bool strip_entire_hooks(const Path& repo_root) noexcept {
  bool removed = false;
  try {
    removed = _strip_entire_hooks_from_file(repo_root / ".claude" / "settings.json", true);
  } catch (...) {
  }
  try {
    // The call stands left of || so that an earlier success cannot skip it. The separate try
    // blocks let this file be handled even if the first one failed.
    removed = _strip_entire_hooks_from_file(repo_root / ".cursor" / "hooks.json", false) || removed;
  } catch (...) {
  }
  return removed;
}

// The path and the two subcommand phrases match anywhere in the line, comments included; the bare
// program name counts only as the first word.
bool _line_invokes_entire(std::string_view line) {
  const std::string trimmed = text::strip(line);
  if (trimmed.empty()) return false;
  if (trimmed.find(".vorbix/bin/entire") != std::string::npos) return true;
  if (trimmed.find("entire hooks") != std::string::npos || trimmed.find("entire enable") != std::string::npos) {
    return true;
  }
  const auto words = text::split_whitespace(trimmed);
  if (words.empty()) return false;
  // Quotes are stripped first, so "/opt/bin/entire" in quotes matches by its ending, while `echo
  // entire` does not match.
  const std::string first = text::strip_chars(words[0], "'\"");
  return first == "entire" || text::ends_with(first, "/entire");
}

bool _strip_entire_git_hook_file(const Path& hook_path) {
  std::error_code ec;
  if (!stdfs::exists(hook_path, ec)) return false;
  std::string bytes;
  try {
    bytes = fs::read_bytes(hook_path);
  } catch (const OSError&) {
    return false;
  }
  // This exception leaves the function; strip_entire_git_hooks catches it and goes on to the next
  // hook.
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError(hook_path.string() + " is not UTF-8 text");
  // Uniform line endings let the text be split on "\n" alone.
  const std::string content = text::universal_newlines(bytes);
  // A cheap, case-insensitive test that spares unrelated hooks the line-by-line work.
  if (text::lower(content).find("entire") == std::string::npos) return false;

  const auto lines = text::split(content, "\n");
  std::vector<std::string> kept;
  bool changed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::strip(lines[i]) == _ENTIRE_LEGACY_IF_BLOCK_START) {
      std::size_t end = i + 1;
      while (end < lines.size() && text::strip(lines[end]) != "fi") ++end;
      // The block goes as a whole, from its start line through the first "fi": a start at index 2
      // and "fi" at 5 resumes at 6. Without a "fi", the lines are tested one by one.
      if (end < lines.size()) {
        changed = true;
        i = end;
        continue;
      }
    }
    if (_line_invokes_entire(lines[i])) {
      changed = true;
    } else {
      kept.push_back(lines[i]);
    }
  }
  // A hook that loses no line is not rewritten, so its original line endings survive.
  if (!changed) return false;
  try {
    if (!has_real_content(kept)) {
      fs::remove_no_follow(hook_path);
      return true;
    }
    // The hook stays as executable as its owner left it.
    write_shell_script(hook_path, text::join(kept, "\n"));
    return true;
  } catch (const OSError&) {
    return false;
  }
}

bool strip_entire_git_hooks(const Path& repo_root) noexcept {
  Path dir;
  try {
    dir = _resolve_hooks_dir(repo_root);
  } catch (...) {
    return false;
  }
  bool removed = false;
  for (const char* name : _ENTIRE_MANAGED_GIT_HOOK_NAMES) {
    try {
      // The call comes before || so that every listed hook is tried, and a failure in one leaves
      // the rest to run.
      removed = _strip_entire_git_hook_file(dir / name) || removed;
    } catch (...) {
    }
  }
  return removed;
}

bool cleanup_entire(const Path& repo_root) noexcept {
  bool removed = strip_entire_hooks(repo_root);
  removed = strip_entire_git_hooks(repo_root) || removed;
  try {
    // The executable lives in the user's home directory, not in the repository being cleaned.
    const Path managed = fs::home_dir() / ".vorbix" / "bin" / "entire";
    struct stat st {};
    // lstat examines a symbolic link itself, and unlink removes the link, not its target. A
    // directory at this path is left in place, and success is recorded only after unlink returns
    // 0.
    if (::lstat(managed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(managed.c_str()) == 0) removed = true;
  } catch (...) {
  }
  return removed;
}

}  // namespace vorbix::hooks::installer
