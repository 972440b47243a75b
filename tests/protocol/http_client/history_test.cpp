// Attestations, specs, change history and findings: paths, query order,
// bodies, result shapes and failure texts.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

class HistoryTest : public ClientTest {};

TEST_F(HistoryTest, UploadAttestationsPostsTheListAndAcceptsOnly200) {
  routes::attestation_upload(fake, 42);
  Json records = Json::parse(R"([{"commit":"abc","summary":"s"},{"commit":"def"}])");
  Json answer = hc::upload_attestations(key, url, 42, records, {{"X-Agent-Session-Id", "sess-1"}});
  EXPECT_EQ(answer, Json({{"inserted", 2}}));
  auto req = sent();
  EXPECT_EQ(req.path, "/api/agent/projects/42/attestations");
  EXPECT_EQ(Json::parse(req.body), Json({{"attestations", records}}));
  EXPECT_EQ(req.header("X-Agent-Session-Id"), "sess-1");

  fake.on("POST", "/api/agent/projects/42/attestations", json_answer({{"inserted", 2}}, 201));
  auto refused = catch_as<hc::AgentApiError>([&] { hc::upload_attestations(key, url, 42, records); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 201);

  fake.on("POST", "/api/agent/projects/42/attestations", Scripted{429, ""});
  EXPECT_EQ(error_text([&] { hc::upload_attestations(key, url, 42, records); }),
            "API rate limit exceeded (HTTP 429). Try again shortly.");
  fake.on("POST", "/api/agent/projects/42/attestations", Scripted{200, "<html>"});
  EXPECT_EQ(error_text([&] { hc::upload_attestations(key, url, 42, records); })
                .rfind("Invalid JSON response uploading attestations: ", 0),
            0u);
  EXPECT_EQ(error_text([&] {
              hc::upload_attestations(key, "http://127.0.0.1:" + std::to_string(closed_port()), 42, records);
            }).rfind("Network error uploading attestations: ", 0),
            0u);
}

TEST_F(HistoryTest, StatsAndSpecIndex) {
  routes::attestation_stats(fake, 42, {{"totals", {{"cost", 1.5}}}});
  EXPECT_EQ(hc::fetch_attestation_stats(key, url, 42), Json({{"totals", {{"cost", 1.5}}}}));
  EXPECT_EQ(sent().path, "/api/agent/projects/42/attestations/stats");
  EXPECT_EQ(sent().query, "days=30");
  fake.clear_requests();
  hc::fetch_attestation_stats(key, url, 42, 7);
  EXPECT_EQ(sent().query, "days=7");

  fake.clear_requests();
  routes::specs_list(fake, 42, Json::parse(R"([{"domain":"auth","updated_at":"2024-01-01"}])"));
  EXPECT_EQ(hc::fetch_specs_list(key, url, 42)["specs"][0]["domain"], "auth");
  EXPECT_EQ(sent().path, "/api/state/42/specs");
  EXPECT_EQ(sent().query, "");

  fake.on("GET", "/api/state/42/specs", Scripted{500, R"({"error":"boom"})"});
  auto error = catch_as<hc::AgentApiError>([&] { hc::fetch_specs_list(key, url, 42); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Server error (HTTP 500): boom");
  EXPECT_EQ(error->code, "boom");
}

TEST_F(HistoryTest, SpecsBatchIsConditionalAndNeverThrows) {
  Json batch{{"specs", Json::array({{{"domain", "auth"}, {"content", "# A"}}})}, {"canonical_docs", Json::array()}};
  routes::specs_batch(fake, 42, batch, "\"s1\"");
  auto [body, etag] = hc::fetch_all_specs(key, url, 42);
  EXPECT_EQ(body, batch);
  EXPECT_EQ(etag, "\"s1\"");
  EXPECT_EQ(sent().query, "include_content=true");
  EXPECT_FALSE(sent().header("If-None-Match"));

  auto unchanged = hc::fetch_all_specs(key, url, 42, "\"s1\"");
  EXPECT_TRUE(unchanged.first.is_null());
  EXPECT_FALSE(unchanged.second);
  EXPECT_EQ(fake.requests().back().header("If-None-Match"), "\"s1\"");

  fake.on("GET", "/api/state/42/specs", Scripted{200, batch.dump()});
  auto untagged = hc::fetch_all_specs(key, url, 42);
  EXPECT_EQ(untagged.first, batch);
  EXPECT_FALSE(untagged.second);

  LogCapture log;
  fake.on("GET", "/api/state/42/specs", Scripted{200, "{broken", {{"ETag", "\"x\""}}});
  auto broken = hc::fetch_all_specs(key, url, 42);
  EXPECT_TRUE(broken.first.is_null());
  EXPECT_FALSE(broken.second);
  EXPECT_EQ(log.messages(platform::log::Level::debug),
            std::vector<std::string>{"Invalid JSON from specs batch for project 42"});

  fake.on("GET", "/api/state/42/specs", Scripted{403, "{}"});
  EXPECT_TRUE(hc::fetch_all_specs(key, url, 42).first.is_null());
  auto offline = hc::fetch_all_specs(key, "http://127.0.0.1:" + std::to_string(closed_port()), 42);
  EXPECT_TRUE(offline.first.is_null());
  EXPECT_FALSE(offline.second);
}

TEST_F(HistoryTest, SpecContentChecksBothSegments) {
  routes::spec_content(fake, 42, "auth", "# Auth");
  EXPECT_EQ(hc::fetch_spec_content(key, url, 42, "auth")["content"], "# Auth");
  EXPECT_EQ(sent().path, "/api/state/42/specs/auth");

  fake.clear_requests();
  EXPECT_EQ(error_text([&] { hc::fetch_spec_content(key, url, 42, "a/b"); }),
            "domain contains invalid characters: 'a/b'");
  EXPECT_EQ(error_text([&] { hc::fetch_spec_content(key, url, 42, ".."); }), "domain contains invalid characters: '..'");
  EXPECT_EQ(error_text([&] { hc::fetch_spec_content(key, url, "4/2", "auth"); }),
            "project_id contains invalid characters: '4/2'");
  EXPECT_TRUE(fake.requests().empty());

  fake.on("GET", "/api/state/42/specs/billing", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::fetch_spec_content(key, url, 42, "billing"); }).rfind("Project 42 not found", 0), 0u);
  EXPECT_EQ(error_text([&] {
              hc::fetch_spec_content(key, "http://127.0.0.1:" + std::to_string(closed_port()), 42, "billing");
            }).rfind("Network error fetching spec for domain 'billing': ", 0),
            0u);
}

TEST_F(HistoryTest, ChangeSpecsAndDeltaUpload) {
  routes::change_specs(fake, 42, Json::parse(R"([{"feature_slug":"login","status":"open"}])"));
  EXPECT_EQ(hc::fetch_change_specs(key, url, 42, "all")[0]["feature_slug"], "login");
  EXPECT_EQ(sent().path, "/api/state/42/specs/changes");
  EXPECT_EQ(sent().query, "status=all");
  fake.clear_requests();
  hc::fetch_change_specs(key, url, 42);
  EXPECT_EQ(sent().query, "");

  fake.on("GET", "/api/state/42/specs/changes", json_answer(Json::object()));
  EXPECT_EQ(hc::fetch_change_specs(key, url, 42), Json::array());

  routes::spec_deltas_upload(fake, 42, {{"status", "merged"}});
  fake.clear_requests();
  Json payload = Json::parse(R"({"deltas":[1],"feature_slug":"override","base":"x"})");
  EXPECT_EQ(hc::upload_change_spec_deltas(key, url, 42, "login", payload), Json({{"status", "merged"}}));
  EXPECT_EQ(sent().path, "/api/agent/projects/42/specs/deltas");
  EXPECT_EQ(sent().body, R"({"feature_slug": "override", "deltas": [1], "base": "x"})");

  fake.on("POST", "/api/agent/projects/42/specs/deltas", json_answer({}, 201));
  EXPECT_TRUE(catch_as<hc::AgentApiError>([&] { hc::upload_change_spec_deltas(key, url, 42, "login", Json::object()); }));
}

TEST_F(HistoryTest, ProjectChangesQueryOrder) {
  routes::project_changes(fake, 42, {{"changes", Json::array()}});
  struct Case {
    hc::ChangesFilter filter;
    std::string query;
  };
  const Case cases[] = {
      {{}, "limit=50"},
      {{.include_changes = false}, "limit=50&include_changes=false"},
      {{.primitive_type = {}}, "limit=50"},
      {{.primitive_type = {"element", "connection"}}, "limit=50&type=element%2Cconnection"},
      {{.since = "2024-01-01T00:00:00Z",
        .primitive_type = {"element"},
        .element = "api",
        .source = {"live", "attestation"},
        .commit = "abc1234",
        .limit = 10,
        .include_findings = true,
        .include_attestations = true,
        .include_changes = false,
        .category = {"rules", "security"},
        .severity = "error"},
       "limit=10&since=2024-01-01T00%3A00%3A00Z&type=element&element=api&source=live%2Cattestation&commit=abc1234"
       "&include_findings=true&include_attestations=true&include_changes=false&category=rules%2Csecurity"
       "&severity=error"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    EXPECT_EQ(hc::get_changes(42, key, url, c.filter), Json({{"changes", Json::array()}}));
    EXPECT_EQ(sent().path, "/api/agent/projects/42/changes");
    EXPECT_EQ(sent().query, c.query);
  }
  fake.clear_requests();
  EXPECT_EQ(error_text([&] { hc::get_changes("4 2", key, url); }), "Invalid project id: '4 2'");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HistoryTest, SystemChangesAutoAndAmbiguity) {
  routes::system_changes(fake, "auto", {{"projects", Json::array()}});
  hc::get_system_changes("auto", key, url, {}, 7);
  EXPECT_EQ(sent().path, "/api/agent/systems/auto/changes");
  EXPECT_EQ(sent().query, "limit=50&project_id=7");

  fake.clear_requests();
  routes::system_changes(fake, "3", {{"projects", Json::array()}});
  hc::get_system_changes(3, key, url, {.since = "2024-01-01", .include_surface = true}, 0);
  EXPECT_EQ(sent().path, "/api/agent/systems/3/changes");
  EXPECT_EQ(sent().query, "limit=50&since=2024-01-01&include_surface=true&project_id=0");
  fake.clear_requests();
  hc::get_system_changes("3", key, url);
  EXPECT_EQ(sent().query, "limit=50");

  routes::system_ambiguity(fake, "auto", Json::parse(R"([{"id":3,"name":"core","description":"d"}])"));
  auto ambiguous = catch_as<hc::SystemAmbiguityError>([&] { hc::get_system_changes("auto", key, url, {}, 7); });
  ASSERT_TRUE(ambiguous);
  EXPECT_STREQ(ambiguous->what(), "Project is in 2 systems");
  EXPECT_EQ(ambiguous->candidate_systems().size(), 1u);

  fake.on("GET", "/api/agent/systems/auto/changes", Scripted{409, "conflict text"});
  auto refused = catch_as<hc::AgentApiError>([&] { hc::get_system_changes("auto", key, url, {}, 7); });
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), "conflict text");
  fake.on("GET", "/api/agent/systems/auto/changes", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::get_system_changes("auto", key, url, {}, 7); }).rfind("Project 7 not found", 0), 0u);
  EXPECT_EQ(error_text([&] { hc::get_system_changes("Auto", key, url); }), "Invalid system id: 'Auto'");
}

TEST_F(HistoryTest, FindingsQueryOrder) {
  routes::findings(fake, 42, {{"findings", Json::array()}, {"total", 0}});
  hc::get_findings(42, key, url);
  EXPECT_EQ(sent().path, "/api/agent/projects/42/findings");
  EXPECT_EQ(sent().query, "limit=50&offset=0");
  fake.clear_requests();
  hc::get_findings(42, key, url,
                   {.severity = "error", .category = "operations", .feature_slug = "login", .source = "arch-review",
                    .since = "30d", .limit = 10, .offset = 20});
  EXPECT_EQ(sent().query, "limit=10&offset=20&severity=error&category=operations&feature_slug=login"
                          "&source=arch-review&since=30d");
  EXPECT_EQ(error_text([&] {
              hc::get_findings(42, key, "http://127.0.0.1:" + std::to_string(closed_port()));
            }).rfind("Network error fetching findings: ", 0),
            0u);
}

}  // namespace
}  // namespace vorbix::testing
