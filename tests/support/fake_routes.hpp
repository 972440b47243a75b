#pragma once
// Ready-made routes of the hosted service on a FakeService, one per endpoint
// shape, so tests script the service in one line. Each installs (or
// replaces) the route; script failures on the same path with fake.on().
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

// An answer whose body is `body` serialized as JSON.
Scripted json_answer(const Json& body, int status = 200);

namespace routes {

// "/api/agent/projects/<id>" and "/api/state/<id>".
std::string agent_project(long long project_id);
std::string state_project(long long project_id);
// "/api/agent" + the scope path: "/projects/42", "/teams/7", "/systems/3",
// or "" for a team without id.
std::string agent_scope(const std::string& scope, const Json& scope_id);

// Key check and listings: GET /api/agent/projects answers {"projects": [...]}.
void projects(FakeService& fake, const Json& projects);
void teams(FakeService& fake, const Json& teams);
void systems(FakeService& fake, const Json& systems);
void project_metadata(FakeService& fake, long long project_id, const Json& bundle);

// Attestation upload answering {"inserted": <number of attestations posted>}.
void attestation_upload(FakeService& fake, long long project_id);
void attestation_stats(FakeService& fake, long long project_id, const Json& stats);
// Each item the uploads to `project_id` so far carried for `commit`, in
// order (the log line with the archived record as "attestation").
std::vector<Json> uploaded(const FakeService& fake, long long project_id, const std::string& commit);

// Specs: the index, the batch with content (conditional on `etag` when
// non-empty), one domain, change specs and the delta upload.
void specs_list(FakeService& fake, long long project_id, const Json& specs);
void specs_batch(FakeService& fake, long long project_id, const Json& batch, const std::string& etag = "");
void spec_content(FakeService& fake, long long project_id, const std::string& domain, const std::string& content);
void change_specs(FakeService& fake, long long project_id, const Json& change_specs);
void spec_deltas_upload(FakeService& fake, long long project_id, const Json& answer);

// Change history and findings.
void project_changes(FakeService& fake, long long project_id, const Json& body);
void system_changes(FakeService& fake, const std::string& system_segment, const Json& body);  // "3" or "auto"
void system_ambiguity(FakeService& fake, const std::string& system_segment, const Json& candidates);
void findings(FakeService& fake, long long project_id, const Json& body);

// Projects as a whole. Resolve answers {"data": {projectId, title, created}}.
void public_catalog(FakeService& fake, const Json& projects);
void create_project(FakeService& fake, long long project_id, const std::string& title);
void resolve_project(FakeService& fake, long long project_id, const std::string& title, bool created = false);
// Resolve refused with a failure code, as the service words it.
void resolve_refused(FakeService& fake, int status, const std::string& code, const std::string& message);

// Context: /context/full with `body`, and one declarative artifact served as
// YAML (conditional on `etag` when non-empty).
void context_full(FakeService& fake, long long project_id, const Json& body);
void declarative(FakeService& fake, long long project_id, const std::string& segment, const std::string& yaml,
                 const std::string& etag = "");

// Scoped rules, skills and memories at a hosted scope. The write routes
// answer 201 with the posted map plus "operation": "created".
void scoped_rules(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& rules);
void scoped_skills(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& skills);
void scoped_rule_write(FakeService& fake, const std::string& scope, const Json& scope_id);
void scoped_skill_write(FakeService& fake, const std::string& scope, const Json& scope_id);
void scoped_memories(FakeService& fake, const std::string& scope, const Json& scope_id, const Json& memories);
void scoped_memory_write(FakeService& fake, const std::string& scope, const Json& scope_id);
// DELETE of the key answers 204; POST .../restore answers {"restored": true}.
void scoped_memory_archive(FakeService& fake, const std::string& scope, const Json& scope_id, const std::string& key);

// Project knowledge.
void guardrails(FakeService& fake, long long project_id, const Json& rules);
void custom_docs(FakeService& fake, long long project_id, const Json& system_docs, const Json& project_docs);
void project_memories(FakeService& fake, long long project_id, const Json& memories);
void project_state(FakeService& fake, long long project_id, const Json& body);

// Device sign-in. The init route answers `flow` with `status`; the token
// route answers authorization_pending (status 400) `pending` times, then
// `final_answer` for every later poll.
void device_init(FakeService& fake, const Json& flow, int status = 200);
void device_token(FakeService& fake, int pending, const Scripted& final_answer);
Scripted device_approval(const std::string& api_key, const std::string& user_email);
Scripted device_error(const std::string& error);  // {"error": error}, status 400

// Everything a full context refresh of `project_id` asks for, with small
// plausible answers: context (no systems), the four declarative artifacts
// with ETags (rules without), the specs batch, guardrails, skills, custom
// docs and memories. Override single routes afterwards.
void full_project(FakeService& fake, long long project_id);

// The one project a commit road sets up and records into: listed with
// `title` for `setup project`, refreshed in full, taking uploads.
void road_project(FakeService& fake, long long project_id, const std::string& title);

}  // namespace routes
}  // namespace vorbix::testing
