// Which Codex sessions on this machine mention a batch of commits, and the
// `git commit` calls of its newest rollouts.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/agents/codex_cli/walk.hpp"
#include "vorbix/agents/session_pass.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {

using internal::logger;
namespace jl = platform::json_lines;

namespace {

// Words as one shell line, each quoted so that the shell reads it back whole.
std::string quoted_words(const std::vector<std::string_view>& words) {
  std::string line;
  for (const std::string_view word : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// One token of a cell's JavaScript: a string literal's value, a name or
// number, or one punctuation character.
struct JsToken {
  enum Kind { text, name, punct } kind;
  std::string value;
};

// The tokens of a cell, string literals unescaped. A template literal keeps
// its `${…}` as written: to the shell reading it is a value not known
// before the line runs. Regular expression literals are not told apart from
// division; a cell's tool calls rarely hold one.
class JsTokens {
 public:
  explicit JsTokens(std::string_view code) : code_(code) {}

  std::vector<JsToken> all() {
    std::vector<JsToken> out;
    while (i_ < code_.size()) {
      const char c = code_[i_];
      if (c == '/' && at(1) == '/') {
        while (i_ < code_.size() && code_[i_] != '\n') ++i_;
      } else if (c == '/' && at(1) == '*') {
        const std::size_t end = code_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? code_.size() : end + 2;
      } else if (c == '\'' || c == '"' || c == '`') {
        ++i_;
        out.push_back({JsToken::text, literal(c)});
      } else if (is_word(c)) {
        const std::size_t from = i_;
        while (i_ < code_.size() && is_word(code_[i_])) ++i_;
        out.push_back({JsToken::name, std::string(code_.substr(from, i_ - from))});
      } else {
        if (static_cast<unsigned char>(c) > ' ') out.push_back({JsToken::punct, std::string(1, c)});
        ++i_;
      }
    }
    return out;
  }

 private:
  static bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  char at(std::size_t ahead) const { return i_ + ahead < code_.size() ? code_[i_ + ahead] : '\0'; }

  // `digits` hex digits at the reading point, or none.
  std::optional<std::uint32_t> hex(std::size_t digits) {
    if (i_ + digits > code_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char d = code_[i_ + k];
      const int v = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    i_ += digits;
    return value;
  }

  void escape(std::string& out) {
    const char e = code_[i_++];
    switch (e) {
      case 'n': out += '\n'; return;
      case 't': out += '\t'; return;
      case 'r': out += '\r'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'v': out += '\v'; return;
      case '0': out += '\0'; return;
      case '\r':
        if (at(0) == '\n') ++i_;
        return;
      case '\n': return;
      case 'x':
        if (const auto v = hex(2)) return platform::text::append_utf8(out, *v);
        out += e;
        return;
      case 'u': {
        if (at(0) == '{') {
          const std::size_t close = code_.find('}', i_);
          if (close != std::string_view::npos && close - i_ - 1 <= 6) {
            ++i_;
            if (const auto v = hex(close - i_); v && i_ == close) {
              ++i_;
              return platform::text::append_utf8(out, *v);
            }
          }
          out += e;
          return;
        }
        auto v = hex(4);
        if (!v) {
          out += e;
          return;
        }
        // A surrogate pair written as two escapes is one character.
        if (*v >= 0xD800 && *v <= 0xDBFF && at(0) == '\\' && at(1) == 'u') {
          const std::size_t back = i_;
          i_ += 2;
          const auto low = hex(4);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) return platform::text::append_utf8(out, 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00));
          i_ = back;
        }
        return platform::text::append_utf8(out, *v);
      }
      default: out += e; return;
    }
  }

  std::string literal(char quote) {
    std::string out;
    while (i_ < code_.size()) {
      const char c = code_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (c == '\\' && i_ + 1 < code_.size()) {
        ++i_;
        escape(out);
      } else if (quote == '`' && c == '$' && at(1) == '{') {
        std::size_t depth = 0;
        const std::size_t from = i_;
        for (; i_ < code_.size(); ++i_) {
          if (code_[i_] == '{') ++depth;
          if (code_[i_] == '}' && --depth == 0) break;
        }
        i_ = std::min(i_ + 1, code_.size());
        out += code_.substr(from, i_ - from);
      } else {
        out += c;
        ++i_;
      }
    }
    return out;
  }

  std::string_view code_;
  std::size_t i_ = 0;
};

// The shell lines a cell passes as `cmd`/`command` (a text, or an argv of
// texts), each with the `workdir` text of the same object, in the order
// their objects close.
std::vector<std::pair<std::string, std::optional<std::string>>> cell_commands(std::string_view code) {
  const std::vector<JsToken> tokens = JsTokens(code).all();
  struct Frame {
    bool object = false;
    std::vector<std::string> commands;
    std::optional<std::string> workdir;
  };
  std::vector<Frame> frames;
  std::vector<std::pair<std::string, std::optional<std::string>>> found;
  auto close = [&] {
    Frame frame = std::move(frames.back());
    frames.pop_back();
    for (std::string& line : frame.commands) found.emplace_back(std::move(line), frame.workdir);
  };
  auto is = [&](std::size_t k, const char* punct) {
    return k < tokens.size() && tokens[k].kind == JsToken::punct && tokens[k].value == punct;
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const JsToken& token = tokens[k];
    if (token.kind == JsToken::punct) {
      const char c = token.value[0];
      if (c == '{' || c == '[' || c == '(') frames.push_back({c == '{', {}, std::nullopt});
      if ((c == '}' || c == ']' || c == ')') && !frames.empty()) close();
      continue;
    }
    if (frames.empty() || !frames.back().object || !is(k + 1, ":")) continue;
    const std::string& key = token.value;
    const bool command = key == "cmd" || key == "command";
    if (!command && key != "workdir") continue;
    std::optional<std::string> value;
    std::size_t last = k + 2;
    if (last < tokens.size() && tokens[last].kind == JsToken::text) {
      value = tokens[last].value;
    } else if (command && is(last, "[")) {
      std::vector<std::string_view> words;
      std::size_t j = last + 1;
      while (j < tokens.size() && tokens[j].kind == JsToken::text) {
        words.push_back(tokens[j].value);
        if (!is(++j, ",")) break;
        ++j;
      }
      if (is(j, "]") && !words.empty()) {
        value = quoted_words(words);
        last = j;
      }
    }
    if (!value) continue;
    if (command) {
      frames.back().commands.push_back(std::move(*value));
    } else {
      frames.back().workdir = std::move(value);
    }
    k = last;
  }
  while (!frames.empty()) close();
  return found;
}

bool text_member(const simdjson::dom::element& value, const char* key, std::string_view& out) {
  simdjson::dom::element member;
  return jl::member(value, key, member) && member.get(out) == simdjson::SUCCESS;
}

// True when a direct call's output shows its command failed (a non-zero exit
// as Codex reports it) or was refused.
bool failed_output(std::string_view output) {
  if (base::refused_commit_output(output)) return true;
  for (const std::string_view marker : {std::string_view("Process exited with code "), std::string_view("Exit code: ")}) {
    const std::size_t at = output.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + marker.size();
    const std::size_t digits = end;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    if (end == digits) continue;
    return output.substr(digits, end - digits).find_first_not_of('0') != std::string_view::npos;
  }
  return false;
}

// The calls of one rollout. A function call whose arguments run `git commit`
// begins a call at its line's time, in the arguments' workdir, else the
// turn's cwd, else the session's; the output naming its call_id ends it.
class CallCollector {
 public:
  void line(std::string_view text) {
    const bool meta = internal::contains(text, "\"session_meta\"") || internal::contains(text, "\"turn_context\"");
    // Substrings only as a prefilter: the shell-aware reading decides.
    const bool call = (internal::contains(text, "\"function_call\"") || internal::contains(text, "\"custom_tool_call\"")) &&
                      internal::contains(text, "commit");
    const bool output = !open_.empty() && (internal::contains(text, "\"function_call_output\"") ||
                                           internal::contains(text, "\"custom_tool_call_output\""));
    const bool nested = internal::contains(text, "\"CommandExecution\"") && internal::contains(text, "commit");
    if (!meta && !call && !output && !nested) return;
    simdjson::dom::element entry, payload;
    if (parser_.parse(text, entry, false) != jl::LineKind::object) return;
    if (!jl::member(entry, "payload", payload) || !payload.is_object()) return;
    std::string_view kind, type, value;
    (void)text_member(entry, "type", kind);
    if (kind == "session_meta" || kind == "turn_context") {
      if (kind == "session_meta" && session_id_.empty() && text_member(payload, "id", value)) session_id_ = value;
      if (text_member(payload, "cwd", value) && !value.empty()) cwd_ = value;
      return;
    }
    if (!text_member(payload, "type", type)) return;
    std::string_view stamp;
    if (!text_member(entry, "timestamp", stamp)) return;
    const std::optional<double> at = base::parse_iso_time(stamp);
    if (!at) return;
    if (type == "item_completed") return nested_call(payload, *at);
    std::string_view call_id;
    (void)text_member(payload, "call_id", call_id);
    if (type == "function_call") {
      std::string_view arguments;
      if (!text_member(payload, "arguments", arguments) || !internal::contains(arguments, "commit")) return;
      const std::string start_dir = workdir(arguments).value_or(cwd_);
      const auto directory = base::commit_directory(command_of(arguments), start_dir);
      if (!directory) return;
      calls_.push_back({"", *directory, *at, std::nullopt});
      if (!call_id.empty()) {
        open_[std::string(call_id)] = calls_.size() - 1;
        direct_ids_.emplace(call_id);
      }
    } else if (type == "custom_tool_call") {
      // A code-mode cell: while its `git commit` and the commit's hooks run,
      // the cell is all the rollout shows of the call.
      std::string_view name, input;
      if (!text_member(payload, "name", name) || name != "exec" || !text_member(payload, "input", input) ||
          !internal::contains(input, "commit")) {
        return;
      }
      auto commit = internal::cell_commit(input, cwd_);
      if (!commit) return;
      calls_.push_back({"", commit->directory, *at, std::nullopt});
      cells_.push_back({calls_.size() - 1, std::move(commit->line)});
      if (!call_id.empty()) open_[std::string(call_id)] = calls_.size() - 1;
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      const auto it = open_.find(std::string(call_id));
      if (it == open_.end()) return;
      base::CommitCall& made = calls_[it->second];
      const std::string output = output_text(payload);
      if (type == "function_call_output") {
        made.end = *at;
        made.made_no_commit = failed_output(output);
      } else {
        // A cell may yield before its command ends: its output ends
        // nothing, but a refusal in it is the command's.
        made.made_no_commit = made.made_no_commit || base::refused_commit_output(output);
      }
      open_.erase(it);
    }
  }

  // The calls, named by the rollout's own session id; none without one.
  std::vector<base::CommitCall> take() {
    if (session_id_.empty()) return {};
    for (auto& call : calls_) call.session_id = session_id_;
    return std::move(calls_);
  }

 private:
  // A command as the shell line it is: the text, or an argv quoted word by
  // word.
  static std::string shell_line(const simdjson::dom::element& command) {
    std::string_view text;
    if (command.get(text) == simdjson::SUCCESS) return std::string(text);
    simdjson::dom::array parts;
    if (command.get(parts) != simdjson::SUCCESS) return {};
    std::vector<std::string_view> words;
    for (const simdjson::dom::element part : parts) {
      if (part.get(text) == simdjson::SUCCESS) words.push_back(text);
    }
    return quoted_words(words);
  }

  // A call output's text: a text, or (as a cell reports) the texts of its
  // content items.
  static std::string output_text(const simdjson::dom::element& payload) {
    simdjson::dom::element output;
    std::string_view text;
    if (!jl::member(payload, "output", output)) return {};
    if (output.get(text) == simdjson::SUCCESS) return std::string(text);
    simdjson::dom::array items;
    if (output.get(items) != simdjson::SUCCESS) return {};
    std::string joined;
    for (const simdjson::dom::element item : items) {
      if (item.is_object() && text_member(item, "text", text)) joined.append(text).append("\n");
    }
    return joined;
  }

  // The line a reported command ran: the inner line of `sh -c LINE` as Codex
  // starts it, else the argv as one line.
  static std::string reported_line(const simdjson::dom::element& command) {
    simdjson::dom::array parts;
    if (command.get(parts) == simdjson::SUCCESS && parts.size() == 3) {
      std::string_view flag, inner;
      if (parts.at(1).get(flag) == simdjson::SUCCESS && (flag == "-c" || flag == "-lc") &&
          parts.at(2).get(inner) == simdjson::SUCCESS)
        return std::string(inner);
    }
    return shell_line(command);
  }

  // The command of a direct call's arguments ("cmd", or "command" as text or
  // argv).
  std::string command_of(std::string_view arguments) {
    simdjson::dom::element args, command;
    if (arguments_parser_.parse(arguments, args, false) != jl::LineKind::object) return {};
    if (jl::member(args, "cmd", command) || jl::member(args, "command", command)) return shell_line(command);
    return {};
  }

  std::optional<std::string> workdir(std::string_view arguments) {
    simdjson::dom::element args;
    std::string_view dir;
    if (arguments_parser_.parse(arguments, args, false) != jl::LineKind::object) return std::nullopt;
    if (!text_member(args, "workdir", dir) || dir.empty() || dir.front() != '/') return std::nullopt;
    return std::string(dir);
  }

  // A command that a code-mode cell ran (Codex 0.169) is reported once it
  // has ended: it ends the cell's call, or, with no cell in the rollout, is a
  // call of its own that began at `started_at_ms`. A report of a direct
  // call's command is that call.
  void nested_call(const simdjson::dom::element& payload, double reported_at) {
    simdjson::dom::element item, command, started;
    std::string_view type, id, text, cwd;
    if (!jl::member(payload, "item", item) || !item.is_object()) return;
    if (!text_member(item, "type", type) || type != "CommandExecution") return;
    if (text_member(item, "id", id) && direct_ids_.count(std::string(id)) > 0) return;
    if (!jl::member(item, "command", command)) return;
    std::string start_dir = cwd_;
    if (text_member(item, "cwd", cwd)) {
      if (cwd.substr(0, 7) == "file://") cwd.remove_prefix(7);
      if (!cwd.empty() && cwd.front() == '/') start_dir = std::string(cwd);
    }
    const std::string line = reported_line(command);
    if (!internal::contains(line, "commit")) return;
    const auto directory = base::commit_directory(line, start_dir);
    if (!directory) return;
    simdjson::dom::element code;
    std::string_view status;
    const bool failed = (jl::member(item, "exit_code", code) && code.is_int64() && code.get_int64().value_unsafe() != 0) ||
                        (text_member(item, "status", status) && status == "failed");
    std::optional<double> command_start;
    if (jl::member(payload, "started_at_ms", started) && (started.is_int64() || started.is_uint64())) {
      command_start = static_cast<double>(started.is_int64() ? started.get_int64().value_unsafe()
                                                             : static_cast<std::int64_t>(started.get_uint64().value_unsafe())) /
                      1000.0;
    }
    // The completion of the command a cell ran is that cell's call, ended:
    // the cell that passed this very line, else the latest one begun by the
    // command's start. Cells overlap (one yields while its command runs on,
    // the next begins), and a later cell's command may report first.
    auto cell = std::find_if(cells_.begin(), cells_.end(), [&](const OpenCell& c) { return c.line == line; });
    if (cell == cells_.end()) {
      for (auto it = cells_.begin(); it != cells_.end(); ++it) {
        if (command_start && calls_[it->call].start > *command_start + 1.0) continue;
        if (cell == cells_.end() || calls_[it->call].start >= calls_[cell->call].start) cell = it;
      }
    }
    if (cell != cells_.end()) {
      base::CommitCall& made = calls_[cell->call];
      made.end = reported_at;
      made.made_no_commit = made.made_no_commit || failed;
      cells_.erase(cell);
      return;
    }
    if (command_start) {
      calls_.push_back({"", *directory, *command_start, reported_at, failed});
    } else {
      calls_.push_back({"", *directory, reported_at, std::nullopt, failed});
    }
  }

  jl::LineParser parser_;
  jl::LineParser arguments_parser_;
  std::set<std::string> direct_ids_;
  std::string session_id_;
  std::string cwd_;
  std::vector<base::CommitCall> calls_;
  std::map<std::string, std::size_t> open_;  // call_id -> its call
  // A cell whose `git commit` has not reported yet, with the line it passed.
  struct OpenCell {
    std::size_t call;
    std::string line;
  };
  std::vector<OpenCell> cells_;
};

// What one read of a rollout gave that was not asked for yet.
session_pass::KeptWalks<std::unique_ptr<_CodexSessionWalk>>& kept_walks() {
  static session_pass::KeptWalks<std::unique_ptr<_CodexSessionWalk>> kept;
  return kept;
}
session_pass::KeptWalks<std::vector<base::CommitCall>>& kept_calls() {
  static session_pass::KeptWalks<std::vector<base::CommitCall>> kept;
  return kept;
}

// The rollout's calls, from the read its walk made or from one that keeps
// the walk.
std::vector<base::CommitCall> calls_once(const Path& rollout) {
  const auto stamp = session_pass::FileStamp::of(rollout);
  if (stamp) {
    if (auto calls = kept_calls().take(*stamp)) return std::move(*calls);
  }
  CallCollector collector;
  auto walk = pass_rollout(rollout, [&](std::string_view line) { collector.line(line); });
  std::vector<base::CommitCall> calls = collector.take();
  if (stamp && walk) kept_walks().keep(*stamp, !calls.empty(), std::move(walk));
  return calls;
}

}  // namespace

std::unique_ptr<_CodexSessionWalk> internal::walk_once(const Path& path) {
  const auto stamp = session_pass::FileStamp::of(path);
  if (stamp) {
    if (auto walk = kept_walks().take(*stamp); walk && *walk) return std::move(*walk);
  }
  CallCollector collector;
  auto walk = pass_rollout(path, [&](std::string_view line) { collector.line(line); });
  if (stamp && walk) kept_calls().keep(*stamp, true, collector.take());
  return walk;
}

std::optional<internal::CellCommit> internal::cell_commit(std::string_view code, const std::string& cwd) noexcept {
  try {
    for (const auto& [line, workdir] : cell_commands(code)) {
      const std::string start = workdir && !workdir->empty() && workdir->front() == '/' ? *workdir : cwd;
      if (auto directory = base::commit_directory(line, start)) return CellCommit{line, std::move(*directory)};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Mentions only: which call made a commit is the producer rule's to decide
// (agents/producer), from commit_calls.
base::ShaSessions CodexCliAdapter::sessions_mentioning(
    const Path& /*repo_root*/, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<std::map<std::string, double>>& /*commit_times*/) const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    base::ShaSessions found;
    const std::vector<Path> rollouts = _rollouts_newest_first();
    for (std::size_t i = 0; i < rollouts.size() && i < _MAX_SCAN_FILES; ++i) {
      const Path& rollout = rollouts[i];
      if (platform::fs::older_than(rollout, since)) continue;
      const auto mentioned = matcher.scan_transcript(rollout, {}, {}).mentioned;
      if (mentioned.empty()) continue;
      // The session id is the rollout's own, not its file name.
      const auto session_id = _extract_session_id_from_file(rollout);
      if (!session_id || session_id->empty()) continue;
      for (const auto& sha : mentioned) found[sha].push_back(*session_id);
    }
    return base::merge_scan(found, {});
  } catch (const std::exception& e) {
    logger().debug("Codex session scan failed: {}", e.what());
    return {};
  }
}

std::vector<base::CommitCall> CodexCliAdapter::commit_calls(const Path& /*repo_root*/, double since) const {
  std::vector<base::CommitCall> calls;
  try {
    const std::vector<Path> rollouts = _rollouts_newest_first();
    for (std::size_t i = 0; i < rollouts.size() && i < _MAX_SCAN_FILES; ++i) {
      if (platform::fs::older_than(rollouts[i], since)) continue;
      for (base::CommitCall& call : calls_once(rollouts[i])) {
        if (call.start >= since) calls.push_back(std::move(call));
      }
    }
  } catch (const std::exception& e) {
    logger().debug("Codex commit call scan failed: {}", e.what());
  }
  return calls;
}

}  // namespace vorbix::agents::codex_cli
