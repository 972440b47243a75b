#pragma once
// Claude Code's session store as the agent writes it, built for tests and
// benchmarks: JSON Lines transcripts under <home>/.claude/projects/<dir>/
// (or <config dir>/projects/<dir>/),
// one line per content block of a response, subagents beside the session.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::claude_store {

namespace stdfs = std::filesystem;

// The usage object of one API response.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// One content block of an assistant message.
struct Block {
  Json json;
  static Block thinking(const std::string& text);
  static Block text(const std::string& text);
  static Block tool_use(const std::string& id, const std::string& name, Json input);
};

// One session's lines, in the order they are added. Every line carries the
// session id, the cwd and a timestamp (ISO with milliseconds and Z) that
// starts at `start` and moves one second per line unless at() sets it.
class Transcript {
 public:
  explicit Transcript(std::string session_id, std::string cwd, std::string start = "2025-03-01T10:00:00.000Z");

  const std::string& session_id() const { return session_id_; }

  // The timestamp of the next line.
  Transcript& at(const std::string& iso);
  Transcript& user(const std::string& prompt);
  // One API response: one line per block, all with the same message id,
  // request id, model and usage; `outputs`, when given, holds each line's
  // output_tokens (streaming partials first).
  Transcript& response(const std::vector<Block>& blocks, const Usage& usage,
                       const std::string& model = "claude-opus-4-6", const std::vector<std::int64_t>& outputs = {});
  // The user line that carries the results of earlier tool calls.
  Transcript& tool_result(const std::string& tool_use_id, bool is_error, const std::string& content = "ok");
  Transcript& summary(const std::string& text);
  Transcript& file_history_snapshot();
  // A line written as given (broken JSON, blanks).
  Transcript& raw(const std::string& line);

  // The transcript file's bytes, one line each, LF-terminated.
  const std::string& text() const { return text_; }

 private:
  std::string stamp();
  void add(const Json& line);

  std::string session_id_;
  std::string cwd_;
  std::int64_t clock_ms_;
  std::string next_stamp_;
  std::string text_;
};

// The project directory name of a launch directory: every byte other than
// an ASCII letter or digit becomes "-".
std::string project_dir_name(const stdfs::path& launch_dir);

// A fresh lowercase UUID, different on every call.
std::string new_session_id();

// <home>/.claude/projects/<project_dir>.
stdfs::path project_dir(const stdfs::path& home, const std::string& project_dir);
// <config_dir>/projects/<project_dir>: a store named by CLAUDE_CONFIG_DIR.
stdfs::path config_project_dir(const stdfs::path& config_dir, const std::string& project_dir);
// Writes <config_dir>/projects/<project_dir>/<session id>.jsonl; returns its path.
stdfs::path write_config_session(const stdfs::path& config_dir, const std::string& project_dir,
                                 const Transcript& transcript);

// Writes <home>/.claude/projects/<project_dir>/<session id>.jsonl; returns its path.
stdfs::path write_session(const stdfs::path& home, const std::string& project_dir, const Transcript& transcript);

// Writes <project>/<session id>/subagents/agent-<agent_id>.jsonl.
stdfs::path write_subagent(const stdfs::path& home, const std::string& project_dir, const std::string& session_id,
                           const std::string& agent_id, const Transcript& transcript);

// Sets a file's modification time (seconds since the epoch).
void set_mtime(const stdfs::path& file, double seconds);

}  // namespace vorbix::testing::claude_store
