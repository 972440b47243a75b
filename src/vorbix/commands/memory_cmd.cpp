/*
 * Shows, adds, archives and restores memories, working either on the personal store or through the
 * hosted service. A call first resolves its target (scope, scope id, key and address), then reads
 * or writes, and ends with a JSON document or console text. JSON rows pass through
 * _contract_memory, so reads and changes share one item shape. Stored values are escaped before
 * they are joined with console markup. The attach function at the end binds command-line options
 * to the handlers through shared pointers.
 */
#include "vorbix/commands/memory_cmd.hpp"

#include <memory>

#include "vorbix/agents/registry.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/services/context_scope.hpp"
#include "vorbix/services/memory_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::memory_cmd {

namespace {

namespace contract = _json_contract;
namespace memory = services::memory_service;
namespace output = display::output;
namespace pc = config::personal_context;
namespace value_text = platform::value_text;
using platform::json::member;

// Gives callers an object to look fields up in even when metadata is missing or has another type.
// The result refers into the row or to a static empty object, so the row must outlive it.
const Json& metadata_of(const Json& row) {
  static const Json empty = Json::object();
  const Json& m = member(row, "metadata");
  return m.is_object() ? m : empty;
}

// Turns a value that is not truthy into an empty string, so callers need just one test, empty(),
// before printing a field.
std::string text_of(const Json& v) { return value_text::truthy(v) ? value_text::str(v) : std::string(); }

// Joins the values for a markup line, escaping each one. ["auth", "api"] becomes "auth, api": the
// separator is left out while the output is still empty. A value that is no array, or an empty
// array, gives a dash.
std::string _fmt(const Json& values) {
  if (!values.is_array() || values.empty()) return "\xE2\x80\x94";
  std::string out;
  for (const Json& v : values) out += (out.empty() ? "" : ", ") + output::escape(value_text::str(v));
  return out;
}

// A merged listing can mix scopes, so the row's own scope wins and the listing's scope serves as
// the fallback.
std::string row_scope(const Json& row, const std::string& display_scope) {
  const Json& scope = member(row, "scope");
  return value_text::truthy(scope) ? value_text::str(scope) : display_scope;
}

void print_index_line(const Json& row, const std::string& display_scope) {
  const Json& metadata = metadata_of(row);
  const std::string key = memory::memory_key(row);
  const std::string name = text_of(member(metadata, "name")).empty() ? key : text_of(member(metadata, "name"));
  const std::string description = text_of(member(metadata, "description"));
  // The backslash makes the bracket before the scope literal text; without it the scope would read
  // as a markup tag like dim and bold.
  std::string line = "[dim]\\[" + output::escape(row_scope(row, display_scope)) + "][/dim] [bold]" +
                     output::escape(key) + "[/bold]";
  // The name falls back to the key when metadata has none, and this comparison then keeps the key
  // from being printed twice.
  if (!name.empty() && name != key) line += "  " + output::escape(name);
  if (!description.empty()) line += "  [dim]\xE2\x80\x94 " + output::escape(description) + "[/dim]";
  output::console().print(line);
}

// Prints one memory as a heading, an optional line of category, tags and agent, an optional
// description, a blank line and the content. Absent fields leave no empty line behind, because
// each part is tested before it is printed.
void _print_full(const Json& m, const std::string& scope) {
  const Json& metadata = metadata_of(m);
  const std::string key = memory::memory_key(m);
  const std::string name = text_of(member(metadata, "name")).empty() ? key : text_of(member(metadata, "name"));
  output::Console& console = output::console();
  console.print("[dim]\\[" + output::escape(scope) + "][/dim] [bold]" + output::escape(name) + "[/bold]  [dim](" +
                output::escape(key) + ")[/dim]");
  // Entries are escaped as they are added, since the agent entry carries its own markup and the
  // joined line can no longer be escaped as a whole.
  std::vector<std::string> items;
  if (const std::string category = text_of(member(metadata, "category")); !category.empty())
    items.push_back(output::escape(category));
  if (const Json& tags = member(metadata, "tags"); tags.is_array())
    for (const Json& tag : tags) items.push_back("#" + output::escape(value_text::str(tag)));
  if (const std::string agent = text_of(member(metadata, "source_agent")); !agent.empty())
    items.push_back("[dim]" + output::escape(agent) + "[/dim]");
  if (!items.empty()) console.print("  " + platform::text::join(items, "  "));
  if (const std::string description = text_of(member(metadata, "description")); !description.empty())
    console.print("  [dim]" + output::escape(description) + "[/dim]");
  console.print();
  // The content is passed unescaped, so it has to go through print_plain; with print, brackets in
  // it could be taken for markup.
  console.print_plain(text_of(member(m, "content")));
}

// Shows the same three facets in two layouts: aligned lines on a decorated console, one line split
// by bars elsewhere. A missing facet comes out as a dash through _fmt, so an empty object is valid
// input.
void print_filter_block(const Json& facets) {
  output::Console& console = output::console();
  if (output::is_decorated()) {
    console.print("\n[dim]Filter by:[/dim]");
    console.print("  [dim]category[/dim] " + _fmt(member(facets, "categories")));
    console.print("  [dim]tag[/dim]      " + _fmt(member(facets, "tags")));
    console.print("  [dim]source[/dim]   " + _fmt(member(facets, "sourceAgents")));
    return;
  }
  console.print("filters: category=" + _fmt(member(facets, "categories")) + " | tag=" + _fmt(member(facets, "tags")) +
                " | source=" + _fmt(member(facets, "sourceAgents")));
}

// Shared by add, archive and restore for their --json answers. The operation word is passed on
// unchecked, and for hosted saves it comes from the save record.
void emit_mutation(const std::string& operation, const Json& item) {
  contract::ContextMutationData data;
  data.primitive = "memory";
  data.operation = operation;
  data.item = item;
  contract::emit(data);
}

// Lets show pass a ValueError on to its caller while it treats other errors as unavailable project
// memories. The pointer form of the cast gives null on a mismatch and does not throw.
bool is_value_error(const Error& e) { return dynamic_cast<const ValueError*>(&e) != nullptr; }

}  // namespace

