// `state impact`: what uncommitted, staged or planned changes touch, as a
// view or as the contract line; the live form is in live.cpp.
#include <system_error>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/commands/map_cmd.hpp"
#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/services/cached_documents.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::state_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;

namespace {

// Writes the contract for the staged or uncommitted files. impact() calls it before loading the
// map, so a missing map is reported through has_map in the output instead of ending the command
// with status 1.
void emit_json(const Path& repo_root, const ImpactOptions& options) {
  // Staged mode may be combined with JSON; its own conflicts were already refused in impact().
  if (!options.plan_file.empty() || options.plan || options.live)
    throw UsageError("--json emits working-tree impact; not combinable with --file/--plan/--live.");
  std::vector<std::string> files;
  if (options.staged) {
    for (const auto& [path, status] : map_cmd::get_staged_files_with_status(repo_root)) files.push_back(path);
  } else {
    files = map_cmd::get_uncommitted_files(repo_root);
  }
  Json raw = monitor_data::impact_for_files(repo_root, files);
  // With no changed files a false has_map is not taken as final: the cached map is loaded and
  // decides. A clean tree with a usable map thus reports true, and a load that throws reports
  // false. When files did change, the value from impact_for_files stands.
  if (files.empty() && !platform::value_text::truthy(raw.value("has_map", Json(false)))) {
    try {
      raw["has_map"] = platform::value_text::truthy(services::cached_documents::load_cache(repo_root).map);
    } catch (const std::exception&) {
      raw["has_map"] = false;
    }
  }
  _json_contract::emit(_json_contract::build<_json_contract::ImpactData>(raw));
}

// The touched map in first-touched order, with the suggested elements of
// unmapped files added; what no element claims stays in `unmapped`.
struct Picture {
  // Kept beside `touched` because a std::map iterates in key order and would lose the
  // first-touched order that the fact filter receives. The two must hold the same paths, each once
  // in this list.
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> touched;
  Json rules = Json::object();
  std::set<std::string> unmapped;
};

// Merges direct hits and suggestions into one view. If the direct hits are A with file x, and the
// suggestions are A with y and B with z, the result is order A, B with A holding x and y, and B
// holding z.
Picture picture_of(const std::vector<std::string>& paths, const MapCaches& caches) {
  monitor_data::PlanImpact impact =
      monitor_data::analyze_plan_impact(paths, caches.file_to_elements, caches.file_to_rules);
  Picture picture;
  for (const auto& [dot_path, files] : impact.touched) {
    picture.order.push_back(dot_path);
    picture.touched[dot_path] = files;
  }
  monitor_data::Suggestions suggestions =
      monitor_data::suggest_elements_for_unmapped(impact.unmapped, caches.file_to_elements);
  for (const auto& [dot_path, files] : suggestions.suggested) {
    // try_emplace leaves an element that was hit directly as it is and reports it as not added, so
    // its files are extended and its path is not listed twice.
    auto [it, added] = picture.touched.try_emplace(dot_path);
    if (added) picture.order.push_back(dot_path);
    it->second.insert(files.begin(), files.end());
  }
  // Taken from the suggestions and not from impact.unmapped, so a file that was given a suggested
  // element no longer counts as unmapped.
  picture.unmapped = std::move(suggestions.remaining);
  for (const auto& [slug, rule] : impact.triggered_rules) picture.rules[slug] = monitor_data::to_json(rule);
  return picture;
}

// Picks the facts of the touched elements that share tokens with the source text, which is the
// plan or the diff. The result always holds a map, possibly an empty one; callers leave the view's
// field unset when they want no facts.
std::optional<std::map<std::string, std::vector<std::string>>> facts_for(const std::string& source,
                                                                         const Picture& picture,
                                                                         const MapCaches& caches) {
  static const Json none;
  const auto filtered = monitor_data::filter_facts_by_tokens(monitor_data::tokenize(source), picture.order,
                                                             caches.state_data ? *caches.state_data : none);
  std::map<std::string, std::vector<std::string>> facts;
  for (const auto& [dot_path, lines] : filtered) facts[dot_path] = lines;
  return facts;
}

// The null document is static so that the returned reference outlives the call. Otherwise the
// reference points into `caches`, which must stay alive while it is used.
const Json& state_or_null(const MapCaches& caches) {
  static const Json none;
  return caches.state_data ? *caches.state_data : none;
}

void plan_form(const std::string& plan_file, const MapCaches& caches, bool brief) {
  const std::string plan_name = Path(plan_file).filename().string();
  std::string content;
  try {
    content = platform::fs::read_bytes(plan_file);
  } catch (const std::exception&) {
    out::error("Cannot read plan file " + out::escape(plan_file) + ".");
    throw CommandExit{1};
  }
  // Decoding is lossy so that a stray invalid byte in a plan does not stop the analysis.
  content = platform::text::decode_lossy(content);
  const std::vector<std::string> file_paths = monitor_data::extract_file_paths_from_plan(content);
  const out::Console console = out::make_console();
  const std::string plan_line = "  [dim]plan: " + out::escape(plan_name) + "[/dim]";
  // A plan that names no files is a normal outcome: the notice is printed and the command returns
  // without an error status.
  if (file_paths.empty()) {
    out::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [dim]No file paths found in plan.[/dim]");
    return;
  }
  const Picture picture = picture_of(file_paths, caches);
  // Tested after suggestions are merged, so a single suggested element is enough to go on to the
  // full view. Only when nothing matched and paths are left over is the plan taken to belong
  // elsewhere.
  if (picture.touched.empty() && !picture.unmapped.empty()) {
    console.print();
    out::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [yellow]\u26a0[/yellow] No extracted paths match this project's map");
    console.print("  [dim]This plan may be for a different project.[/dim]");
    console.print();
    return;
  }
  _display::ImpactView view;
  view.header = "vorbix state impact";
  view.footer_suffix = "plan: " + plan_name;
  view.verbose = !brief;
  if (!brief) view.relevant_facts = facts_for(content, picture, caches);
  _display::render_impact(console, picture.touched, picture.rules, picture.unmapped, state_or_null(caches),
                          caches.has_rules, view);
}

// `staged` selects the file list here and the diff text further down; the two must agree, or facts
// would be chosen from changes other than those listed.
void working_tree_form(const Path& repo_root, const MapCaches& caches, bool staged, bool brief) {
  const map_cmd::StatusMap statuses =
      staged ? map_cmd::get_staged_files_with_status(repo_root) : map_cmd::get_uncommitted_files_with_status(repo_root);
  const out::Console console = out::make_console();
  if (statuses.empty()) {
    out::command_header("state impact", console);
    console.print(staged ? "  [dim]No staged changes.[/dim]" : "  [dim]No uncommitted changes.[/dim]");
    return;
  }
  std::vector<std::string> changed;
  std::map<std::string, std::string> file_statuses;
  for (const auto& [path, status] : statuses) {
    changed.push_back(path);
    file_statuses.emplace(path, status);
  }
  const Picture picture = picture_of(changed, caches);
  _display::ImpactView view;
  view.header = staged ? "vorbix state impact \u2014 touchpoints of staged changes"
                       : "vorbix state impact \u2014 touchpoints of uncommitted changes";
  view.verbose = !brief;
  view.file_statuses = std::move(file_statuses);
  view.attest_hint = true;
  if (!brief) {
    const std::optional<std::string> diff_text =
        staged ? map_cmd::get_staged_diff(repo_root) : map_cmd::get_uncommitted_diff(repo_root);
    // Without diff text relevant_facts stays unset, though verbose is still on; the view then has
    // no filtered facts to work from.
    if (diff_text && !diff_text->empty()) view.relevant_facts = facts_for(*diff_text, picture, caches);
  }
  _display::render_impact(console, picture.touched, picture.rules, picture.unmapped, state_or_null(caches),
                          caches.has_rules, view);
}

// Looks at the directory itself and not below it. A missing directory gives an empty list, and an
// error midway ends the loop and keeps what was found so far.
std::vector<Path> markdown_files(const Path& dir) {
  std::vector<Path> found;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return found;
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first because size() - 3 would wrap around for a shorter name. The
    // suffix match is case-sensitive.
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) found.push_back(it->path());
  }
  return found;
}

}  // namespace

