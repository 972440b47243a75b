// The `findings` group: one GET per run, then the table, the detail or the
// service's own JSON.
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/findings_cmd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::findings_cmd {

namespace {

namespace output = display::output;
namespace http_client = protocol::http_client;
namespace shared = shared_services::shared;
namespace text = platform::text;
using output::escape;
using platform::json::member;
using platform::value_text::truthy;

// A field as text: unset values (null, "", 0, false, empty) give the empty
// text, anything else its text form.
std::string field(const Json& finding, const char* key) {
  const Json& value = member(finding, key);
  return truthy(value) ? platform::value_text::str(value) : std::string();
}

// Reads a field that may be spelled in two ways, such as "featureSlug" and "feature_slug". The
// second key is used also when the first is present but null, empty, 0 or false, because field()
// turns all of these into empty text.
std::string first_field(const Json& finding, const char* key, const char* fallback_key) {
  std::string value = field(finding, key);
  return value.empty() ? field(finding, fallback_key) : value;
}

std::string or_default(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// The comparison is exact, so "Error" or an unknown severity is shown dim.
std::string severity_color(std::string_view severity) {
  if (severity == "error") return "red";
  if (severity == "warning") return "yellow";
  if (severity == "info") return "cyan";
  return "dim";
}

// `value` escaped and padded with blanks on the right to `width` characters
// of the text as shown.
std::string padded(const std::string& value, std::size_t width) {
  // The width is measured on the raw text, because escaping can add characters that are not shown
  // and would shift the columns. "error" at width 7 gets two blanks; a value longer than the width
  // is neither cut nor padded.
  const std::size_t shown = text::length(value);
  return escape(value) + std::string(shown < width ? width - shown : 0, ' ');
}

// What a request needs, gathered once by resolve() and then passed on unchanged.
struct Context {
  Json project_id;
  std::string api_key;
  std::string api_url;
};

// Both commands start here, and each failed check ends the command before a request is made: first
// the project, then the key, then the URL. The key message is a parameter because the two commands
// word it differently. Trailing slashes are removed from the URL, so a path can be appended
// without doubling them.
Context resolve(const char* no_key_message) {
  const auto repo_root = shared::get_repo_root();
  Json config = shared::load_local_config(repo_root);
  // A config of another kind is replaced by an empty object, so the project check works on a map
  // and treats it as having no project.
  if (!config.is_object()) config = Json::object();
  Context context;
  context.project_id = _display::require_project(config, "Findings", {.fatal = true});
  auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) {
    output::error(no_key_message);
    throw CommandExit{1};
  }
  _api::require_api_url(api_url);
  while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();
  context.api_key = std::move(api_key);
  context.api_url = std::move(api_url);
  return context;
}

// Turns a failed request into one error line and exit code 1. Only the Error type and what derives
// from it are caught; other exceptions pass through.
Json fetch(const Context& context, const http_client::FindingsFilter& filter) {
  try {
    return http_client::get_findings(context.project_id, context.api_key, context.api_url, filter);
  } catch (const Error& failure) {
    output::error("Failed to fetch findings: " + escape(failure.what()));
    throw CommandExit{1};
  }
}

void print_json(const Json& value) {
  platform::json::DumpOptions options;
  options.indent = 2;
  output::echo(platform::json::dumps(value, options));
}

// Returns by value, which lets the empty fallback be a temporary. A missing or malformed list
// reads as no findings.
Json findings_of(const Json& response) {
  const Json& findings = member(response, "findings");
  return findings.is_array() ? findings : Json::array();
}

}  // namespace

// The rank is the position in _VALID_SEVERITIES, so the order of that array is the sort order of
// the table. An unknown severity gets 99 and sorts after the listed ones.
int _SEVERITY_RANK(std::string_view severity) noexcept {
  for (std::size_t i = 0; i < _VALID_SEVERITIES.size(); ++i)
    if (_VALID_SEVERITIES[i] == severity) return static_cast<int>(i);
  return 99;
}

// Copies the options into the filter, fetches once, and either prints the response or renders it.
// The filtering is left to the service; no row is removed here.
void list_findings(const ListOptions& options) {
  const Context context = resolve("No API key configured. Run 'vorbix auth login' or set VORBIX_API_KEY.");
  http_client::FindingsFilter filter;
  filter.severity = options.severity;
  filter.category = options.category;
  filter.feature_slug = options.feature_slug;
  filter.source = options.source;
  filter.since = options.since;
  filter.limit = options.limit;
  const Json response = fetch(context, filter);
  // Prints the whole response as received, with its own row order and any fields beside the
  // findings, before the drift count is read.
  if (options.as_json) return print_json(response);
  long long drift_count = 0;
  // The first spelling wins whenever its key is present, even if the value is not a number; the
  // count then stays 0.
  const Json& count = response.contains("syntheticDriftCount") ? response["syntheticDriftCount"]
                                                                 : member(response, "synthetic_drift_count");
  if (count.is_number()) drift_count = count.get<long long>();
  _render_table(findings_of(response), drift_count);
}

// Finds the finding by searching a fetched list for its id, so it can only show what this one
// request returns. It uses the same context and fetch steps as the list command.
void show_finding(const std::string& finding_id, bool as_json) {
  const Context context = resolve("No API key configured. Run 'vorbix auth login'.");
  http_client::FindingsFilter filter;
  filter.limit = 100;
  filter.since = "";
  // An id such as "drift:42:element:auth-service" narrows the request to the drift category, so
  // that other findings do not use up the 100 rows.
  if (finding_id.rfind("drift:", 0) == 0) filter.category = "drift";
  const Json response = fetch(context, filter);
  const Json findings = findings_of(response);
  const auto found = std::find_if(findings.begin(), findings.end(), [&](const Json& finding) {
    const Json& id = member(finding, "id");
    // Ids are compared in their text form, so a numeric id 42 matches the argument "42". The null
    // test keeps a finding without an id from matching the text form of null.
    return !id.is_null() && platform::value_text::str(id) == finding_id;
  });
  if (found == findings.end()) {
    output::warning("No finding with id '" + escape(finding_id) + "' in the last 30 days.");
    throw CommandExit{1};
  }
  // Prints the one finding itself, without the response around it.
  if (as_json) return print_json(*found);
  _render_detail(*found);
}

void _render_table(const Json& rows, long long synthetic_drift_count) {
  if (rows.empty()) return output::success("No findings.");
  // Sorts pointers instead of copying the rows. They point into the caller's array, which must
  // stay alive and unchanged until the table is printed.
  std::vector<const Json*> sorted;
  for (const Json& row : rows) sorted.push_back(&row);
  // Orders by severity rank, then category, then creation time as text in ascending order. A row
  // without a severity ranks 99 and comes last, although it is displayed as "info".
  auto key = [](const Json* finding) {
    const Json& severity = member(*finding, "severity");
    const int rank = severity.is_null() ? 99 : _SEVERITY_RANK(platform::value_text::str(severity));
    return std::make_tuple(rank, field(*finding, "category"), first_field(*finding, "createdAt", "created_at"));
  };
  // A stable sort keeps rows with equal keys in the order the service sent them. The key is
  // rebuilt for each comparison, which is acceptable for small lists.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Json* a, const Json* b) { return key(a) < key(b); });

  const auto& console = output::console();
  console.print();
  // The note is left out at 0, so the heading then ends after the total.
  const std::string drift_note = synthetic_drift_count != 0 ? "  [dim](" + std::to_string(synthetic_drift_count) +
                                                                  " synthetic drift)[/dim]"
                                                            : "";
  console.print("  [bold]Findings[/bold]  [dim](" + std::to_string(rows.size()) + " total)[/dim]" + drift_note);
  console.print();
  for (const Json* finding : sorted) {
    const std::string severity = or_default(field(*finding, "severity"), "info");
    const std::string color = severity_color(severity);
    const std::string slug = first_field(*finding, "featureSlug", "feature_slug");
    std::string title = or_default(field(*finding, "title"), "(untitled)");
    // Keeps a title within 90 characters: one of 90 is shown whole, one of 91 becomes its first 87
    // plus three dots. The cut is made before escaping, so it cannot split an escape sequence.
    if (text::length(title) > 90) title = text::prefix(title, 87) + "...";
    // Width 7 fits "warning", the longest of the named severities, so the category starts in the
    // same column. The slug is added only when there is one.
    console.print("  [" + color + "]" + padded(severity, 7) + "[/" + color + "]  [bold]" +
                  padded(field(*finding, "category"), 13) + "[/bold]  " + escape(title) +
                  (slug.empty() ? "" : "  [dim]" + escape(slug) + "[/dim]"));
    // The id gets its own line, unshortened, because it is what the show command takes as its
    // argument.
    const std::string id = field(*finding, "id");
    if (!id.empty()) console.print("            [dim]id: " + escape(id) + "[/dim]");
  }
  console.print();
}

// Prints one finding from top to bottom and leaves out each optional part that is empty, so no
// label stands without a value. Severity and title use the same defaults as the table.
void _render_detail(const Json& finding) {
  const auto& console = output::console();
  const std::string severity = or_default(field(finding, "severity"), "info");
  const std::string color = severity_color(severity);
  console.print();
  console.print("  [bold]" + escape(or_default(field(finding, "title"), "(untitled)")) + "[/bold]");
  console.print("  [" + color + "]" + escape(severity) + "[/" + color + "]  [bold]" + escape(field(finding, "category")) +
                "[/bold]  [dim]source=" + escape(or_default(field(finding, "source"), "(unknown)")) + "[/dim]");
  const std::string slug = first_field(finding, "featureSlug", "feature_slug");
  if (!slug.empty()) console.print("  [dim]feature_slug: " + escape(slug) + "[/dim]");
  const std::string type = field(finding, "primitiveType");
  const std::string id = field(finding, "primitiveId");
  // Shown only when both halves are known, since a type without its id, or the reverse, would not
  // name a primitive.
  if (!type.empty() && !id.empty()) console.print("  [dim]primitive: " + escape(type) + " / " + escape(id) + "[/dim]");
  if (truthy(member(finding, "synthetic")))
    console.print("  [dim]synthetic drift finding (computed from ZUD classification)[/dim]");
  console.print();
  const std::string detail = field(finding, "detail");
  if (!detail.empty()) {
    // Printed plain and therefore not escaped: the text may span lines and hold brackets, which go
    // out as they are.
    console.print_plain(detail);
    console.print();
  }
  const std::string suggestion = field(finding, "suggestion");
  if (!suggestion.empty()) {
    console.print("  [bold]Suggestion:[/bold] " + escape(suggestion));
    console.print();
  }
  const Json& evidence = member(finding, "evidence");
  // The type is tested first; evidence that is a single text or a map is not shown.
  if (evidence.is_array() && !evidence.empty()) {
    console.print("  [bold]Evidence:[/bold]");
    std::size_t shown = 0;
    for (const Json& item : evidence) {
      // Prints at most ten items. The counter is compared before it is raised, so the eleventh
      // item finds it at 10 and ends the loop.
      if (shown++ == 10) break;
      console.print("    - " + escape(platform::value_text::str(item)));
    }
    console.print();
  }
}

}  // namespace vorbix::commands::findings_cmd

