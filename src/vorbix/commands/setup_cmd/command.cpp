// The `setup` group: its step lines, its subcommands and how they attach.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <system_error>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/setup_cmd.hpp"
#include "vorbix/commands/workspace.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/services/doctor_service.hpp"
#include "vorbix/services/guardrails.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/utils/best_effort.hpp"

namespace vorbix::commands::setup_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;
namespace shared = shared_services::shared;
namespace settings = config::settings;
namespace http_client = protocol::http_client;
using platform::json::member;

// Both texts go into the line as console markup, unescaped, so a caller passing a path or an error
// text must run it through out::escape first, as the .vorbix/ step of remove does. An empty detail
// leaves out the separator as well.
void _step_done(std::string_view label, std::string_view detail) {
  std::string line = "  [green]●[/green] " + std::string(label);
  if (!detail.empty()) line += " [dim]" + std::string(out::GLINT) + " " + std::string(detail) + "[/dim]";
  out::console().print(line);
}

void _step_skip(std::string_view label, std::string_view detail) {
  // The dim tag opened before the label is closed on the printing line, after the optional detail,
  // so label and detail share one style. As in _step_done, both are taken as markup.
  std::string line = "  [dim]○[/dim] [dim]" + std::string(label);
  if (!detail.empty()) line += " — " + std::string(detail);
  out::console().print(line + "[/dim]");
}

// Asks about descriptor 0, standard input, and not about the output: a piped key or a script
// without a terminal must be noticed even while the output is still on a screen.
bool _stdin_is_tty() { return ::isatty(0) != 0; }

