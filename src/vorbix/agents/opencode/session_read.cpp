// One session of the current store read once: its row's token aggregate and
// model, and its parts (a step-finish per response, a tool part per call).
// The local facts and the commit's telemetry are two views of this read.
#include <array>
#include <utility>

#include "vorbix/agents/producer.hpp"
#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/opencode/internal.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::opencode::internal {

namespace sqlite = platform::sqlite;
namespace sf = session_facts;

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

const std::set<std::string> kTokenColumns{"id",          "directory",          "tokens_input",
                                          "tokens_output", "tokens_cache_read", "tokens_cache_write"};

// The model's id in the session's `model` ({"id", "providerID", ...}) or an
// assistant message's `modelID`.
std::optional<std::string> model_of(const std::optional<std::string>& text, const char* key) {
  if (!text) return std::nullopt;
  const auto value = platform::json::try_loads(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& id = platform::json::member(*value, key);
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  return id.get<std::string>();
}

}  // namespace

SessionRead::SessionRead(std::optional<tool_histogram::MemoryKeys> memory_keys) : histogram(std::move(memory_keys)) {}

Json SessionRead::token_record() const {
  // Reasoning is output the model was billed for, as the other agents count it.
  return opencode::token_record(input, output + reasoning, cache_read, cache_write);
}

void SessionRead::add_part(const std::string& data, ReadView view) {
  const auto part = platform::json::try_loads(data);
  if (!part || !part->is_object()) return;
  const Json& type = platform::json::member(*part, "type");
  if (type == "step-finish") {
    ++responses;
    return;
  }
  if (type != "tool") return;
  const Json& tool = platform::json::member(*part, "tool");
  const Json& state = platform::json::member(*part, "state");
  const Json& input = platform::json::member(state, "input");
  if (!tool.is_string() || !input.is_object()) return;
  ++tools;
  const std::string name = normalised(tool.get<std::string>());
  const Json& command = platform::json::member(input, "command");
  if (view == ReadView::telemetry) {
    if (name == "Bash" && command.is_string()) {
      histogram.observe(name, std::string_view(command.get_ref<const std::string&>()));
    } else {
      histogram.observe(name);
    }
    return;
  }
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
  if (name == "Bash" && command.is_string()) {
    commands.push_back(Json{{"command", command}, {"failed", platform::json::member(state, "status") == "error"}});
  }
}

std::optional<SessionRead> read_session(const sqlite::Database& conn, const Path& repo_root,
                                        const std::string& session_id, ReadView view,
                                        std::optional<tool_histogram::MemoryKeys> memory_keys, bool anywhere) {
  if (!OpenCodeAdapter::_has_columns(conn, "session", kTokenColumns)) return std::nullopt;
  const auto filter = repository_filter(repo_root);
  std::optional<SessionRead> read;
  conn.query("SELECT * FROM session WHERE id = ? LIMIT 1", {session_id}, [&](const sqlite::Row& row) {
    // A session of another work tree of the repository (the main tree's,
    // committing in a linked one) is the repository's too.
    const std::string directory = row.text("directory").value_or("");
    if (!anywhere && !filter.holds(directory) && !producer::lies_inside(directory, repo_root)) return false;
    read.emplace(std::move(memory_keys));
    auto count = [&row](const char* column) { return row.integer(column).value_or(0); };
    read->input = count("tokens_input");
    read->output = count("tokens_output");
    read->reasoning = count("tokens_reasoning");
    read->cache_read = count("tokens_cache_read");
    read->cache_write = count("tokens_cache_write");
    read->model = model_of(row.text("model"), "id");
    return false;
  });
  if (!read) return std::nullopt;
  if (OpenCodeAdapter::_has_columns(conn, "part", {"session_id", "data"})) {
    conn.query("SELECT data FROM part WHERE session_id = ?", {session_id}, [&](const sqlite::Row& row) {
      if (const auto data = row.text("data")) read->add_part(*data, view);
      return true;
    });
  }
  if (!read->model && view == ReadView::telemetry &&
      OpenCodeAdapter::_has_columns(conn, "message", {"session_id", "data"})) {
    // Older rows keep the model only on their assistant messages.
    conn.query("SELECT data FROM message WHERE session_id = ? ORDER BY rowid DESC", {session_id},
               [&](const sqlite::Row& row) {
                 read->model = model_of(row.text("data"), "modelID");
                 return !read->model;
               });
  }
  return read;
}

}  // namespace vorbix::agents::opencode::internal
