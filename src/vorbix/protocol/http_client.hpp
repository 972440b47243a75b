#pragma once
// The one client of the hosted service's HTTP API: headers, per-request
// timeout under the process-wide network budget, failure codes, and one
// function per endpoint. Requests are single attempts on their own connection.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::protocol::http_client {

// Ordered name/value pairs; the order is the order sent.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- settings

inline constexpr double API_TIMEOUT = 30.0;          // per request, no budget open
inline constexpr double HOOK_NETWORK_BUDGET = 2.0;   // a hook-mode sync's whole network time
// A context refresh handed off to a detached child, whose time no commit
// waits for: more than twice the slowest refresh (eight round trips one
// after another, as before its fetches overlapped) at 300 ms each way, and
// still bounded.
inline constexpr double REFRESH_NETWORK_BUDGET = 12.0;
inline constexpr double _BUDGET_FLOOR = 0.001;       // smallest timeout inside a budget
// Body bytes one answer may hold: the commands' cap, and the far smaller one
// of a request made while a budget is open (a hook must stay light).
inline constexpr std::size_t MAX_ANSWER_BYTES = 32u << 20;
inline constexpr std::size_t HOOK_MAX_ANSWER_BYTES = 4u << 20;

// Caps the network time of everything done while it lives, on every thread:
// each request gets min(seconds, time left to the deadline), never less than
// the floor. Restores the budget it found (none, or an outer one) on exit,
// also when an error passes through. Open it before starting worker threads.
class network_budget {
 public:
  explicit network_budget(double seconds);
  ~network_budget();
  network_budget(const network_budget&) = delete;
  network_budget& operator=(const network_budget&) = delete;

 private:
  bool had_previous_ = false;
  double previous_per_request_ = 0;
  double previous_deadline_ = 0;
};

// The timeout, in seconds, for a request that starts now.
double _timeout();

// Replaces the monotonic clock the budget reads; nullptr restores it.
void set_budget_clock_for_tests(double (*clock)());

// A host process may register a supplier of extra headers for every
// authenticated request. It is called on the requesting thread, possibly on
// several threads at once; a supplier that throws costs only its headers.
using HeaderSupplier = std::function<std::optional<Headers>()>;
void set_supplemental_headers(HeaderSupplier fn);  // an empty function clears
std::optional<Headers> _get_supplemental_headers();

// x-api-key, Content-Type and Accept, in that order.
Headers make_api_headers(const std::string& api_key);

// Returns `value` unchanged; throws ValueError when it holds "/", "\" or "..".
std::string _safe_path_segment(const std::string& value, const std::string& name);
// The decimal text of an integer or of an ASCII-digit string; throws
// ValueError "Invalid <label> id: <quoted>" for anything else.
std::string _path_id(const Json& value, const std::string& label);

// Result of a conditional GET: status 0 when no response arrived; text only
// for 200; etag only for 200 with an ETag header.
struct CondResponse {
  int status = 0;
  std::optional<std::string> text;
  std::optional<std::string> etag;
};

// GET with If-None-Match when `etag` is non-empty. Never throws for
// transport failures or statuses.
CondResponse _conditional_get(const std::string& url, const std::string& api_key, const Query& params = {},
                              const std::optional<std::string>& etag = std::nullopt);

// ----------------------------------------------------------- failure codes

inline constexpr const char* CODE_BAD_REMOTE = "bad_remote";
inline constexpr const char* CODE_AMBIGUOUS_TEAM = "ambiguous_team";
inline constexpr const char* CODE_REPO_AMBIGUOUS = "repo_ambiguous";
inline constexpr const char* CODE_REPO_CONFLICT = "repo_conflict";
inline constexpr const char* CODE_NOT_A_MEMBER = "not_a_member";
inline constexpr const char* CODE_CAPACITY = "capacity";
inline constexpr const char* CODE_KEY_REJECTED = "key_rejected";
inline constexpr const char* CODE_ACCOUNT_INACTIVE = "account_inactive";
inline constexpr const char* _AMBIGUITY_FALLBACK_MSG = "Project is in multiple accessible systems; pass --system <id>";

// The service answered and refused. The message is written for a person and
// may be shown verbatim (escaped, as any outside text).
class AgentApiError : public Error {
 public:
  AgentApiError(const std::string& message, int status, std::string code);
  int status;
  std::string code;
};

// A project in several accessible systems was asked for "its" system's
// history. Not an AgentApiError; carries the candidates the service sent.
class SystemAmbiguityError : public Error {
 public:
  SystemAmbiguityError(const std::string& message, Json candidate_systems);
  const Json& candidate_systems() const { return *candidates_; }