// Maps where rows were read from to the scope shown for rows that name none. Cache, api and merged
// are read sources and become project; other values, such as team, are returned as they are.
std::string _display_scope(const std::string& source) {
  if (source == "cache" || source == "api" || source == "merged") return "project";
  return source;
}

// Reshapes a raw row into the JSON item. The defaults describe the listing or target the row came
// from and fill in where the row has no scope of its own.
Json _contract_memory(const Json& memory_row, const std::string& default_scope, const Json& default_scope_id) {
  Json record = memory::public_memory(memory_row, default_scope, default_scope_id);
  const Json scope = record.contains("scope") ? record["scope"] : Json(default_scope);
  const std::string owning_scope = value_text::str(scope);
  // The default id belongs to the default scope alone. A personal row without scopeId in a project
  // listing gets null here, not the project's id.
  Json scope_id = record.contains("scopeId") ? record["scopeId"]
                                             : (owning_scope == default_scope ? default_scope_id : Json(nullptr));
  // Both fields are dropped before the copy loop below: scope is already carried as owningScope,
  // and scopeId has been settled above.
  record.erase("scope");
  record.erase("scopeId");
  const std::string key = text_of(member(record, "key"));
  const Json& raw_id = member(memory_row, "id");
  // A row without an id gets one built from its scope and key: key "auth" in scope "project" gives
  // "project:memory:auth".
  Json named{{"id", value_text::truthy(raw_id) ? value_text::str(raw_id) : owning_scope + ":memory:" + key},
             {"owningScope", owning_scope},
             {"scopeId", scope_id}};
  // Copied fields overwrite equal names set above, so an id present in the public record replaces
  // the one just computed.
  for (auto& [name, value] : record.items()) named[name] = value;
  // Set after the loop so that a null key copied from the record ends up as an empty string.
  named["key"] = key;
  // Building the typed item first puts the row through the contract's own definition; show builds
  // a MemoryItem from the returned map again.
  return contract::by_key_map(contract::build<contract::MemoryItem>(named));
}