namespace {

// Takes markup, so text from outside is escaped by the caller. Being [[noreturn]], it lets callers
// write `if (!key) fail(...)` and then dereference the value with no else branch; giving it a path
// that returns would break them.
[[noreturn]] void fail(const std::string& markup) {
  out::error(markup);
  throw CommandExit{1};
}

// Null becomes an empty string, so that a missing id or title shows as a blank cell and not as the
// word for null. Ids may come as numbers or strings, and both turn into text here.
std::string text_of(const Json& value) { return value.is_null() ? std::string() : platform::value_text::str(value); }

// A key given as "-" is read from standard input: hidden at a terminal,
// else the first line; trimmed either way.
std::string read_key_argument(const std::string& given) {
  if (given != "-") return given;
  // The prompt needs a terminal for hidden typing; with a pipe the branch below reads one line
  // instead, so anything after the first newline is ignored.
  if (_stdin_is_tty()) return platform::text::strip(platform::terminal::prompt_hidden("[bold]API key[/bold]"));
  std::string line;
  // The result of getline is not tested: at end of input the line stays empty, the function
  // returns an empty key, and auth ends with its "no key given" message.
  std::getline(std::cin, line);
  return platform::text::strip(line);
}

// Shared by the picker and by --check-access. Entries that are not objects are passed over, and
// each cell is escaped because titles and descriptions come from the service and may hold markup
// characters.
void project_table(const Json& projects, const std::string& title) {
  platform::terminal::Table table;
  table.title = title;
  table.columns = {{"ID", "cyan", platform::terminal::Justify::right}, {"Title", "bold"}, {"Description"}};
  for (const Json& p : projects) {
    if (!p.is_object()) continue;
    std::string description = member(p, "description").is_string() ? member(p, "description").get<std::string>() : "";
    // The limit counts the dots: a description of 60 stays whole, while one of 61 is cut to 57
    // plus "...", which is 60 again.
    if (platform::text::length(description) > 60)
      description = platform::text::prefix(description, 57) + "...";
    table.rows.push_back({out::escape(text_of(member(p, "id"))), out::escape(text_of(member(p, "title"))),
                          out::escape(description)});
  }
  out::console().print(table);
}

// Reads an id that may be a JSON integer or a string of digits, so ids from the service and an id
// typed at the prompt go through the same rule. Anything else, a fraction included, gives nullopt.
std::optional<long long> as_id(const Json& id) {
  if (id.is_number_integer()) return id.get<long long>();
  if (id.is_string()) {
    try {
      std::size_t used = 0;
      const long long v = std::stoll(id.get<std::string>(), &used);
      // stoll stops at the first character that is no digit, so the whole string must have been
      // used: "42" uses 2 of 2 and gives 42, while "42a" uses 2 of 3 and is refused. An empty or
      // too large number throws, is caught, and ends as nullopt too.
      if (used == id.get<std::string>().size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The project list's failure, by its reason where the transport knows one.
std::string could_not_fetch_projects(const std::string& why) {
  return why.empty() ? "Could not fetch projects — check your API key and network"
                     : "Could not fetch projects — " + out::escape(why);
}

// Picks the project when the command line gave no id. The paths that return nullopt explicitly
// print their reason first, which is why project_cmd adds no message before it exits with status
// 1.
std::optional<long long> _prompt_for_project(const std::string& api_key, const std::string& api_url) {
  std::string why;
  const Json projects = http_client::list_projects(api_key, api_url, &why);
  // A result that is no array means the list could not be had, with the reason in `why`; an empty
  // array is a real answer from an account without projects. The two need different advice, so
  // this test comes first.
  if (!projects.is_array()) {
    out::error(could_not_fetch_projects(why));
    out::console().print("  [dim]Or link directly: [bold]vorbix setup project <pid>[/bold][/dim]");
    return std::nullopt;
  }
  if (projects.empty()) {
    out::error("No projects found for this API key.");
    // The web address may be empty in the settings; then the sentence closes without the link.
    const std::string web = settings::settings().default_web_url;
    out::console().print("  [dim]Create a project first" + (web.empty() ? std::string() : " at [link=" + web + "]" + web + "[/link]") +
                         ".[/dim]");
    return std::nullopt;
  }
  // With one project there is nothing to choose, so this comes before the terminal check and lets
  // a script link without passing an id.
  if (projects.size() == 1) {
    const Json& only = projects[0];
    const Json& title = member(only, "title");
    out::info("Linking the only project on this account: [bold]" +
              out::escape(title.is_string() ? title.get<std::string>() : text_of(member(only, "id"))) + "[/bold]");
    return as_id(member(only, "id"));
  }
  project_table(projects, "Your Projects");
  // Tested after the table is printed, so that a run without a terminal still shows the ids from
  // which the user can take one for the suggested command.
  if (!_stdin_is_tty()) {
    out::error("Not an interactive terminal — pass the id: [bold]vorbix setup project <pid>[/bold]");
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const Json& p : projects) ids.push_back(text_of(member(p, "id")));
  // The typed text is wrapped as JSON so that as_id can parse it like an id from the service; text
  // that is no whole number gives nullopt.
  return as_id(Json(platform::terminal::prompt_text("[bold]Which project?[/bold] (id)", std::nullopt, ids)));
}

}  // namespace

namespace {

// A given id is one of the key's projects, or nothing is linked: an id the
// service does not know would send every record nowhere. Where the list
// cannot be had, the id is linked as given, and that is said.
void check_listed(const std::string& api_key, const std::string& api_url, long long project_id) {
  std::string why;
  const Json projects = http_client::list_projects(api_key, api_url, &why);
  if (!projects.is_array()) {
    out::warning("Project " + std::to_string(project_id) + " not checked with the service (" +
                 out::escape(why.empty() ? std::string("no answer") : why) + ")");
    return;
  }
  // The ids are compared as numbers, so a service that sends "42" matches a given 42. An entry
  // whose id cannot be read yields nullopt, which equals no number. Leaving the loop therefore
  // means the id was not found.
  for (const Json& p : projects)
    if (as_id(member(p, "id")) == project_id) return;
  fail("Project " + std::to_string(project_id) + " is not among the projects this key can reach — list them with "
       "[bold]vorbix setup project --check-access[/bold]");
}

}  // namespace

// Saves a key after the service has accepted it: each failed check leaves through fail, before the
// configuration is touched on disk. The address is stored along with the key, so the pair that was
// verified together is the pair that is saved.
void auth(const std::string& given) {
  Json config = settings::load_config_checked();
  const auto root = shared::find_repo_root();
  const std::string api_url = shared::resolve_api_context(root).second;
  // Read before the header is printed, so that the hidden prompt comes first and the header opens
  // the report of the result.
  const std::string api_key = read_key_argument(given);
  out::command_header("setup auth");
  if (api_key.empty()) fail("API key verification failed — no key given");
  _api::require_api_url(api_url);
  const auto [ok, detail] = http_client::verify_api_key(api_key, api_url);
  if (!ok) fail("API key verification failed — " + out::escape(detail));
  config["api_key"] = api_key;
  config["api_url"] = api_url;
  settings::save_config(config);
  out::success("API key verified and saved to global config");
}

// Three ways in: --check-access lists and returns without linking, even when an id is given; no id
// leads to the picker; a given id is checked against the list where possible. The last two meet
// below, where the link is written first to the repository and then to the global configuration.
void project_cmd(std::optional<long long> project_id, bool check_access) {
  Json config = settings::load_config_checked();
  const auto root = shared::find_repo_root();
  const auto [api_key, api_url] = shared::resolve_api_context(root);
  if (api_key.empty()) {
    out::error("No API key found");
    out::console().print(
        "  [dim]printf '%s' \"$KEY\" | vorbix setup auth -  or  vorbix auth login  or  set VORBIX_API_KEY[/dim]");
    throw CommandExit{1};
  }
  // The address is demanded just for the two paths that cannot work without the project list. A
  // given id can be linked without one, and then the check against the service is skipped.
  if (check_access || !project_id) _api::require_api_url(api_url);
  if (check_access) {
    out::command_header("setup project");
    std::string why;
    const Json projects = http_client::list_projects(api_key, api_url, &why);
    if (!projects.is_array()) fail(could_not_fetch_projects(why));
    if (projects.empty()) {
      out::console().print("  [dim]No projects found for this API key.[/dim]");
      return;
    }
    project_table(projects, "Accessible Projects");
    return;
  }
  if (!project_id) {
    // After this call project_id may still be empty; the test below the branches turns that into
    // status 1.
    project_id = _prompt_for_project(api_key, api_url);
  } else if (root && !api_url.empty()) {
    // Reached with a repository and an address at hand. Outside a repository the command fails a
    // few lines further down anyway, so no request is spent on it.
    check_listed(api_key, api_url, *project_id);
  }
  if (!project_id) throw CommandExit{1};
  // Tested this late because listing projects needs no repository; from here on `root` is
  // dereferenced, so the check must stay ahead of the first write.
  if (!root) fail("Not in a git repository — linking a project requires a repo");
  platform::fs::make_dirs(paths::repo_dir(*root));
  shared::record_set_up(*root, Json(*project_id));
  // The address is copied into `url` by an init capture, because api_url is a structured binding,
  // which lambdas could not capture by name before C++20. The callback sets just its own keys in
  // the object it is handed, so the other settings stay in it.
  shared::update_local_config(*root, [&, url = api_url](Json& cfg) {
    cfg["project_id"] = *project_id;
    cfg["api_url"] = url;
    // A variable name already chosen for this repository is kept; the default is filled in for a
    // configuration without one.
    if (!cfg.contains("api_key_env")) cfg["api_key_env"] = "VORBIX_API_KEY";
  });
  // A missing or malformed `projects` value is replaced by an empty object first, since indexing a
  // JSON value of another type with a string key would throw.
  if (!config.contains("projects") || !config["projects"].is_object()) config["projects"] = Json::object();
  // The global entry is keyed by the root's path text and holds the id as a string, so 42 is
  // stored as "42", while the repository's own configuration holds the number.
  config["projects"][root->string()] = std::to_string(*project_id);
  settings::save_config(config);
  out::success("Linked to project " + std::to_string(*project_id));
}

namespace {

// The agents named in the repository's configuration, used to word the warning when installing the
// hooks skipped something. A null list iterates zero times and gives an empty result.
std::vector<std::string> saved_agents(const Path& root) {
  std::vector<std::string> names;
  const Json config = shared::load_local_config(root);
  for (const Json& name : member(config, "agents")) names.push_back(text_of(name));
  return names;
}

}  // namespace

void hooks_cmd() {
  const Path root = shared::get_repo_root();
  if (!shared::local_config_file_exists(root)) {
    std::error_code ec;
    // is_regular_file follows links, so a link to a file would pass for the old layout; the link
    // test before it rules that out. Since fail does not return, the general message after this
    // block is for the remaining cases.
    if (!platform::fs::is_symlink(paths::legacy_dir(root)) && stdfs::is_regular_file(paths::legacy_dir(root), ec))
      fail("This repository keeps the old single-file .vorbix layout — run [bold]vorbix setup[/bold] once to move "
           "it into the .vorbix/ folder, then [bold]vorbix setup hooks[/bold]");
    fail("No .vorbix config found — run [bold]vorbix setup[/bold] first");
  }
  shared::record_set_up(root);
  // The returned list holds what was skipped. An empty list means plain success; otherwise the
  // warning names the gap, and the command still ends normally.
  const auto skipped = services::guardrails::install_guardrails(root, true, true);
  if (skipped.empty())
    out::success("Hooks installed");
  else
    out::warning(services::guardrails::done_for("Hooks installed", saved_agents(root), skipped));
}

// Wires the requested folder first, where an error ends the command, and then goes through the
// other workspaces this machine knows. Those get agents inferred from their own folder: an --agent
// given here applies to the target alone.
void ensure(const std::string& agent, const std::string& dir_opt) {
  const Path given = dir_opt.empty() ? stdfs::current_path() : stdfs::absolute(dir_opt);
  std::error_code canon;
  // The target is brought to the same canonical form as the folders in the loop below, because the
  // two are compared as paths. Without it the target reached through a link or a ".." would be
  // wired a second time. If it cannot be resolved, the path as given is used.
  Path target = stdfs::weakly_canonical(given, canon);
  if (canon) target = given;
  std::error_code ec;
  if (!stdfs::is_directory(target, ec)) fail("Not a directory: " + out::escape(target.string()));
  std::vector<std::string> agents;
  if (!agent.empty()) {
    // Resolved before anything is wired, so an unknown name stops the command with no folder
    // changed. The resolved key, and not the user's spelling, is passed on.
    const auto key = hooks::agent_guidance::resolve_file_map_agent(agent);
    if (!key) fail("Unknown agent " + out::escape(platform::text::repr(agent)) + ". Valid: " + agent_names_text());
    agents = {*key};
  } else {
    agents = _infer_agents(target);
  }
  if (agents.empty()) fail("No agent inferable. Pass --agent (one of: " + agent_names_text() + ")");
  _wire_agents(target, agents, true);
  for (const Json& record : workspace::_union(settings::load_config())) {
    std::error_code rec;
    // `rec` carries the error of this call into the test below, which looks at it first: the
    // is_directory call there reuses the same variable and would overwrite it.
    const Path folder = stdfs::weakly_canonical(stdfs::absolute(text_of(member(record, "path"))), rec);
    // A repository removed here (or never set up here) is left alone.
    if (rec || folder == target || !stdfs::is_directory(folder, rec) || !shared::set_up_here(folder)) continue;
    out::console().print();
    out::console().print("  [bold]" + out::escape(folder.string()) + "[/bold]");
    utils::best_effort::best_effort("ensure " + folder.string(), [&] {
      // A return inside this lambda ends the work on this one workspace and not the loop, so a
      // folder without inferable agents gets a skipped line and the next one is still visited.
      const auto ws_agents = _infer_agents(folder);
      if (ws_agents.empty()) {
        _step_skip("Agents", "none inferable — vorbix setup ensure --agent <a> --dir <path>");
        return;
      }
      // Another workspace gets the git step only where its hook scripts
      // exist: one set up without hooks stays in advisory mode.
      const bool wired = platform::fs::exists_no_follow(folder / "scripts/vorbix-attestation-check.sh") &&
                         platform::fs::exists_no_follow(folder / "scripts/vorbix-post-commit-upload.sh");
      _wire_agents(folder, ws_agents, wired);
    });
  }
}

void mcp_cmd() {
  const Path root = shared::get_repo_root();
  const Path mcp_json = root / ".mcp.json";
  // A file that is no JSON object is the user's to mend: never rewritten.
  if (platform::fs::exists_no_follow(mcp_json)) {
    const auto text = platform::fs::read_text_lossy(mcp_json);
    // A file that cannot be read and one that cannot be parsed both end as nullopt, so a single
    // test refuses them along with valid JSON that is no object, such as a list.
    const auto parsed = text ? platform::json::try_loads(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) fail(out::escape(mcp_json.string()) + " is not valid JSON — left untouched");
  }
  const Json config = shared::load_local_config(root);
  const auto [api_key, api_url] = shared::resolve_api_context(root);
  // An empty key is passed as nullopt, so that "no key" is told apart from a key with no
  // characters. A false result is reported as an entry that was already there, and does not change
  // the exit status.
  const bool installed = services::mcp_entries::install_vorbix_entry(
      root, member(config, "project_id"), api_url, api_key.empty() ? std::nullopt : std::optional(api_key));
  if (installed)
    out::success("MCP server installed in .mcp.json");
  else
    out::warning("MCP server already configured in .mcp.json");
}

namespace {

// One removal step: its done line, or its skipped line with the error.
void removal_step(std::string_view done, std::string_view label, const std::function<void()>& step) {
  // The done line is printed after the step has returned, so it is not shown for a step that
  // threw. A standard exception becomes a skipped line, and control goes back to the caller, which
  // lets the later removal steps run.
  try {
    step();
    _step_done(done);
  } catch (const std::exception& e) {
    _step_skip(label, "error: " + out::escape(e.what()));
  }
}

// The repository's own exclude file (a linked worktree keeps it in the
// common git directory); none when git cannot say.
std::optional<Path> exclude_file(const Path& root) {
  std::error_code ec;
  // In an ordinary clone .git is a directory and the place is known without starting git. In a
  // linked worktree .git is a file, so the test fails and git is asked.
  if (stdfs::is_directory(root / ".git", ec)) return root / ".git" / "info" / "exclude";
  const auto r = platform::git::run_git({"rev-parse", "--git-path", "info/exclude"}, root);
  const std::string answer(platform::text::strip(platform::text::decode_lossy(r.out)));
  if (!r.ok() || answer.empty()) return std::nullopt;
  // git may answer with a relative or an absolute path, and this join serves both: a relative
  // answer is placed under the root, while an absolute right-hand side replaces the root
  // altogether.
  return root / Path(answer);
}

// A lock sidecar's place as the agent-file writers list it: "<name>.<ext>.lock"
// under the root, reached through no link.
bool is_sidecar_place(const Path& root, const Path& rel) {
  // The name needs two extensions: "settings.json.lock" has the stem "settings.json", whose own
  // extension is ".json", and passes. "build.lock" has the stem "build" without one and is
  // refused, so a user's own ignored lock file of that shape is left alone.
  if (rel.empty() || rel.is_absolute() || rel.extension() != ".lock" || rel.stem().extension().empty()) return false;
  Path at = root;
  // Walks from the root downwards and tests each prefix for a link, the file itself included. A
  // ".." part is refused before it is joined, so the later removal cannot leave the root by either
  // way.
  for (const Path& part : rel) {
    if (part == ".." || part == "." || part.empty()) return false;
    at /= part;
    if (platform::fs::is_symlink(at)) return false;
  }
  return true;
}

// Removes the sidecars vorbix listed in the repository's exclude file (they
// are empty; a file with content is not one of them) and the lines of those
// that are gone; everything else in the file stays.
void remove_agent_sidecars(const Path& root) noexcept {
  try {
    const auto exclude = exclude_file(root);
    if (!exclude) return;
    const auto text = platform::fs::read_text_lossy(*exclude);
    if (!text) return;
    std::string kept;
    bool changed = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // Takes one line with its newline. In "ab\ncd" the newline is at 2, so end is 3; for the
      // remaining "cd" find gives npos, the minimum picks size - 1, and end is 2, the full rest.
      // The loop condition keeps `rest` non-empty, so size - 1 cannot wrap.
      const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
      const std::string line(rest.substr(0, end));
      rest.remove_prefix(end);
      const std::string entry(platform::text::strip(line));
      // Sidecar lines are anchored with a leading slash. Comments, patterns and a bare "/" give an
      // empty path, which is_sidecar_place refuses, so those lines are kept.
      const Path rel = entry.size() > 1 && entry.front() == '/' ? Path(entry.substr(1)) : Path();
      if (is_sidecar_place(root, rel)) {
        const Path sidecar = root / rel;
        std::error_code ec;
        if (stdfs::is_regular_file(sidecar, ec) && stdfs::file_size(sidecar, ec) == 0 && !ec)
          platform::fs::remove_no_follow(sidecar);
        // Looks at the disk again instead of trusting the removal: the line is dropped when the
        // file is gone, including one that was missing beforehand. A file with content is still
        // there, and its line stays so that git goes on ignoring it.
        if (!platform::fs::exists_no_follow(sidecar)) {
          changed = true;
          continue;
        }
      }
      // The raw line is kept and not the stripped entry, so indentation and line endings of the
      // remaining lines are carried over.
      kept += line;
    }
    // Written once, after the loop, and just when a line was dropped. An exception during a
    // removal skips this write, which leaves the exclude file as it was.
    if (changed) platform::fs::write_atomic(*exclude, kept);
  } catch (const std::exception&) {
    // A sidecar left behind is an empty file, listed as ignored.
  }
}

bool confirmed_removal() {
  return platform::terminal::confirm("  This removes vorbix's hooks, MCP entries, and .vorbix/ config/cache from "
                                     "this repo (including any local memory/state — irreversible). Continue?",
                                     false);
}

}  // namespace

// Gathers what it needs from the repository's configuration before deleting anything, asks, and
// then runs the steps one after another. A step that fails shows up as a skipped line while the
// rest go on, so a normal return does not mean that everything was removed.
void remove(bool yes) {
  namespace installer = hooks::installer;
  const Path root = shared::get_repo_root();
  // Must be read before .vorbix/ is deleted further down, since the list of agents to clean up
  // comes from it.
  const Json config = shared::load_local_config(root);
  std::optional<std::vector<std::string>> agents;
  // Keeps two cases apart: a configured list, even an empty one, gives an engaged optional, while
  // a missing configuration or a value that is no array leaves nullopt, which the steps below
  // receive as "no list".
  if (const Json& listed = member(config, "agents"); !config.empty() && listed.is_array()) {
    agents.emplace();
    for (const Json& a : listed) agents->push_back(text_of(a));
  }
  // Without a terminal nobody can answer: a script that meant it says --yes,
  // and one that did not learns so from the status.
  if (!yes && !_stdin_is_tty()) {
    out::error("Nothing removed: no terminal to confirm on. Run [bold]vorbix setup remove --yes[/bold] to remove "
               "without the question.");
    throw CommandExit{1};
  }
  if (!yes && !confirmed_removal()) {
    out::console().print("  [dim]Cancelled.[/dim]");
    return;
  }
  out::console().print();
  out::command_header("setup remove");
  removal_step("Git hooks removed", "Git hooks", [&] { installer::remove_hooks(root); });
  // Run outside removal_step because there is usually nothing to tell: a line appears just when
  // the call reports that it cleaned something up.
  if (installer::cleanup_entire(root)) _step_done("Leftover Entire install cleaned up");
  removal_step("Agent session-start hooks removed", "Agent session-start hooks",
               [&] { installer::remove_session_start_hooks(root, agents); });
  // The home files serve every set-up repository on this machine: an
  // agent's rows and entries there go with the last repository that uses it.
  const HomeRemoval home = _home_removal(root, agents);
  // Takes its copy of the home files before the two steps that edit them. Constructed any later,
  // changed() would compare against contents already edited and leave those files out of the
  // report.
  const HomeFiles home_files(home.agents);
  // No agent to remove while other repositories remain means that the home rows are still in use.
  // The test on `users` also makes front() valid. With three users the line names the first "and 2
  // more".
  if (home.agents.empty() && !home.users.empty()) {
    std::string who = out::escape(home.users.front().string());
    if (home.users.size() > 1) who += " and " + std::to_string(home.users.size() - 1) + " more";
    _step_skip("User-level agent hooks", "kept: " + who + " on this machine still use them");
  } else {
    removal_step("User-level agent hooks removed", "User-level agent hooks",
                 [&] { installer::remove_user_level_hooks(home.agents); });
  }
  removal_step("MCP entries removed", "MCP entries", [&] {
    namespace mcp = services::mcp_entries;
    // Two passes with different lists: the repository's own entries go for its agents, the home
    // entries just for the agents no other set-up repository uses. Passing `agents` to the second
    // would cut off those other repositories.
    mcp::remove_mcp_for_agents(root, agents, mcp::Where::repository);
    mcp::remove_mcp_for_agents(root, home.agents, mcp::Where::home);
  });
  // Comes after the last step that edits the home files, so that sidecars created by those edits
  // are covered too.
  home_files.remove_idle_sidecars();
  if (const auto changed = home_files.changed(); changed.empty()) {
    _step_skip("Home files", "none changed");
  } else {
    std::vector<std::string> names;
    for (const Path& file : changed) names.push_back(out::escape(_home_text(file)));
    _step_done("Home files changed", platform::text::join(names, ", "));
  }
  // Comes after the hook and MCP steps for the repository, so that the sidecars left beside its
  // agent files by then are found as well.
  remove_agent_sidecars(root);
  // A linked .vorbix loses the link only: never follow it.
  const Path dir = paths::repo_dir(root);
  // The test does not follow links, so a .vorbix link whose target is gone still counts as present
  // and is removed.
  if (!platform::fs::exists_no_follow(dir)) {
    _step_skip(".vorbix/", "not found");
  } else {
    // Has its own try block because the done line carries the path as its detail, which
    // removal_step has no parameter for.
    try {
      platform::fs::remove_no_follow(dir);
      _step_done(".vorbix/ removed", out::escape(dir.string()));
    } catch (const std::exception& e) {
      _step_skip(".vorbix/", "error: " + out::escape(e.what()));
    }
  }
  // Removed means forgotten: no heal, ensure or walk takes the repository
  // up again until it is set up anew.
  removal_step("Forgotten on this machine", "Set-up record", [&] {
    shared::forget_set_up(root);
    _forget_workspace(root);
  });
  out::console().print();
  out::console().print("  [dim]vorbix removed from this repo; the program itself stays installed. To remove it too:[/dim]");
  out::console().print("  [dim][bold]make uninstall[/bold] in its clone (with the PREFIX it was installed with), or "
                       "[bold]sudo apt remove vorbix[/bold] for the Debian package.[/dim]");
  out::console().print();
}

void doctor() {
  namespace doc = services::doctor_service;
  // Falls back to the current directory, so the checks can also run outside a repository instead
  // of ending with an error.
  const Path root = shared::find_repo_root().value_or(stdfs::current_path());
  out::command_header("setup doctor");
  const auto checks = doc::run_doctor_checks(root);
  platform::terminal::Table table;
  table.header_style = "bold cyan";
  table.columns = {{"Check", "bold"}, {"Result"}, {"Detail"}};
  std::size_t passed = 0, warned = 0, failed = 0;
  // Each fix is printed below the table on a line of its own, so that no
  // width of the terminal breaks the command a user copies.
  std::vector<std::pair<std::string, std::string>> fixes;
  for (const auto& check : checks) {
    // FAIL is the starting value, and a status other than PASS or WARN keeps it, so a status added
    // later would be counted as a failure and not pass unnoticed.
    std::string result = "[red]FAIL[/red]";
    if (check.status == doc::CheckStatus::PASS) {
      result = "[green]PASS[/green]";
      ++passed;
    } else if (check.status == doc::CheckStatus::WARN) {
      result = "[yellow]WARN[/yellow]";
      ++warned;
    } else {
      ++failed;
    }
    platform::log::get("vorbix_divedovor.commands.setup_cmd")
        .debug("Doctor check {}: {} {}", check.id,
               check.status == doc::CheckStatus::PASS   ? "PASS"
               : check.status == doc::CheckStatus::WARN ? "WARN"
                                                        : "FAIL",
               check.detail);
    // Paths and agent names may hold "[": the rows are plain text.
    std::string cell = out::escape(check.detail);
    // A passing check may carry a fix text too; it is left out, so the list below the table holds
    // just what needs doing. The cell gets a pointer to that list, with a space before it when
    // there is a detail.
    if (!check.fix.empty() && check.status != doc::CheckStatus::PASS) {
      cell = (cell.empty() ? "" : cell + " ") + "[dim](fix below)[/dim]";
      fixes.emplace_back(check.label, check.fix);
    }
    table.rows.push_back({out::escape(check.label), result, cell});
  }
  out::console().print(table);
  if (!fixes.empty()) {
    out::console().print();
    for (const auto& [label, fix] : fixes) {
      out::console().print("  [bold]" + out::escape(label) + "[/bold]");
      out::console().print("    → " + out::escape(fix));
    }
  }
  out::console().print();
  // The first part is shown in any case, the others when their count is not zero: five checks with
  // one warning and one failure read "3/5 passed · 1 warning(s) · 1 failed". The counts do not
  // affect the exit status.
  std::vector<std::string> parts{std::to_string(passed) + "/" + std::to_string(checks.size()) + " passed"};
  if (warned) parts.push_back(std::to_string(warned) + " warning(s)");
  if (failed) parts.push_back(std::to_string(failed) + " failed");
  out::console().print("  [dim]" + platform::text::join(parts, " · ") + "[/dim]");
  out::console().print();
}

}  // namespace vorbix::commands::setup_cmd

namespace vorbix::cli {

// Builds the command tree before the arguments are parsed. Each option writes into a shared object
// that the command's callback reads later, when it runs.
void attach_setup_cmd(CLI::App& root) {
  namespace sc = vorbix::commands::setup_cmd;
  // Held by shared_ptr because this function returns before parsing starts: the option keeps a
  // reference to the value, and the callback's copy of the pointer keeps it alive. A plain local
  // would be gone by then. The other commands with options follow the same pattern.
  auto no_hooks = std::make_shared<bool>(false);
  CLI::App* group = add_group(
      root, "setup",
      "Set up vorbix — works inside a git repository or standalone.\n\n"
      "Running `vorbix setup` with no subcommand launches the interactive wizard.\n"
      "Inside a git repo it configures hooks, MCP, and project linking.\n"
      "Outside a repo it saves your API key for remote project browsing.\n\n"
      "Subcommands for non-interactive use:\n"
      "    vorbix setup auth -                 Save and verify an API key read from stdin\n"
      "    vorbix setup project <pid>          Link this repo to a project\n"
      "    vorbix setup project --check-access List accessible projects\n"
      "    vorbix setup ensure [--agent <a>]   Wire agents up promptlessly (local, idempotent)\n"
      "    vorbix setup hooks                  Install git hooks\n"
      "    vorbix setup mcp                    Install MCP server entry\n"
      "    vorbix setup doctor                 Read-only install health check\n"
      "    vorbix setup remove                 Uninstall vorbix from this repo\n\n"
      "Upgrading:\n"
      "  Rebuilding or reinstalling the vorbix binary only replaces the program;\n"
      "  it touches no repository. Re-run `vorbix setup` in each repository\n"
      "  afterwards to refresh its hooks and configuration: an existing\n"
      "  .vorbix/.platform/config.yaml is detected and the run becomes a refresh,\n"
      "  not a fresh setup. Pass --no-hooks on that re-run to keep the existing\n"
      "  (pre-upgrade) hook behaviour instead of picking up the new hooks.\n\n"
      "Note: without hooks installed, vorbix runs in advisory mode — commands like\n"
      "`vorbix sync`, `vorbix state show`, `vorbix rules show` all work normally,\n"
      "you just lose the pre-commit attestation gate and auto-sync-after-commit.",
      [no_hooks] { sc::_interactive_wizard(*no_hooks); });
  group->add_flag("--no-hooks", *no_hooks,
                  "On re-run/upgrade, don't touch existing git commit hooks — keep prior hook behavior.");

  auto key = std::make_shared<std::string>();
  // The option is chained onto the command that add_command returns. `required` rejects a missing
  // argument during parsing; an empty one still gets through and is refused in auth.
  add_command(*group, "auth",
              "Save and verify an API key.\n\nExample:\n  printf '%s' \"$KEY\" | vorbix setup auth -\n"
              "  vorbix auth login   # or sign in through the browser\n\n"
              "A key typed as the argument itself works too, but other users can read it\n"
              "in the process list and it stays in the shell history.",
              [key] { sc::auth(*key); })
      ->add_option("api_key", *key, "The API key, or - to read it from standard input")
      ->required();

  struct ProjectArgs {
    long long id = 0;
    // Records that an id was typed, so that 0 is not mistaken for "none given". `project 42` sets
    // id to 42 and given to true and passes optional(42); plain `project` passes nullopt, which
    // starts the picker.
    bool given = false;
    bool check_access = false;
  };
  auto project = std::make_shared<ProjectArgs>();
  CLI::App* project_cmd = add_command(
      *group, "project",
      "Link this repo to a project, or list accessible projects.\n\nExamples:\n"
      "  vorbix setup project                 # Pick from your projects\n"
      "  vorbix setup project 42              # Link to project 42 directly\n"
      "  vorbix setup project --check-access  # List projects without linking",
      [project] {
        sc::project_cmd(project->given ? std::optional<long long>(project->id) : std::nullopt, project->check_access);
      });
  project_cmd->add_option_function<long long>("project_id", [project](const long long& v) {
    project->id = v;
    project->given = true;
  }, "Project id");
  project_cmd->add_flag("--check-access", project->check_access, "List accessible projects instead of linking");

  add_command(*group, "doctor",
              "Read-only repo-health check for vorbix install integrity.\n\n"
              "Diagnoses silently-broken installs (dangling core.hooksPath, missing hook rows, stale agent hooks). "
              "Always exits 0 — reports pass/fail with fix hints.\n\n"
              "Example:\n  vorbix setup doctor",
              [] { sc::doctor(); });
  add_command(*group, "hooks",
              "Install/refresh git hooks, attestation scripts, and agent guidance.\n\n"
              "Safe to re-run after upgrading vorbix — picks up new hook scripts, guidance content, and formats.\n"
              "Reads existing project config, no prompts.\n\n"
              "Example:\n  vorbix setup hooks",
              [] { sc::hooks_cmd(); });

  // Empty strings stand for options that were not given: sc::ensure then infers the agents and
  // takes the current directory.
  struct EnsureArgs {
    std::string agent;
    std::string dir;
  };
  auto ens = std::make_shared<EnsureArgs>();
  CLI::App* ensure_cmd = add_command(
      *group, "ensure",
      "Ensure agents are fully wired up — instruction block, hooks, and MCP registration — in this workspace and "
      "every other one this machine has set up. Local filesystem only, no network round trip.\n\n"
      "Built for callers (e.g. an IDE/desktop launch path) that need a specific agent usable in a specific workspace\n"
      "right before spawning it, without paying for a full `vorbix sync` (which talks to the cloud for a\n"
      "project-linked workspace). Whether the block carries a project line needs no network either: it reads\n"
      "whether .vorbix/.platform/config.yaml already has a project_id, the same file `vorbix setup`/`vorbix sync`\n"
      "themselves write — so the answer is already on disk by the time a workspace is linked.\n\n"
      "Idempotent — safe to call before every launch. Exits 0 even when everything was already in place.\n"
      "With no --agent, infers targets from workspace files, machine signals, and the saved config agent list.\n\n"
      "Example:\n  vorbix setup ensure --agent codex --dir /path/to/workspace",
      [ens] { sc::ensure(ens->agent, ens->dir); });
  ensure_cmd->add_option("--agent", ens->agent,
                         "Agent to ensure. One of: " + sc::agent_names_text() +
                             ". Omit to infer from the workspace/machine.");
  ensure_cmd->add_option("--dir", ens->dir, "Workspace directory to ensure (defaults to the current directory).");

  // Stays false unless --yes is given; without a terminal, sc::remove then refuses to go on
  // instead of assuming consent.
  auto yes = std::make_shared<bool>(false);
  add_command(*group, "remove",
              "Remove vorbix from this repo — git hooks, MCP entries, and .vorbix/.\n\n"
              "Strips the vorbix-marked blocks from the git hooks (any other content in\n"
              "those files is left intact), removes the agents' hook rows and MCP\n"
              "server entries, deletes the local .vorbix/ config/cache dir, and forgets\n"
              "the repository on this machine (its set-up record and its entry in\n"
              "~/.vorbix/config.yaml). Rows and entries in your home directory go with\n"
              "the last set-up repository that uses their agent.\n\n"
              "Left in place on purpose, as the team may keep them in the repository:\n"
              "the hook scripts under scripts/, the instruction blocks in CLAUDE.md,\n"
              "AGENTS.md and the like, the skill files and the .gitignore entries.\n"
              "It does not uninstall vorbix itself.\n\n"
              "To reinstall in advisory mode only (no git hooks), run afterward:\n"
              "  vorbix setup --no-hooks",
              [yes] { sc::remove(*yes); })
      ->add_flag("--yes", *yes, "Skip the confirmation prompt.");
  add_command(*group, "mcp", "Install vorbix MCP server entry in Claude Code config.", [] { sc::mcp_cmd(); });
}

}  // namespace vorbix::cli
