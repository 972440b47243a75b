/*
 * Plays the hook runner of one agent against real configuration files. fire asks fired for the
 * matching rows; fired has rows_of read the user file and then the repository file and apply the
 * agent's own matcher rules. Each command runs in a shell, in that order, and its stdout goes to
 * shape_error. No file content is kept between calls, so a test may rewrite a file and fire again
 * on the same object.
 */
#include "support/fake_agent.hpp"

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/tool_path.hpp"
#include "vorbix/platform/json_comments.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {

namespace stdfs = std::filesystem;
namespace regex = vorbix::platform::regex;
using platform::json::member;

namespace {

// A variable set to the empty string counts as unset, so an empty CODEX_HOME still gives the
// fallback.
std::string env_or(const char* name, const stdfs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback.string();
}

// Devin's files are JSON with comments.
Json read_json(const stdfs::path& file, bool with_comments) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened and one that does not parse both give a null Json, so callers
  // cannot tell the two apart.
  if (!in) return Json();
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return (with_comments ? platform::json::try_loads_with_comments(text) : platform::json::try_loads(text))
      .value_or(Json());
}

// Anything that is not a string becomes "", which lets the matchers treat a null, a number and an
// empty text alike.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Besides choosing the match target, this decides for gemini-cli whether an entry can fire at all.
bool tool_event(const std::string& event) {
  return event == "PreToolUse" || event == "PostToolUse" || event == "PermissionRequest" || event == "BeforeTool" ||
         event == "AfterTool";
}

// What a matcher is compared with: the tool for tool events, the start
// source at session start, nothing elsewhere (only match-all fires).
std::string match_target(const std::string& event, const Json& payload) {
  if (tool_event(event)) return text_of(member(payload, "tool_name"));
  if (event == "SessionStart") return text_of(member(payload, "source"));
  return "";
}

// A simple name matches exactly; anything else is a regular expression.
bool claude_matches(const Json& matcher, const std::string& target) {
  const std::string m = text_of(matcher);
  // A matcher of another type, such as a number, has an empty m and so matches everything too.
  if (matcher.is_null() || m.empty() || m == "*") return true;
  static const regex::Regex& plain = regex::cached("^[A-Za-z0-9_]+$");
  // "Edit" is simple and does not fire for "MultiEdit". "Edit|Write" holds a bar, so it goes on to
  // the regular expression, which must cover the whole target.
  if (plain.full_match(m)) return m == target;
  return regex::Regex(m).full_match(target);
}

// Searches anywhere in the target, unlike claude_matches: here "Edit" fires for "MultiEdit" as
// well.
bool regex_matches(const Json& matcher, const std::string& target) {
  const std::string m = text_of(matcher);
  if (m.empty()) return true;
  return regex::Regex(m).search(target).has_value();
}

// Claude Code's permission-rule form, "Tool" or "Tool(glob)" with * as
// anything, tested on the tool and its command.
bool claude_if_holds(const Json& rule, const Json& payload) {
  const std::string r = text_of(rule);
  if (r.empty()) return true;
  const std::string tool = text_of(member(payload, "tool_name"));
  const auto open = r.find('(');
  // A rule without a closing parenthesis at its end is compared whole, so "Bash" holds for every
  // Bash command.
  if (open == std::string::npos || r.back() != ')') return r == tool;
  if (r.substr(0, open) != tool) return false;
  // The 2 drops both parentheses: "Bash(git *)" has 11 characters and open is 4, so 5 characters
  // from position 5 give "git *".
  const std::string glob = r.substr(open + 1, r.size() - open - 2);
  std::string pattern = "^";
  // Only * keeps a special meaning. Other regular-expression signs are escaped, so "git *.c"
  // becomes "^git .*\.c$" and the dot matches just a dot.
  for (char c : glob) {
    if (c == '*') {
      pattern += ".*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  pattern += "$";
  // The pattern must cover the whole command: "git *" does not hold for "cd x && git pull".
  return regex::Regex(pattern, {false, false, true, false})
      .full_match(text_of(member(member(payload, "tool_input"), "command")));
}

// Reports the first key not allowed, or "" when there is none. it.key() works on objects only, so
// shape_error checks is_object before each call.
std::string keys_outside(const Json& object, const std::set<std::string>& allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!allowed.count(it.key())) return "unexpected key " + it.key();
  }
  return "";
}

}  // namespace

