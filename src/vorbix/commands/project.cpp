// The `project` group: `create` talks to the service once and links the
// repository; `list`, `show` and `metadata` read, with a --json contract.
#include "vorbix/commands/project.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/repo_identity.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::project {

namespace {

namespace output = display::output;
namespace contract = _json_contract;
namespace http_client = protocol::http_client;
namespace shared = shared_services::shared;
namespace settings = config::settings;
using output::escape;
using platform::json::member;

// The key goes in on standard input or by sign-in, never as an argument that
// other users can read in the process list and that stays in shell history.
constexpr const char* kNoKey =
    "No API key found. Run [bold]printf '%s' \"$KEY\" | vorbix setup auth -[/bold] or [bold]vorbix auth login[/bold], "
    "or set VORBIX_API_KEY.";

// An id as the user reads it: the digits of a number, a text as it stands.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// A value of the wrong type counts as missing, so an unexpected number or list in an answer does
// not throw.
std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A metadata value as shown: a text as it stands, nothing for null, else JSON.
std::string shown_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : platform::json::dumps(value);
}

bool non_empty_map(const Json& value) { return value.is_object() && !value.empty(); }

// Gives the contract a map or null and nothing else: a list or a text in that place becomes null.
Json map_or_null(const Json& value) { return value.is_object() ? value : Json(); }

// The summary of one listed project; nullopt for an entry without a usable id.
std::optional<contract::ProjectSummary> summary_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = integer_id(member(entry, "id"));
  if (!id) return std::nullopt;
  contract::ProjectSummary summary;
  summary.id = *id;
  summary.title = text_or_empty(member(entry, "title"));
  summary.description = text_or_empty(member(entry, "description"));
  const Json& active = member(entry, "active");
  // A project counts as active unless the service says otherwise with a real boolean; a missing or
  // non-boolean value gives true.
  summary.active = active.is_boolean() ? active.get<bool>() : true;
  // Keeps absent apart from empty, unlike text_or_empty: a missing or non-text field stays unset,
  // while an empty text is passed on as a value.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const Json& value = member(entry, key);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  };
  summary.github_owner = optional_text("githubRepoOwner");
  summary.github_repo = optional_text("githubRepoName");
  summary.github_branch = optional_text("githubBranch");
  return summary;
}

// More lenient than summary_of: an object whose id is missing or not an integer still gets a row,
// so the table can hold more projects than the JSON list.
void print_project_table(const Json& projects) {
  platform::terminal::Table table;
  table.title = "Projects";
  table.columns = {{"ID", "cyan", platform::terminal::Justify::right}, {"Title", "bold"}, {"Description"}};
  for (const Json& entry : projects) {
    if (!entry.is_object()) continue;
    const Json& id = member(entry, "id");
    // Cut first, escape second. Escaping can lengthen the text, so the other order would count the
    // added characters and might split an escape sequence.
    table.rows.push_back({escape(id.is_null() ? std::string() : id_text(id)),
                          escape(text_or_empty(member(entry, "title"))),
                          escape(cut(text_or_empty(member(entry, "description")), 60))});
  }
  output::console().print(table);
}

// The link of the repository in both configurations: the local one first,
// then the mapping in the global one.
void connect(const std::filesystem::path& repo_root, const Json& project_id, const std::string& api_url) {
  platform::fs::make_dirs(paths::repo_dir(repo_root));
  shared::update_local_config(repo_root, [&](Json& config) {
    // Stored with the type it came in, number or text; the readers below go through integer_id or
    // id_text, which take both.
    config["project_id"] = project_id;
    config["api_url"] = api_url;
    // Holds the name of an environment variable, not the key itself. A name chosen earlier is kept
    // when the repository is linked again.
    if (!config.contains("api_key_env")) config["api_key_env"] = "VORBIX_API_KEY";
  });
  output::success("Updated .vorbix/.platform/config.yaml");
  settings::update_config([&](Json& config) {
    // Anything but a map is replaced, because indexing a list or a text by key would throw. An
    // existing map is kept along with the links of other repositories.
    if (!config.contains("projects") || !config["projects"].is_object()) config["projects"] = Json::object();
    // Keyed by the root's path, with the id always as text: 42 is stored as "42". Linking the same
    // path again overwrites its entry.
    config["projects"][repo_root.string()] = id_text(project_id);
  });
  output::success("Saved project mapping to global config");
}

