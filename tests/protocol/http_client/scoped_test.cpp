// Scoped rules and skills: the scope path, its refusals and the verbs'
// project naming.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

// The team scope may go without an ID, and the path then loses its scope prefix: "team" with null
// gives "/rules", while "team" with 7 gives "/teams/7/skills". System and project have no such
// short form, as the refusals below show.
TEST(ScopePath, BuildsOrRefuses) {
  EXPECT_EQ(hc::_context_scope_path("team", nullptr, "rules"), "/rules");
  EXPECT_EQ(hc::_context_scope_path("team", 7, "skills"), "/teams/7/skills");
  EXPECT_EQ(hc::_context_scope_path("project", "42", "rules"), "/projects/42/rules");
  EXPECT_EQ(hc::_context_scope_path("system", 3, "rules"), "/systems/3/rules");
  // Zero is a usable ID. A check that took 0 for a missing value would refuse this call instead of
  // giving "/projects/0/rules".
  EXPECT_EQ(hc::_context_scope_path("project", 0, "rules"), "/projects/0/rules");
  struct Case {
    std::string scope;
    Json id;
    std::string message;
  };
  // Scope names match by exact case, so "Project" is refused. A null ID has its own message, while
  // an ID of the wrong form is echoed: text in quotes, so "" shows as '', and numbers bare, so -1
  // shows as -1.
  const Case refused[] = {
      {"personal", 1, "Invalid hosted context scope: personal"},
      {"auto", nullptr, "Invalid hosted context scope: auto"},
      {"Project", 1, "Invalid hosted context scope: Project"},
      {"system", nullptr, "system scope requires an ID"},
      {"project", nullptr, "project scope requires an ID"},
      {"team", "", "Invalid team id: ''"},
      {"team", -1, "Invalid team id: -1"},
      {"project", "4 2", "Invalid project id: '4 2'"},
      {"system", "\xd9\xa3", "Invalid system id: '\xd9\xa3'"},
  };
  for (const auto& c : refused) {
    auto error = catch_as<ValueError>([&] { hc::_context_scope_path(c.scope, c.id, "rules"); });
    // This has to be an ASSERT: the next line reads through the error, which is empty when nothing
    // was thrown.
    ASSERT_TRUE(error) << c.scope;
    EXPECT_EQ(std::string(error->what()), c.message);
  }
}

class ScopedTest : public ClientTest {};

TEST_F(ScopedTest, FetchesSendTheirFiltersInOrder) {
  // A null team and team 7 are different routes in the fake, so both are set up before the table
  // runs.
  routes::scoped_rules(fake, "team", nullptr, Json::array());
  routes::scoped_rules(fake, "team", 7, Json::array());
  routes::scoped_skills(fake, "system", 3, Json::array());
  struct Case {
    std::function<Json()> call;
    std::string path;
    std::string query;
  };
  // The option rule_type travels under the name "type", and status follows it. An option left
  // empty is dropped from the query rather than sent as "type=", which is why the second row
  // expects no query at all.
  const Case cases[] = {
      {[&] { return hc::fetch_scoped_rules("team", nullptr, key, url); }, "/api/agent/rules", ""},
      {[&] { return hc::fetch_scoped_rules("team", 7, key, url, {.rule_type = "", .status = ""}); },
       "/api/agent/teams/7/rules", ""},
      {[&] { return hc::fetch_scoped_rules("team", 7, key, url, {.rule_type = "adr", .status = "active"}); },
       "/api/agent/teams/7/rules", "type=adr&status=active"},
      {[&] { return hc::fetch_scoped_skills("system", 3, key, url, {.category = "testing", .persona = "qa"}); },
       "/api/agent/systems/3/skills", "category=testing&persona=qa"},
      {[&] { return hc::fetch_scoped_skills("system", 3, key, url, {.persona = "qa"}); },
       "/api/agent/systems/3/skills", "persona=qa"},
  };
  for (const auto& c : cases) {
    // This drops the recorded requests but keeps the routes, which were set up once before the
    // loop.
    fake.clear_requests();
    c.call();
    EXPECT_EQ(sent().path, c.path);
    EXPECT_EQ(sent().query, c.query);
  }
}

TEST_F(ScopedTest, WritesPostTheDataUnchangedAndAccept201) {
  routes::scoped_rule_write(fake, "project", 5);
  // The "extra" member is there to show that members beyond the name and type reach the service as
  // given, neither dropped nor refused.
  Json rule = Json::parse(R"({"name":"n","ruleType":"constraint","extra":[1]})");
  Json answer = hc::create_rule(5, key, url, rule);
  EXPECT_EQ(answer["operation"], "created");
  EXPECT_EQ(sent().path, "/api/agent/projects/5/rules");
  EXPECT_EQ(sent_body(), rule);

  fake.clear_requests();
  routes::scoped_skill_write(fake, "team", nullptr);
  // With a null team the write goes to the same unprefixed form as the fetch, "/api/agent/skills".
  hc::write_scoped_skill("team", nullptr, key, url, {{"name", "s"}});
  EXPECT_EQ(sent().path, "/api/agent/skills");
  fake.clear_requests();
  routes::scoped_skill_write(fake, "project", 5);
  hc::create_skill(5, key, url, {{"name", "s"}});
  EXPECT_EQ(sent().path, "/api/agent/projects/5/skills");

  // This replaces the answer set for the same route at the top of the test. A 204 is a success in
  // HTTP, yet the write refuses it.
  fake.on("POST", "/api/agent/projects/5/rules", Scripted{204, ""});
  EXPECT_TRUE(catch_as<hc::AgentApiError>([&] { hc::write_scoped_rule("project", 5, key, url, rule); }));
}

// A 404 names the ID for the project scope alone; a team fetch gets the general wording. The
// rfind(text, 0) == 0 form checks a prefix, so the rest of the message may vary.
TEST_F(ScopedTest, FailuresNameScopeAndProject) {
  fake.on("GET", "/api/agent/projects/5/rules", Scripted{404, ""});
  fake.on("GET", "/api/agent/teams/7/rules", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_rules("project", 5, key, url); }).rfind("Project 5 not found", 0), 0u);
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_rules("team", 7, key, url); }).rfind("Resource not found", 0), 0u);

  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // Fetch errors use the plural, "team rules", and write errors the singular, "team rule", so the
  // two wordings must be kept apart.
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_rules("team", 7, key, closed); }).rfind("Network error fetching team rules: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_skills("system", 3, key, closed); })
                .rfind("Network error fetching system skills: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::write_scoped_rule("team", 7, key, closed, Json::object()); })
                .rfind("Network error writing team rule: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::write_scoped_skill("project", 5, key, closed, Json::object()); })
                .rfind("Network error writing project skill: ", 0),
            0u);
  // The status is accepted here and the body then fails to parse, so this error comes from a later
  // step than the 404s above.
  fake.on("GET", "/api/agent/teams/7/skills", Scripted{200, "{"});
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_skills("team", 7, key, url); })
                .rfind("Invalid JSON response fetching team skills: ", 0),
            0u);

  // The list is emptied so that the last check can show that none of these three calls sent a
  // request: scope and ID are checked before the network is used.
  fake.clear_requests();
  EXPECT_EQ(error_text([&] { hc::fetch_rules(nullptr, key, url); }), "project scope requires an ID");
  EXPECT_EQ(error_text([&] { hc::fetch_skills(nullptr, key, url); }), "project scope requires an ID");
  EXPECT_EQ(error_text([&] { hc::write_scoped_rule("personal", nullptr, key, url, Json::object()); }),
            "Invalid hosted context scope: personal");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
