/*
 * Scaffolds new change specs, moves older spec folders to the current layout and shows domain
 * specs. The show entry point splits four ways, by whether a domain was given and whether JSON was
 * asked for. The human paths first pass require_linked and then ask the service, while the JSON
 * paths work from the context cache and finish in contract::emit with either data or a reason.
 * Expected failures print one message and throw CommandExit, so callers see an exit status rather
 * than the underlying exception. Text from users, files or the service is escaped before it joins
 * a string that carries markup.
 */
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/spec_cmd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/spec_templates.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::spec_cmd {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;
namespace contract = vorbix::commands::_json_contract;
namespace cache = vorbix::services::context_cache;
namespace shared = vorbix::shared_services::shared;
namespace templates = vorbix::services::spec_templates;
using platform::json::member;

MigrationCounts auto_migrate_specs_to_deltas(const stdfs::path& repo_root) {
  MigrationCounts counts;
  const stdfs::path changes = paths::changes_dir(repo_root);
  std::error_code ec;
  // With the error_code overload, a missing or unreadable changes directory yields zero counts
  // here instead of an exception.
  if (!stdfs::is_directory(changes, ec)) return counts;

  // The listing's own file types spare a stat per entry on the post-commit road.
  std::vector<stdfs::directory_entry> entries;
  // This iterator takes no error code, so a directory that passed the test above but cannot be
  // listed throws to the caller.
  for (const auto& entry : stdfs::directory_iterator(changes)) entries.push_back(entry);
  // Directory iteration order is unspecified; sorting by path makes the printed lines and the
  // order of renames repeatable.
  std::sort(entries.begin(), entries.end());

  for (const auto& entry : entries) {
    const stdfs::path& dir = entry.path();
    const std::string name = dir.filename().string();
    // Plain files are skipped too, and an entry whose type cannot be determined counts as not a
    // directory.
    if (name.empty() || name.front() == '.' || !entry.is_directory(ec)) continue;
    // The two paths give four cases. Of the folders a (specs only), b (deltas only), c (both) and
    // d (neither), a is renamed, b counts as already done, c as a conflict, and d appears in no
    // counter.
    const stdfs::path legacy = dir / "specs";
    const stdfs::path target = dir / "deltas";
    if (!platform::fs::exists_no_follow(legacy)) {
      if (platform::fs::exists_no_follow(target)) ++counts.skipped_already;
      continue;
    }
    // Escaped once here because the name goes into several messages where square brackets would be
    // read as markup.
    const std::string shown = out::escape(name);
    if (platform::fs::exists_no_follow(target)) {
      out::warning(shown +
                   ": both specs/ and deltas/ exist — manual merge required (keep the authoritative content in "
                   "deltas/ and remove the legacy specs/ folder)");
      ++counts.skipped_conflict;
      continue;
    }
    try {
      // The existence test and this rename are separate steps, so deltas/ can still appear in
      // between. A throw is counted as a conflict and the loop goes on, so one bad folder does not
      // stop the others.
      platform::fs::rename_noreplace(legacy, target);
    } catch (const std::exception& e) {
      out::warning(shown + ": rename failed: " + out::escape(e.what()));
      ++counts.skipped_conflict;
      continue;
    }
    ++counts.upgraded;
    out::console().print("  [green]auto-migrated[/green] " + shown + "/specs → deltas");
  }
  return counts;
}

// --- spec new ------------------------------------------------------------------

std::string _get_affected_elements(const stdfs::path& repo_root) noexcept {
  // The function is noexcept, so an exception that got out would end the process. The catch-all
  // below turns a bad YAML file or a failed read into "no context".
  try {
    const stdfs::path file = paths::resolve(repo_root, "vorbixstate.yaml");
    if (!platform::fs::exists_no_follow(file)) return {};
    const Json state = platform::yaml::load(platform::fs::read_bytes(file));
    if (!state.is_object() || state.empty()) return {};
    const Json& architecture = member(state, "architecture");
    if (!platform::value_text::truthy(architecture)) return {};
    if (!architecture.is_object()) return {};
    // The heading is always the first entry, which is why a size of 1 after the loop means no
    // element was usable. Its own newline plus the one from join leaves a blank line before the
    // first bullet.
    std::vector<std::string> lines{"The following architecture elements may be affected:\n"};
    for (const auto& [slug, element] : architecture.items()) {
      // An element that is not a map is passed over and the rest are still listed.
      if (!element.is_object()) continue;
      const std::string type = element.contains("type") ? platform::value_text::str(element["type"]) : "unknown";
      std::string description;
      if (element.contains("description")) {
        const Json& given = element["description"];
        // A description of the wrong type discards the whole list, not just this element, so
        // design.md gets the template without context.
        if (!given.is_string()) return {};
        description = given.get<std::string>();
      }
      // Exactly 80 characters stay as they are; 100 characters become the first 80 plus "...", 83
      // in all.
      if (platform::text::length(description) > 80) description = platform::text::prefix(description, 80) + "...";
      lines.push_back("- **" + slug + "** (" + type + "): " + description);
    }
    if (lines.size() == 1) return {};
    return platform::text::join(lines, "\n");
  } catch (...) {
    return {};
  }
}

void new_spec(const std::string& feature_slug) {
  // Checked before a path is built, because the slug becomes a directory name, a file name and the
  // domain in the capability template.
  if (!records::is_change_spec_slug(feature_slug))
    throw UsageError("FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores");
  const stdfs::path repo_root = shared::get_repo_root();
  const stdfs::path spec_dir = paths::changes_dir(repo_root) / feature_slug;
  const std::string shown = out::escape(spec_dir.lexically_relative(repo_root).string());
  // Tested before the state is read or a directory is made, so a repeated slug changes nothing on
  // disk.
  if (platform::fs::exists_no_follow(spec_dir)) {
    out::error("Change spec already exists: " + shown);
    throw CommandExit{1};
  }
  // Gathered before the first directory is created. An empty result is a normal outcome that
  // selects another design template below.
  const std::string affected = _get_affected_elements(repo_root);

  platform::fs::make_dirs(spec_dir.parent_path());
  // A second look, after the state was read and the parent made, catches a directory that appeared
  // since the first test. It throws OSError instead of ending with the friendlier message above.
  if (platform::fs::exists_no_follow(spec_dir)) throw OSError("cannot create " + spec_dir.string() + ": it exists");
  // Making deltas/ creates the change directory on the way, so the writes below have both places
  // to go.
  platform::fs::make_dirs(spec_dir / "deltas");
  platform::fs::write_atomic(spec_dir / "proposal.md", templates::PROPOSAL_TEMPLATE);
  platform::fs::write_atomic(spec_dir / "design.md",
                             affected.empty() ? templates::DESIGN_TEMPLATE_NO_CONTEXT
                                              : templates::fill(templates::DESIGN_TEMPLATE, "affected_elements",
                                                                affected));
  platform::fs::write_atomic(spec_dir / "tasks.md", templates::TASKS_TEMPLATE);
  for (const auto& [stem, text] : templates::TECHNICAL_DELTA_TEMPLATES)
    platform::fs::write_atomic(spec_dir / "deltas" / (stem + ".md"), text);
  // The slug doubles as the first capability domain: add-payments gives deltas/add-payments.md,
  // with add-payments filled in as its domain.
  const std::string capability_file = feature_slug + ".md";
  platform::fs::write_atomic(spec_dir / "deltas" / capability_file,
                             templates::fill(templates::CAPABILITY_DELTA_TEMPLATE, "domain", feature_slug));

  const auto& console = out::console();
  out::success("Created change spec: " + shown);
  console.print("  [dim]proposal.md — what and why[/dim]");
  console.print("  [dim]design.md — architectural approach[/dim]");
  console.print("  [dim]tasks.md — implementation checklist[/dim]");
  console.print("  [dim]deltas/<primitive-type>.md — declared intent per primitive type[/dim]");
  console.print("  [dim]deltas/" + capability_file + " — capabilities for this domain[/dim]");
  console.print();
  console.print("  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename " +
                capability_file + " or add more <domain>.md files for capability domains beyond '" + feature_slug +
                "'.[/dim]");
  // The same test chose the design template, so this note appears just when the element list went
  // into design.md.
  if (!affected.empty()) {
    console.print();
    out::info("Architectural context injected into design.md from cached state");
  }
}

// --- spec show ------------------------------------------------------------------

namespace {

bool has_project(const Json& config) {
  // The id must be truthy, not merely present, so a null project_id counts as no linked project.
  return config.is_object() && !config.empty() && platform::value_text::truthy(member(config, "project_id"));
}

Json local_config(const stdfs::path& repo_root) {
  // A config that is not a map is replaced by an empty one, so callers can look up keys without
  // testing its shape.
  Json config = shared::load_local_config(repo_root);
  return config.is_object() ? config : Json::object();
}

// The key, URL and linked project of the human forms, or the command ends:
// the key is tested before the project.
struct Linked {
  std::string api_key;
  std::string api_url;
  Json project_id;
};
Linked require_linked(const stdfs::path& repo_root) {
  auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) {
    out::error("No API key found — run vorbix setup or set VORBIX_API_KEY");
    throw CommandExit{1};
  }
  // Reached only with a key, so a missing key is reported before a problem with the URL.
  _api::require_api_url(api_url);
  // The result goes into Linked without a null test, so this relies on the fatal option to end the
  // command when no project is linked.
  Json project_id = _display::require_project(local_config(repo_root), "Specs", {.fatal = true});
  return {std::move(api_key), std::move(api_url), std::move(project_id)};
}

// A row's value as shown: absent and null give `fallback`.
std::string row_text(const Json& row, const char* key, const char* fallback) {
  const Json& value = member(row, key);
  // Only the row's own value is escaped; the fallback is a literal from this code and goes in as
  // it stands.
  return value.is_null() ? std::string(fallback) : out::escape(platform::value_text::str(value));
}

void _list_specs_json(const stdfs::path& repo_root) {
  Json entries = cache::list_cached_specs(repo_root);
  // An empty cache triggers one hydration, and the list is read again only if that reports
  // success. Otherwise the empty list falls through to the reason below.
  if (entries.empty() && cache::hydrate_specs_cache(repo_root)) entries = cache::list_cached_specs(repo_root);
  contract::SpecListData data;
  if (!entries.empty()) {
    data.available = true;
    for (const Json& entry : entries) {
      contract::SpecSummary summary;
      // Throws if the domain is not a string, so the cache listing has to supply one for each
      // entry. The timestamp below is optional and keeps the summary's default unless it is a
      // string.
      summary.domain = member(entry, "domain").get<std::string>();
      const Json& updated = member(entry, "updated_at");
      if (updated.is_string()) summary.updated_at = updated.get<std::string>();
      data.specs.push_back(std::move(summary));
    }
  } else {
    // An empty list has two explanations: with a linked project the cache is not filled yet,
    // without one there is nothing to sync from.
    data.reason = has_project(local_config(repo_root)) ? "not_synced" : "no_project";
  }
  contract::emit(data);
}

void _show_index(const stdfs::path& repo_root, bool as_json) {
  // The JSON form leaves before require_linked, so a missing key or project becomes a reason in
  // the output and not an error exit.
  if (as_json) return _list_specs_json(repo_root);
  const Linked linked = require_linked(repo_root);
  Json rows;
  try {
    const Json response = protocol::http_client::fetch_specs_list(linked.api_key, linked.api_url, linked.project_id);
    // Copied into rows because member refers into response, which is destroyed at the end of the
    // try block.
    rows = member(response, "specs");
  } catch (const std::exception& failure) {
    out::error("Failed to fetch specs: " + out::escape(failure.what()));
    throw CommandExit{1};
  }
  // Lines are collected before printing because the heading shows their number. Three rows of
  // which one is null give "(2 domains)", and no usable row at all gives the hint instead of an
  // empty table.
  std::vector<std::string> lines;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      lines.push_back("    [cyan]" + row_text(row, "domain", "unknown") + "[/cyan]  [dim]" +
                      row_text(row, "updated_at", "") + "[/dim]");
    }
  }
  if (lines.empty()) return out::info("No domain specs found. Run an analysis to generate initial specs.");
  const auto& console = out::console();
  console.print();
  console.print("  [bold]Domain Specs[/bold]  [dim](" + std::to_string(lines.size()) + " domains)[/dim]");
  console.print();
  for (const auto& line : lines) console.print(line);
  console.print();
  console.print("  [dim]vorbix spec show <domain> to view full spec[/dim]");
}