// The answer metadata gives in JSON mode when it cannot ask the service or gets no usable reply;
// an id of 0 stands for a repository without a link.
contract::ProjectMetadataData metadata_defaults(long long project_id) {
  contract::ProjectMetadataData data;
  data.project_id = project_id;
  return data;
}

}  // namespace

// Accepts an integer or a text made of ASCII digits: 42 and "42" both give 42, while 42.5, "-5"
// and "4a" give nullopt.
std::optional<long long> integer_id(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string() && platform::text::isdigit_ascii(value.get<std::string>())) {
    try {
      return std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      // Reached when the digits do not fit a long long: a text of thirty nines gives nullopt, not
      // a clipped number.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The dots count towards the width: at width 60 a text of length 61 becomes its first 57 plus
// "...", and one of length 60 stays whole. `width` must be at least 3, because the subtraction is
// unsigned.
std::string cut(const std::string& text, std::size_t width) {
  if (platform::text::length(text) <= width) return text;
  return platform::text::prefix(text, width - 3) + "...";
}

void create(const std::string& title, const std::string& description, bool connect_repo) {
  const auto repo_root = shared::find_repo_root();
  const auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  // Key and URL are settled before anything is sent, so a missing setting cannot leave a project
  // behind.
  if (api_key.empty()) {
    output::error(kNoKey);
    throw CommandExit{1};
  }
  _api::require_api_url(api_url);
  // A damaged global configuration would stop the link half-way: refuse
  // before the project exists rather than leave it unlinked.
  if (connect_repo && repo_root) settings::load_config_checked();

  output::info("Creating project: " + escape(title));
  http_client::CreateProjectOptions options;
  options.description = description;
  // Without an origin remote, or outside a repository, an empty text is passed and the creation
  // goes ahead.
  options.repository_remote = shared_services::repo_identity::origin_remote(repo_root).value_or("");
  // Declared outside the try so that the block covers the request alone; errors from the linking
  // further down are not reported as a failed creation.
  Json created;
  try {
    created = http_client::create_project(api_key, api_url, title, options);
  } catch (const Error& failure) {
    output::error("Failed to create project: " + escape(failure.what()));
    throw CommandExit{1};
  }
  const Json project_id = created["projectId"];
  // Escaped here once and then used in both the success line and the closing panel, which must not
  // escape it again.
  const std::string shown = escape(text_or_empty(created["title"])) + " (ID: " + escape(id_text(project_id)) + ")";
  output::success("Created project: " + shown);

  if (connect_repo) {
    // The project exists on the service by now. The exit status of 1 reports the missing link, and
    // the success line above has already given the ID for linking it later.
    if (!repo_root) {
      output::error("Not in a git repository — cannot connect. Run from a git repo or use --no-connect.");
      throw CommandExit{1};
    }
    connect(*repo_root, project_id, api_url);
  }
  output::console().print();
  const std::string next = connect_repo
                               ? "This repo is now connected. Run [bold]vorbix sync[/bold] to refresh context."
                               : "To connect this repo: [bold]vorbix setup project " + escape(id_text(project_id)) +
                                     "[/bold]";
  output::panel("[green]Project created: " + shown + "[/green]\n\n" + next, "Done!");
}

// In JSON mode a missing key or a failed fetch still yields a document, with an empty list and no
// error exit; in text mode the same cases print an error and exit with 1.
void list_cmd(bool as_json) {
  const auto repo_root = shared::find_repo_root();
  const auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  contract::ProjectListData data;
  if (api_key.empty()) {
    if (as_json) return contract::emit(data);
    output::error(kNoKey);
    throw CommandExit{1};
  }
  _api::require_api_url(api_url);
  std::string why;
  const Json projects = http_client::list_projects(api_key, api_url, &why);
  // A failed fetch shows as something other than an array. An empty array is a valid answer and
  // gets its own message below.
  if (!projects.is_array()) {
    if (as_json) return contract::emit(data);
    if (!why.empty()) output::error("Could not fetch projects: " + output::escape(why) + ".");
    else output::error("Could not fetch projects. Check your API key and network.");
    throw CommandExit{1};
  }
  if (as_json) {
    // Entries without an integer id are dropped, since the contract's summary needs one.
    for (const Json& entry : projects)
      if (auto summary = summary_of(entry)) data.projects.push_back(std::move(*summary));
    return contract::emit(data);
  }
  if (projects.empty()) return output::info("No projects found for this API key.");
  print_project_table(projects);
}

// Reads local configuration only: no request is made and no API key is needed, so it works
// offline.
void show(bool as_json) {
  const auto repo_root = shared::find_repo_root();
  if (!repo_root) {
    output::error("Not in a git repository.");
    throw CommandExit{1};
  }
  // Tested apart from the content check below, so that a repository never set up and one with an
  // empty or malformed configuration get different advice.
  if (!shared::local_config_exists(*repo_root)) {
    output::error("No project config found. Run [bold]vorbix setup[/bold] first.");
    throw CommandExit{1};
  }
  const Json config = shared::load_local_config(*repo_root);
  if (!config.is_object() || config.empty()) {
    output::error("Invalid project config. Run [bold]vorbix setup[/bold] to recreate.");
    throw CommandExit{1};
  }
  // A checkout that names no URL uses the one the user configured.
  const Json& stored_url = member(config, "api_url");
  const std::string api_url = stored_url.is_string() ? stored_url.get<std::string>() : _api::configured_api_url();
  if (as_json) {
    contract::ProjectShowData data;
    const auto id = integer_id(member(config, "project_id"));
    // An id of 0 means no link, so the field stays unset, just as it does for an id that is not an
    // integer. An empty name is treated the same way below.
    if (id && *id != 0) data.project_id = *id;
    const std::string name = text_or_empty(member(config, "project_name"));
    if (!name.empty()) data.project_name = name;
    data.api_url = api_url;
    return contract::emit(data);
  }
  const Json project_id = _display::require_project(config);
  // Without a project this returns normally; metadata asks for the fatal variant instead and exits
  // with 1.
  if (project_id.is_null()) return;
  std::string lines = "  [bold]Project ID[/bold]: " + escape(id_text(project_id));
  // The URL is shown only when it differs from the default, so an ordinary setup sees just the ID.
  if (api_url != settings::settings().default_api_url) lines += "\n  [bold]API URL[/bold]: " + escape(api_url);
  output::panel(lines, "vorbix Project Config");
}

void metadata(bool as_json) {
  const auto repo_root = shared::find_repo_root();
  // Outside a repository an empty map takes the configuration's place, so that case falls into the
  // unlinked branch below.
  const Json config = repo_root ? shared::load_local_config(*repo_root) : Json::object();
  const Json& linked = member(config, "project_id");
  // Null, an empty text and the number 0 all count as no link.
  const bool is_linked = !(linked.is_null() || (linked.is_string() && linked.get<std::string>().empty()) ||
                           (linked.is_number() && linked == 0));
  if (!is_linked) {
    if (as_json) return contract::emit(metadata_defaults(0));
    _display::require_project(config, {}, {.fatal = true});
    throw CommandExit{1};
  }
  // Used for the JSON answer only. An id that is not an integer appears there as 0, while the
  // request below still sends the configured value unchanged.
  const long long linked_id = integer_id(linked).value_or(0);
  const auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) {
    if (as_json) return contract::emit(metadata_defaults(linked_id));
    output::error(kNoKey);
    throw CommandExit{1};
  }
  _api::require_api_url(api_url);
  const Json bundle = http_client::get_project_metadata(api_key, api_url, linked);
  if (!bundle.is_object()) {
    if (as_json) return contract::emit(metadata_defaults(linked_id));
    output::error("Could not fetch project metadata. Check your API key and network.");
    throw CommandExit{1};
  }
  // The service's own id wins; the configured one fills in when the reply has none that is an
  // integer.
  contract::ProjectMetadataData data = metadata_defaults(integer_id(member(bundle, "project_id")).value_or(linked_id));
  data.title = text_or_empty(member(bundle, "title"));
  const Json& active = member(bundle, "active");
  data.active = active.is_boolean() ? active.get<bool>() : true;
  const Json& automations = member(bundle, "automations");
  const Json& connected = member(automations, "github_connected");
  // Reduces whatever the service sent to yes or no: null, false, 0, an empty text and an empty
  // list or map mean no, anything else means yes. A map with details of the connection therefore
  // counts as connected.
  data.github_connected = !(connected.is_null() || connected == false || connected == 0 || connected == "" ||
                            (connected.is_structured() && connected.empty()));
  data.team = map_or_null(member(bundle, "team"));
  data.subscription = map_or_null(member(bundle, "subscription"));
  data.automations = map_or_null(automations);
  if (as_json) return contract::emit(data);

  std::string lines = "  [bold]Project[/bold]: " + escape(data.title) + " (ID: " + std::to_string(data.project_id) +
                      ")\n  [bold]GitHub connected[/bold]: " + (data.github_connected ? "yes" : "no");
  // Both fields were assigned above, so the dereference is valid even if the service sent nothing;
  // the value is then null and the line is left out.
  if (non_empty_map(*data.subscription)) {
    lines += "\n  [bold]Tier[/bold]: " +
             (data.subscription->contains("effective_tier")
                  ? escape(shown_value(member(*data.subscription, "effective_tier")))
                  : std::string("unknown"));
  }
  if (non_empty_map(*data.team)) {
    lines += "\n  [bold]Team[/bold]: " + escape(shown_value(member(*data.team, "name")));
  }
  output::panel(lines, "vorbix Project Metadata");
}

}  // namespace vorbix::commands::project

