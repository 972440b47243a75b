// The server's tools: the hosted service's teams, change history and
// findings for the linked project, and the offline context cache.
#include <algorithm>

#include "vorbix/mcp_server/impact_tool.hpp"
#include "vorbix/mcp_server/sync_tool.hpp"
#include "vorbix/mcp_server/rules_tool.hpp"
#include <cstdio>
#include <cstdlib>

#include "vorbix/commands/attest.hpp"
#include "vorbix/commands/findings_cmd.hpp"
#include "vorbix/commands/log_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/display/error_console.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/mcp_server/server/internal.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/memory_service.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"

namespace vorbix::mcp_server::server {

namespace http = vorbix::protocol::http_client;
namespace shared = vorbix::shared_services::shared;
using platform::json::member;
using Path = std::filesystem::path;

namespace {

// The closed object schema of the tools described here, with required left out when empty.
// additionalProperties tells clients what check_arguments enforces anyway: an argument that is not
// listed is refused.
Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return s;
}

// States neither range nor choices, so check_arguments tests just the type of such a member; finer
// rules are left to the tool, as with since.
Json prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }
Json strings(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// The repository the server was started in, and its linked project.
struct Context {
  Path root;
  // Stays null when online is called without needing a project; otherwise holds the value from the
  // local config as it was read.
  Json project_id;
  std::string api_key;
  std::string api_url;
};

// Throws instead of returning nothing, so a tool called outside a repository answers with a
// readable failure while the server goes on.
Path current_repo_root() {
  auto root = shared::find_repo_root();
  if (!root) throw ToolError("Not inside a git repository");
  return *root;
}

// Gathers what a call to the service needs and stops at the first thing missing: repository, API
// key, then the project link when asked for. Tools that pass false work in an unlinked repository.
Context online(bool needs_project) {
  Context c;
  c.root = current_repo_root();
  std::tie(c.api_key, c.api_url) = shared::resolve_api_context(c.root);
  if (c.api_key.empty()) throw ToolError("API key not configured: run vorbix auth login");
  if (needs_project) {
    c.project_id = member(shared::load_local_config(c.root), "project_id");
    if (c.project_id.is_null() || (c.project_id.is_string() && c.project_id.get_ref<const std::string&>().empty()))
      throw ToolError("This repository is not linked to a project: run vorbix setup");
  }
  return c;
}

// These readers return the fallback for an absent member and throw on one of the wrong type, which
// the schema check has already ruled out for tools called through the server.
std::string text_arg(const Json& a, const char* name) { return a.value(name, std::string()); }
std::vector<std::string> strings_arg(const Json& a, const char* name) {
  return a.value(name, std::vector<std::string>{});
}
// A number too large for int would be narrowed silently; the cap set by integer_property keeps
// that from happening.
int int_arg(const Json& a, const char* name, int fallback) { return a.value(name, fallback); }
bool bool_arg(const Json& a, const char* name, bool fallback) { return a.value(name, fallback); }

std::string as_text(const Json& answer) { return platform::json::dumps(answer); }

// An object, as every client can read it: some turn a JSON answer into
// structured content, which must be an object.
std::string discover_teams(const Json&) {
  const Context c = online(false);
  const Json teams = http::list_teams(c.api_key, c.api_url);
  // Null stands for a failed request; an empty list is a valid answer and gives {"teams": []}.
  if (teams.is_null()) throw ToolError("Could not list teams from the service");
  Json answer = Json::object();
  // A lone object is wrapped, so clients find a list under teams in both cases.
  answer["teams"] = teams.is_array() ? teams : Json::array({teams});
  return as_text(answer);
}

// The filter members both change histories share.
template <class Filter>
void history_filter(const Json& a, Filter& f) {
  // Converted first, since a time form can still be wrong after the schema check. The other
  // members are copied, with empty text or an empty list where absent, and limit falls back to the
  // filter's own default.
  f.since = detail::changes_since(a);
  f.primitive_type = strings_arg(a, "primitive_type");
  f.element = text_arg(a, "element");
  f.source = strings_arg(a, "source");
  f.commit = text_arg(a, "commit");
  f.limit = int_arg(a, "limit", f.limit);
}

std::string get_changes(const Json& a) {
  http::ChangesFilter f;
  // Runs before online, so a bad since is reported even where no repository, key or project is set
  // up.
  history_filter(a, f);
  const Context c = online(true);
  // The filter's own value serves as fallback, so the defaults live in one place and an absent
  // flag leaves it unchanged.
  f.include_findings = bool_arg(a, "include_findings", f.include_findings);
  f.include_attestations = bool_arg(a, "include_attestations", f.include_attestations);
  f.include_changes = bool_arg(a, "include_changes", f.include_changes);
  f.category = strings_arg(a, "category");
  f.severity = text_arg(a, "severity");
  return as_text(http::get_changes(c.project_id, c.api_key, c.api_url, f));
}

std::string get_system_changes(const Json& a) {
  // The schema admits strings and integers of all sorts here; this narrows them to "auto", digits
  // or a non-negative number.
  const Json system_id = detail::system_id_argument(a);
  const bool automatic = system_id == Json("auto");
  http::SystemChangesFilter f;
  history_filter(a, f);
  // Only "auto" needs the linked project, to find its system; a given id works in an unlinked
  // repository.
  const Context c = online(automatic);
  f.include_surface = bool_arg(a, "include_surface", f.include_surface);
  const Json answer = automatic ? http::get_system_changes(system_id, c.api_key, c.api_url, f, c.project_id)
                                : http::get_system_changes(system_id, c.api_key, c.api_url, f);
  return as_text(answer);
}

std::string get_findings(const Json& a) {
  http::FindingsFilter f;
  f.severity = text_arg(a, "severity");
  f.category = text_arg(a, "category");
  f.feature_slug = text_arg(a, "feature_slug");
  f.source = text_arg(a, "source");
  // Unlike the histories, findings take the duration as typed: 7d stays 7d and is not turned into
  // a time.
  f.since = detail::findings_since(a);
  f.limit = int_arg(a, "limit", f.limit);
  f.offset = int_arg(a, "offset", f.offset);
  const Context c = online(true);
  return as_text(http::get_findings(c.project_id, c.api_key, c.api_url, f));
}

std::string get_context(const Json& a) {
  const std::string category = a.value("category", std::string("architecture"));
  // Needs the repository and its cache but neither key nor project link, so it works offline.
  const auto state = services::context_cache::read_state_category(current_repo_root(), category);
  // Checked before the data, because the two failures call for different steps: no cache at all
  // asks for a sync, while a cache without this category is reported by the category's name.
  if (!state.cache_present) throw ToolError("No context cache in this repository: run vorbix sync");
  if (state.data.is_null()) throw ToolError("The context cache holds no " + category);
  return as_text(state.data);
}

// The memories an agent reads through `vorbix memory show --json`: the
// repository's (offline from the cache when there is one) with the personal
// ones merged, filtered, and narrowed by a typed key.
std::string get_memories(const Json& a) {
  services::memory_service::MemorySelection selection;
  const auto optional_text = [&](const char* name) -> std::optional<std::string> {
    const Json& v = member(a, name);
    // An empty string counts as absent, so {"query": ""} sets no filter.
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  selection.key = optional_text("key");
  selection.filters.search = optional_text("query");
  selection.filters.category = optional_text("category");
  selection.filters.source_agent = optional_text("source_agent");
  selection.filters.tag = optional_text("tag");
  return as_text(services::memory_service::get_memories(selection));
}

// Writes the pending attestation as `vorbix attest` does, with the staged
// diff hashed here when the agent did not pass it. The command's own lines
// are kept and returned, so the agent sees why a refusal happened.
std::string prepare_attestation(const Json& a) {
  namespace attest = vorbix::commands::attest;
  // Structured members become JSON text, because the options hold text as the command line would
  // give it: rules {"checked": true} arrives as a string. An empty string is kept here, unlike in
  // get_memories, and is left for the command to judge.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const Json& v = member(a, name);
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : platform::json::dumps(v);
  };
  const Path root = current_repo_root();
  attest::AttestOptions o;
  o.model = text("model");
  o.summary = text("summary");
  o.agent = text("agent");
  o.provider = text("provider");
  o.agent_id = text("agent_id");
  o.task_type = text("task_type");
  o.rules = text("rules");
  o.arch_changes = text("arch_changes");
  o.provenance = text("provenance");
  o.staged_diff_hash = text("staged_diff_hash");
  // Filled in before attest runs, from the repository root found above; a hash the caller passed
  // wins.
  if (!o.staged_diff_hash) o.staged_diff_hash = shared::get_staged_diff_hash(root);

  char* buffer = nullptr;
  std::size_t size = 0;
  // open_memstream allocates the buffer and brings buffer and size up to date on a flush or close,
  // so neither is read until the stream is closed. The memory then belongs to this function and is
  // freed after the copy.
  std::FILE* captured = ::open_memstream(&buffer, &size);
  if (captured == nullptr) throw ToolError("Cannot prepare the attestation: out of memory");
  bool written = true;
  {
    namespace output = vorbix::display::output;
    // Both consoles write to one stream, so ordinary lines and errors are collected together. The
    // enclosing block ends the redirection before fclose, as a console left on a closed stream
    // would write through an invalid handle.
    output::ConsoleScope scope{output::Console(captured, false)};
    output::ErrorConsoleScope errors{output::Console(captured, false)};
    try {
      attest::attest(o);
    } catch (const CommandExit&) {
      // A refusal arrives as CommandExit; catching it lets the stream be closed and the printed
      // reason collected before the failure is raised.
      written = false;
    }
  }
  std::fclose(captured);
  std::string lines(buffer, size);
  std::free(buffer);
  if (!written) throw ToolError("The attestation was refused:\n" + platform::text::rstrip(lines));
  return lines;
}

const char* const kLimit = "Most entries to return (default 50).";
const char* const kSince = "Only entries after this time: a duration (7d, 24h, 2w) or an ISO 8601 time.";
const char* const kFindingsSince = "Lookback window as a duration (7d, 24h, 30d); the service caps it at 365d.";

// Views into the log command's own list, so the schema follows that list without a second copy to
// keep in step; choice_property copies the texts into the JSON.
std::vector<std::string_view> severities() {
  return {commands::log_cmd::_SEVERITY_ORDER.begin(), commands::log_cmd::_SEVERITY_ORDER.end()};
}
const std::vector<std::string_view> kSources = {"live", "attestation"};

// Pairs what a client is shown (name, description, schema) with the function to run. The schema is
// enforced too, so an argument a function reads must also be listed there or the call is refused.
// The last three entries take their schema from their own modules. Rules gets the repository root
// as an optional and so is also called outside a repository, while impact and sync throw there
// first.
std::vector<Tool> build_tools() {
  return {
      {{"discover_teams", "List the teams your vorbix account belongs to.", schema(Json::object())}, discover_teams},
      {{"get_changes", "Change history of the linked project: architecture changes, findings and attestations.",
        schema({{"since", prop("string", kSince)},
                {"primitive_type", strings("Only these primitive types.")},
                {"element", prop("string", "Only changes touching this element.")},
                {"source", detail::choices_property("Only these sources.", kSources)},
                {"commit", prop("string", "Only this commit.")},
                {"limit", detail::integer_property(kLimit, 1)},
                {"include_findings", prop("boolean", "Include findings.")},
                {"include_attestations", prop("boolean", "Include attestations.")},
                {"include_changes", prop("boolean", "Include changes (default true).")},
                {"category", detail::choices_property("Only findings of these categories.",
                                                      {commands::log_cmd::_FINDING_CATEGORIES.begin(),
                                                       commands::log_cmd::_FINDING_CATEGORIES.end()})},
                {"severity", detail::choice_property("Only findings of this severity.", severities())}})},
       get_changes},
      {{"get_system_changes", "Change history of a system across its projects.",
        schema({{"system_id", {{"type", Json::array({"string", "integer"})},
                               {"description", "The system's id, or \"auto\" for the linked project's system."}}},
                {"since", prop("string", kSince)},
                {"primitive_type", strings("Only these primitive types.")},
                {"element", prop("string", "Only changes touching this element.")},
                {"source", detail::choices_property("Only these sources.", kSources)},
                {"commit", prop("string", "Only this commit.")},
                {"limit", detail::integer_property(kLimit, 1)},
                {"include_surface", prop("boolean", "Include the system's surface.")}},
               {"system_id"})},
       get_system_changes},
      {{"get_findings", "Check findings of the linked project.",
        schema({{"severity", detail::choice_property("Only this severity.",
                                                     {commands::findings_cmd::_VALID_SEVERITIES.begin(),
                                                      commands::findings_cmd::_VALID_SEVERITIES.end()})},
                {"category", detail::choice_property("Only this category.",
                                                     {commands::findings_cmd::_ACCEPTED_CATEGORIES_CLI.begin(),
                                                      commands::findings_cmd::_ACCEPTED_CATEGORIES_CLI.end()})},
                {"feature_slug", prop("string", "Only this feature.")},
                {"source", prop("string", "Only this source.")},
                {"since", prop("string", kFindingsSince)},
                {"limit", detail::integer_property(kLimit, 1)},
                {"offset", detail::integer_property("Entries to skip.", 0)}})},
       get_findings},
      {{"get_context", "A category of the repository's offline context cache, the architecture view by default.",
        schema({{"category", prop("string", "The state category (default \"architecture\").")}})},
       get_context},
      {{"get_memories", "Memories saved for this repository and for you, offline from the cache when synced.",
        schema({{"key", prop("string", "A memory key; a prefix or part of one narrows to the matches.")},
                {"query", prop("string", "Only memories whose text holds this.")},
                {"category", prop("string", "Only this category.")},
                {"source_agent", prop("string", "Only memories saved by this agent.")},
                {"tag", prop("string", "Only memories with this tag.")}})},
       get_memories},
      {{"prepare_attestation",
        "Write the pending commit attestation for the staged changes (the fields of vorbix attest).",
        schema({{"model", prop("string", "The model that did the work.")},
                {"summary", prop("string", "What the change does and why.")},
                {"agent", prop("string", "The agent, e.g. claude-code.")},
                {"provider", prop("string", "The model's provider.")},
                {"agent_id", prop("string", "The agent's own session or run id.")},
                {"task_type",
                 {{"type", "string"},
                  {"description", "One of: " + platform::text::join(records::VALID_TASK_TYPES, ", ") + "."}}},
                {"rules",
                 {{"type", Json::array({"object", "array"})},
                  {"description", "The rules reviewed: {checked: true/false, applicable: [{id, status, note}]}."}}},
                {"arch_changes",
                 {{"type", "object"},
                  {"description", "Architecture changes by primitive (" +
                                      platform::text::join(records::V2_PRIMITIVES, ", ") + "), each {changed: true/false}."}}},
                {"provenance",
                 {{"type", "object"},
                  {"description", "Where the request came from: {type: one of " +
                                      platform::text::join(records::VALID_PROVENANCE_TYPES, ", ") + "}."}}},
                {"staged_diff_hash", prop("string", "SHA-256 of the staged diff; computed when absent.")}},
               {"model", "summary", "provenance", "rules", "arch_changes"})},
       prepare_attestation},
      {impact_tool::tool_info(),
       [](const Json& a) { return as_text(impact_tool::call(current_repo_root(), a)); }},
      {sync_tool::tool_info(), [](const Json& a) { return sync_tool::call(current_repo_root(), a); }},
      {rules_tool::tool_info(), [](const Json&) { return as_text(rules_tool::call(shared::find_repo_root())); }},
  };
}

}  // namespace

// Built once, on the first call, and unchanged after that, so call_tool may hold a pointer into
// the list. Building late also means the choice lists from other source files are set up before
// they are read, as long as no static initializer calls this.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = build_tools();
  return list;
}

// Copies of the names, descriptions and schemas without the functions, so a caller can inspect the
// tools but not run them.
std::vector<ToolInfo> list_tools() {
  std::vector<ToolInfo> out;
  for (const auto& tool : tools()) out.push_back(tool.info);
  return out;
}

}  // namespace vorbix::mcp_server::server