void _show_spec_json(const stdfs::path& repo_root, const std::string& domain) {
  auto cached = cache::read_cached_spec(repo_root, domain);
  // A name that can be no cache entry is never sent to the service.
  if (!cached && records::is_change_spec_slug(domain) && cache::hydrate_specs_cache(repo_root, domain))
    cached = cache::read_cached_spec(repo_root, domain);
  contract::SpecShowData data;
  // The requested name is echoed even when nothing is found, so a reader can match the answer to
  // its question.
  data.domain = domain;
  if (cached) {
    data.available = true;
    data.content = cached->content;
    data.updated_at = cached->updated_at;
  } else if (!has_project(local_config(repo_root))) {
    data.reason = "no_project";
  } else {
    // With a project linked, an empty key means the service could not be asked, hence
    // "not_synced". With a key the answer is "not_found", also for names that the slug test above
    // kept from the service.
    data.reason = shared::resolve_api_context(repo_root).first.empty() ? "not_synced" : "not_found";
  }
  contract::emit(data);
}

// A domain the client would refuse to put into a path, named as the user
// typed it (the client's own message doubles every backslash).
bool refused_domain(const std::string& domain) {
  // Two dots are refused anywhere, not only as a path part: "a..b" and "x/y" are turned down,
  // "auth.v2" passes.
  return domain.find('/') != std::string::npos || domain.find('\\') != std::string::npos ||
         domain.find("..") != std::string::npos;
}

