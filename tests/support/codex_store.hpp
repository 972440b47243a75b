#pragma once
// Codex CLI's session store as the agent writes it, built for tests and
// benchmarks: one JSON Lines rollout per session under
// $CODEX_HOME/sessions/YYYY/MM/DD/, each line {"timestamp", "type", "payload"}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::codex_store {

namespace stdfs = std::filesystem;

// One token usage object of a token_count event.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_output_tokens = 0;
  // Codex 0.169 and later; written only when set.
  std::int64_t cache_write_input_tokens = 0;
  Json json() const;  // with total_tokens = input + output
};

// One session's lines, in the order they are added. Timestamps (ISO with
// milliseconds and Z) start at `start` and move one second per line unless
// at() sets the next one.
class Rollout {
 public:
  explicit Rollout(std::string session_id, std::string cwd, std::string start = "2025-09-18T10:00:00.000Z");

  const std::string& session_id() const { return session_id_; }
  const std::string& start() const { return start_; }

  Rollout& at(const std::string& iso);
  // session_meta {id, timestamp, cwd, originator, cli_version, source, model_provider};
  // `id` defaults to the session id.
  Rollout& meta(std::optional<std::string> id = std::nullopt);
  Rollout& turn_context(const std::string& model);
  // info null when neither usage is given.
  Rollout& token_count(std::optional<Usage> total, std::optional<Usage> last = std::nullopt,
                       std::optional<std::int64_t> window = 272000);
  Rollout& user_message(const std::string& text);
  Rollout& assistant_message(const std::string& text);
  Rollout& reasoning(const std::string& summary, const std::string& encrypted);
  // function_call with `arguments` as JSON text.
  Rollout& function_call(const std::string& call_id, const std::string& name, const Json& arguments);
  Rollout& exec_command(const std::string& call_id, const std::string& cmd);       // {"cmd": ...}
  Rollout& shell_command(const std::string& call_id, const std::string& command);  // {"command": ...}
  // "Process exited with code N" followed by the output.
  Rollout& function_call_output(const std::string& call_id, int exit_code, const std::string& output = "");
  // custom_tool_call apply_patch with a raw "*** Begin Patch" text.
  Rollout& apply_patch(const std::string& call_id, const std::string& patch);
  Rollout& custom_tool_call(const std::string& call_id, const std::string& name, const Json& input);
  Rollout& custom_tool_call_output(const std::string& call_id, const std::string& output);
  // event_msg patch_apply_end; `changes` maps path -> {"type"[, "move_path"]}.
  Rollout& patch_apply_end(const std::string& call_id, bool success, const Json& changes);
  Rollout& local_shell_call(const std::string& call_id, const std::vector<std::string>& command);
  // world_state with full true: AGENTS.md text and the skills body.
  Rollout& world_state(const std::string& agents_md, const std::string& skills_body);
  // Codex 0.169's record of one response's usage, written before the
  // response's tools run, with the turn's and the thread's running sums.
  Rollout& token_usage_record(const std::string& response_id, const Usage& usage);
  // function_call of an MCP tool as Codex 0.169 writes it: the bare tool name
  // within the server's namespace ("mcp__vorbix").
  Rollout& namespaced_call(const std::string& call_id, const std::string& name_space, const std::string& name,
                           const Json& arguments);
  // event_msg item_completed reports, as Codex 0.169 writes them when a tool
  // ends (in code mode the only trace of the tools a cell runs): a command
  // as the argv of its shell, a file change, an MCP tool call.
  Rollout& command_completed(const std::string& id, const std::string& script, int exit_code,
                             std::int64_t started_at_ms);
  Rollout& file_change_completed(const std::string& id, const Json& changes, bool completed = true);
  Rollout& mcp_call_completed(const std::string& id, const std::string& server, const std::string& tool);
  // A line written as given (broken JSON, blanks).
  Rollout& raw(const std::string& line);

  // The rollout file's bytes, one line each, LF-terminated.
  const std::string& text() const { return text_; }

 private:
  void add(const std::string& type, Json payload);

  std::string session_id_;
  std::string cwd_;
  std::string start_;
  std::int64_t clock_ms_;
  std::string text_;
  Usage thread_total_;
};

// The text of a raw patch adding, updating or deleting files: header words
// "Add", "Update" or "Delete" with their paths.
std::string patch_text(const std::vector<std::pair<std::string, std::string>>& headers);

// <codex_home>/sessions/YYYY/MM/DD/rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl,
// from the rollout's start; returns its path.
stdfs::path write_rollout(const stdfs::path& codex_home, const Rollout& rollout);

// <home>/.codex/config.toml, the sign that Codex is installed.
void write_config(const stdfs::path& home);

}  // namespace vorbix::testing::codex_store