namespace vorbix::cli {

void attach_findings_cmd(CLI::App& root) {
  namespace fc = vorbix::commands::findings_cmd;
  CLI::App* group = add_group(root, "findings",
                              "List and inspect check findings (incl. synthetic drift).\n\n"
                              "Drift findings come back automatically when no category filter is "
                              "applied (or when filtering by `architecture`). They carry "
                              "`synthetic: true` and `source='drift-classifier'`.\n\n"
                              "Examples:\n"
                              "    vorbix findings list                        # last 30d, all categories\n"
                              "    vorbix findings list --severity error       # blockers only\n"
                              "    vorbix findings list --source drift-classifier   # drift findings only\n"
                              "    vorbix findings list --feature-slug auth    # findings for one feature\n"
                              "    vorbix findings show drift:42:element:auth-service");

  // The parser stores values here and the callback reads them later. The pointer captured by the
  // callback keeps the options alive once this function has returned.
  auto options = std::make_shared<fc::ListOptions>();
  CLI::App* list = add_command(*group, "list", "List check findings filtered by category/severity/feature/source.",
                               [options] { fc::list_findings(*options); });
  // The help check and the ranking draw on the same severity array, so a value added there is
  // accepted on the command line and gets a rank as well.
  const std::vector<std::string> categories(fc::_ACCEPTED_CATEGORIES_CLI.begin(), fc::_ACCEPTED_CATEGORIES_CLI.end());
  const std::vector<std::string> severities(fc::_VALID_SEVERITIES.begin(), fc::_VALID_SEVERITIES.end());
  // transform() not only checks the value but replaces it with the listed spelling, so a category
  // typed in capitals reaches the filter in the form the array holds.
  list->add_option("--category", options->category,
                   "Filter by category. Drift findings bucket under 'architecture'; use --source drift-classifier to "
                   "filter to drift only. 'drift' is accepted transitionally — server normalizes to "
                   "architecture+drift-classifier.")
      ->transform(CLI::IsMember(categories, CLI::ignore_case));
  // With case ignored, "ERROR" is accepted and stored as "error"; a value outside the list is
  // rejected while parsing, before any request.
  list->add_option("--severity", options->severity, "error / warning / info.")
      ->transform(CLI::IsMember(severities, CLI::ignore_case));
  list->add_option("--feature-slug", options->feature_slug, "Scope to a specific change spec.");
  list->add_option("--source", options->source, "Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc.");
  // The default shown in the help is taken from the ListOptions object at this point, so it
  // follows the struct's initial value.
  list->add_option("--since", options->since, "Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d.")
      ->capture_default_str();
  list->add_option("--limit", options->limit, "Max rows (server caps at 100).")->capture_default_str();
  list->add_flag("--json", options->as_json, "Raw JSON for piping.");

  // Local to this function because the callback unpacks it into plain arguments for show_finding.
  struct ShowOptions {
    std::string finding_id;
    bool as_json = false;
  };
  auto show = std::make_shared<ShowOptions>();
  CLI::App* show_cmd = add_command(*group, "show",
                                   "Show full detail for a single finding (by id).\n\n"
                                   "Synthetic drift findings have id `drift:<project>:<type>:<primitive_id>` and "
                                   "come back under `category='architecture'` with `source='drift-classifier'`.",
                                   [show] { fc::show_finding(show->finding_id, show->as_json); });
  // A name without dashes makes this a positional argument, and being required, it stops the
  // command at parsing when it is missing.
  show_cmd->add_option("FINDING_ID", show->finding_id)->required();
  show_cmd->add_flag("--json", show->as_json, "Raw JSON.");
}

}  // namespace vorbix::cli
