// The `log` command: its options, the one request in project or system mode,
// the JSON output, the ambiguity report and the --fail-on gate.
#include <algorithm>
#include <cmath>
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/log_cmd.hpp"
#include "vorbix/commands/log_cmd/timeline.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/utils/duration.hpp"

namespace vorbix::commands::log_cmd {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace http_client = protocol::http_client;
namespace shared = shared_services::shared;
namespace output = display::output;

// Fetches a window of change history from the service and prints it as JSON or hands it to the
// timeline renderer. Control runs from the option callback into log, which checks usage, finds the
// repository and credentials, and fixes the time bound before it branches into project or system
// mode. Each mode fills its own filter, makes one request and prints the response. Only project
// mode can end in the severity gate, and only system mode can end in the ambiguity report. Both
// signal status 1 by throwing CommandExit.
constexpr const char* kHelp =
    "Show semantic change history for the current project.\n\n"
    "Reads the project's change history from the vorbix service. Findings are always fetched so the compact stream "
    "can show per-commit counters; the scope flags (--findings, --changes, --attestations) choose what is shown, "
    "not what the service returns.\n\n"
    "Pass --system to see changes across all projects in a system.";

void print_on_console(const std::string& markup) { output::console().print(markup); }

// A plain line on standard error, without the service's control characters.
void report(const std::string& line) { output::echo(platform::terminal::strip_controls(line), true); }

void print_json(const Json& response) {
  json::DumpOptions options;
  options.indent = 2;
  output::echo(json::dumps(response, options));
}

// Rejects option combinations that cannot be honoured, before the repository is searched or
// credentials are read. Without --system there is nothing to check.
void check_usage(const LogOptions& o) {
  if (!o.system_id) return;
  if (o.project_id_flag) throw UsageError("--system and --project-id are mutually exclusive.");
  if (!o.fail_on.empty())
    throw UsageError("--fail-on is not supported with --system (findings are not fetched in system mode).");
  const std::string& value = *o.system_id;
  // The digit test means a sign, blank or letter in the id is refused here, so system_id_of can
  // treat its argument as plain digits.
  if (value != "auto" && !text::isdigit_ascii(value))
    throw UsageError("--system expects an integer id or no value (auto-resolve); got '" + value + "'.");
}

// The --system digits as the id to ask for: an integer, or the digits
// without leading zeros when they exceed one.
Json system_id_of(const std::string& digits) {
  // "007" becomes the integer 7. Digits too long for the integer type stay text with their leading
  // zeros cut, so a large id is neither truncated nor wrapped.
  if (auto n = decimal_integer(digits)) return *n;
  const std::size_t first = digits.find_first_not_of('0');
  return digits.substr(first == std::string::npos ? digits.size() - 1 : first);
}

// Takes the string by value and trims it in place, so "host/api//" becomes "host/api" and paths
// appended later do not get a doubled slash.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Resolves the project first, so an unlinked repository fails before any request is sent. The
// scope is a by-value copy because the options below widen it.
void project_mode(const LogOptions& o, Scope scope, const std::optional<std::filesystem::path>& repo_root,
                  const std::string& api_key, const std::string& api_url, const std::string& since_iso) {
  const auto [project_id, project_name] = _resolve_project_id(o.project_id_flag, repo_root);
  // Asking for one commit or PR opens all three detail layers, whatever the scope flags say.
  if (!o.commit.empty() || o.pr) scope = {true, true, true};
  // A findings filter or gate would be puzzling without the findings on screen, so any of the
  // three turns that layer on and leaves the other two as they are.
  if (!o.category.empty() || !o.severity.empty() || !o.fail_on.empty()) scope.show_findings = true;

  http_client::ChangesFilter filter;
  filter.since = since_iso;
  filter.primitive_type = o.primitive_type;
  filter.element = o.element;
  filter.source = o.source;
  filter.commit = o.commit;
  filter.limit = o.limit;
  // Requested even when the findings layer is hidden, since the per-commit counter and the gate
  // both read them from the response.
  filter.include_findings = true;
  // Attestations, by contrast, are requested only if they will be drawn. This relies on the scope
  // being final by now.
  filter.include_attestations = scope.show_attestations;
  filter.category = o.category;
  filter.severity = o.severity;
  const Json response = http_client::get_changes(project_id, api_key, api_url, filter);

  if (o.json_output) {
    print_json(response);
  } else {
    _render(print_on_console, response, project_id, project_name, scope);
  }
  // Runs after the output in both formats, so a failing gate still leaves the reader or script the
  // complete response.
  if (!o.fail_on.empty() && _has_blocking_finding(response, o.fail_on)) throw CommandExit{1};
}

// Writes the explanation and one line per candidate to standard error, for example "  12: Billing
// — invoices". Standard output stays empty, so a script that expects JSON there does not receive
// this text.
void report_ambiguity(const http_client::SystemAmbiguityError& e) {
  report(e.what());
  report("Candidates:");
  for (const Json* candidate : maps_in(e.candidate_systems())) {
    const Json& name = json::member(*candidate, "name");
    const Json& description = json::member(*candidate, "description");
    std::string line = "  " + text_of(json::member(*candidate, "id")) + ": " + (is_set(name) ? text_of(name) : "?");
    if (is_set(description)) line += " — " + text_of(description);
    report(line);
  }
  report("Pass --system <id> to disambiguate.");
}

// The system id to show: the one asked for, else the one the service
// resolved, else 0.
Json effective_system_id(const Json& requested, const Json& resolved) {
  // An explicit id is returned unchanged, whether integer or long digit text; the service's answer
  // matters only for "auto".
  if (!requested.is_string() || requested.get_ref<const std::string&>() != "auto") return requested;
  const Json& id = json::member(resolved, "id");
  if (id.is_number_integer()) return id;
  if (id.is_number_float()) {
    const double d = id.get<double>();
    // The bound lies just under 2^63, about 9.223e18, because converting a larger double to long
    // long is undefined. Infinity and NaN are excluded by the finite test, and a fraction is cut,
    // so 12.0 gives 12.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
  }
  if (id.is_string())
    if (auto n = decimal_integer(id.get<std::string>())) return *n;
  return 0;
}

// Builds the filter, sends the request with a fixed or automatic id, and renders under the id that
// effective_system_id settles on. It relies on check_usage having run, and on system_id being
// present, since it dereferences that option without a test.
void system_mode(const LogOptions& o, const Scope& scope, const std::optional<std::filesystem::path>& repo_root,
                 const std::string& api_key, const std::string& api_url, const std::string& since_iso) {
  http_client::SystemChangesFilter filter;
  filter.since = since_iso;
  filter.primitive_type = o.primitive_type;
  // The interop types are only a default: an explicit --type list wins, while include_surface
  // below follows --interop in either case.
  if (filter.primitive_type.empty() && o.interop) filter.primitive_type = {"surface_entry", "external_service"};
  filter.element = o.element;
  filter.source = o.source;
  filter.commit = o.commit;
  filter.limit = o.limit;
  filter.include_surface = o.interop;

  const bool automatic = *o.system_id == "auto";
  const Json request_system_id = automatic ? Json("auto") : system_id_of(*o.system_id);
  Json response;
  try {
    if (automatic) {
      // The service needs a project to resolve the system from, so automatic mode requires a
      // linked repository. No flag is passed because check_usage refuses --project-id together
      // with --system; an explicit id skips this lookup.
      const long long project_id = _resolve_project_id(std::nullopt, repo_root).first;
      response = http_client::get_system_changes(request_system_id, api_key, api_url, filter, project_id);
    } else {
      response = http_client::get_system_changes(request_system_id, api_key, api_url, filter);
    }
  } catch (const http_client::SystemAmbiguityError& e) {
    report_ambiguity(e);
    throw CommandExit{1};
  }

  const Json& resolved = json::member(response, "resolved_system");
  const Json shown_id = effective_system_id(request_system_id, resolved);
  // Returns before the status line and the project map, which serve only the terminal timeline.
  if (o.json_output) {
    print_json(response);
    return;
  }
  // This line goes to standard error, apart from the timeline itself, and is left out when the
  // response names no resolved system.
  if (resolved.is_object() && !resolved.empty()) {
    const auto part = [&](const char* key, const char* missing) {
      return resolved.contains(key) ? text_of(json::member(resolved, key)) : std::string(missing);
    };
    report("Showing changes for system: " + part("name", "?") + " (id=" + part("id", "None") + ")");
  }
  ProjectMap project_map;
  for (const Json* project : maps_in(json::member(response, "projects"))) {
    // The const lookup on the next line requires the key to exist, so entries without an id are
    // passed over first.
    if (!project->contains("project_id")) continue;
    const Json& id = (*project)["project_id"];
    const Json& title = json::member(*project, "title");
    // A repeated id keeps its first position but takes the latest title. Projects 4, 9, 4 give the
    // order 4, 9, with 4 titled by the third entry. The search is linear, which keeps the
    // response's order without a second index.
    auto same = std::find_if(project_map.begin(), project_map.end(), [&](const auto& entry) { return entry.first == id; });
    if (same != project_map.end()) {
      same->second = title;
    } else {
      project_map.emplace_back(id, title);
    }
  }
  _render(print_on_console, response, shown_id, Json(), scope, &project_map);
}

}  // namespace