 private:
  std::shared_ptr<const Json> candidates_;
};

// A readable reason from an error body (message, error, or its first 500
// characters); never throws.
std::string _extract_error_body(const platform::http::Response& response) noexcept;
// The failure code from the body (an object, else null) or the status.
std::string code_for_response(int status, const Json& body) noexcept;
// Throws SystemAmbiguityError for a 409 whose body is a JSON object.
void _raise_on_409_ambiguity(const platform::http::Response& response);
// Always throws AgentApiError for a refused response.
[[noreturn]] void _handle_agent_error(const platform::http::Response& response);
[[noreturn]] void _handle_agent_error(const platform::http::Response& response, const Json& project_id);

// -------------------------------------------------------------- JSON verbs
// Each sends one request and returns the parsed body, or throws: Error
// "Network error<context>: ..." for a transport failure, Error "Invalid JSON
// response<context>: ..." for an accepted answer that is not JSON, and
// AgentApiError (or what the status handler throws) for any other status.
// A project id given to a verb only names the project in a 404 message.

using StatusHandler = std::function<void(const platform::http::Response&)>;

struct GetOptions {
  Query params{};
  std::string error_context{};
  Headers extra_headers{};
  StatusHandler status_handler{};
};
struct PostOptions {
  std::string error_context{};
  std::vector<int> accept_statuses{200, 201};
  Headers extra_headers{};
};
struct UnauthenticatedOptions {
  std::string error_context{};
  std::vector<int> accept_statuses{200, 201};
  bool raise_on_error = true;  // false: any other status returns its JSON body, or {"error": "http_<status>"}
};

Json _get_json(const std::string& url, const std::string& api_key, const GetOptions& options = {});
Json _get_json(const std::string& url, const std::string& api_key, const Json& project_id, const GetOptions& options);
Json _post_json(const std::string& url, const std::string& api_key, const Json& body, const PostOptions& options = {});
Json _post_json(const std::string& url, const std::string& api_key, const Json& body, const Json& project_id,
                const PostOptions& options);
// 204, and 200 with an empty body, give an empty map.
Json _delete_json(const std::string& url, const std::string& api_key, const std::string& error_context = "");
Json _delete_json(const std::string& url, const std::string& api_key, const Json& project_id,
                  const std::string& error_context);
// Sends no key and no supplemental headers (the device sign-in flow).
Json _post_json_unauthenticated(const std::string& url, const Json& body, const UnauthenticatedOptions& options = {});

// ------------------------------------------- key check and account listings

// (true, "") when the key works, else false and an explanation for the user.
// Never throws for an answer or a transport failure.
std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url);
// The listed items as sent, or null when the listing failed in any way.
// `why`, when given, receives the reason when the answer was over the cap
// or too slow, and is left alone otherwise.
Json list_projects(const std::string& api_key, const std::string& api_url, std::string* why = nullptr);
Json list_teams(const std::string& api_key, const std::string& api_url);
Json list_systems(const std::string& api_key, const std::string& api_url);
// The metadata bundle, or null on any failure; a bad id still throws ValueError.
Json get_project_metadata(const std::string& api_key, const std::string& api_url, const Json& project_id);

// ------------------------------------ attestations, specs, change history

Json upload_attestations(const std::string& api_key, const std::string& api_url, const Json& project_id,
                         const Json& attestations, const Headers& extra_headers = {});
Json fetch_attestation_stats(const std::string& api_key, const std::string& api_url, const Json& project_id,
                             int days = 30);
Json fetch_specs_list(const std::string& api_key, const std::string& api_url, const Json& project_id);
// (specs batch, new ETag); (null, nullopt) on 304, refusal, network failure
// or invalid JSON. Never throws for an answer.
std::pair<Json, std::optional<std::string>> fetch_all_specs(const std::string& api_key, const std::string& api_url,
                                                            const Json& project_id,
                                                            const std::optional<std::string>& etag = std::nullopt);
Json fetch_spec_content(const std::string& api_key, const std::string& api_url, const Json& project_id,
                        const std::string& domain);
// The body's change_specs list (empty when missing).
Json fetch_change_specs(const std::string& api_key, const std::string& api_url, const Json& project_id,
                        const std::string& status = "");
Json upload_change_spec_deltas(const std::string& api_key, const std::string& api_url, const Json& project_id,
                               const std::string& feature_slug, const Json& payload,
                               const Headers& extra_headers = {});