namespace vorbix::cli {

// Only declares the commands and their options; the work happens in the callbacks, once the parser
// has picked a command.
void attach_project(CLI::App& root) {
  namespace pc = vorbix::commands::project;
  CLI::App* group = add_group(root, "project", "Manage vorbix projects.");

  struct CreateOptions {
    std::string title;
    std::string description;
    bool connect = true;
  };
  // Shared ownership is needed because the parser writes into these fields, and the callback reads
  // them, after this function has returned. Plain locals would be gone by then; the copy captured
  // by the lambda keeps them alive. The `--json` flags below follow the same pattern, one value
  // per command.
  auto create = std::make_shared<CreateOptions>();
  CLI::App* create_cmd = add_command(*group, "create",
                                     "Create a new vorbix project via the API.\n\n"
                                     "Examples:\n"
                                     "  vorbix project create -t \"My Service\"\n"
                                     "  vorbix project create -t \"My Service\" -d \"Backend API\" --no-connect",
                                     [create] { pc::create(create->title, create->description, create->connect); });
  create_cmd->add_option("-t,--title", create->title, "Project title")->required();
  create_cmd->add_option("-d,--description", create->description, "Project description (optional)");
  // One boolean behind two flags. It starts as true, so leaving out both flags links the
  // repository.
  add_flag_pair(*create_cmd, "--connect/--no-connect", create->connect,
                "Connect this repo to the new project (default: yes)");

  const char* json_help = "Emit the {v,data} JSON contract for tooling.";
  auto list_json = std::make_shared<bool>(false);
  add_command(*group, "list",
              "List all accessible projects.\n\nExample:\n  vorbix project list\n  vorbix project list --json",
              [list_json] { pc::list_cmd(*list_json); })
      ->add_flag("--json", *list_json, json_help);
  auto show_json = std::make_shared<bool>(false);
  add_command(*group, "show",
              "Show current project details.\n\nDisplays the project ID and API URL from .vorbix/.platform/config.yaml.",
              [show_json] { pc::show(*show_json); })
      ->add_flag("--json", *show_json, json_help);
  auto metadata_json = std::make_shared<bool>(false);
  add_command(*group, "metadata",
              "Show platform metadata for the current repo's project.\n\n"
              "Team, subscription tier, GitHub-connection status, and configured\n"
              "automations — read-only, sourced from the platform.\n\n"
              "Example:\n  vorbix project metadata --json",
              [metadata_json] { pc::metadata(*metadata_json); })
      ->add_flag("--json", *metadata_json, json_help);
}

}  // namespace vorbix::cli