// Matches exact text only, so callers that accept other letter cases must lower the text first, as
// _has_blocking_finding does.
std::optional<int> severity_rank(std::string_view severity) {
  for (const auto& [name, rank] : _SEVERITY_RANK)
    if (name == severity) return rank;
  return std::nullopt;
}

// Any count but 1 takes the plural, including 0. "data_flow" with 2 is found in the table and
// gives "data flows"; "rule" is not in it and becomes "rules". Underscores are replaced last, so
// singulars and types missing from the table read as words too.
std::string _plural(std::string_view ptype, long long count) {
  std::string name(ptype);
  if (count != 1) {
    auto it = std::find_if(_PLURALS.begin(), _PLURALS.end(), [&](const auto& entry) { return entry.first == ptype; });
    name = it != _PLURALS.end() ? std::string(it->second) : name + "s";
  }
  return text::replace_all(name, "_", " ");
}

std::string _since_iso(platform::time::TimePoint now, std::chrono::seconds span) {
  // Flooring twice splits the bound into whole seconds and a remainder from 0 to 999999, even for
  // times before the epoch, where truncation would give a negative remainder.
  const auto since = std::chrono::floor<std::chrono::microseconds>(now - span);
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const long long micros = (since - whole).count();
  std::string out = platform::time::format_utc(whole, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    const std::string digits = std::to_string(micros);
    // Left-pads to six digits: 42 microseconds must read ".000042", as ".42" would mean 420000.
    out += "." + std::string(6 - digits.size(), '0') + digits;
  }
  return out + "+00:00";
}