// Resolves the target, loads rows, narrows them by filters and key, then prints one of three
// forms: JSON, a full memory or an index. Invalid option pairs raise UsageError before memories
// are loaded.
void show(const ShowOptions& o) {
  // 1. Target.
  std::string scope = "auto";
  std::optional<std::filesystem::path> repo_root;
  Json project_id = nullptr;
  std::string api_key, api_url;
  Json target_scope_id = nullptr;
  // On this branch scope stays "auto" even when a project is resolved. Later steps rely on that:
  // auto may merge personal and project rows, while an explicit scope reads its own rows.
  if (o.scope == "auto" && !o.local) {
    const auto context = shared_services::shared::resolve_context_mode();
    repo_root = context.repo_root;
    project_id = context.project_id;
    api_key = context.api_key;
    api_url = context.api_url;
    target_scope_id = project_id;
  } else {
    const auto target = services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
    repo_root = target.repo_root;
    api_key = target.api_key.value_or("");
    api_url = target.api_url;
    project_id = target.scope_id;
    target_scope_id = target.scope_id;
    scope = target.scope;
  }

  // 2. Guards.
  if (scope == "auto" && o.status == "archived")
    throw UsageError("--status archived requires an explicit --scope");
  // The check uses the resolved scope, not the option text, so --local together with --owned is
  // judged by the scope it resolves to.
  if (o.owned && scope != "auto" && scope != "project") throw UsageError("--owned is only valid for project scope");

  // 3. Personal rows.
  Json personal = Json::array();
  // With --json, auto and a known project, personal rows are left out of the document, while the
  // console view merges them. Without a project id, the JSON answer still loads them.
  const bool repo_only_json = o.as_json && scope == "auto" && !project_id.is_null();
  // True can reach the loader for explicit personal scope alone, because auto with archived was
  // refused above.
  if ((scope == "auto" || scope == "personal") && !repo_only_json)
    personal = pc::load_personal_memories(o.status == "archived");

  // 4. Other rows.
  Json repo = Json::array();
  Json facets;
  Json listed;
  std::string origin = "personal";
  // An empty KEY counts as no key, so it leads to the index and not to a match against an empty
  // string.
  std::optional<std::string> key = o.key && !o.key->empty() ? o.key : std::nullopt;
  // Archived and owned project views are asked of the service directly. Other project reads go
  // through load_memories, which reports the source it used.
  const bool hosted_project = scope == "project" && (o.status == "archived" || o.owned);
  if (scope == "team" || scope == "system" || hosted_project) {
    protocol::http_client::ScopedMemoryFilter filter;
    filter.category = o.category.value_or("");
    filter.source_agent = o.source_agent.value_or("");
    filter.tag = o.tag.value_or("");
    filter.key = key.value_or("");
    filter.search = o.search.value_or("");
    filter.status = o.status;
    // Changed for project requests alone; team and system requests keep the filter's default.
    if (hosted_project) filter.resolved = false;
    const Json id = hosted_project ? project_id : target_scope_id;
    const Json answer = protocol::http_client::fetch_scoped_memories_with_facets(scope, id, api_key, api_url, filter);
    // An answer without a memories array is treated as an empty listing, which keeps the loops
    // below valid.
    listed = member(answer, "memories").is_array() ? member(answer, "memories") : Json::array();
    facets = member(answer, "facets");
    origin = scope;
    key.reset();  // the service has matched it
  } else {
    std::string read_source;
    // Project rows need a repository or a project id. With neither, repo stays empty and the
    // command carries on with personal rows, if there are some, without an error.
    if ((scope == "auto" || scope == "project") && (repo_root || !project_id.is_null())) {
      try {
        Json loaded = memory::load_memories(repo_root, project_id, api_key, api_url);
        repo = loaded["items"].is_array() ? loaded["items"] : Json::array();
        read_source = value_text::str(loaded["source"]);
        origin = read_source;
      } catch (const Error& e) {
        if (is_value_error(e)) throw;
        // Without a project id a failed read is passed over silently, since no project was
        // resolved whose memories the user could be missing.
        if (!project_id.is_null()) {
          // A JSON caller gets exit code 1 here. An empty document would look like a project
          // without memories, and the personal rows were skipped in this mode.
          if (o.as_json) {
            output::diagnostic(std::string("project memories unavailable (") + e.what() + ")");
            throw CommandExit{1};
          }
          output::diagnostic(std::string("project memories unavailable (") + e.what() + "); showing personal scope");
        }
      }
    }
    // 5. Merge, facets and filters.
    const Json merged = services::context_resolution::merge_memories(personal, repo);
    // The origin follows which sides hold rows, not which were read: two personal rows and no
    // project rows do not count as merged.
    if (!personal.empty() && !repo.empty()) {
      origin = "merged";
    } else if (scope == "project") {
      // Without this branch, an explicit project read that failed would keep the starting origin
      // and be labelled personal.
      origin = !repo.empty() && !read_source.empty() ? read_source : "project";
    }
    // Facets are computed before filtering, so with `-t auth` the filter block still offers the
    // other tags the user could switch to.
    facets = memory::compute_facets(merged);
    listed = memory::filter_memories(
        merged, memory::MemoryFilters{o.search, o.category, o.source_agent, o.tag});
  }
  const std::string display_scope = _display_scope(origin);

  // 6. Key match.
  if (key) {
    // Matching runs on the filtered rows, so a key whose memory was removed by --category or -t is
    // not found. The rows that match replace the listing.
    auto [matches, kind] = memory::resolve_key(listed, *key);
    listed = std::move(matches);
    // A fuzzy result must hold at least one row, because its first row is named here. A kind not
    // listed in this chain, such as an exact match, passes without a message.
    if (kind == "fuzzy") {
      output::diagnostic("no exact key '" + *key + "'; showing '" + memory::memory_key(listed[0]) + "'");
    } else if (kind == "candidates") {
      output::diagnostic("no exact key '" + *key + "'; " + std::to_string(listed.size()) + " partial matches:");
    } else if (kind == "none") {
      output::diagnostic("no memory matching key '" + *key + "'");
    }
  }

  // 7. JSON answer.
  if (o.as_json) {
    contract::MemoriesData data;
    // The browse cap does not apply to JSON: each object row is included, and rows of other types
    // are skipped.
    for (const Json& row : listed)
      if (row.is_object())
        data.memories.push_back(
            contract::build<contract::MemoryItem>(_contract_memory(row, display_scope, target_scope_id)));
    data.facets = facets.is_object() ? facets : Json::object();
    contract::emit(data);
    return;
  }

  // 8. Full view.
  if (key && listed.size() == 1 && listed[0].is_object()) {
    _print_full(listed[0], row_scope(listed[0], display_scope));
    return;
  }

  // 9. Compact index.
  if (listed.empty()) {
    output::diagnostic("No memories found for the current filters.");
  } else {
    int printed = 0;
    for (const Json& row : listed) {
      if (printed == _BROWSE_CAP) break;
      // Skipped rows do not count towards the cap, since printed grows after a line has been
      // written.
      if (!row.is_object()) continue;
      print_index_line(row, display_scope);
      ++printed;
    }
    // Compares the whole listing with the cap, so a listing of exactly the cap's size prints no
    // note.
    if (listed.size() > static_cast<std::size_t>(_BROWSE_CAP))
      output::diagnostic("showing " + std::to_string(_BROWSE_CAP) + " of " + std::to_string(listed.size()) +
            " \xE2\x80\x94 narrow with a key, -q, or --category");
  }
  // 10. Filter block.
  print_filter_block(facets.is_object() ? facets : Json::object());
}

