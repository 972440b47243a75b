// Minimal local facts: a session whose chat file lies in a project that
// holds the repository yields its id and nothing more. Current Gemini CLI
// writes session-*.jsonl (a metadata line, then one line per event), older
// versions one session-*.json document; both are read.
#include <system_error>

#include "vorbix/agents/commit_command.hpp"
#include "vorbix/agents/gemini_cli/internal.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::gemini_cli {

namespace stdfs = std::filesystem;

namespace {

Path store_root() { return platform::fs::home_dir() / ".gemini" / "tmp"; }

bool is_dir(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The entries of `dir` in listing order; none for a missing directory.
// Throws when it exists and cannot be listed.
std::vector<Path> entries(const Path& dir) {
  std::vector<Path> out;
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return out;
  for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

bool is_chat_name(const std::string& name) {
  return platform::text::starts_with(name, "session-") &&
         (platform::text::ends_with(name, ".json") || platform::text::ends_with(name, ".jsonl"));
}

// The requested root is the project's directory or lies beneath it.
bool project_holds(const Path& project, const Path& requested) {
  try {
    const auto bytes = platform::fs::read_bytes(project / ".project_root");
    if (!platform::text::is_valid_utf8(bytes)) return false;
    const std::string marker = platform::text::strip(bytes);
    std::error_code ec;
    const Path root = stdfs::weakly_canonical(stdfs::absolute(Path(marker)), ec);
    if (ec) return false;
    for (Path p = requested;; p = p.parent_path()) {
      if (p == root) return true;
      if (p == p.parent_path()) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Path> matching_projects(const Path& repo_root) {
  const Path requested = stdfs::weakly_canonical(stdfs::absolute(repo_root));
  std::vector<Path> out;
  for (const Path& project : entries(store_root())) {
    if (is_dir(project) && project_holds(project, requested)) out.push_back(project);
  }
  return out;
}

// The chat document: the whole file of a .json, the first non-blank line of
// a .jsonl. None for a file that cannot be read or is no JSON.
std::optional<Json> read_chat(const Path& file) {
  const auto text = platform::fs::read_text_lossy(file);
  if (!text) return std::nullopt;
  if (!platform::text::ends_with(file.filename().string(), ".jsonl")) return platform::json::try_loads(*text);
  for (const auto& line : platform::text::splitlines(*text)) {
    if (!platform::text::strip(line).empty()) return platform::json::try_loads(line);
  }
  return std::nullopt;
}

// Whether a shell call the chat records runs `git commit`, read as the
// shell reads its command line.
bool runs_git_commit(const Json& value) {
  if (value.is_object()) {
    const Json& command = platform::json::member(platform::json::member(value, "args"), "command");
    if (platform::json::member(value, "name") == Json("run_shell_command") && command.is_string() &&
        !commit_command::git_commits(command.get<std::string>(), "/").empty())
      return true;
    for (const auto& [key, inner] : value.items())
      if ((inner.is_object() || inner.is_array()) && runs_git_commit(inner)) return true;
  } else if (value.is_array()) {
    for (const Json& inner : value)
      if (runs_git_commit(inner)) return true;
  }
  return false;
}

bool chat_runs_git_commit(const Path& file, const std::string& text) {
  if (!platform::text::ends_with(file.filename().string(), ".jsonl")) {
    const auto document = platform::json::try_loads(text);
    return document && runs_git_commit(*document);
  }
  for (const auto& line : platform::text::splitlines(text)) {
    if (line.find("git") == std::string::npos) continue;
    const auto entry = platform::json::try_loads(line);
    if (entry && runs_git_commit(*entry)) return true;
  }
  return false;
}

}  // namespace

bool accepted_session_id(const std::string& id) { return platform::regex::cached(_SESSION_ID_RE).full_match(id); }

std::optional<std::string> GeminiCliAdapter::_committing_chat_session(const Path& repo_root) const {
  if (!is_dir(store_root())) return std::nullopt;
  // The running session's chat is the one written last. Where it shows no
  // commit yet, or another was written in the same instant, the commit has
  // no session rather than another session's.
  std::optional<Path> newest;
  double newest_time = 0;
  bool tied = false;
  for (const Path& project : matching_projects(repo_root)) {
    for (const Path& file : entries(project / "chats")) {
      if (!is_chat_name(file.filename().string())) continue;
      std::error_code ec;
      if (!stdfs::is_regular_file(file, ec)) continue;
      const auto when = platform::fs::mtime(file);
      if (!when) continue;
      if (newest && *when == newest_time) tied = true;
      if (newest && *when <= newest_time) continue;
      newest = file;
      newest_time = *when;
      tied = false;
    }
  }
  if (!newest || tied) return std::nullopt;
  std::error_code ec;
  if (stdfs::file_size(*newest, ec) > _MAX_FILE_BYTES || ec) return std::nullopt;
  const auto text = platform::fs::read_text_lossy(*newest);
  if (!text || !chat_runs_git_commit(*newest, *text)) return std::nullopt;
  const auto chat = read_chat(*newest);
  if (!chat || !chat->is_object()) return std::nullopt;
  const Json& id = platform::json::member(*chat, "sessionId");
  if (!id.is_string() || !accepted_session_id(id.get<std::string>())) return std::nullopt;
  return id.get<std::string>();
}

std::optional<Path> GeminiCliAdapter::_chat_path(const Path& repo_root, const std::string& session_id) const {
  if (!is_dir(store_root())) return std::nullopt;
  if (!accepted_session_id(session_id)) return std::nullopt;
  for (const Path& project : matching_projects(repo_root)) {
    for (const Path& file : entries(project / "chats")) {
      if (!is_chat_name(file.filename().string())) continue;
      std::error_code ec;
      if (!stdfs::is_regular_file(file, ec)) continue;
      if (stdfs::file_size(file) > _MAX_FILE_BYTES) continue;
      const auto chat = read_chat(file);
      if (!chat) continue;
      if (!chat->is_object()) throw TypeError("chat file " + file.filename().string() + " is no JSON object");
      if (platform::json::member(*chat, "sessionId") == session_id) return file;
    }
  }
  return std::nullopt;
}

std::shared_ptr<session_facts::SessionFacts> GeminiCliAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    if (!session_id || session_id->empty()) return nullptr;
    const auto file = _chat_path(repo_root, *session_id);
    if (!file) return nullptr;
    const auto chat = read_chat(*file);
    if (!chat || !chat->is_object()) return nullptr;
    // A .jsonl keeps its messages on the lines that follow its first.
    const bool jsonl = platform::text::ends_with(file->filename().string(), ".jsonl");
    if (!jsonl && !platform::json::member(*chat, "messages").is_array()) return nullptr;
    return std::make_shared<session_facts::SessionFacts>(session_facts::SessionFacts::empty(*session_id));
  } catch (const std::exception& e) {
    internal::logger().debug("Gemini CLI session facts failed: {}", e.what());
    return nullptr;
  }
}

std::optional<std::string> GeminiCliAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  if (!is_dir(store_root())) return "store-missing";
  const std::string id = session_id.value_or("");
  if (_chat_path(repo_root, id)) return "parse-error";
  if (id.empty()) return "session-missing";
  // Names only: a file too large or not JSON still tells that the session is there.
  for (const Path& project : matching_projects(repo_root)) {
    for (const Path& file : entries(project / "chats")) {
      const std::string name = file.filename().string();
      if (is_chat_name(name) && name.find(id) != std::string::npos) return "parse-error";
    }
  }
  return "session-missing";
}

}  // namespace vorbix::agents::gemini_cli
