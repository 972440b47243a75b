// The `docs` group: personal docs layered under the repository's synced docs,
// listed or printed one by one, and the project's canonical documents as
// one JSON answer.
#include "vorbix/commands/docs_cmd.hpp"

#include <algorithm>
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/commands/skills_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::docs_cmd {

namespace {

namespace stdfs = std::filesystem;
namespace output = display::output;
namespace text = platform::text;
namespace value_text = platform::value_text;
using platform::json::member;

// The whole message is escaped because a path may hold brackets that the console would read as
// markup.
void warn_skipped(const stdfs::path& file) {
  output::warning(output::escape("skipped " + file.string() + ": not readable as UTF-8 text"));
}

// The rows of one directory's *.md files, by file name; none when it has none.
void append_rows(const stdfs::path& dir, Json& rows) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return;
  std::vector<stdfs::path> files;
  // The error_code overloads keep a failing directory read from throwing: the loop ends and the
  // files found so far are still used.
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    // The extension is compared exactly, so "a.MD" is not picked up, and a directory named "x.md"
    // is excluded by the file test.
    if (it->path().extension() == ".md" && it->is_regular_file(fec)) files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the rows, and so the listing, the same
  // on every run.
  std::sort(files.begin(), files.end());
  for (const stdfs::path& file : files) {
    std::string content;
    try {
      content = platform::fs::read_bytes(file);
    } catch (const std::exception&) {
      warn_skipped(file);
      continue;
    }
    // Checked before parsing so that bytes which are not valid text do not reach the JSON output.
    // The file is skipped with the same warning as one that cannot be read.
    if (!text::is_valid_utf8(content)) {
      warn_skipped(file);
      continue;
    }
    const std::string slug = file.stem().string();
    auto [front, body] = _parse_doc_md(content);
    // For "setup.md" without front matter this gives contextType "doc:setup", name "setup" and an
    // empty description. The file name, not the front matter, decides the slug and with it which
    // rows shadow each other.
    rows.push_back(Json{{"contextType", "doc:" + slug},
                        {"content", std::move(body)},
                        {"metadata",
                         {{"name", front.contains("name") ? front["name"] : Json(slug)},
                          {"description", front.contains("description") ? front["description"] : Json("")}}}});
  }
}

// One document and the full list go out in the same form, an object with an "items" array, so a
// reader needs a single parser.
void print_items(const Json& items) {
  platform::json::DumpOptions options;  // ", " and ": ", ASCII only
  output::echo(platform::json::dumps(Json{{"items", items}}, options));
}

void _display_docs_list(const Json& docs) {
  std::vector<std::string> lines;
  for (const Json& row : docs) {
    // The conditional yields a temporary, and binding it to a const reference keeps it alive for
    // the rest of the iteration.
    const Json& metadata = member(row, "metadata").is_object() ? member(row, "metadata") : Json::object();
    const std::string type = member(row, "contextType").is_string() ? member(row, "contextType").get<std::string>() : "?";
    // "doc:setup" is shown as "setup"; a type without the prefix is shown whole, and one that is
    // not text appears as "?".
    const std::string slug = type.rfind("doc:", 0) == 0 ? type.substr(4) : type;
    const std::string name = metadata.contains("name") ? value_text::str(metadata["name"]) : slug;
    const std::string description =
        value_text::truthy(member(metadata, "description")) ? value_text::str(member(metadata, "description")) : "";
    // Name, slug and description come from files, so each is escaped before it is placed between
    // the markup tags.
    std::string line = "  [bold]" + output::escape(name) + "[/bold] [dim](" + output::escape(slug) + ")[/dim]";
    if (!description.empty()) line += "  [dim]\xE2\x80\x94 " + output::escape(description) + "[/dim]";
    lines.push_back(line);
  }
  output::SectionOptions options;
  output::section_display("Docs", text::join(lines, "\n"), options);
}

// Each outcome ends in an emitted record, including a missing project or document, so the caller
// reads the reason field instead of an error message.
void _show_canonical_doc_json(const std::string& name) {
  namespace contract = _json_contract;
  contract::CanonicalDocData data;
  data.name = name;
  const auto root = shared_services::shared::find_repo_root();
  if (!root) {
    data.reason = "no_project";
    contract::emit(data);
    return;
  }
  auto cached = services::context_cache::read_cached_canonical_doc(*root, name);
  // The cache is tried first and a fetch follows only on a miss. The second read is what supplies
  // the content, since the fetch merely reports whether it filled the cache.
  if (!cached && services::context_cache::hydrate_canonical_docs_cache(*root, name))
    cached = services::context_cache::read_cached_canonical_doc(*root, name);
  if (!cached) {
    const Json config = shared_services::shared::load_local_config(*root);
    // Tells a linked project that lacks the document ("not_found") from a repository without a
    // project_id in its local config ("no_project").
    data.reason = !config.empty() && value_text::truthy(member(config, "project_id")) ? "not_found" : "no_project";
    contract::emit(data);
    return;
  }
  data.available = true;
  data.content = cached->content;
  data.updated_at = cached->updated_at;
  contract::emit(data);
}

}  // namespace