// The hosted and the personal branch both fill raw, resolved_key and operation, and the shared
// ending reports from these. saved_path is filled by the personal branch alone.
void add(const AddOptions& o) {
  const auto target =
      services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
  std::string resolved_key;
  std::string operation;
  std::optional<std::filesystem::path> saved_path;
  Json raw = Json::object();
  // No --tag gives an unset value and not an empty list, so the save calls can tell the two apart.
  const std::optional<std::vector<std::string>> tags =
      o.tags.empty() ? std::nullopt : std::optional<std::vector<std::string>>(o.tags);

  if (target.scope != "personal") {
    memory::SaveMemoryRequest request;
    request.name = o.name;
    request.content = o.content;
    request.source_tool = "cli";
    request.category = o.category;
    request.description = o.description;
    request.tags = tags;
    request.key = o.key;
    request.repo_root = target.repo_root;
    request.scope = target.scope;
    request.scope_id = target.scope_id;
    // Unlike the personal branch, this one makes no check of its own for an existing key; the
    // force flag travels with the request.
    request.force = o.force;
    Json record;
    // The ValueError handler stands first so that its message is shown bare. Other errors get the
    // failed-to-save prefix.
    try {
      record = memory::save_memory(target.scope_id, target.api_key.value_or(""), target.api_url, request);
    } catch (const ValueError& e) {
      output::fail(e.what(), o.as_json);
    } catch (const Error& e) {
      output::fail(std::string("Failed to save memory: ") + e.what(), o.as_json);
    }
    const Json& saved = member(record, "memory");
    raw = saved.is_object() ? saved : Json::object();
    // An answer whose memory names no key: the key that was asked for.
    resolved_key = value_text::truthy(member(raw, "key"))
                       ? value_text::str(member(raw, "key"))
                       : (o.key && !o.key->empty() ? *o.key : memory::slugify_memory_key(o.name));
    // An answer that does not name its operation as a string is reported as an update.
    operation = member(record, "operation").is_string() ? member(record, "operation").get<std::string>() : "updated";
  } else {
    const std::string candidate = o.key && !o.key->empty() ? *o.key : memory::slugify_memory_key(o.name);
    // Has to be settled before the save, after which the key would exist either way. It decides
    // both the refusal without --force and the choice between "created" and "updated".
    bool existed = false;
    for (const Json& row : pc::load_personal_memories())
      if (memory::memory_key(row) == candidate) {
        existed = true;
        break;
      }
    if (existed && !o.force)
      output::fail("a memory '" + candidate + "' already exists \xE2\x80\x94 use --force to overwrite", o.as_json);
    const std::optional<std::string> agent = agents::registry::detect_source_agent_name();
    pc::SaveMemoryArgs args;
    args.name = o.name;
    args.content = o.content;
    args.source_tool = "cli";
    args.category = o.category;
    args.description = o.description;
    args.tags = tags;
    args.key = o.key;
    args.source_agent = agent.value_or("");
    try {
      resolved_key = pc::save_personal_memory(args);
    } catch (const pc::PersonalContextError& e) {
      output::fail(e.what(), o.as_json);
    }
    // Uses the key returned by the save, not the candidate: "token-refresh" gives token-refresh.md
    // in the memory directory.
    saved_path = pc::memory_dir() / (resolved_key + ".md");
    operation = existed ? "updated" : "created";
    if (target.fell_back_to_local()) {
      const std::string note =
          "No API key found \xE2\x80\x94 saved to your personal (local) context only. Sign in to save it to the project.";
      output::notice(note, o.as_json);
    }
    // The personal save returns just a key, so the row is assembled here in the shape
    // _contract_memory reads, with name, tags and agent under metadata.
    raw = Json{{"key", resolved_key},
               {"scope", "personal"},
               {"status", "active"},
               {"content", o.content},
               {"metadata",
                {{"name", o.name},
                 {"category", o.category},
                 {"description", o.description ? Json(*o.description) : Json(nullptr)},
                 {"tags", o.tags},
                 {"source_agent", agent ? Json(*agent) : Json(nullptr)},
                 {"source_tool", "cli"}}}};
  }

  if (o.as_json) {
    emit_mutation(operation, _contract_memory(raw, target.scope, target.scope_id));
    return;
  }
  output::success("Memory saved: " + output::escape(o.name) + " [dim](" + output::escape(resolved_key) + ", " +
                  output::escape(target.scope) + ")[/dim]");
  // Set for personal saves alone, so a hosted save prints no file path.
  if (saved_path)
    output::console().print("  [dim]saved to your personal (local) context \xE2\x80\x94 " +
                            output::escape(saved_path->string()) + "[/dim]");
  output::console().print("  [dim]recall with: vorbix memory show " + output::escape(resolved_key) + "[/dim]");
}

