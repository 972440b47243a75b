// Whether Codex will run the repository's hook rows. Codex loads a project's
// .codex/hooks.json only for a project the user trusted, and runs each hook
// only once the user trusted it in its /hooks review: it then stores, in the
// user's config.toml, the hook's key (file, event, group and handler index)
// with the hash of what the hook does, and a changed hook needs trusting again.
#include <toml++/toml.h>

#include <system_error>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {

namespace {

namespace stdfs = std::filesystem;
using platform::json::member;

// What Codex falls back to for a command hook without its own timeout.
constexpr std::int64_t kDefaultHookTimeout = 600;

// "PreToolUse" -> "pre_tool_use", the event's name in Codex's hook keys.
std::string snake_event(std::string_view event) {
  std::string out;
  for (const char c : event) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Codex's hash of one command hook: SHA-256 of the compact JSON, keys
// sorted, of its event, its group's matcher and the handler as Codex reads
// it (defaults filled in, keys of its own only).
std::string hook_hash(const std::string& event, const Json& group, const Json& handler) {
  Json normalized = Json::object();
  normalized["async"] = member(handler, "async").is_boolean() && member(handler, "async").get<bool>();
  normalized["command"] = member(handler, "command");
  if (const Json& status = member(handler, "statusMessage"); status.is_string()) normalized["statusMessage"] = status;
  const Json& timeout = member(handler, "timeout");
  normalized["timeout"] = timeout.is_number_unsigned() || timeout.is_number_integer() ? timeout : Json(kDefaultHookTimeout);
  normalized["type"] = "command";
  Json identity = Json::object();
  identity["event_name"] = snake_event(event);
  identity["hooks"] = Json::array({normalized});
  if (const Json& matcher = member(group, "matcher"); matcher.is_string()) identity["matcher"] = matcher;
  platform::json::DumpOptions options = platform::json::DumpOptions::compact();
  options.sort_keys = true;
  options.ensure_ascii = false;
  return "sha256:" + platform::crypto::sha256_hex(platform::json::dumps(identity, options));
}

// The user's config.toml, or an empty table when it is missing or broken.
toml::table user_config() {
  const char* home = std::getenv("CODEX_HOME");
  const stdfs::path dir = home && *home ? stdfs::path(home) : platform::fs::home_dir() / ".codex";
  const auto text = platform::fs::read_text_lossy(dir / "config.toml");
  if (!text) return {};
  try {
    return toml::parse(*text);
  } catch (const std::exception& e) {
    internal::logger().debug("Codex config.toml unreadable: {}", e.what());
    return {};
  }
}

// The repository root as Codex may know it: as given, and resolved.
std::vector<std::string> root_forms(const Path& repo_root) {
  std::vector<std::string> forms{repo_root.string()};
  std::error_code ec;
  const stdfs::path resolved = stdfs::weakly_canonical(repo_root, ec);
  if (!ec && resolved.string() != forms.front()) forms.push_back(resolved.string());
  for (auto& form : forms) {
    while (form.size() > 1 && form.back() == '/') form.pop_back();
  }
  return forms;
}

bool project_trusted(const toml::table& config, const std::vector<std::string>& roots) {
  const toml::table* projects = config["projects"].as_table();
  if (!projects) return false;
  for (const auto& root : roots) {
    const auto level = (*projects)[root]["trust_level"].value<std::string>();
    if (level == "trusted") return true;
  }
  return false;
}

}  // namespace

namespace {

// The events of `rows` found in the hooks file `file` whose trust, recorded
// under the file's key forms (`file_forms`), does not cover them as they
// stand; `needs_project` adds the project's own trust to that.
void untrusted_rows(const Path& file, const std::vector<std::string>& file_forms,
                    const std::vector<std::pair<std::string, std::string>>& rows, const toml::table& config,
                    bool project_ok, std::vector<std::string>& untrusted) {
  if (rows.empty()) return;
  const auto text = platform::fs::read_text_lossy(file);
  const auto parsed = text ? platform::json::try_loads(*text) : std::nullopt;
  const Json& hooks = parsed ? member(*parsed, "hooks") : Json(nullptr);
  const toml::table* state = config["hooks"]["state"].as_table();
  for (const auto& [event, command] : rows) {
    const Json& groups = member(hooks, event);
    if (!groups.is_array()) continue;
    bool found = false;
    bool trusted = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Json& handlers = member(groups[g], "hooks");
      if (!handlers.is_array()) continue;
      for (std::size_t h = 0; h < handlers.size(); ++h) {
        if (member(handlers[h], "command") != Json(command)) continue;
        found = true;
        const std::string hash = hook_hash(event, groups[g], handlers[h]);
        const std::string suffix = ":" + snake_event(event) + ":" + std::to_string(g) + ":" + std::to_string(h);
        for (const auto& form : file_forms) {
          if (state && (*state)[form + suffix]["trusted_hash"].value<std::string>() == hash) trusted = true;
        }
      }
    }
    if (found && !(trusted && project_ok)) untrusted.push_back(event);
  }
}

}  // namespace

CodexHookTrust CodexCliAdapter::hook_trust(const Path& repo_root,
                                           const std::vector<std::pair<std::string, std::string>>& rows,
                                           const std::vector<std::pair<std::string, std::string>>& user_rows,
                                           const std::optional<Path>& user_file) {
  CodexHookTrust trust;
  try {
    const toml::table config = user_config();
    const auto roots = root_forms(repo_root);
    trust.project_trusted = project_trusted(config, roots);
    std::vector<std::string> project_forms;
    for (const auto& root : roots) project_forms.push_back(root + "/.codex/hooks.json");
    untrusted_rows(repo_root / ".codex" / "hooks.json", project_forms, rows, config, trust.project_trusted,
                   trust.untrusted);
    // The user's own hooks file needs no project trust, only its rows'.
    if (user_file) {
      std::vector<std::string> user_forms;
      for (const auto& form : root_forms(*user_file)) user_forms.push_back(form);
      untrusted_rows(*user_file, user_forms, user_rows, config, true, trust.untrusted);
    }
  } catch (const std::exception& e) {
    internal::logger().debug("Codex hook trust lookup failed: {}", e.what());
  }
  return trust;
}

}  // namespace vorbix::agents::codex_cli
