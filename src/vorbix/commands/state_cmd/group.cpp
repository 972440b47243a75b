// The `state` group and the loaders of the map cache its commands share.
#include <nlohmann/json.hpp>

#include <memory>
#include <system_error>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::commands::state_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;

// The map is settled before the optional caches are opened, so a failing command stops without
// parsing them. Rules and state may be missing without an error; callers see that in has_rules and
// in an unset state_data.
MapCaches load_map_or_exit(const Path& cache_dir, MapLoad load) {
  const Path map_file = cache_dir / "vorbixmap.yaml";
  std::optional<Json> map_data = monitor_data::load_yaml_safe(map_file);
  // The loader returns nullopt for a missing file and for an unusable one alike, so the existence
  // test here only picks the message. If the test itself fails, ec absorbs the error and the "not
  // found" wording is used. Both branches end with status 1.
  if (!map_data) {
    std::error_code ec;
    if (stdfs::exists(map_file, ec)) {
      out::echo("Error: vorbixmap at " + map_file.string() + " is corrupt or unparseable.", true);
      out::echo("Run 'vorbix sync' to regenerate the cache.", true);
    } else {
      out::echo("Error: vorbixmap not found at " + map_file.string(), true);
      out::echo("Run 'vorbix sync' to populate the cache.", true);
    }
    throw CommandExit{1};
  }
  MapCaches caches;
  // Stays local because callers need only the index built from it and the flag. has_rules turns
  // true once the file loads, even if it holds an empty document, so "rules cache present, nothing
  // matched" can be told from "no rules cache".
  std::optional<Json> rules_data;
  if (load.rules) {
    rules_data = monitor_data::load_yaml_safe(cache_dir / "vorbixrules.yaml");
    caches.has_rules = rules_data.has_value();
  }
  if (load.state) caches.state_data = monitor_data::load_yaml_safe(cache_dir / "vorbixstate.yaml");
  // Has to be built before the rules index, which takes this one as its input.
  caches.file_to_elements = monitor_data::build_file_to_elements(*map_data);
  // An empty or non-object rules document leaves file_to_rules empty instead of reaching the
  // builder.
  if (rules_data && rules_data->is_object() && !rules_data->empty())
    caches.file_to_rules = monitor_data::build_file_to_rules(*rules_data, caches.file_to_elements);
  // The move comes last because build_file_to_elements reads the map above; moving it earlier
  // would leave that call an empty document.
  caches.map_data = std::move(*map_data);
  return caches;
}

// The lenient counterpart of load_map_or_exit: evidence is an extra in a view, so each failure
// becomes nullopt and the caller can print the rest.
std::optional<Json> _load_map_data(const std::optional<Path>& cache_dir) {
  if (!cache_dir) return std::nullopt;
  const Path map_file = *cache_dir / "vorbixmap.yaml";
  std::error_code ec;
  // A map that was never synced is an ordinary state here, so it gives no warning, unlike a file
  // that exists but fails to load.
  if (!stdfs::exists(map_file, ec)) return std::nullopt;
  Json document;
  try {
    const std::string text = platform::fs::read_bytes(map_file);
    // A map that cannot be read is as useless to the view as one that does not parse.
    if (!platform::text::is_valid_utf8(text)) throw ValueError("not UTF-8");
    document = platform::yaml::load(text);
  } catch (const std::exception&) {
    out::warning("Map cache is corrupt. Run [bold]vorbix sync[/bold] to refresh.");
    return std::nullopt;
  }
  // A document that parses but is a list, a scalar or null is dropped without a warning, so
  // callers can rely on getting an object.
  if (!document.is_object()) return std::nullopt;
  return document;
}

}  // namespace vorbix::commands::state_cmd

namespace vorbix::cli {

namespace {

// Lines of "command" and "# comment" with every comment in one column.
std::string aligned_examples(std::initializer_list<std::pair<const char*, const char*>> rows, std::size_t indent,
                             std::string_view gap = "  # ") {
  // A first pass finds the longest command, since padding for the first row already depends on the
  // last. For the three `state diff` examples the lengths are 17, 39 and 31, so the rows get 22, 0
  // and 8 spaces before the gap.
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, platform::text::length(row.first));
  std::string text;
  for (const auto& row : rows) {
    // The newline goes between rows and not after the last one, so callers add their own spacing
    // when more help text follows.
    if (!text.empty()) text += "\n";
    // The subtraction is unsigned but cannot wrap, because widest is the maximum over these same
    // rows, measured with the same length function.
    text += std::string(indent, ' ') + row.first +
            std::string(widest - platform::text::length(row.first), ' ') + std::string(gap) + row.second;
  }
  return text;
}

}  // namespace

