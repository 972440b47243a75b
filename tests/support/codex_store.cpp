/*
 * Builds Codex session rollouts in memory and writes them under a dated sessions directory.
 * Rollout's methods shape a payload and pass it to add(), which wraps it with a type and
 * timestamp, appends it as one JSON line and moves the clock on a second; raw() bypasses this.
 * Calls return the rollout, so a session reads as a chain in file order. Calls and their outputs
 * are linked just by the ids the caller passes, and nothing checks that they pair up.
 * write_rollout() then takes the path from the start time and session id, not from the clock.
 */
#include "support/codex_store.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "vorbix/platform/time.hpp"

namespace vorbix::testing::codex_store {

namespace {

using Millis = std::chrono::milliseconds;

std::int64_t parse_ms(const std::string& iso) {
  const auto t = platform::time::parse_iso(iso);
  // A bad time throws here, so a Rollout cannot be constructed with a start that does not parse.
  if (!t) throw std::invalid_argument("not an ISO time: " + iso);
  return std::chrono::duration_cast<Millis>(t->time_since_epoch()).count();
}

// The pattern is a parameter because write_rollout() also uses this to get the directory and file
// name parts of a date.
std::string stamp(std::int64_t ms, const char* pattern = "%Y-%m-%dT%H:%M:%S") {
  return platform::time::format_utc(platform::time::TimePoint{Millis(ms)}, pattern);
}

std::string iso_ms(std::int64_t ms) {
  char millis[8];
  // The pattern has no fraction, so the remainder is appended: 1740823200007 gives ".007". Times
  // before 1970 would give a negative remainder and a malformed stamp.
  std::snprintf(millis, sizeof millis, ".%03lld", static_cast<long long>(ms % 1000));
  return stamp(ms) + millis + "Z";
}

void write_file(const stdfs::path& file, const std::string& bytes) {
  // The dated directories of a new session do not exist yet, and opening the file would fail
  // without them.
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

Json Usage::json() const {
  Json usage{{"input_tokens", input_tokens}, {"cached_input_tokens", cached_input_tokens}};
  // The cache write count is left out when zero, so a reader meets both forms, with the member and
  // without.
  if (cache_write_input_tokens != 0) usage["cache_write_input_tokens"] = cache_write_input_tokens;
  usage["output_tokens"] = output_tokens;
  usage["reasoning_output_tokens"] = reasoning_output_tokens;
  // Cached and reasoning tokens are not added on top: input 100 with 40 cached and output 20 with
  // 5 reasoning make a total of 120.
  usage["total_tokens"] = input_tokens + output_tokens;
  return usage;
}

Rollout& Rollout::token_usage_record(const std::string& response_id, const Usage& usage) {
  // The totals are raised before the line is built, so they include this response. Records of 100
  // and then 50 input tokens give a second line with usage 50 and totals 150. token_count() does
  // not touch these sums.
  thread_total_.input_tokens += usage.input_tokens;
  thread_total_.cached_input_tokens += usage.cached_input_tokens;
  thread_total_.cache_write_input_tokens += usage.cache_write_input_tokens;
  thread_total_.output_tokens += usage.output_tokens;
  thread_total_.reasoning_output_tokens += usage.reasoning_output_tokens;
  add("token_usage_record", {{"thread_id", session_id_},
                             {"turn_id", "turn-1"},
                             {"session_id", session_id_},
                             {"response_id", response_id},
                             {"usage", usage.json()},
                             {"turn_token_usage", thread_total_.json()},
                             {"thread_token_usage", thread_total_.json()}});
  return *this;
}

Rollout& Rollout::namespaced_call(const std::string& call_id, const std::string& name_space, const std::string& name,
                                  const Json& arguments) {
  add("response_item", {{"type", "function_call"},
                        {"name", name},
                        {"namespace", name_space},
                        {"arguments", arguments.dump()},
                        {"call_id", call_id}});
  return *this;
}

namespace {

// The shared envelope for finished items. The end is set 20 ms after the given start, so the
// duration is the same for each item.
Json completed(const std::string& session_id, Json item, std::int64_t started_at_ms) {
  return Json{{"type", "item_completed"},
              {"thread_id", session_id},
              {"turn_id", "turn-1"},
              {"item", std::move(item)},
              {"started_at_ms", started_at_ms},
              {"completed_at_ms", started_at_ms + 20}};
}

}  // namespace

// The start time comes from the caller and is independent of the line's own timestamp, so a test
// can place a command before or after the line that reports it.
Rollout& Rollout::command_completed(const std::string& id, const std::string& script, int exit_code,
                                    std::int64_t started_at_ms) {
  add("event_msg", completed(session_id_,
                             {{"type", "CommandExecution"},
                              {"id", id},
                              {"command", {"/bin/bash", "-lc", script}},
                              {"cwd", "file://" + cwd_},
                              {"parsed_cmd", Json::array({{{"type", "unknown"}, {"cmd", script}}})},
                              {"status", exit_code == 0 ? "completed" : "failed"},
                              {"aggregated_output", ""},
                              {"exit_code", exit_code}},
                             started_at_ms));
  return *this;
}

Rollout& Rollout::file_change_completed(const std::string& id, const Json& changes, bool ok) {
  add("event_msg", completed(session_id_,
                             {{"type", "FileChange"},
                              {"id", id},
                              {"changes", changes},
                              {"status", ok ? "completed" : "failed"},
                              {"stdout", ""},
                              {"stderr", ""}},
                             clock_ms_));
  return *this;
}

Rollout& Rollout::mcp_call_completed(const std::string& id, const std::string& server, const std::string& tool) {
  add("event_msg", completed(session_id_,
                             {{"type", "McpToolCall"}, {"id", id}, {"server", server}, {"tool", tool}, {"status", "completed"}},
                             clock_ms_));
  return *this;
}

Rollout::Rollout(std::string session_id, std::string cwd, std::string start)
    : session_id_(std::move(session_id)), cwd_(std::move(cwd)), start_(std::move(start)), clock_ms_(parse_ms(start_)) {}

// Moves the clock only; start_ and so the file's path stay as they were. The time is formatted
// anew when written, so "2025-03-01T12:00:00Z" appears as "2025-03-01T12:00:00.000Z".
Rollout& Rollout::at(const std::string& iso) {
  clock_ms_ = parse_ms(iso);
  return *this;
}

void Rollout::add(const std::string& type, Json payload) {
  // The stamp is taken before the clock moves, so the first line added carries the start time
  // itself.
  Json line{{"timestamp", iso_ms(clock_ms_)}, {"type", type}, {"payload", std::move(payload)}};
  clock_ms_ += 1000;
  text_ += line.dump() + "\n";
}

Rollout& Rollout::meta(std::optional<std::string> id) {
  // A given id replaces the session id in this line alone; the file name and the other records
  // keep session_id_, which lets a test make the two differ.
  add("session_meta", {{"id", id.value_or(session_id_)},
                       {"timestamp", iso_ms(clock_ms_)},
                       {"cwd", cwd_},
                       {"originator", "codex_cli_rs"},
                       {"cli_version", "0.46.0"},
                       {"instructions", nullptr},
                       {"source", "cli"},
                       {"model_provider", "openai"}});
  return *this;
}

Rollout& Rollout::turn_context(const std::string& model) {
  add("turn_context", {{"cwd", cwd_},
                       {"approval_policy", "on-request"},
                       {"sandbox_policy", {{"mode", "workspace-write"}}},
                       {"model", model},
                       {"effort", "medium"},
                       {"summary", "auto"}});
  return *this;
}

Rollout& Rollout::token_count(std::optional<Usage> total, std::optional<Usage> last,
                              std::optional<std::int64_t> window) {
  // With neither total nor last, info stays null and a window passed on its own is dropped. With
  // one of them, the window member is present and is null when not given.
  Json info = nullptr;
  if (total || last) {
    info = Json::object();
    if (total) info["total_token_usage"] = total->json();
    if (last) info["last_token_usage"] = last->json();
    info["model_context_window"] = window ? Json(*window) : Json(nullptr);
  }
  add("event_msg", {{"type", "token_count"},
                    {"info", info},
                    {"rate_limits", {{"primary", {{"used_percent", 12.0}, {"window_minutes", 300}}}}}});
  return *this;
}

Rollout& Rollout::user_message(const std::string& text) {
  add("response_item", {{"type", "message"},
                        {"role", "user"},
                        {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}});
  return *this;
}

Rollout& Rollout::assistant_message(const std::string& text) {
  add("response_item", {{"type", "message"},
                        {"role", "assistant"},
                        {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
  return *this;
}

Rollout& Rollout::reasoning(const std::string& summary, const std::string& encrypted) {
  add("response_item", {{"type", "reasoning"},
                        {"summary", Json::array({{{"type", "summary_text"}, {"text", summary}}})},
                        {"content", nullptr},
                        {"encrypted_content", encrypted}});
  return *this;
}

Rollout& Rollout::function_call(const std::string& call_id, const std::string& name, const Json& arguments) {
  // Here arguments is a string: an object with cmd "ls" is written as the text {"cmd":"ls"}, which
  // a reader has to parse a second time.
  add("response_item",
      {{"type", "function_call"}, {"name", name}, {"arguments", arguments.dump()}, {"call_id", call_id}});
  return *this;
}

Rollout& Rollout::exec_command(const std::string& call_id, const std::string& cmd) {
  return function_call(call_id, "exec_command", {{"cmd", cmd}, {"yield_time_ms", 10000}});
}

Rollout& Rollout::shell_command(const std::string& call_id, const std::string& command) {
  // The working directory is the session's cwd, whereas exec_command() passes none.
  return function_call(call_id, "shell_command", {{"command", command}, {"workdir", cwd_}});
}

Rollout& Rollout::function_call_output(const std::string& call_id, int exit_code, const std::string& output) {
  // The exit code appears only inside the text, as in "Process exited with code 1", so a reader
  // must get it from the first line.
  add("response_item", {{"type", "function_call_output"},
                        {"call_id", call_id},
                        {"output", "Process exited with code " + std::to_string(exit_code) +
                                       "\nWall time: 0.4 seconds\nOutput:\n" + output}});
  return *this;
}

Rollout& Rollout::custom_tool_call(const std::string& call_id, const std::string& name, const Json& input) {
  add("response_item",
      {{"type", "custom_tool_call"}, {"status", "completed"}, {"call_id", call_id}, {"name", name}, {"input", input}});
  return *this;
}

Rollout& Rollout::apply_patch(const std::string& call_id, const std::string& patch) {
  return custom_tool_call(call_id, "apply_patch", patch);
}

Rollout& Rollout::custom_tool_call_output(const std::string& call_id, const std::string& output) {
  add("response_item", {{"type", "custom_tool_call_output"}, {"call_id", call_id}, {"output", output}});
  return *this;
}

Rollout& Rollout::patch_apply_end(const std::string& call_id, bool success, const Json& changes) {
  // stdout and stderr are the same for either outcome; the success member alone tells them apart.
  add("event_msg", {{"type", "patch_apply_end"},
                    {"call_id", call_id},
                    {"stdout", "Success."},
                    {"stderr", ""},
                    {"success", success},
                    {"changes", changes}});
  return *this;
}

Rollout& Rollout::local_shell_call(const std::string& call_id, const std::vector<std::string>& command) {
  add("response_item",
      {{"type", "local_shell_call"}, {"call_id", call_id}, {"status", "completed"}, {"command", command}});
  return *this;
}

Rollout& Rollout::world_state(const std::string& agents_md, const std::string& skills_body) {
  add("world_state", {{"full", true},
                      {"state",
                       {{"agents_md", {{"text", agents_md}}},
                        {"host_skills", {{"includeInstructions", true}, {"body", skills_body}}}}}});
  return *this;
}

Rollout& Rollout::raw(const std::string& line) {
  // The line gets no envelope and leaves the clock alone, so blank or broken lines do not shift
  // later timestamps.
  text_ += line + "\n";
  return *this;
}

std::string patch_text(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "*** Begin Patch\n";
  for (const auto& [word, path] : headers) {
    text += "*** " + word + " File: " + path + "\n";
    // A deleted file has no body, so its header stands alone. {"Update", "a.txt"} gives "***
    // Update File: a.txt" followed by a hunk that adds one line.
    if (word != "Delete") text += "@@\n+line\n";
  }
  return text + "*** End Patch\n";
}

stdfs::path write_rollout(const stdfs::path& codex_home, const Rollout& rollout) {
  const std::int64_t ms = parse_ms(rollout.start());
  // A start of 2025-03-01T10:00:00Z gives sessions/2025/03/01/rollout-2025-03-01T10-00-00-<session
  // id>.jsonl. The date is in UTC, and the time uses hyphens where the stamps have colons.
  const stdfs::path file = codex_home / "sessions" / stamp(ms, "%Y") / stamp(ms, "%m") / stamp(ms, "%d") /
                           ("rollout-" + stamp(ms, "%Y-%m-%dT%H-%M-%S") + "-" + rollout.session_id() + ".jsonl");
  write_file(file, rollout.text());
  return file;
}

void write_config(const stdfs::path& home) {
  // This takes the user's home and adds .codex itself, while write_rollout() expects the Codex
  // directory. An existing config is overwritten.
  write_file(home / ".codex" / "config.toml", "model = \"gpt-5-codex\"\napproval_policy = \"on-request\"\n");
}

}  // namespace vorbix::testing::codex_store
