// nlohmann first: the platform JSON header needs the complete type.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "support/fake_routes.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

Scripted json_answer(const Json& body, int status) {
  // Fields not set here, such as the content type, keep the defaults of Scripted.
  Scripted answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

namespace routes {

namespace {

// A string id is used without the quotes dump() would add: "auto" gives auto, and the number 3
// gives 3.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Echoes the posted map back with the operation the service reports.
void echo_write(FakeService& fake, const std::string& path) {
  fake.on_handler("POST", path, [](const RecordedRequest& req) {
    // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
    // object. Such a body, like an array or a number, is therefore answered as an empty map plus
    // the operation, still with 201.
    Json stored = Json::parse(req.body, nullptr, false);
    if (!stored.is_object()) stored = Json::object();
    // Overwrites an "operation" the client may have posted itself.
    stored["operation"] = "created";
    return json_answer(stored, 201);
  });
}

}  // namespace

std::string agent_project(long long project_id) { return "/api/agent/projects/" + std::to_string(project_id); }
std::string state_project(long long project_id) { return "/api/state/" + std::to_string(project_id); }

// The plural is made by adding an "s", so ("team", 7) gives "/api/agent/teams/7". A null id drops
// the scope from the path whatever `scope` says.
std::string agent_scope(const std::string& scope, const Json& scope_id) {
  if (scope_id.is_null()) return "/api/agent";
  return "/api/agent/" + scope + "s/" + id_text(scope_id);
}

void projects(FakeService& fake, const Json& projects) {
  // create_project uses this same path with POST, so both routes can be installed together.
  // Creating a project does not change the list served here.
  fake.on("GET", "/api/agent/projects", json_answer({{"projects", projects}}));
}

void teams(FakeService& fake, const Json& teams) { fake.on("GET", "/api/agent/teams", json_answer({{"teams", teams}})); }

void systems(FakeService& fake, const Json& systems) {
  fake.on("GET", "/api/agent/systems", json_answer({{"systems", systems}}));
}

void project_metadata(FakeService& fake, long long project_id, const Json& bundle) {
  fake.on("GET", agent_project(project_id) + "/metadata", json_answer(bundle));
}

void attestation_upload(FakeService& fake, long long project_id) {
  fake.on_handler("POST", agent_project(project_id) + "/attestations", [](const RecordedRequest& req) {
    // The service reads bodies as Python does, NaN and Infinity included.
    Json body = platform::json::try_loads(req.body).value_or(Json());
    // is_object() and contains() come first because operator[] on a mutable Json throws for a
    // non-object such as a number, and adds a null member for a missing key. A body without an
    // "attestations" array counts as 0 and is still answered with 200; one with two entries gives
    // {"inserted": 2}.
    size_t count = body.is_object() && body.contains("attestations") && body["attestations"].is_array()
                       ? body["attestations"].size()
                       : 0;
    return json_answer({{"inserted", count}});
  });
}

void attestation_stats(FakeService& fake, long long project_id, const Json& stats) {
  fake.on("GET", agent_project(project_id) + "/attestations/stats", json_answer(stats));
}

void specs_list(FakeService& fake, long long project_id, const Json& specs) {
  // This is the same GET path as specs_batch, so a project serves either the index or the batch,
  // whichever was installed last.
  fake.on("GET", state_project(project_id) + "/specs", json_answer({{"specs", specs}}));
}

void specs_batch(FakeService& fake, long long project_id, const Json& batch, const std::string& etag) {
  std::string path = state_project(project_id) + "/specs";
  // An empty `etag` means a plain answer on every request, with no conditional handling.
  if (etag.empty()) {
    fake.on("GET", path, json_answer(batch));
  } else {
    // on_conditional takes the body as text, hence the dump() here instead of json_answer.
    fake.on_conditional(path, batch.dump(), etag);
  }
}

void spec_content(FakeService& fake, long long project_id, const std::string& domain, const std::string& content) {
  // `domain` goes into the path as it stands, so the caller passes it in the form the client
  // requests. A domain called "changes" would land on the change_specs route.
  fake.on("GET", state_project(project_id) + "/specs/" + domain,
          json_answer({{"domain", domain}, {"content", content}}));
}

void change_specs(FakeService& fake, long long project_id, const Json& change_specs) {
  fake.on("GET", state_project(project_id) + "/specs/changes", json_answer({{"change_specs", change_specs}}));
}

void spec_deltas_upload(FakeService& fake, long long project_id, const Json& answer) {
  // Uploads go under the agent path, while the spec reads above are under the state path. The
  // answer is fixed and does not depend on what was posted.
  fake.on("POST", agent_project(project_id) + "/specs/deltas", json_answer(answer));
}

void project_changes(FakeService& fake, long long project_id, const Json& body) {
  fake.on("GET", agent_project(project_id) + "/changes", json_answer(body));
}

void system_changes(FakeService& fake, const std::string& system_segment, const Json& body) {
  // The segment is text rather than a number so that "auto" can stand where an id would. Each
  // segment is a route of its own: answering "3" does not answer "auto".
  fake.on("GET", "/api/agent/systems/" + system_segment + "/changes", json_answer(body));
}

void system_ambiguity(FakeService& fake, const std::string& system_segment, const Json& candidates) {
  // Takes the place of system_changes for the same segment, since method and path are equal. Only
  // the 409 status and the candidates tell the client that it has to choose a system.
  fake.on("GET", "/api/agent/systems/" + system_segment + "/changes",
          json_answer({{"message", "Project is in 2 systems"}, {"candidate_systems", candidates}}, 409));
}

void findings(FakeService& fake, long long project_id, const Json& body) {
  fake.on("GET", agent_project(project_id) + "/findings", json_answer(body));
}

void public_catalog(FakeService& fake, const Json& projects) {
  fake.on("GET", "/api/projects/public/catalog", json_answer({{"projects", projects}}));
}

void create_project(FakeService& fake, long long project_id, const std::string& title) {
  // Answers 201, unlike resolve_project, which answers 200 even with `created` true and reports
  // creation only in the body.
  fake.on("POST", "/api/agent/projects", json_answer({{"data", {{"projectId", project_id}, {"title", title}}}}, 201));
}

void resolve_project(FakeService& fake, long long project_id, const std::string& title, bool created) {
  fake.on("POST", "/api/agent/projects/resolve",
          json_answer({{"data", {{"projectId", project_id}, {"title", title}, {"created", created}}}}));
}

void resolve_refused(FakeService& fake, int status, const std::string& code, const std::string& message) {
  // Shares its route with resolve_project, so the later call of the two wins. "code" and "message"
  // sit at the top level, not under "data" as in a successful answer.
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"code", code}, {"message", message}}, status));
}

