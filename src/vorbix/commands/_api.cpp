/*
 * Resolves the service address and chooses which of the account's projects a repository is linked
 * to. The address comes from the environment, then the global configuration, then the built-in
 * default. For the project, the service's list is reduced to entries with a usable id, and a link
 * already recorded for the path wins without a question. Otherwise the user picks at the terminal,
 * with the clone's origin remote supplying the suggested entry. Nothing here saves the choice; it
 * is returned to the caller.
 */
#include "vorbix/commands/_api.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/repo_identity.hpp"

namespace vorbix::commands::_api {

namespace output = vorbix::display::output;
namespace term = vorbix::platform::terminal;

namespace {

// Brings string and integer ids to one form, so a recorded "42" matches a listed 42. Any other
// type gives an empty string, which the callers treat as no id.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<long long>());
  return {};
}

// An empty or non-string title falls through to the name: {"title": "", "name": "api"} gives
// "api".
std::string title_of(const Json& project) {
  for (const char* key : {"title", "name"}) {
    auto it = project.find(key);
    if (it != project.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  }
  return "(untitled)";
}

// Needs a project that has an id, since at() throws without one. The id keeps its JSON type, and
// clone_context is present in the result only when it is not null.
Json chosen(const Json& project) {
  Json out = Json::object();
  out["id"] = project.at("id");
  out["name"] = title_of(project);
  if (auto it = project.find("clone_context"); it != project.end() && !it->is_null()) out["clone_context"] = *it;
  return out;
}

// The project the global configuration links to this path, when listed.
const Json* recorded_project(const Json& projects, const std::filesystem::path& repo_path) {
  const Json global = config::settings::load_config();
  auto map = global.find("projects");
  if (map == global.end() || !map->is_object()) return nullptr;
  auto entry = map->find(repo_path.string());
  if (entry == map->end()) return nullptr;
  const std::string want = id_text(*entry);
  for (const auto& p : projects) {
    // The pointer refers into `projects`, so it is valid only while that array lives unchanged.
    if (!want.empty() && id_text(p.value("id", Json())) == want) return &p;
  }
  return nullptr;
}

// The listed project whose repository is this clone's origin, where one is:
// the service names it by owner and name, as the remote's path does.
std::size_t matching_project(const Json& projects, const std::filesystem::path& repo_path) {
  namespace identity = shared_services::repo_identity;
  // Index 0 stands both for a match on the first project and for no match, so the result can serve
  // only as a suggestion.
  const auto origin = identity::parse_remote(identity::origin_remote(repo_path));
  if (!origin) return 0;
  const auto lowered = [](const Json& value) {
    return value.is_string() ? platform::text::lower(value.get<std::string>()) : std::string();
  };
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string name = lowered(projects[i].value("githubRepoName", Json()));
    // A missing or non-string repository name was lowered to an empty string and is skipped here.
    if (!name.empty() && name == origin->name && lowered(projects[i].value("githubRepoOwner", Json())) == origin->owner)
      return i;
  }
  return 0;
}

}  // namespace

void require_api_url(const std::string& api_url) {
  if (!api_url.empty()) return;
  output::error("No vorbix API URL configured: set VORBIX_API_URL or api_url in ~/.vorbix/config.yaml");
  throw CommandExit{1};
}

std::string configured_api_url() {
  const auto strip = [](const std::string& text) { return platform::text::strip(text); };
  // A value of only whitespace counts as unset and falls through to the next source.
  if (const auto env = platform::process::getenv("VORBIX_API_URL"); env && !strip(*env).empty()) return strip(*env);
  const Json global = config::settings::load_config();
  if (const auto it = global.find("api_url"); it != global.end() && it->is_string() && !strip(*it).empty())
    return strip(*it);
  return config::settings::settings().default_api_url;
}

std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url) {
  return protocol::http_client::verify_api_key(api_key, api_url);
}

std::optional<Json> discover_or_select_project(const std::filesystem::path& repo_path, const std::string& api_key,
                                               const std::string& api_url, bool allow_skip) {
  const Json listed = protocol::http_client::list_projects(api_key, api_url);
  if (listed.is_null() || !listed.is_array()) {
    output::warning("Could not list your projects: the service did not answer. Try again later.");
    return std::nullopt;
  }
  Json projects = Json::array();
  for (const auto& p : listed) {
    // Later code reads p["id"] on const objects, which requires the key to exist; this filter
    // guarantees it.
    if (p.is_object() && !id_text(p.value("id", Json())).empty()) projects.push_back(p);
  }
  if (projects.empty()) {
    output::info("Your account has no projects yet. Create one with [bold]vorbix project create[/bold].");
    return std::nullopt;
  }
  // Comes before the terminal check so that an already linked repository also resolves in
  // unattended runs.
  if (const Json* known = recorded_project(projects, repo_path)) {
    output::info("Using project [bold]" + output::escape(title_of(*known)) + "[/bold]");
    return chosen(*known);
  }
  if (!term::is_interactive()) {
    output::warning("Cannot ask which project to link without a terminal.");
    return std::nullopt;
  }

  std::vector<std::string> options;
  for (const auto& p : projects) {
    options.push_back(output::escape(title_of(p)) + " [dim](" + output::escape(id_text(p["id"])) + ")[/dim]");
  }
  // Appended last so that option indexes stay equal to project indexes: with three projects,
  // skipping is index 3, which the range check below turns into no project.
  if (allow_skip) options.push_back("[dim]Skip for now[/dim]");
  const std::size_t pick = term::prompt_choice("Which project should this repository link to?", options,
                                               matching_project(projects, repo_path));
  if (pick >= projects.size()) return std::nullopt;
  return chosen(projects[pick]);
}

}  // namespace vorbix::commands::_api