namespace {

// Whether the service still answers for the memories of the target's scope:
// a refusal of one memory with 404 then means that memory, not the project,
// team or system, nor the key.
bool scope_answers(const services::context_scope::ContextTarget& target) {
  try {
    protocol::http_client::fetch_scoped_memories_with_facets(target.scope, target.scope_id,
                                                             target.api_key.value_or(""), target.api_url, {});
    return true;
  } catch (const protocol::http_client::AgentApiError& refused) {
    // A 404 on the listing means the scope itself was not found, so the memory is not to blame.
    // Another status, such as 500, leaves that open and counts as answering.
    return refused.status != 404;
  } catch (const std::exception&) {
    // A failed probe must not replace the error being reported, so it is swallowed and counts as
    // yes.
    return true;
  }
}

// The 404 of one memory, with the command that lists what there is (plain
// text: fail() escapes it).
std::string missing_memory_text(const ArchiveOptions& o, const services::context_scope::ContextTarget& target,
                                bool archived) {
  const std::string& scope = target.scope;
  const std::string where =
      target.scope_id.is_null() ? "the " + scope + " memories" : scope + " " + platform::value_text::str(target.scope_id);
  // Archiving looks for an active memory and restoring for an archived one, so the wording and the
  // suggested listing follow the flag. Restoring 'k' in project 7 gives "No archived memory 'k' in
  // project 7" and suggests --status archived.
  return "No " + std::string(archived ? "" : "archived ") + "memory '" + o.key + "' in " + where +
         " (HTTP 404). `vorbix memory show --scope " + scope + (archived ? "" : " --status archived") +
         "` lists them.";
}

// One body serves both commands; archived is the state wanted afterwards. Personal memories are
// changed in the local store, and the other scopes through the service.
void _change_archive_state(const ArchiveOptions& o, bool archived) {
  const auto target = services::context_scope::resolve_context_target(o.scope, false, o.team_id, o.system_id);
  try {
    if (target.scope == "personal") {
      pc::set_personal_memory_archived(o.key, archived);
    } else {
      protocol::http_client::set_scoped_memory_archived(target.scope, target.scope_id, o.key, archived,
                                                        target.api_key.value_or(""), target.api_url);
    }
  } catch (const protocol::http_client::AgentApiError& refused) {
    // The conditions run from cheap to costly: the extra request in scope_answers is sent just for
    // a 404 on a hosted target. The fail call has to end the command, or the general failure below
    // would be reported as well.
    if (refused.status == 404 && target.hosted() && scope_answers(target))
      output::fail(missing_memory_text(o, target, archived), o.as_json);
    output::fail(std::string(archived ? "Failed to archive memory: " : "Failed to restore memory: ") + refused.what(),
                 o.as_json);
  } catch (const Error& e) {
    output::fail(std::string(archived ? "Failed to archive memory: " : "Failed to restore memory: ") + e.what(),
                 o.as_json);
  }
  const std::string status = archived ? "archived" : "active";
  if (o.as_json) {
    // The item is built from the key and the new status alone, as no row is read back. A restore
    // therefore reports operation "restored" with status "active".
    emit_mutation(archived ? "archived" : "restored",
                  _contract_memory(Json{{"key", o.key}, {"status", status}}, target.scope, target.scope_id));
    return;
  }
  output::success(std::string(archived ? "Memory archived: " : "Memory restored: ") + output::escape(o.key) +
                  " [dim](" + output::escape(target.scope) + ")[/dim]");
}

}  // namespace

