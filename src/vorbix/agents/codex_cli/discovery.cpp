// From a repository, or an explicit session id, to one rollout. Codex files
// rollouts by date, not by project, so a rollout belongs to the repository
// only when its own session_meta records the repository as its cwd.
#include <fnmatch.h>
#include <simdjson.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {

namespace stdfs = std::filesystem;
namespace jl = platform::json_lines;
using internal::logger;

namespace {

bool matches(const std::string& name, std::string_view pattern) {
  return ::fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0;
}

// Depth first, in listing order; links to directories are not entered and
// an unlistable directory is passed over. A match that is itself a link
// must resolve inside the sessions directory; every other match lies there
// by construction, as no link was followed on the way.
void walk(const Path& dir, std::string_view pattern, const std::string& inside, std::vector<Path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const stdfs::directory_entry& entry = *it;
    std::error_code type_ec;
    const bool link = entry.is_symlink(type_ec);
    if (!link && entry.is_directory(type_ec)) {
      walk(entry.path(), pattern, inside, out);
      continue;
    }
    if (!matches(entry.path().filename().string(), pattern)) continue;
    if (!entry.is_regular_file(type_ec)) continue;  // follows a link
    if (link) {
      const Path real = stdfs::canonical(entry.path(), type_ec);
      if (type_ec || !platform::text::starts_with(real.string(), inside)) continue;
    }
    out.push_back(entry.path());
  }
}

bool is_session_id(std::string_view text) {
  return platform::text::is_uuid(text);
}

// A session_meta entry's payload, or false.
bool session_meta_payload(const simdjson::dom::element& entry, simdjson::dom::element& payload) {
  simdjson::dom::element type;
  std::string_view text;
  if (!jl::member(entry, "type", type) || type.get(text) != simdjson::SUCCESS || text != "session_meta") return false;
  return jl::member(entry, "payload", payload) && payload.is_object();
}

// The text of a session id value; none for an empty or absent one.
std::optional<std::string> id_text(const simdjson::dom::element& id) {
  std::string_view text;
  if (id.get(text) == simdjson::SUCCESS) return text.empty() ? std::nullopt : std::optional<std::string>(text);
  if (id.is_int64() || id.is_uint64()) {
    const std::string number = simdjson::minify(id);
    return number == "0" ? std::nullopt : std::optional<std::string>(number);
  }
  return std::nullopt;
}

// Hands each JSON object line of the file to `fn` until it answers true;
// throws OSError when the file cannot be read.
template <class Fn>
void each_object(const Path& path, Fn fn) {
  jl::LineReader reader(path);
  jl::LineParser parser;
  std::string_view line;
  simdjson::dom::element entry;
  while (reader.next(line)) {
    if (parser.parse(line, entry) == jl::LineKind::object && fn(entry)) return;
  }
}

}  // namespace

Path CodexCliAdapter::_sessions_dir() {
  // An empty CODEX_HOME counts as unset, as Codex reads it: taken as is it
  // would put the store in the current directory, where a cloned repository
  // could plant rollouts.
  const auto home = platform::process::getenv("CODEX_HOME");
  const Path codex_home = home && !home->empty() ? Path(*home) : platform::fs::home_dir() / ".codex";
  return codex_home / "sessions";
}

std::vector<Path> CodexCliAdapter::_iter_rollouts(std::string_view pattern) {
  const Path sessions = _sessions_dir();
  std::error_code ec;
  if (!stdfs::is_directory(sessions, ec)) return {};
  const Path real = stdfs::canonical(sessions, ec);
  if (ec) return {};
  std::vector<Path> out;
  walk(sessions, pattern, real.string() + "/", out);
  return out;
}

std::vector<Path> CodexCliAdapter::_rollouts_newest_first() {
  std::vector<std::pair<double, Path>> entries;
  for (Path& path : _iter_rollouts()) {
    if (const auto t = platform::fs::mtime(path)) entries.emplace_back(*t, std::move(path));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Path> paths;
  paths.reserve(entries.size());
  for (auto& entry : entries) paths.push_back(std::move(entry.second));
  return paths;
}

std::optional<std::string> CodexCliAdapter::_rollout_cwd(const Path& path) {
  std::optional<std::string> cwd;
  try {
    // The first object decides.
    each_object(path, [&cwd](const simdjson::dom::element& entry) {
      simdjson::dom::element payload, value;
      std::string_view text;
      if (session_meta_payload(entry, payload) && jl::member(payload, "cwd", value) &&
          value.get(text) == simdjson::SUCCESS) {
        cwd = std::string(text);
      }
      return true;
    });
  } catch (const OSError& e) {
    logger().debug("Codex session JSONL read failed: {}", e.what());
  }
  return cwd;
}

std::optional<std::string> CodexCliAdapter::_extract_session_id_from_file(const Path& path) {
  std::optional<std::string> id;
  try {
    each_object(path, [&id](const simdjson::dom::element& entry) {
      simdjson::dom::element payload, value;
      if (session_meta_payload(entry, payload) && jl::member(payload, "id", value)) id = id_text(value);
      return id.has_value();
    });
  } catch (const OSError&) {
  }
  return id;
}

std::optional<Path> CodexCliAdapter::_find_most_recent_session_file(const std::string& cwd) {
  const std::vector<Path> candidates = _rollouts_newest_first();
  for (std::size_t i = 0; i < candidates.size() && i < _MAX_SCAN_FILES; ++i) {
    if (_rollout_cwd(candidates[i]) == cwd) return candidates[i];
  }
  return std::nullopt;
}

std::optional<Path> CodexCliAdapter::_find_session_file_by_id(std::string_view session_id) {
  // The id becomes part of a glob, so it is checked first.
  if (!is_session_id(session_id)) {
    logger().debug("Rejecting non-UUID codex session_id: {}",
                   platform::text::repr(platform::text::prefix(session_id, 50)));
    return std::nullopt;
  }
  auto found = _iter_rollouts("rollout-*-" + std::string(session_id) + ".jsonl");
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<Path> CodexCliAdapter::_resolve_session_file(const Path& repo_root,
                                                           const std::optional<std::string>& session_id) {
  if (session_id && !session_id->empty()) return _find_session_file_by_id(*session_id);
  return _find_most_recent_session_file(repo_root.string());
}

std::optional<std::string> CodexCliAdapter::get_session_id(const Path& repo_root) const {
  try {
    const auto rollout = _find_most_recent_session_file(repo_root.string());
    if (!rollout) return std::nullopt;
    return _extract_session_id_from_file(*rollout);
  } catch (const std::exception& e) {
    logger().debug("Failed to resolve Codex CLI session ID: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace vorbix::agents::codex_cli