// Empty texts and lists are "not set" and are not sent.
struct ChangesFilter {
  std::string since{};
  std::vector<std::string> primitive_type{};
  std::string element{};
  std::vector<std::string> source{};
  std::string commit{};
  int limit = 50;
  bool include_findings = false;
  bool include_attestations = false;
  bool include_changes = true;
  std::vector<std::string> category{};
  std::string severity{};
};
struct SystemChangesFilter {
  std::string since{};
  std::vector<std::string> primitive_type{};
  std::string element{};
  std::vector<std::string> source{};
  std::string commit{};
  int limit = 50;
  bool include_surface = false;
};
struct FindingsFilter {
  std::string severity{};
  std::string category{};
  std::string feature_slug{};
  std::string source{};
  std::string since{};
  int limit = 50;
  int offset = 0;
};

Query _change_history_params(int limit, const std::string& since, const std::vector<std::string>& primitive_type,
                             const std::string& element, const std::vector<std::string>& source,
                             const std::string& commit);
Json get_changes(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const ChangesFilter& filter = {});
// `system_id` is an id or "auto"; with "auto" pass `project_id`, which is
// then sent (0 included). Throws SystemAmbiguityError for an ambiguous 409.
Json get_system_changes(const Json& system_id, const std::string& api_key, const std::string& api_url,
                        const SystemChangesFilter& filter = {});
Json get_system_changes(const Json& system_id, const std::string& api_key, const std::string& api_url,
                        const SystemChangesFilter& filter, const Json& project_id);
Json get_findings(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const FindingsFilter& filter = {});

// ---------------------------------------------- projects as a whole

struct CreateProjectOptions {
  std::string description{};
  std::optional<long long> clone_from_project_id{};  // sent when present, 0 included
  std::string clone_customization_hint{};            // sent when non-empty
  std::string repository_remote{};                   // sent when non-empty
};

Json fetch_public_catalog(const std::string& api_key, const std::string& api_url);
// Both return the project answer (the `data` member when there is one) and
// throw Error "Unexpected API response (missing projectId or title): ..."
// when it lacks either member.
Json create_project(const std::string& api_key, const std::string& api_url, const std::string& title,
                    const CreateProjectOptions& options = {});
Json resolve_project(const std::string& api_key, const std::string& api_url, const std::string& repository_remote);
// `team_id` is sent whenever it is not null (0 and "" included).
Json resolve_project(const std::string& api_key, const std::string& api_url, const std::string& repository_remote,
                     const Json& team_id);

// ---------------------------------------- context and declarative state

// The cached context map; throws Error on every failure.
Json fetch_context(const Json& project_id, const std::string& api_key, const std::string& api_url);
// {"systems": [...]} normalized, or null. The first form asks the service;
// the second builds it from the given list without a request (a null list
// asks the service).
Json fetch_system_context(const Json& project_id, const std::string& api_key, const std::string& api_url);
Json fetch_system_context(const Json& project_id, const std::string& api_key, const std::string& api_url,
                          const Json& systems);

// The names of the declarative state's artifacts, in the order they are
// fetched by default.
const std::vector<std::string>& declarative_artifacts();
// (content, new_etags, statuses), each a map keyed by artifact name; content
// always holds the four default names. Never throws for an answer.
using DeclarativeState = std::tuple<Json, Json, Json>;
DeclarativeState fetch_declarative_state_detailed(const Json& project_id, const std::string& api_key,
                                                  const std::string& api_url);
DeclarativeState fetch_declarative_state_detailed(
    const Json& project_id, const std::string& api_key, const std::string& api_url, const Json& etags,
    const std::optional<std::vector<std::string>>& artifact_names = std::nullopt);
std::pair<Json, Json> fetch_declarative_state(const Json& project_id, const std::string& api_key,
                                              const std::string& api_url);
std::pair<Json, Json> fetch_declarative_state(const Json& project_id, const std::string& api_key,
                                              const std::string& api_url, const Json& etags,
                                              const std::optional<std::vector<std::string>>& artifact_names =
                                                  std::nullopt);

Json _transform_context_response(const Json& data, const Json& project_id);
Json _transform_systems_response(const Json& systems);
std::string _declarative_path(const std::string& artifact_name);

// ------------------------------------------------- scoped rules and skills

struct RuleFilter {
  std::string rule_type{};
  std::string status{};
};
struct SkillFilter {
  std::string category{};
  std::string persona{};
};

// "/<scope>s/<id>/<primitive>", or "/<primitive>" for a team without id.
// Throws ValueError for an unknown scope, a missing id or a bad id.
std::string _context_scope_path(const std::string& scope, const Json& scope_id, const std::string& primitive);

