// `vorbix rules check`: the constraints of the cached and personal rules run
// against the staged diff, offline; the judgment rules listed as a reminder.
#include <map>
#include <optional>

#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service/rules_cache.hpp"

namespace vorbix::commands::rules_cmd {

namespace output = display::output;
namespace process = platform::process;
namespace text = platform::text;
using output::GLINT;

namespace {

// Shared by two places in check(): a cache that cannot be read or parsed, and a cache state that
// reports itself unreadable.
constexpr const char* kUnreadable = "Rules cache is unreadable. Run [bold]vorbix sync[/bold] to repair it.";

// Leaves by exception, so destructors run on the way out. Callers rely on it not returning:
// check() dereferences repo_data right after the branch that calls it.
[[noreturn]] void fail() { throw CommandExit{1}; }

// The rules cache as a map; empty when absent or not a map; nullopt when it
// exists but cannot be read or parsed.
std::optional<Json> read_repo_rules(const std::filesystem::path& cache_dir) {
  // The error_code overload is used because this test stands outside the try block, where a
  // throwing one would escape instead of giving a result.
  const std::filesystem::path file = cache_dir / "vorbixrules.yaml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Json::object();
  try {
    const std::string content = platform::fs::read_bytes(file);
    // Tested before parsing, so a cache with broken bytes counts as unreadable and not as one
    // without rules.
    if (!text::is_valid_utf8(content)) return std::nullopt;
    Json document = platform::yaml::load(content);
    return document.is_object() ? document : Json::object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Staged output of git with the prefixes, names and converters pinned, so
// that no setting of the repository changes what the checks see.
process::RunResult staged(const std::filesystem::path& repo_root, std::vector<std::string> extra) {
  // The -c setting must come before the subcommand, where git takes its own options. With
  // quotePath left on, git would write non-ASCII paths in the diff as quoted octal escapes.
  std::vector<std::string> args{"-c",           "core.quotePath=false", "diff",           "--staged",
                                "--no-color",   "--no-ext-diff",        "--no-textconv",  "--src-prefix=a/",
                                "--dst-prefix=b/"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The whole staged change of a large commit is read here, not one fact.
  platform::git::RunOptions options;
  options.timeout = 120.0;
  return platform::git::run_git(args, repo_root, options);
}

// Returns a reference, so the map passed in must outlive the result; do not bind it to a member of
// a temporary.
const Json& member(const Json& map, const char* key) { return platform::json::member(map, key); }

// The record the evaluator takes for one constraint entry.
Json constraint_record(const std::string& slug, const Json& entry) {
  // The entry is const and indexing cannot add a missing key, so each field is tested with
  // contains before it is read. A missing status counts as "active".
  Json record = Json::object();
  record["ruleType"] = "constraint";
  record["name"] = slug;
  record["description"] = entry.contains("description") ? entry["description"] : Json("");
  record["status"] = entry.contains("status") ? entry["status"] : Json("active");
  // The default is the two-character text {}, a JSON string and not an empty map.
  Json condition("{}");
  // The first key present wins, whatever its value: an entry with both "condition" and
  // "check_type" uses "condition" and never looks at its params.
  for (const char* key : {"condition", "config", "check_type"}) {
    if (!entry.contains(key)) continue;
    condition = entry[key];
    // A bare check type written by hand: evaluable with its params.
    if (std::string_view(key) == "check_type" && condition.is_string() &&
        !platform::json::try_loads(condition.get_ref<const std::string&>())) {
      // Params are laid flat beside the check type: check_type "x" with params {"n": 3} becomes
      // {"check_type": "x", "n": 3}. A check_type text that itself parses as JSON skips this step
      // and is taken as the condition unchanged.
      Json config = Json::object();
      config["check_type"] = entry[key];
      if (const Json& params = member(entry, "params"); params.is_object())
        for (const auto& [name, value] : params.items()) config[name] = value;
      condition = std::move(config);
    }
    break;
  }
  record["invariantCondition"] = std::move(condition);
  return record;
}

// Slug and message come from rule files and are escaped, so that square brackets in them are
// printed and not read as console markup.
std::string line_text(const Json& result, bool unevaluated) {
  const std::string slug = output::escape(platform::value_text::str(member(result, "slug")));
  const std::string message = output::escape(platform::value_text::str(member(result, "message")));
  if (unevaluated) return slug + " [dim]" + GLINT + " unevaluated " + GLINT + " " + message + "[/dim]";
  return slug + " [dim]" + GLINT + " " + message + "[/dim]";
}

// A missing severity, or one other than "error", makes the result a warning, which does not change
// the exit status.
bool is_error(const Json& result) { return member(result, "severity") == "error"; }

}  // namespace

// With guardrails {a: 1, b: 2} and constraints {b: 3, c: 4} the result is a: 1, b: 3, c: 4.
Json constraint_set(const Json& data) {
  Json out = Json::object();
  for (const char* section : {"guardrails", "constraints"}) {
    const Json& entries = member(data, section);
    // A list under "guardrails" becomes one entry named "guardrails", which _evaluate_constraints
    // then shows as unevaluated; a null or empty section is dropped.
    if (!entries.is_object()) {
      // A section of another form is reported under its own name.
      if (platform::value_text::truthy(entries)) out[section] = entries;
      continue;
    }
    for (const auto& [slug, entry] : entries.items()) out[slug] = entry;
  }
  return out;
}

// Sorts each result into passed, failed or unevaluated, prints the groups in that order and
// derives the summary and the return value from them. Failed warnings and unevaluated entries
// return 0.
int _evaluate_constraints(const std::filesystem::path& repo_root, const Json& guardrails) {
  process::RunResult diff = staged(repo_root, {});
  // Without the diff nothing can be judged, so the command ends with status 1 instead of reporting
  // a pass.
  if (!diff.ok()) {
    output::error("Failed to get staged diff.");
    fail();
  }
  // Copied only when there is something to mend: the diff can be large.
  std::string diff_text = std::move(diff.out);
  // Bytes are mended before line ends, since the newline step works on text. Files with CRLF
  // endings leave a carriage return at the end of their diff lines, and folding it away gives the
  // checks the same line for either ending.
  if (!text::is_valid_utf8(diff_text)) diff_text = text::decode_lossy(diff_text);
  if (diff_text.find('\r') != std::string::npos) diff_text = text::universal_newlines(diff_text);
  // Returns before the constraints are evaluated, so with nothing staged none of them is listed as
  // passed.
  if (diff_text.empty() || text::isspace(diff_text)) {
    output::info("No staged changes to check.");
    return 0;
  }
  std::vector<std::string> changed_files;
  // With -z the names are separated by NUL, so a name holding spaces or a newline stays whole. The
  // output "a\0b\0" splits into "a", "b" and an empty tail, which the loop drops. The separator
  // needs its explicit length 1, as a plain "\0" literal would give an empty view.
  const process::RunResult names = staged(repo_root, {"--name-only", "-z"});
  if (names.ok())
    for (std::string& name : text::split(text::decode_lossy(names.out), std::string_view("\0", 1)))
      if (!name.empty()) changed_files.push_back(std::move(name));

  // The map entries are evaluated together, so the diff is cut into lines
  // once; an entry of another form than a map is reported in its place,
  // unevaluated, never left out.
  Json records = Json::array();
  for (const auto& [slug, entry] : guardrails.items())
    if (entry.is_object()) records.push_back(constraint_record(slug, entry));
  Json evaluated = services::guardrail_evaluator::evaluate_guardrails(records, diff_text, changed_files, repo_root);
  // Lets the second walk over guardrails pick results up by slug, so they are printed in the order
  // of the rules document and not in that of the map or the evaluator.
  std::map<std::string, Json> by_slug;  // slugs are the keys of one map: unique
  for (Json& result : evaluated) {
    // The slug is read out before the result is moved; afterwards the result no longer holds it.
    std::string slug = platform::value_text::str(member(result, "slug"));
    by_slug[std::move(slug)] = std::move(result);
  }
  Json results = Json::array();
  for (const auto& [slug, entry] : guardrails.items()) {
    if (entry.is_object()) {
      if (auto it = by_slug.find(slug); it != by_slug.end()) results.push_back(std::move(it->second));
      continue;
    }
    Json result = Json::object();
    result["slug"] = slug;
    result["passed"] = false;
    result["unevaluated"] = true;
    result["severity"] = "warning";
    result["message"] = "'" + slug + "' is not a map — this constraint is not checked";
    results.push_back(std::move(result));
  }

  // These point into results, which must not grow or be moved from while they are in use.
  std::vector<const Json*> passed, failed, unevaluated;
  for (const Json& result : results) {
    // Tested first because the entries reported above as not being maps carry passed = false as
    // well, and would otherwise be counted as failures.
    if (member(result, "unevaluated") == true) {
      unevaluated.push_back(&result);
    } else if (member(result, "passed") == true) {
      passed.push_back(&result);
    } else {
      failed.push_back(&result);
    }
  }
  for (const Json* result : passed) output::success(output::escape(platform::value_text::str(member(*result, "slug"))));
  for (const Json* result : failed) {
    if (is_error(*result)) {
      output::error(line_text(*result, false));
    } else {
      output::warning(line_text(*result, false));
    }
  }
  for (const Json* result : unevaluated) output::warning(line_text(*result, true));
  output::Console& console = output::console();
  if (!unevaluated.empty())
    console.print("  [dim]" + std::to_string(unevaluated.size()) + " unevaluated — not counted as passed[/dim]");

  if (!failed.empty()) {
    // With three failures of which one is an error, the line reads 1 error(s) and 2 warning(s),
    // and the return value is 1.
    std::size_t errors = 0;
    for (const Json* result : failed) errors += is_error(*result) ? 1 : 0;
    console.print();
    if (errors > 0) {
      console.print("  [dim]" + std::to_string(errors) + " error(s) " + GLINT + " " + std::to_string(failed.size() - errors) +
                    " warning(s) " + GLINT + " " + std::to_string(passed.size()) + " passed[/dim]");
      return 1;
    }
    console.print("  [dim]" + std::to_string(failed.size()) + " warning(s) " + GLINT + " " +
                  std::to_string(passed.size()) + " passed[/dim]");
    return 0;
  }
  // Reached only when nothing failed. The unevaluated count is named beside the passed one, so the
  // closing "All ... passed" line is kept for runs where every result was a pass.
  if (!unevaluated.empty()) {
    output::info(std::to_string(passed.size()) + " constraint(s) passed; " + std::to_string(unevaluated.size()) +
                 " unevaluated (see above)");
    return 0;
  }
  output::success("All " + std::to_string(passed.size()) + " constraints passed");
  return 0;
}

void _print_attestation_reminder(const std::vector<_display::SemanticRule>& semantic_rules) {
  if (semantic_rules.empty()) return;
  output::Console& console = output::console();
  console.print();
  output::warning("These rules need judgment in your attestation (not covered by constraint checks):");
  // Lists at most _REMINDER_LIMIT rules, each label cut to 60: eleven rules give eight lines and
  // "… and 3 more".
  for (std::size_t i = 0; i < semantic_rules.size() && i < _REMINDER_LIMIT; ++i) {
    const auto& rule = semantic_rules[i];
    const std::string suffix =
        rule.label.empty() ? std::string() : " [dim]" + std::string(GLINT) + " " + output::escape(text::prefix(rule.label, 60)) + "[/dim]";
    console.print("    [dim]·[/dim] " + output::escape(rule.slug) + " [dim](" + output::escape(rule.rule_type) + ")[/dim]" +
                  suffix);
  }
  if (semantic_rules.size() > _REMINDER_LIMIT)
    console.print("    [dim]… and " + std::to_string(semantic_rules.size() - _REMINDER_LIMIT) +
                  " more (vorbix rules show)[/dim]");
}

// Loads and merges the rules, evaluates the constraints, then lists the judgment rules, and throws
// the failing status last.
void check() {
  const std::filesystem::path repo_root = shared_services::shared::get_repo_root();
  const std::filesystem::path cache_dir = paths::platform_dir(repo_root);
  const std::optional<Json> repo_data = read_repo_rules(cache_dir);
  // Ends the command even when personal rules exist; going on with those alone would leave the
  // project's constraints unchecked without saying so.
  if (!repo_data) {
    output::error(kUnreadable);
    fail();
  }
  const Json data = services::context_resolution::merge_rule_sections(config::personal_context::load_personal_rules(), *repo_data);
  // Tested after the merge, so personal rules alone are enough to run the check without a
  // repository cache.
  if (data.empty()) {
    // The state is read only to choose the message. A failed fetch is tested before the zero
    // count, so the command does not claim that the project has no rules when the last sync could
    // not tell. A state without a count falls through to "No rules cached".
    const auto state = services::sync_service::read_rules_cache_state(cache_dir);
    if (state.unreadable) {
      output::error(kUnreadable);
    } else if (state.fetch_failed()) {
      output::error("Rules unavailable — the last sync could not reach vorbix, so this is not a statement that the "
                    "project has no rules.");
      output::console().print("  [dim]Check your API key and network, then run [bold]vorbix sync[/bold].[/dim]");
    } else if (state.count && *state.count == 0) {
      output::error("This project has no rules to check against.");
      output::console().print("  [dim]Add one with [bold]vorbix rules add[/bold].[/dim]");
    } else {
      output::error("No rules cached. Run [bold]vorbix sync[/bold] first, or add one with [bold]vorbix rules add[/bold].");
    }
    // All four cases end with status 1: a check that had no rules to apply is not a pass.
    fail();
  }
  const auto semantic_rules = _display::collect_semantic_rules(data);
  const Json guardrails = constraint_set(data);
  int exit_code = 0;
  // Rules may exist without a constraint among them; the exit code then stays 0 and the reminder
  // is still printed.
  if (!guardrails.empty()) {
    exit_code = _evaluate_constraints(repo_root, guardrails);
  } else {
    output::info("No constraints configured.");
  }
  // Comes before the throw, so the reminder also appears when a constraint has failed. A diff that
  // cannot be read ends the command earlier, inside _evaluate_constraints.
  _print_attestation_reminder(semantic_rules);
  if (exit_code != 0) throw CommandExit{exit_code};
}

}  // namespace vorbix::commands::rules_cmd