// Builds the group and its five subcommands. The parser keeps references to the option fields and
// the callbacks run after this function has returned, so each options struct lives in a shared_ptr
// that its callback captures by value. A plain local struct would be left dangling by the time
// parsing starts.
void attach_state_cmd(CLI::App& root) {
  namespace state = commands::state_cmd;
  CLI::App* group = add_group(root, "state",
                              "Navigate project state.\n\nExamples:\n" +
                                  aligned_examples({{"vorbix state show", "List top-level keys"},
                                                    {"vorbix state show -c architecture", "Architecture summary"},
                                                    {"vorbix state show -c architecture -v", "Full details + evidence"},
                                                    {"vorbix state show -e architecture.api-server",
                                                     "Drill into a single entry"},
                                                    {"vorbix state show --system", "Cross-project system context"},
                                                    {"vorbix state impact", "Impact of uncommitted changes"},
                                                    {"vorbix state impact --file plan.md", "Impact of a plan file"},
                                                    {"vorbix state impact --live", "Live file watcher"},
                                                    {"vorbix state lookup -f <path>", "File \u2192 elements (for hooks)"},
                                                    {"vorbix state context -f <path>",
                                                     "File \u2192 elements + facts + rules"}},
                                                   4));

  // The callback copies the pointer, not the struct, and dereferences it only when the command
  // runs. Capturing the struct itself would hand the command the defaults instead of the parsed
  // values.
  auto show = std::make_shared<state::ShowOptions>();
  CLI::App* show_cmd = add_command(*group, "show",
                                   "Display project state from the local cache.\n\n"
                                   "With no flags, lists top-level keys and entry counts.\n"
                                   "Use -c to show a category summary (slugs, types, descriptions).\n"
                                   "Use -e for dot-notation navigation (e.g. -e architecture lists keys,\n"
                                   "-e architecture.api-server drills into a single entry).\n"
                                   "Add -v to show full details including facts, relationships, and file evidence.\n"
                                   "Use --system to show cross-project system context.",
                                   [show] { state::show(*show); });
  show_cmd->add_option("-c,--category", show->category,
                       "Show a specific top-level category (e.g. architecture, tech_stack)");
  show_cmd->add_option("-e,--entry", show->entry,
                       "Dot-notation path into the state tree (e.g. architecture.api-server)");
  show_cmd->add_flag("-v,--verbose", show->verbose, "Show full details (facts, relationships, evidence)");
  show_cmd->add_flag("-s,--system", show->system, "Show cross-project system context");
  show_cmd->add_flag("--json", show->as_json, "Emit the versioned state-category contract for -c (for tooling).");

  // Used by both lookup and context, each with an instance of its own. The context command offers
  // no --format and passes on only the path, so fmt matters to lookup alone.
  struct FileOptions {
    std::string filepath;
    std::string fmt = "brief";
  };
  auto lookup = std::make_shared<FileOptions>();
  CLI::App* lookup_cmd = add_command(*group, "lookup",
                                     "Look up which architecture elements a file belongs to.\n\n"
                                     "Hook example (Claude Code PostToolUse for Write/Edit):\n"
                                     "    vorbix state lookup -f \"$FILE_PATH\"",
                                     [lookup] { state::lookup(lookup->filepath, lookup->fmt); });
  // Being required, a missing -f is refused by the parser before the callback can run.
  lookup_cmd->add_option("-f,--file", lookup->filepath, "File path to look up.")->required();
  add_choice(*lookup_cmd, "--format", lookup->fmt, {"brief", "full"}, "Output format.");

  auto context = std::make_shared<FileOptions>();
  CLI::App* context_cmd = add_command(*group, "context",
                                      "Show full architecture context for a file.\n\n"
                                      "Hook example (Claude Code PreToolUse for Write/Edit):\n"
                                      "    vorbix state context -f \"$FILE_PATH\"",
                                      [context] { state::context(context->filepath); });
  context_cmd->add_option("-f,--file", context->filepath, "File path to look up.")->required();

  // Only single values are checked while parsing. Which flags exclude each other is decided in
  // impact(), so a new mode has to be added to the checks there as well.
  auto impact = std::make_shared<state::ImpactOptions>();
  // These examples pass a gap of three spaces in place of the default "  # ", so the second column
  // reads as a description and not as a shell comment.
  CLI::App* impact_cmd = add_command(
      *group, "impact",
      "Show how changes affect project architecture.\n\nModes:\n" +
          aligned_examples({{"vorbix state impact", "Uncommitted changes (default)"},
                            {"vorbix state impact --staged", "Staged changes only"},
                            {"vorbix state impact --file plan.md", "Analyze a specific plan file"},
                            {"vorbix state impact --plan", "Analyze latest ~/.claude/plans/ file"},
                            {"vorbix state impact --live", "Live file watcher"},
                            {"vorbix state impact --live --diff", "Live watcher, seeded with uncommitted"},
                            {"vorbix state impact --live -v", "Live watcher with element facts"}},
                           2, "   ") +
          "\n\nMaps changed files to architecture elements and rules using the\n"
          "vorbixmap cache. Requires 'vorbix sync' to have been run.",
      [impact] { state::impact(*impact); });
  // The check runs while parsing and accepts a directory as well as a file, so plan_form still has
  // to handle a path that cannot be read.
  impact_cmd->add_option("-f,--file", impact->plan_file, "Analyze a plan/spec file instead of uncommitted changes.")
      ->check(CLI::ExistingPath);
  impact_cmd->add_flag("--plan", impact->plan, "Analyze the latest plan from ~/.claude/plans/.");
  impact_cmd->add_flag("--staged", impact->staged,
                       "Analyze only staged changes (git diff --staged) instead of the full working tree.");
  impact_cmd->add_flag("--live", impact->live, "Live file watcher mode (updates as files change).");
  // impact() reads this only on the live path; the other forms start from the changed files
  // anyway.
  impact_cmd->add_flag("--diff", impact->seed_diff, "Pre-load uncommitted changes (use with --live).");
  // The plan and working-tree forms show facts unless this is given, while the live form takes its
  // setting from --verbose. Giving both flags is a usage error raised in impact().
  impact_cmd->add_flag("--brief", impact->brief, "Hide element facts (show only element names).");
  impact_cmd->add_flag("-v,--verbose", impact->verbose, "Show relevant facts per element (also works with --live).");
  // Zero is accepted and -1 is refused while parsing, so a negative interval from the command line
  // does not reach the watcher. The default of 500 applies when the option is absent.
  hide(impact_cmd->add_option("--debounce", impact->debounce, "Debounce interval in milliseconds for --live mode.")
           ->check(CLI::NonNegativeNumber));
  impact_cmd->add_flag("--json", impact->as_json, "Emit the versioned working-tree impact contract (for tooling).");

  // With no flags the command compares the last commit with its first parent. In a repository with
  // a single commit HEAD~1 does not resolve, and diff_cmd then reports that no state was found at
  // that ref.
  struct DiffOptions {
    std::string from_ref = "HEAD~1";
    std::string to_ref = "HEAD";
    std::string fmt = "yaml";
  };
  auto diff = std::make_shared<DiffOptions>();
  CLI::App* diff_cmd = add_command(*group, "diff",
                                   "Show diff between two .vorbixstate versions.\n\nExamples:\n" +
                                       aligned_examples({{"vorbix state diff", "HEAD~1 vs HEAD"},
                                                         {"vorbix state diff --from main --to HEAD",
                                                          "branch comparison"},
                                                         {"vorbix state diff --format json", "JSON output"}},
                                                        4),
                                   [diff] { state::diff_cmd(diff->from_ref, diff->to_ref, diff->fmt); });
  // Both refs are taken as free text; whether they exist is found out only when diff_cmd asks git
  // for the file.
  diff_cmd->add_option("--from", diff->from_ref, "Git ref for the old state (default: HEAD~1)");
  diff_cmd->add_option("--to", diff->to_ref, "Git ref for the new state (default: HEAD)");
  // diff_cmd tests for "json" alone and treats any other value as YAML, so a format added to this
  // list also needs a branch there.
  add_choice(*diff_cmd, "--format", diff->fmt, {"yaml", "json"}, "Output format");
}

}  // namespace vorbix::cli