Json fetch_scoped_rules(const std::string& scope, const Json& scope_id, const std::string& api_key,
                        const std::string& api_url, const RuleFilter& filter = {});
Json write_scoped_rule(const std::string& scope, const Json& scope_id, const std::string& api_key,
                       const std::string& api_url, const Json& rule_data);
Json create_rule(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const Json& rule_data);
Json fetch_scoped_skills(const std::string& scope, const Json& scope_id, const std::string& api_key,
                         const std::string& api_url, const SkillFilter& filter = {});
Json write_scoped_skill(const std::string& scope, const Json& scope_id, const std::string& api_key,
                        const std::string& api_url, const Json& skill_data);
Json create_skill(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const Json& skill_data);

// ------------------------------------------------ project knowledge

struct ProjectStateQuery {
  std::string path{};
  std::string include{};
  std::string lifecycle_state{};
  bool metadata_only = false;
};
struct CapabilityFilter {
  std::string category{};
  std::string feature{};
  std::string status{};
  std::string search{};
};
struct GuidanceQuery {
  std::string category{};
  std::vector<std::string> keywords{};
  std::string fmt{};
};

Json fetch_project_state(const Json& project_id, const std::string& api_key, const std::string& api_url,
                         const ProjectStateQuery& query = {});
Json fetch_source_of_truth_doc(const Json& project_id, const std::string& api_key, const std::string& api_url,
                               const std::string& doc_type);
Json fetch_architecture_spec(const Json& project_id, const std::string& api_key, const std::string& api_url);
Json fetch_element_details(const Json& project_id, const std::string& api_key, const std::string& api_url,
                           const std::string& element_id);
Json fetch_data_flows(const Json& project_id, const std::string& api_key, const std::string& api_url,
                      const std::string& trace_id = "");
Json fetch_capabilities(const Json& project_id, const std::string& api_key, const std::string& api_url,
                        const CapabilityFilter& filter = {});
Json fetch_rules(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const RuleFilter& filter = {});
Json fetch_tech_stack(const Json& project_id, const std::string& api_key, const std::string& api_url);
Json fetch_skills(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const SkillFilter& filter = {});
Json fetch_guidance(const std::string& api_key, const std::string& api_url, const std::string& intent,
                    const GuidanceQuery& query = {});
Json fetch_guardrails(const Json& project_id, const std::string& api_key, const std::string& api_url);
// {"system": [...], "project": [...]}, both lists whatever the answer.
Json fetch_custom_docs(const Json& project_id, const std::string& api_key, const std::string& api_url);
// `detail_type` is a text or a number ("context", "mappings", "architecture").
Json fetch_system_detail(const Json& system_id, const std::string& api_key, const std::string& api_url,
                         const Json& detail_type);

// ------------------------------------------------------------ memories

struct MemoryFilter {
  std::string category{};
  std::string source_agent{};
  std::string tag{};
};
struct ScopedMemoryFilter {
  std::string category{};
  std::string source_agent{};
  std::string tag{};
  std::string key{};
  std::string search{};
  std::optional<bool> resolved{};  // sent as "true"/"false" when present
  std::string status{};
};

Json _fetch_memories_raw(const Json& project_id, const std::string& api_key, const std::string& api_url,
                         const MemoryFilter& filter = {});
// A list of memories whatever the answer's shape.
Json fetch_memories(const Json& project_id, const std::string& api_key, const std::string& api_url,
                    const MemoryFilter& filter = {});
// {"memories", "facets"}.
Json fetch_memories_with_facets(const Json& project_id, const std::string& api_key, const std::string& api_url,
                                const MemoryFilter& filter = {});
// {"memories", "facets", "scope"}; throws ValueError for a scope other than
// project, team or system.
Json fetch_scoped_memories_with_facets(const std::string& scope, const Json& scope_id, const std::string& api_key,
                                       const std::string& api_url, const ScopedMemoryFilter& filter = {});
Json upload_memories(const Json& project_id, const std::string& api_key, const std::string& api_url,
                     const Json& memories);
Json upload_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                   const Json& memory);
Json upload_scoped_memory(const std::string& scope, const Json& scope_id, const std::string& api_key,
                          const std::string& api_url, const Json& memory);
// Archives (DELETE) or restores (POST .../restore) one memory by key.
Json set_scoped_memory_archived(const std::string& scope, const Json& scope_id, const std::string& key,
                                bool archived, const std::string& api_key, const std::string& api_url);

}  // namespace vorbix::protocol::http_client