void context_full(FakeService& fake, long long project_id, const Json& body) {
  fake.on("GET", agent_project(project_id) + "/context/full", json_answer(body));
}

void declarative(FakeService& fake, long long project_id, const std::string& segment, const std::string& yaml,
                 const std::string& etag) {
  std::string path = state_project(project_id) + "/" + segment;
  if (etag.empty()) {
    // The YAML goes out verbatim, so json_answer, which would serialize it as a quoted JSON
    // string, cannot be used, and the content type is set by hand.
    Scripted answer{200, yaml};
    answer.content_type = "application/yaml";
    fake.on("GET", path, answer);
  } else {
    fake.on_conditional(path, yaml, etag);
  }
}

void scoped_rules(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& rules) {
  fake.on("GET", agent_scope(scope, scope_id) + "/rules", json_answer({{"rules", rules}}));
}

void scoped_skills(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& skills) {
  // For scope "project" and id 42 this is /api/agent/projects/42/skills, the route full_project
  // fills with an empty list. Call this after it to serve other skills.
  fake.on("GET", agent_scope(scope, scope_id) + "/skills", json_answer({{"skills", skills}}));
}

void scoped_rule_write(FakeService& fake, const std::string& scope, const Json& scope_id) {
  // Only the POST is scripted. The posted rule is echoed but not stored, so the list from
  // scoped_rules stays as the test set it.
  echo_write(fake, agent_scope(scope, scope_id) + "/rules");
}

void scoped_skill_write(FakeService& fake, const std::string& scope, const Json& scope_id) {
  echo_write(fake, agent_scope(scope, scope_id) + "/skills");
}

void scoped_memories(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& memories) {
  // The facets are empty whatever `memories` holds; they are not computed from the entries.
  Json body{{"memories", memories},
            {"facets", {{"categories", Json::array()}, {"sourceAgents", Json::array()}, {"tags", Json::array()}}},
            {"scope", scope}};
  // For scope "project" with an id this is the same route as project_memories, and the later call
  // replaces the earlier. The two bodies differ only in the "scope" member.
  fake.on("GET", agent_scope(scope, scope_id) + "/memories", json_answer(body));
}

void scoped_memory_write(FakeService& fake, const std::string& scope, const Json& scope_id) {
  echo_write(fake, agent_scope(scope, scope_id) + "/memories");
}

void scoped_memory_archive(FakeService& fake, const std::string& scope, const Json& scope_id, const std::string& key) {
  // `key` is appended unescaped, so it must match the form the client puts in the URL.
  std::string path = agent_scope(scope, scope_id) + "/memories/" + key;
  fake.on("DELETE", path, Scripted{204, ""});
  // The two routes share no state: a restore is answered the same whether or not a DELETE came
  // before it.
  fake.on("POST", path + "/restore", json_answer({{"restored", true}}));
}