FakeAgent::FakeAgent(std::string agent, stdfs::path repo, stdfs::path home)
    : agent_(std::move(agent)), repo_(std::move(repo)), home_(std::move(home)) {}

// Only the Claude Code and Codex places follow an environment variable. An agent name not listed
// gets Cursor's path, here and in repo_file.
stdfs::path FakeAgent::user_file() const {
  if (agent_ == "claude-code") return stdfs::path(env_or("CLAUDE_CONFIG_DIR", home_ / ".claude")) / "settings.json";
  if (agent_ == "codex-cli") return stdfs::path(env_or("CODEX_HOME", home_ / ".codex")) / "hooks.json";
  if (agent_ == "gemini-cli") return home_ / ".gemini" / "settings.json";
  if (agent_ == "devin") return home_ / ".config" / "devin" / "config.json";
  return home_ / ".cursor" / "hooks.json";
}

stdfs::path FakeAgent::repo_file() const {
  if (agent_ == "claude-code") return repo_ / ".claude" / "settings.json";
  if (agent_ == "codex-cli") return repo_ / ".codex" / "hooks.json";
  if (agent_ == "gemini-cli") return repo_ / ".gemini" / "settings.json";
  if (agent_ == "devin") return repo_ / ".devin" / "config.json";
  return repo_ / ".cursor" / "hooks.json";
}

std::vector<FakeAgent::Row> FakeAgent::rows_of(const stdfs::path& file, const std::string& level,
                                               const std::string& event, const Json& payload) const {
  std::vector<Row> rows;
  const Json doc = read_json(file, agent_ == "devin");
  // Devin's hooks.v1.json is the event map alone.
  const Json& list = member(file.filename() == "hooks.v1.json" ? doc : member(doc, "hooks"), event);
  // An event the file does not configure as a list yields no rows, not an error.
  if (!list.is_array()) return rows;
  if (agent_ == "cursor") {
    // Cursor's rows hold the command directly, without matcher or nested hooks, so the payload
    // plays no part in the choice.
    for (const auto& r : list) {
      // The type check must come first: operator[] on a const Json may not be used with a missing
      // key.
      if (member(r, "command").is_string()) rows.push_back({level, r["command"].get<std::string>()});
    }
    return rows;
  }
  const std::string target = match_target(event, payload);
  for (const auto& entry : list) {
    const Json& matcher = member(entry, "matcher");
    // Gemini entries fire only at session start and for tool events, even with an empty matcher.
    // For Codex and Devin each event is matched, but where the target is "" a matcher such as
    // "Edit" finds nothing.
    const bool hit = agent_ == "claude-code" ? claude_matches(matcher, target)
                     : agent_ == "gemini-cli" ? ((event == "SessionStart" || tool_event(event)) &&
                                                 regex_matches(matcher, target))
                                              : regex_matches(matcher, target);
    if (!hit || !member(entry, "hooks").is_array()) continue;
    for (const auto& hook : entry["hooks"]) {
      if (text_of(member(hook, "type")) != "command" || !member(hook, "command").is_string()) continue;
      // The "if" rule is read for Claude Code alone and narrows an entry whose matcher has already
      // hit.
      if (agent_ == "claude-code" && !claude_if_holds(member(hook, "if"), payload)) continue;
      rows.push_back({level, hook["command"].get<std::string>()});
    }
  }
  return rows;
}

std::vector<FakeAgent::Row> FakeAgent::fired(const std::string& event, const Json& payload) const {
  std::vector<Row> rows;
  for (const auto& [file, level] : {std::pair{user_file(), "user"}, std::pair{repo_file(), "repo"}}) {
    auto found = rows_of(file, level, event, payload);
    rows.insert(rows.end(), found.begin(), found.end());
    // Devin reads the hooks.v1.json beside each config.json too.
    if (agent_ != "devin") continue;
    // Devin thus has up to four sources, in this order: user config.json, user hooks.v1.json, then
    // the same two of the repository.
    found = rows_of(file.parent_path() / "hooks.v1.json", level, event, payload);
    rows.insert(rows.end(), found.begin(), found.end());
  }
  return rows;
}