// Whether the service still answers for the project itself: a refusal of
// one of its specs with 404 then means that spec, not the project or the key.
bool project_answers(const Linked& linked) {
  try {
    // The returned list is dropped; only whether the call throws, and with which status, matters.
    protocol::http_client::fetch_specs_list(linked.api_key, linked.api_url, linked.project_id);
    return true;
  } catch (const protocol::http_client::AgentApiError& refused) {
    // Only a 404 on the list speaks against the project. Other failures count as an answer, so the
    // caller keeps its message about the missing spec.
    return refused.status != 404;
  } catch (const std::exception&) {
    return true;
  }
}

void show_spec(const stdfs::path& repo_root, const std::string& domain) {
  const Linked linked = require_linked(repo_root);
  // Comes after require_linked, so a missing key or project is reported first, but before the
  // request that would carry the name.
  if (refused_domain(domain)) {
    out::error("Failed to fetch spec: domain contains invalid characters: '" +
               out::escape(platform::terminal::strip_controls(domain)) + "'");
    throw CommandExit{1};
  }
  std::string content;
  try {
    const Json response =
        protocol::http_client::fetch_spec_content(linked.api_key, linked.api_url, linked.project_id, domain);
    const Json& given = member(response, "content");
    // Null or absent content leaves the string empty, which ends in the "No spec found" error
    // below rather than in a blank page.
    if (!given.is_null()) content = platform::value_text::str(given);
  } catch (const protocol::http_client::AgentApiError& refused) {
    // The extra list request is made only after a 404. If the spec gives 404 and the list answers,
    // the message names the domain; if both give 404, the service's own message is shown.
    if (refused.status == 404 && project_answers(linked)) {
      out::error("No spec for domain '" + out::escape(platform::terminal::strip_controls(domain)) + "' in project " +
                 out::escape(platform::value_text::str(linked.project_id)) +
                 " (HTTP 404). `vorbix spec show` lists the project's specs.");
    } else {
      out::error("Failed to fetch spec: " + out::escape(refused.what()));
    }
    throw CommandExit{1};
  } catch (const std::exception& failure) {
    out::error("Failed to fetch spec: " + out::escape(failure.what()));
    throw CommandExit{1};
  }
  if (content.empty()) {
    out::error("No spec found for domain: " + out::escape(domain));
    throw CommandExit{1};
  }
  out::console().print();
  // The body is printed with print_plain and without escaping, unlike the markup lines elsewhere
  // in this command.
  out::console().print_plain(content);
}

}  // namespace