void guardrails(FakeService& fake, long long project_id, const Json& rules) {
  // The resolved rules have a path of their own, apart from the "/rules" list scoped_rules serves
  // for the same project, so a test that needs both must install both.
  fake.on("GET", agent_project(project_id) + "/govern/rules/resolved", json_answer({{"rules", rules}}));
}

void custom_docs(FakeService& fake, long long project_id, const Json& system_docs, const Json& project_docs) {
  fake.on("GET", agent_project(project_id) + "/custom-docs",
          json_answer({{"system", system_docs}, {"project", project_docs}}));
}

void project_memories(FakeService& fake, long long project_id, const Json& memories) {
  // Facets are sent as empty arrays rather than left out, so a client that reads them finds the
  // expected shape.
  Json body{{"memories", memories},
            {"facets", {{"categories", Json::array()}, {"sourceAgents", Json::array()}, {"tags", Json::array()}}}};
  fake.on("GET", agent_project(project_id) + "/memories", json_answer(body));
}

void project_state(FakeService& fake, long long project_id, const Json& body) {
  fake.on("GET", agent_project(project_id) + "/state", json_answer(body));
}

void full_project(FakeService& fake, long long project_id) {
  // The capabilities and systems are present but empty, and the hash and fetch time are constants,
  // so repeated refreshes get identical answers.
  context_full(fake, project_id,
               {{"schema_version", "1.0.0"},
                {"context_hash", "ctx-1"},
                {"architecture", Json::array({{{"name", "api"}, {"type", "service"}}})},
                {"capabilities", Json::array()},
                {"rules", Json::array({{{"name", "no-secrets"}, {"ruleType", "constraint"}}})},
                {"systems", Json::array()},
                {"fetched_at", "2024-01-01T00:00:00Z"}});
  // The inner quotes belong to the value: an HTTP entity tag is a quoted string. Each artifact has
  // its own tag, so a mix-up between them shows.
  declarative(fake, project_id, "declarative", "elements: []\n", "\"state-1\"");
  declarative(fake, project_id, "map", "nodes: []\n", "\"map-1\"");
  // Without a tag this one takes the unconditional branch of declarative, so a refresh also covers
  // an artifact that is sent in full each time.
  declarative(fake, project_id, "rules", "rules: []\n");
  declarative(fake, project_id, "diagram", "diagram: {}\n", "\"diagram-1\"");
  specs_batch(fake, project_id,
              {{"specs", Json::array({{{"domain", "auth"}, {"content", "# Auth\n"}}})},
               {"canonical_docs", Json::array()}},
              "\"specs-1\"");
  guardrails(fake, project_id, Json::array());
  // The number converts to a JSON integer, which agent_scope turns into the same project path the
  // neighbouring routes use.
  scoped_skills(fake, "project", project_id, Json::array());
  custom_docs(fake, project_id, Json::array(), Json::array());
  project_memories(fake, project_id, Json::array());
}

std::vector<Json> uploaded(const FakeService& fake, long long project_id, const std::string& commit) {
  std::vector<Json> items;
  // Reads the recorded requests rather than any stored result, so order follows the requests first
  // and then the position within each posted array.
  for (const auto& request : fake.requests_to("POST", agent_project(project_id) + "/attestations")) {
    const auto body = platform::json::try_loads(request.body);
    // Bodies that do not parse or are not objects are skipped, so a malformed upload shows up as
    // missing items, not as an exception.
    if (!body || !body->is_object()) continue;
    for (const Json& item : platform::json::member(*body, "attestations"))
      if (item.is_object() && item.value("commit", "") == commit) items.push_back(item);
  }
  return items;
}

void road_project(FakeService& fake, long long project_id, const std::string& title) {
  projects(fake, Json::array({{{"id", project_id}, {"title", title}}}));
  full_project(fake, project_id);
  // full_project covers only what a refresh reads, so the upload route is added separately.
  attestation_upload(fake, project_id);
}

void device_init(FakeService& fake, const Json& flow, int status) {
  fake.on("POST", "/api/auth/device/init", json_answer(flow, status));
}

void device_token(FakeService& fake, int pending, const Scripted& final_answer) {
  // With `pending` 2 the sequence is 400, 400, final answer. A negative count is raised to 0
  // before the cast, which would otherwise turn it into an enormous size.
  std::vector<Scripted> answers(static_cast<std::size_t>(std::max(pending, 0)), device_error("authorization_pending"));
  answers.push_back(final_answer);
  fake.on_sequence("POST", "/api/auth/device/token", answers);
}

Scripted device_approval(const std::string& api_key, const std::string& user_email) {
  return json_answer({{"api_key", api_key}, {"user_email", user_email}});
}

// "Still pending" and a real refusal both carry status 400, so a client has to tell them apart by
// the "error" text.
Scripted device_error(const std::string& error) { return json_answer({{"error", error}}, 400); }

}  // namespace routes
}  // namespace vorbix::testing