std::string _resolve_latest_plan(const std::optional<Path>& repo_root) {
  const Path home = platform::fs::home_dir();
  std::vector<Path> candidates;
  if (repo_root) {
    candidates = markdown_files(*repo_root / ".claude" / "plans");
    std::error_code ec;
    // Symbolic links are resolved before the key is made, so a repository reached through a link
    // gets the key of its real location. If that fails, the path is used as given.
    Path real = stdfs::weakly_canonical(*repo_root, ec);
    if (ec) real = *repo_root;
    const std::string key = agents::claude_code::ClaudeCodeAdapter::_project_key(real.string());
    for (Path& plan : markdown_files(home / ".claude" / "projects" / key / "plans")) candidates.push_back(plan);
  }
  // The shared directory in the home is searched only when the project's own directories gave
  // nothing, so a newer plan from another project does not win over an older one from this
  // project.
  if (candidates.empty()) candidates = markdown_files(home / ".claude" / "plans");
  if (candidates.empty()) {
    throw UsageError("No plan files found. Checked:\n  " +
                     (repo_root ? (*repo_root / ".claude" / "plans").string() : std::string("(no repo)")) + "\n  " +
                     (home / ".claude" / "plans").string());
  }
  // Points into `candidates`, which must not change from here on.
  const Path* newest = nullptr;
  stdfs::file_time_type newest_time = stdfs::file_time_type::min();
  for (const Path& candidate : candidates) {
    std::error_code ec;
    stdfs::file_time_type when = stdfs::last_write_time(candidate, ec);
    if (ec) when = stdfs::file_time_type::min();
    // The first candidate is taken even if its time could not be read and counts as the minimum,
    // so the result is never null. The strict comparison keeps the earlier entry on a tie: times
    // 5, 9, 9 give the second.
    if (!newest || when > newest_time) {
      newest = &candidate;
      newest_time = when;
    }
  }
  return newest->string();
}

// Conflicts that need no lookup are refused first. The JSON form then leaves before the map is
// required, and the remaining forms share one loaded set of caches.
void impact(const ImpactOptions& options) {
  if (options.brief && options.verbose) throw UsageError("Cannot use --brief with --verbose.");
  if (options.staged && (!options.plan_file.empty() || options.plan || options.live))
    throw UsageError("Cannot combine --staged with --file, --plan, or --live.");
  const Path repo_root = shared_services::shared::get_repo_root();
  if (options.as_json) return emit_json(repo_root, options);
  std::string plan_file = options.plan_file;
  if (options.plan) {
    if (!plan_file.empty()) throw UsageError("Cannot use --plan with --file.");
    plan_file = _resolve_latest_plan(repo_root);
  }
  const MapCaches caches = load_map_or_exit(paths::platform_dir(repo_root));
  // A plan found through --plan takes the same path as --file from here on, so --live is refused
  // for both, with the same message.
  if (!plan_file.empty()) {
    if (options.live) throw UsageError("Cannot use --live with --file.");
    return plan_form(plan_file, caches, options.brief);
  }
  if (options.live) return _run_live_watcher(repo_root, caches, options.seed_diff, options.debounce, options.verbose);
  working_tree_form(repo_root, caches, options.staged, options.brief);
}

}  // namespace vorbix::commands::state_cmd