std::vector<FakeAgent::Run> FakeAgent::fire(const std::string& event, const Json& payload,
                                            const std::map<std::string, std::string>& env) const {
  std::vector<Run> runs;
  // A hook that fails does not stop the rows after it; each gets its own Run with the same
  // payload.
  for (const auto& row : fired(event, payload)) {
    platform::process::RunOptions options;
    // Cursor runs user hooks from ~/.cursor, project hooks from the project.
    options.cwd = agent_ == "cursor" && row.level == "user" ? home_ / ".cursor" : repo_;
    options.timeout = 60;
    options.stdin_data = platform::json::dumps(payload);
    options.env_set = env;
    const auto r = platform::process::run({"sh", "-c", row.command}, options);
    // The shape is judged whatever the exit code, so a failing hook that prints plain text also
    // has a shape_error.
    runs.push_back({row, r.exit_code, r.out, r.err, shape_error(agent_, event, r.out)});
  }
  return runs;
}

// Checks from the outside in and returns the first problem found, so a later one shows only after
// the earlier is gone.
std::string FakeAgent::shape_error(std::string_view agent, std::string_view event, std::string_view out) {
  if (platform::text::strip(out).empty()) return "";
  const auto parsed = platform::json::try_loads(out);
  if (!parsed || !parsed->is_object()) return "stdout is not one JSON object";
  const Json& answer = *parsed;
  if (agent == "cursor") {
    // Cursor's answer is flat and is judged without the event; the values of "continue" and "env"
    // may be of any type.
    if (auto e = keys_outside(answer, {"additional_context", "continue", "env"}); !e.empty()) return e;
    if (answer.contains("additional_context") && !answer["additional_context"].is_string())
      return "additional_context is not text";
    return "";
  }
  const bool codex = agent == "codex-cli";
  // For example {"continue":true} passes for claude-code but gives "unexpected key continue" for
  // codex-cli.
  const std::set<std::string> top = codex ? std::set<std::string>{"hookSpecificOutput"}
                                          : std::set<std::string>{"hookSpecificOutput", "continue", "stopReason",
                                                                  "suppressOutput", "systemMessage", "decision",
                                                                  "reason"};
  if (auto e = keys_outside(answer, top); !e.empty()) return e;
  if (!answer.contains("hookSpecificOutput")) return "";
  const Json& inner = answer["hookSpecificOutput"];
  if (!inner.is_object()) return "hookSpecificOutput is not an object";
  const std::set<std::string> keys = {"hookEventName", "additionalContext", "permissionDecision",
                                      "permissionDecisionReason"};
  if (auto e = keys_outside(inner, keys); !e.empty()) return e;
  // A missing or non-string name reads as "" and so fails for any named event.
  if (text_of(member(inner, "hookEventName")) != event) return "hookEventName is not " + std::string(event);
  if (inner.contains("additionalContext") && !inner["additionalContext"].is_string())
    return "additionalContext is not text";
  if (inner.contains("permissionDecision")) {
    if (event != "PreToolUse") return "permissionDecision outside PreToolUse";
    const std::string d = text_of(inner["permissionDecision"]);
    if (d != "allow" && d != "deny" && d != "ask") return "permissionDecision " + d;
    // Codex 0.169 refuses "allow" and "ask": a hook there may only deny.
    if (codex && d != "deny") return "permissionDecision " + d + " (Codex takes deny only)";
  }
  if (inner.contains("permissionDecisionReason") && !inner.contains("permissionDecision"))
    return "permissionDecisionReason without permissionDecision";
  return "";
}

// The braces send both lines of a run through one redirection, and cat reads stdin to its end. The
// log path stands in single quotes in the script, so it must not contain one.
std::string recording_vorbix(const stdfs::path& dir, const stdfs::path& log) {
  write_executable(dir / "vorbix",
                   "#!/bin/sh\n"
                   "{ printf 'argv:'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n';\n"
                   "  printf 'stdin: '; cat; printf '\\n'; } >> '" + log.string() + "'\n");
  // dir comes first so that the stub is found before an installed vorbix; the rest stays because
  // the stub needs cat.
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace vorbix::testing