std::pair<long long, Json> _resolve_project_id(const std::optional<long long>& project_id_flag,
                                               const std::optional<std::filesystem::path>& repo_root) {
  // The flag wins without the configuration being read, so no project name is known in that case
  // and null is returned.
  if (project_id_flag) return {*project_id_flag, Json()};
  if (repo_root) {
    const Json config = shared::load_local_config(*repo_root);
    const Json& project_id = json::member(config, "project_id");
    if (is_set(project_id)) {
      std::optional<long long> id;
      if (project_id.is_number_integer()) id = project_id.get<long long>();
      if (project_id.is_string()) id = decimal_integer(project_id.get<std::string>());
      // An id that is neither an integer nor text holding one leaves this empty and falls through
      // to the same error as an absent project.
      if (id) {
        const Json& name = json::member(config, "project_name");
        return {*id, is_set(name) ? name : Json()};
      }
    }
  }
  throw CommandError("No project linked. Pass --project-id or run `vorbix setup` in the repo.");
}

// Looks in two places for each run, the counts per category and the individual findings, and stops
// at the first match. Either source alone is enough, so a run that carries just one of them can
// still trip the gate.
bool _has_blocking_finding(const Json& response, std::string_view threshold) {
  // Lower ranks are more severe: "warning" gives 1, so error (0) and warning (1) block while info
  // (2) does not. An unknown threshold falls back to 0, where errors alone block.
  const int limit = severity_rank(threshold).value_or(0);
  auto blocks = [&](const Json& severity) {
    if (!severity.is_string()) return false;
    const auto rank = severity_rank(text::lower(severity.get_ref<const std::string&>()));
    return rank && *rank <= limit;
  };
  for (const Json* run : maps_in(json::member(response, "runs"))) {
    const Json& summary = json::member(*run, "findings_summary");
    if (summary.is_object()) {
      for (const auto& [category, counts] : summary.items()) {
        if (!counts.is_object()) continue;
        // The severity is the key and the count its value, so the count is tested first; an entry
        // that is present but has no count set does not block.
        for (const auto& [severity, count] : counts.items())
          if (is_set(count) && blocks(Json(severity))) return true;
      }
    }
    for (const Json* finding : maps_in(json::member(*run, "findings")))
      if (blocks(json::member(*finding, "severity"))) return true;
  }
  return false;
}

// The order matters: misuse is reported before a missing login, and both before any request. The
// time bound is computed once here and handed to whichever mode runs.
void log(const LogOptions& options) {
  check_usage(options);
  const std::optional<std::filesystem::path> repo_root = shared::find_repo_root();
  const auto [api_key, raw_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) throw CommandError("This command requires authentication. Run `vorbix auth login`.");
  _api::require_api_url(raw_url);
  const std::string api_url = without_trailing_slashes(raw_url);

  Scope scope{options.show_findings, options.show_changes, options.show_attestations};
  if (options.verbose) scope = {true, true, true};
  const std::string since_iso = _since_iso(platform::time::now(), utils::duration::parse_duration(options.since));

  if (options.system_id) {
    system_mode(options, scope, repo_root, api_key, api_url, since_iso);
  } else {
    project_mode(options, scope, repo_root, api_key, api_url, since_iso);
  }
}

}  // namespace vorbix::commands::log_cmd