// Docs and skills share one file form.
std::pair<Json, std::string> _parse_doc_md(const std::string& content) { return skills_cmd::_parse_skill_md(content); }

Json _read_docs_from_cache(const std::filesystem::path& cache_dir) {
  // Nothing writes docs/ itself; the refresh's custom docs land under
  // guidance/, project ones before system ones, so a project doc shadows a
  // system doc of the same slug.
  Json rows = Json::array();
  // The order of these three calls sets the precedence, because the loop below keeps the first row
  // of each type. With "api.md" in both guidance directories, the project's text is kept and the
  // system's is dropped.
  append_rows(cache_dir / "docs", rows);
  append_rows(cache_dir / "guidance" / "project", rows);
  append_rows(cache_dir / "guidance" / "system", rows);
  Json unique = Json::array();
  std::vector<std::string> seen;
  for (Json& row : rows) {
    // Copied out before the row is moved, as the text is still needed in the list of types seen.
    const std::string type = row["contextType"].get<std::string>();
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
    seen.push_back(type);
    unique.push_back(std::move(row));
  }
  return unique;
}

void show(const ShowOptions& o) {
  // The canonical lookup is a separate path that returns before any personal or synced doc is
  // loaded. Its two option checks come first, so a wrong combination ends as a usage error.
  if (o.project_scope) {
    if (!o.name || o.name->empty()) throw UsageError("--project requires NAME.");
    if (!o.as_json) throw UsageError("--project currently requires --json.");
    _show_canonical_doc_json(*o.name);
    return;
  }
  const Json personal = config::personal_context::load_personal_docs();
  Json repo = Json::array();
  // Outside a repository the list stays empty and the personal docs alone are shown.
  if (const auto root = shared_services::shared::find_repo_root()) repo = _read_docs_from_cache(paths::platform_dir(*root));
  const Json docs = services::context_resolution::merge_docs(personal, repo);

  if (o.name) {
    for (const Json& row : docs) {
      const Json& metadata = member(row, "metadata");
      // NAME may be the slug or the name from the front matter, compared exactly. The first match
      // in merged order wins, so a doc whose display name equals another's slug can be the one
      // printed.
      if (member(row, "contextType") == Json("doc:" + *o.name) || member(metadata, "name") == Json(*o.name)) {
        if (o.as_json) {
          print_items(Json::array({row}));
        } else {
          // Printed plain, without markup handling, so brackets in the document reach stdout as
          // written. Content that is not text prints as an empty text.
          output::console().print_plain(
              member(row, "content").is_string() ? member(row, "content").get<std::string>() : "");
        }
        return;
      }
    }
    // Under --json stdout holds JSON or nothing: both lines go to stderr.
    if (o.as_json) {
      output::diagnostic("Doc not found: " + *o.name);
      output::echo("Run vorbix docs show to list available docs.", true);
    } else {
      output::error("Doc not found: " + output::escape(*o.name));
      output::info("Run [bold]vorbix docs show[/bold] to list available docs.");
    }
    // Thrown after the messages so that a script sees exit code 1 for an unknown name.
    throw CommandExit{1};
  }
  // Tested before the empty case: under --json an empty list is still printed as an items array,
  // not as the "No docs found." message.
  if (o.as_json) {
    print_items(docs);
  } else if (docs.empty()) {
    output::info("No docs found.");
  } else {
    _display_docs_list(docs);
  }
}

}  // namespace vorbix::commands::docs_cmd

namespace vorbix::cli {

void attach_docs_cmd(CLI::App& root) {
  namespace docs_cmd = commands::docs_cmd;
  CLI::App* group = add_group(root, "docs",
                              "View unstructured docs (reference content synced from the platform).\n\n"
                              "Examples:\n"
                              "    vorbix docs show           # List all docs\n"
                              "    vorbix docs show <name>    # Print one doc's content to stdout\n"
                              "    vorbix docs show --json    # Machine-readable list");
  // The options are shared between the parser and the callback, which runs after this function has
  // returned; the captured pointer keeps them alive.
  auto o = std::make_shared<docs_cmd::ShowOptions>();
  CLI::App* show = add_command(*group, "show", "List all docs, or print one doc's content by NAME (slug).",
                               [o] { docs_cmd::show(*o); });
  optional_text(*show, "NAME", o->name);
  show->add_flag("--json", o->as_json, "Machine-readable JSON ({items}) for agents/piping.");
  show->add_flag("--project", o->project_scope,
                 "Look up NAME as a project-scoped canonical document (architecture, data_trace, data_model_catalog, "
                 "api_catalog, technical_glossary) instead of a personal/guidance doc. Requires NAME and --json.");
}

}  // namespace vorbix::cli