void archive(const ArchiveOptions& options) { _change_archive_state(options, true); }
void restore(const ArchiveOptions& options) { _change_archive_state(options, false); }

}  // namespace vorbix::commands::memory_cmd

namespace vorbix::cli {

namespace {

namespace memory_cmd = commands::memory_cmd;

}  // namespace

// Options are bound by reference and filled when the command line is parsed, after this function
// has returned. The callbacks hold shared pointers to keep those objects alive until then.
void attach_memory_cmd(CLI::App& root) {
  auto show_options = std::make_shared<memory_cmd::ShowOptions>();
  CLI::App* group = root.add_subcommand(
      "memory",
      "View and manage Vorbix memories.\n\n"
      "Memories are durable, non-obvious facts shared across agents. Personal\n"
      "memory stays local; team, system, and project memory is hosted in Vorbix.\n"
      "Check what's known before you start; save what's worth keeping.\n\n"
      "Examples:\n"
      "  vorbix memory show                      # Compact index + available filters\n"
      "  vorbix memory show rfc-7807-errors      # One memory in full, by key\n"
      "  vorbix memory show -q \"error bodies\"    # Search name/description/content\n"
      "  vorbix memory show -t auth              # Only memories tagged 'auth'\n"
      "  vorbix memory show --json               # {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}\n"
      "  vorbix memory add \"All APIs return RFC-7807 error bodies\" -n \"RFC-7807 errors\"");
  group->group("Commands");
  // Zero subcommands must be allowed, or plain `vorbix memory` would be rejected before the
  // callback below could run.
  group->require_subcommand(0, 1);
  // `vorbix memory` alone is `vorbix memory show` with its defaults.
  group->callback([group] {
    // The group's callback also runs when a subcommand was given; without this test `vorbix memory
    // add` would print the listing too.
    if (group->get_subcommands().empty()) memory_cmd::show(memory_cmd::ShowOptions{});
  });

  {
    auto& o = *show_options;
    CLI::App* show = add_command(
        *group, "show",
        "Show memories \xE2\x80\x94 a compact index, one memory by KEY, or a search.\n\n"
        "Pass a KEY to read a single memory in full (forgiving: exact key, else a\n"
        "prefix/substring match). Use -q to search by topic when you don't know the\n"
        "key. Reads are cache-first, so they work offline after a `vorbix sync`.",
        [show_options] { memory_cmd::show(*show_options); });
    optional_text(*show, "KEY", o.key, "");
    optional_text(*show, "-q,--search", o.search, "Substring search over name, description and content");
    std::string categories;
    // The help text is built from the shared category table, so it follows changes there. Here the
    // filter takes free text, while add passes the same table as its choices.
    for (const auto c : services::memory_service::VALID_MEMORY_CATEGORIES)
      categories += (categories.empty() ? "" : ", ") + std::string(c);
    optional_text(*show, "-c,--category", o.category, "Filter by category (" + categories + ")");
    optional_text(*show, "-s,--source", o.source_agent, "Filter by the agent that recorded the memory");
    optional_text(*show, "-t,--tag", o.tag, "Filter to memories carrying this tag");
    add_choice(*show, "--scope", o.scope, scope_choices(),
               "Ownership scope. auto merges personal + resolved project memory.")
        ->capture_default_str();
    optional_id(*show, "--team-id", o.team_id, "Team ID when --scope team.");
    optional_id(*show, "--system-id", o.system_id, "System ID when --scope system.");
    show->add_flag("--local", o.local, "Alias for --scope personal.");
    add_choice(*show, "--status", o.status, {"active", "archived"}, "")->capture_default_str();
    show->add_flag("--owned", o.owned, "Project scope: show only project-owned memories, without inheritance.");
    show->add_flag("--json", o.as_json, "Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}.");
  }

  auto add_options = std::make_shared<memory_cmd::AddOptions>();
  const std::string add_help =
      "Add a single durable, non-obvious fact to shared memory.\n\n"
      "CONTENT is the fact itself. Save: conventions, gotchas, decisions and why,\n"
      "cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious\n"
      "from the code, secrets or customer data.\n\n"
      "Provenance (which tool, which agent) is recorded automatically.\n\n"
      "Example:\n"
      "    vorbix memory add \"Auth tokens refresh at the edge, not the server\" -n \"Token refresh\"";
  // Both names bind to the same options object and handler. That works because the group accepts
  // at most one subcommand per run.
  for (const char* name : {"add", "save"}) {
    auto& o = *add_options;
    CLI::App* add = add_command(*group, name, add_help, [add_options] { memory_cmd::add(*add_options); });
    add->add_option("CONTENT", o.content)->required();
    add->add_option("-n,--name", o.name, "Short name for the memory")->required();
    add_choice(*add, "-c,--category", o.category,
               {services::memory_service::VALID_MEMORY_CATEGORIES.begin(),
                services::memory_service::VALID_MEMORY_CATEGORIES.end()},
               "Memory category (default: project)");
    optional_text(*add, "--description", o.description, "Optional one-line summary shown in the memory index");
    // Each -t takes one value, so in `-t auth "Some fact"` the fact remains CONTENT. TakeAll keeps
    // the values of repeated flags: `-t a -t b` stores both.
    add->add_option("-t,--tag", o.tags, "Freeform tag (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    optional_text(*add, "--key", o.key, "Stable key (derived from name if omitted)");
    add->add_flag("--local", o.local, "Force a write to your personal (local) context, even if signed in.");
    add_choice(*add, "--scope", o.scope, scope_choices(),
               "Ownership scope. auto uses project when connected, personal otherwise.")
        ->capture_default_str();
    optional_id(*add, "--team-id", o.team_id, "Team ID when --scope team.");
    optional_id(*add, "--system-id", o.system_id, "System ID when --scope system.");
    add->add_flag("--force", o.force, "Update an existing owned memory with the same key.");
    add->add_flag("--json", o.as_json,
                  "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"...\", \"item\": "
                  "{...}}}.");
    // `save` is another word for `add`: it works, and the listing names `add` once.
    if (std::string_view(name) == "save") hide(add);
  }

  // Each pass creates its own options object, so archive and restore share no state. The flag is
  // captured by value because the loop variable is gone when the handler runs.
  for (const bool archiving : {true, false}) {
    auto o = std::make_shared<memory_cmd::ArchiveOptions>();
    const std::string verb = archiving ? "archived" : "restored";
    CLI::App* command = add_command(
        *group, archiving ? "archive" : "restore",
        archiving ? "Archive a memory. Hosted scopes require owner/admin authority."
                  : "Restore an archived memory. Hosted scopes require owner/admin authority.",
        [o, archiving] { archiving ? memory_cmd::archive(*o) : memory_cmd::restore(*o); });
    command->add_option("KEY", o->key)->required();
    add_choice(*command, "--scope", o->scope, scope_choices(), "")->capture_default_str();
    optional_id(*command, "--team-id", o->team_id, "");
    optional_id(*command, "--system-id", o->system_id, "");
    command->add_flag("--json", o->as_json,
                      "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"" + verb +
                          "\", \"item\": {...}}}.");
  }
}

}  // namespace vorbix::cli