void show(const std::optional<std::string>& domain, bool as_json) {
  const stdfs::path repo_root = shared::get_repo_root();
  // Tests whether a domain was given, not whether it has text: an empty string still goes to the
  // single-spec paths.
  if (!domain) return _show_index(repo_root, as_json);
  if (as_json) return _show_spec_json(repo_root, *domain);
  show_spec(repo_root, *domain);
}

}  // namespace vorbix::commands::spec_cmd

namespace vorbix::cli {

void attach_spec_cmd(CLI::App& root) {
  namespace sc = vorbix::commands::spec_cmd;
  CLI::App* group = add_group(root, "spec",
                              "Manage behavioral specifications.\n\n"
                              "Examples:\n"
                              "    vorbix spec new add-payments       # Scaffold a change spec\n"
                              "    vorbix spec show                   # Index of domain specs from platform\n"
                              "    vorbix spec show auth              # One domain spec in full");

  // CLI11 writes to this string while parsing, after this function has returned. The copy of the
  // pointer in the callback keeps it alive until then.
  auto slug = std::make_shared<std::string>();
  add_command(*group, "new",
              "Scaffold a new change spec for a feature.\n\n"
              "Creates .vorbix/changes/<feature_slug>/ with proposal.md, design.md, "
              "tasks.md, and a deltas/ directory for delta specs.",
              [slug] { sc::new_spec(*slug); })
      ->add_option("FEATURE_SLUG", *slug)
      ->required();

  struct ShowOptions {
    std::optional<std::string> domain;
    bool as_json = false;
  };
  auto show = std::make_shared<ShowOptions>();
  CLI::App* show_cmd = add_command(*group, "show", "Show domain specs — an index, or one DOMAIN in full.",
                                   [show] { sc::show(show->domain, show->as_json); });
  // Not marked required: leaving DOMAIN out keeps the optional empty, and that is what selects the
  // index.
  show_cmd->add_option("DOMAIN", show->domain);
  show_cmd->add_flag("--json", show->as_json, "Emit the versioned spec contract (for tooling).");

  // The alias has its own flag and takes no DOMAIN, so it passes nullopt and can reach only the
  // index.
  auto list_json = std::make_shared<bool>(false);
  CLI::App* list = hide(add_command(*group, "list",
                                    "Deprecated alias for `vorbix spec show`.\n\n"
                                    "It stays hidden because the desktop app still calls `spec list --json`; it "
                                    "runs the same index as `spec show`, so the two names cannot drift apart.",
                                    [list_json] { sc::show(std::nullopt, *list_json); }));
  list->add_flag("--json", *list_json);
}

}  // namespace vorbix::cli
