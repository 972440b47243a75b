// The local-only facts of one OpenCode session, from its session row's token
// aggregate and the tool calls among its parts.
#include <array>
#include <utility>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/opencode/internal.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::opencode {

namespace sqlite = platform::sqlite;
namespace sf = session_facts;
using internal::logger;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kToolNames = {{
    {"read", "Read"},
    {"grep", "Grep"},
    {"glob", "Glob"},
    {"bash", "Bash"},
    {"write", "Write"},
    {"edit", "Edit"},
    {"patch", "Edit"},
}};

std::string normalised(const std::string& tool) {
  const std::string lowered = platform::text::lower(tool);
  for (const auto& [from, to] : kToolNames) {
    if (lowered == from) return std::string(to);
  }
  return tool;
}

// One walk over a session's parts.
struct PartWalk {
  sf::TraceAgg trace;
  sf::JsonList written;
  sf::JsonList commands;
  std::int64_t tools = 0;

  void add(const std::string& data) {
    const auto part = platform::json::try_loads(data);
    if (!part || !part->is_object() || platform::json::member(*part, "type") != "tool") return;
    const Json& tool = platform::json::member(*part, "tool");
    const Json& state = platform::json::member(*part, "state");
    const Json& input = platform::json::member(state, "input");
    if (!tool.is_string() || !input.is_object()) return;
    ++tools;
    const std::string name = normalised(tool.get<std::string>());
    // OpenCode's own tools name the file filePath; the vocabulary reads file_path.
    Json arguments = input;
    for (const char* alias : {"filePath", "path"}) {
      if (!arguments.contains("file_path") && arguments.contains(alias)) arguments["file_path"] = arguments[alias];
    }
    sf::classify_tool(name, arguments, trace);
    const Json& file = platform::json::member(arguments, "file_path");
    if ((name == "Write" || name == "Edit") && file.is_string()) {
      sf::note_written_file(written, file.get<std::string>(), name == "Write" ? "added" : "modified");
    }
    const Json& command = platform::json::member(arguments, "command");
    if (name == "Bash" && command.is_string()) {
      commands.push_back(Json{{"command", command}, {"failed", platform::json::member(state, "status") == "error"}});
    }
  }
};

const std::set<std::string> kTokenColumns{"id",          "directory",          "tokens_input",
                                          "tokens_output", "tokens_cache_read", "tokens_cache_write"};

}  // namespace

std::shared_ptr<base::SessionFacts> OpenCodeAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto current = _current_db();
  if (!current || !session_id || session_id->empty()) return nullptr;
  try {
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", kTokenColumns)) return nullptr;
    std::optional<Json> tokens;
    conn.query(
        "SELECT tokens_input, tokens_output, tokens_cache_read, tokens_cache_write FROM session "
        "WHERE id = ? AND directory = ? LIMIT 1",
        {*session_id, internal::resolved_root(repo_root)}, [&tokens](const sqlite::Row& row) {
          auto count = [&row](const char* column) { return row.integer(column).value_or(0); };
          tokens = token_record(count("tokens_input"), count("tokens_output"), count("tokens_cache_read"),
                                count("tokens_cache_write"));
          return false;
        });
    if (!tokens) return nullptr;
    PartWalk walk;
    if (_has_columns(conn, "part", {"session_id", "data"})) {
      conn.query("SELECT data FROM part WHERE session_id = ?", {*session_id}, [&walk](const sqlite::Row& row) {
        if (const auto data = row.text("data")) walk.add(*data);
        return true;
      });
    }
    auto facts = std::make_shared<base::SessionFacts>();
    facts->session_id = session_id;
    facts->context_window = Json{{"used", nullptr}, {"window", nullptr}};
    facts->trace = walk.trace.finalize();
    facts->trace_supported = walk.tools > 0;
    facts->written_files = walk.written;
    facts->writes_in_trace = true;
    facts->steps = sf::derive_activity_steps(facts->trace, facts->written_files, walk.commands);
    facts->tokens = std::move(tokens);
    return facts;
  } catch (const std::exception& e) {
    logger().debug("OpenCode session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

std::optional<std::string> OpenCodeAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto current = _current_db();
  if (!current) return "store-missing";
  if (!session_id || session_id->empty()) return "session-missing";
  try {
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", {"id", "directory"})) return "parse-error";
    bool found = false;
    conn.query("SELECT 1 FROM session WHERE id = ? AND directory = ? LIMIT 1",
               {*session_id, internal::resolved_root(repo_root)}, [&found](const sqlite::Row&) {
                 found = true;
                 return false;
               });
    return found ? "parse-error" : "session-missing";
  } catch (const std::exception&) {
    return "parse-error";
  }
}

}  // namespace vorbix::agents::opencode