namespace vorbix::cli {

// Registers the command and binds its options to a shared Values object. CLI11 writes through
// those bindings during parsing, after this function has returned, so the callback's captured
// pointer is what keeps the storage alive.
void attach_log_cmd(CLI::App& root) {
  namespace log_cmd = commands::log_cmd;
  struct Values {
    log_cmd::LogOptions options;
    long long pr = 0;
    long long project_id = 0;
    std::string system;
    CLI::Option* pr_given = nullptr;
    CLI::Option* project_id_given = nullptr;
    CLI::Option* system_given = nullptr;
  };
  auto v = std::make_shared<Values>();
  CLI::App* command = add_command(root, "log", log_cmd::kHelp, [v] {
    log_cmd::LogOptions options = v->options;
    // Presence is judged by the option's count, not its value, so an explicit 0 is distinguished
    // from an option that was not given. The two options below follow the same rule.
    if (v->pr_given->count() > 0) options.pr = v->pr;
    if (v->project_id_given->count() > 0) options.project_id_flag = v->project_id;
    if (v->system_given->count() > 0) options.system_id = v->system;
    log_cmd::log(options);
  });
  auto repeatable = [](CLI::Option* option) {
    // One value per occurrence stops the option from swallowing the arguments after it, and
    // TakeAll gathers the occurrences: --type rule --type element yields both.
    return option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  log_cmd::LogOptions& o = v->options;
  command->add_option("--since", o.since, "How far back to look (e.g. 7d, 24h, 2w). Upper bound is always now.")
      ->capture_default_str();
  repeatable(command->add_option("--type", o.primitive_type,
                                 "Filter by primitive type (repeatable). Values: element, connection, capability, "
                                 "data_flow, data_entity, surface_entry, external_service, tech_stack_entry, rule."));
  command->add_option("--element", o.element, "Filter by primitive id (e.g. 'rule.no-source-code-in-db').");
  add_choice(*command, "--source", o.source, {"live", "attestation"}, "Filter by source (repeatable).");
  command->add_option("--commit", o.commit, "Filter by commit SHA.");
  v->pr_given = command->add_option("--pr", v->pr, "Filter to a single PR (auto-implies all scopes).");
  command->add_option("--limit", o.limit)->capture_default_str();
  command->add_flag("--json", o.json_output, "Machine-readable JSON output.");
  command->add_flag("--findings", o.show_findings, "Include per-run finding detail grouped by category.");
  command->add_flag("--changes", o.show_changes, "Include the detail of each changed element.");
  command->add_flag("--attestations", o.show_attestations, "Include per-run attestation detail.");
  command->add_flag("-v,--verbose", o.verbose, "Shorthand for --findings --changes --attestations (everything).");
  const std::vector<std::string> categories(log_cmd::_FINDING_CATEGORIES.begin(), log_cmd::_FINDING_CATEGORIES.end());
  add_choice(*command, "--category", o.category, categories,
             "Filter findings by category (repeatable). Implies --findings.");
  const std::vector<std::string> severities(log_cmd::_SEVERITY_ORDER.begin(), log_cmd::_SEVERITY_ORDER.end());
  add_choice(*command, "--severity", o.severity, severities, "Filter findings by severity. Implies --findings.");
  add_choice(*command, "--fail-on", o.fail_on, {"error", "warning"},
             "Exit 1 when findings of this severity (or worse) are present. Implies --findings filter semantics.");
  v->project_id_given = command->add_option("--project-id", v->project_id, "Override repo-detected project id.");
  // The value for a bare --system must stay the literal "auto", because check_usage, system_mode
  // and effective_system_id all compare against that text.
  v->system_given = add_optional_value(
      *command, "--system", v->system, "auto",
      "System id to filter by, or omit the value to auto-resolve from this project's system membership. Bare "
      "`--system` resolves the system when the project belongs to exactly one; if it belongs to several, the CLI "
      "lists them so you can pass the explicit id.");
  command->add_flag("--interop", o.interop,
                    "With --system: filter to surface_entry+external_service and embed each project's current "
                    "surface area. Explicit --type overrides the type filter but surface snapshot is still included.");
}

}  // namespace vorbix::cli
