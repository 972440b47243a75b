// ~/.claude.json is often megabytes of per-project history and runs on the
// commit road: it is parsed once with simdjson (whose DOM parser picks the
// machine's vector unit at run time) and only mcpServers and the one
// projects entry are turned into values.
#include <simdjson.h>

#include <system_error>

#include "vorbix/agents/context_makeup/internal.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::context_makeup::internal {

namespace {

namespace dom = simdjson::dom;

Json value_of(dom::element element) {
  auto parsed = platform::json::try_loads(simdjson::to_string(element));
  return parsed ? std::move(*parsed) : Json();
}

// A later duplicate key wins, as Python's reader keeps the last one.
std::optional<ClaudeUserConfig> read_document(const simdjson::padded_string& json, const std::string& project_key,
                                              simdjson::error_code& error) {
  dom::parser parser;
  dom::element doc;
  if ((error = parser.parse(json).get(doc))) return std::nullopt;
  dom::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  ClaudeUserConfig config;
  for (auto [key, value] : root) {
    config.empty = false;
    if (key == "mcpServers") {
      config.mcp_servers = value_of(value);
    } else if (key == "projects") {
      config.project_mcp_servers = Json();
      dom::object projects;
      if (value.get_object().get(projects)) continue;
      for (auto [name, entry] : projects) {
        if (name != project_key) continue;
        dom::object map;
        config.project_mcp_servers = entry.get_object().get(map) ? Json() : platform::json::member(value_of(entry), "mcpServers");
      }
    }
  }
  return config;
}

}  // namespace

std::optional<ClaudeUserConfig> read_claude_user_config(const Path& file, const std::string& project_key) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(file.string()).get(json)) return std::nullopt;
  const std::string_view bytes(json.data(), json.size());
  // A byte-order mark is no JSON text.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  simdjson::error_code error = simdjson::SUCCESS;
  auto config = read_document(json, project_key, error);
  if (error == simdjson::UTF8_ERROR) {
    // Ill-formed bytes are read as U+FFFD, as every other file here is.
    const simdjson::padded_string decoded(platform::text::decode_lossy(bytes));
    config = read_document(decoded, project_key, error);
  }
  return config;
}

}  // namespace vorbix::agents::context_makeup::internal
