// Full context, systems and the declarative artifacts.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

class ContextTest : public ClientTest {};

TEST_F(ContextTest, ContextIsReshapedWithDefaultsForMissingKeysOnly) {
  routes::context_full(fake, 42, Json::object());
  Json empty = hc::fetch_context("42", key, url);
  EXPECT_EQ(empty.dump(),
            R"({"project_id":42,"schema_version":"1.0.0","context_hash":null,"architecture":[],"capabilities":[],)"
            R"("rules":[],"systems":[],"fetched_at":null})");
  EXPECT_EQ(sent().path, "/api/agent/projects/42/context/full");
  EXPECT_EQ(sent().query, "");

  routes::context_full(fake, 42,
                       {{"rules", nullptr},
                        {"extra", 1},
                        {"schema_version", "2.0.0"},
                        {"systems", Json::parse(R"([{"id":3,"name":"core"}])")}});
  Json full = hc::fetch_context(42, key, url);
  EXPECT_TRUE(full["rules"].is_null());
  EXPECT_FALSE(full.contains("extra"));
  EXPECT_EQ(full["schema_version"], "2.0.0");
  EXPECT_EQ(full["systems"], Json::parse(R"([{"id":3,"name":"core"}])"));
}

TEST_F(ContextTest, ContextFailuresAreItsOwnRuntimeErrors) {
  const std::string not_found =
      "Project 42 not found or not accessible with current API key (HTTP 404). If you expected access, run `vorbix "
      "auth login` to re-authenticate and get a user-scoped key that inherits your full account access.";
  struct Case {
    Scripted answer;
    std::string message;
  };
  const Case cases[] = {
      {Scripted{404, ""}, not_found},
      {Scripted{401, "{}"}, "API key was rejected (HTTP 401). Run `vorbix auth login` to re-authenticate, or check "
                            "your API key in Settings > Agent API."},
      {Scripted{403, "{}"}, "Access denied (HTTP 403). If you're using a project-scoped key, the project may not be "
                            "in its allowlist. If you're using a user-scoped key, your account doesn't have access to "
                            "this resource. Run `vorbix auth login` to re-authenticate as a different user, or "
                            "contact a project owner."},
      {Scripted{201, "{}"}, "API returned status 201"},
      {Scripted{302, "", {{"Location", "/elsewhere"}}}, "API returned status 302"},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/api/agent/projects/42/context/full", c.answer);
    auto error = catch_as<Error>([&] { hc::fetch_context(42, key, url); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), c.message);
    EXPECT_EQ(error->kind(), "RuntimeError");
  }
  fake.on("GET", "/api/agent/projects/42/context/full", Scripted{200, "{"});
  EXPECT_EQ(error_text([&] { hc::fetch_context(42, key, url); }).rfind("Invalid JSON response: ", 0), 0u);
  EXPECT_EQ(error_text([&] {
              hc::fetch_context(42, key, "http://127.0.0.1:" + std::to_string(closed_port()));
            }).rfind("Network error fetching context: ", 0),
            0u);
  fake.clear_requests();
  EXPECT_EQ(error_text([&] { hc::fetch_context("1/../../admin", key, url); }), "Invalid project id: '1/../../admin'");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ContextTest, SystemsAreNormalized) {
  Json systems = Json::parse(R"([
    {"id": 3, "name": "core", "context": "ctx", "memberProjects": [1, 2], "mappings": [{"a": 1}], "x": 0},
    {"id": null, "name": "dropped"}, {"id": 0}, {"id": ""}, {"name": "no id"},
    {"id": 4, "context": null},
    {"id": 5, "name": null, "context": ""}
  ])");
  Json result = hc::fetch_system_context(42, key, url, systems);
  EXPECT_EQ(result.dump(),
            R"({"systems":[{"id":3,"name":"core","context":"ctx","member_projects":[1,2],"mappings":[{"a":1}]},)"
            R"({"id":4,"name":"","context":"","member_projects":[],"mappings":[]},)"
            R"({"id":5,"name":null,"context":"","member_projects":[],"mappings":[]}]})");
  EXPECT_TRUE(hc::fetch_system_context(42, key, url, Json::array()).is_null());
  EXPECT_TRUE(hc::fetch_system_context(42, key, url, Json::parse(R"([{"id":0}])")).is_null());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(catch_as<TypeError>([&] { hc::fetch_system_context(42, key, url, Json::parse("[null]")); }));
}

TEST_F(ContextTest, SystemsFetchedFromTheServiceFailSoftly) {
  routes::context_full(fake, 42, {{"systems", Json::parse(R"([{"id":3}])")}});
  EXPECT_EQ(hc::fetch_system_context(42, key, url)["systems"][0]["id"], 3);

  LogCapture log;
  fake.on("GET", "/api/agent/projects/42/context/full", Scripted{500, "{}"});
  EXPECT_TRUE(hc::fetch_system_context(42, key, url).is_null());
  EXPECT_TRUE(log.messages(platform::log::Level::warning).empty());

  fake.on("GET", "/api/agent/projects/42/context/full", Scripted{200, "{}", {}, 2.0});
  {
    hc::network_budget budget(0.2);
    EXPECT_TRUE(hc::fetch_system_context(42, key, url).is_null());
  }
  fake.on("GET", "/api/agent/projects/42/context/full", Scripted{200, "not json"});
  EXPECT_TRUE(hc::fetch_system_context(42, key, url).is_null());
  EXPECT_EQ(log.messages(platform::log::Level::warning),
            std::vector<std::string>(2, "Failed to fetch system context for project 42"));

  fake.on("GET", "/api/agent/projects/42/context/full", Scripted{200, "[]"});
  EXPECT_TRUE(catch_as<TypeError>([&] { hc::fetch_system_context(42, key, url); }));
  EXPECT_EQ(error_text([&] { hc::fetch_system_context("-1", key, url); }), "Invalid project id: '-1'");
}

TEST_F(ContextTest, DeclarativeArtifactsAreFetchedOneByOne) {
  routes::declarative(fake, 42, "declarative", "state: 1\n", "\"st\"");
  routes::declarative(fake, 42, "map", "map: 1\n", "\"mp\"");
  routes::declarative(fake, 42, "rules", "rules: []\n");
  fake.on("GET", "/api/state/42/diagram", Scripted{404, "{}"});

  auto [content, etags, statuses] = hc::fetch_declarative_state_detailed(42, key, url, {{"vorbixstate", "\"st\""}});
  EXPECT_EQ(content.dump(), R"({"vorbixstate":null,"vorbixmap":"map: 1\n","vorbixrules":"rules: []\n","vorbixdiagram":null})");
  EXPECT_EQ(etags, Json({{"vorbixmap", "\"mp\""}}));
  EXPECT_EQ(statuses.dump(), R"({"vorbixstate":304,"vorbixmap":200,"vorbixrules":200,"vorbixdiagram":404})");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* paths[] = {"/api/state/42/declarative", "/api/state/42/map", "/api/state/42/rules",
                         "/api/state/42/diagram"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].path, paths[i]);
    EXPECT_EQ(reqs[i].query, "format=yaml");
  }
  EXPECT_EQ(reqs[0].header("If-None-Match"), "\"st\"");
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(reqs[i].header("If-None-Match"));
}

TEST_F(ContextTest, DeclarativeSubsetsAndFailures) {
  routes::declarative(fake, 42, "diagram", "d: 1\n");
  routes::declarative(fake, 42, "custom", "c: 1\n");
  auto [content, etags, statuses] =
      hc::fetch_declarative_state_detailed(42, key, url, nullptr, std::vector<std::string>{"vorbixdiagram", "custom"});
  EXPECT_EQ(content.dump(),
            R"({"vorbixstate":null,"vorbixmap":null,"vorbixrules":null,"vorbixdiagram":"d: 1\n","custom":"c: 1\n"})");
  EXPECT_EQ(etags, Json::object());
  EXPECT_EQ(statuses.dump(), R"({"vorbixdiagram":200,"custom":200})");

  fake.clear_requests();
  auto nothing = hc::fetch_declarative_state(42, key, url, Json::object(), std::vector<std::string>{});
  EXPECT_EQ(nothing.first.size(), 4u);
  EXPECT_EQ(nothing.second, Json::object());
  EXPECT_TRUE(fake.requests().empty());

  auto [offline_content, offline_etags, offline_statuses] =
      hc::fetch_declarative_state_detailed(42, key, "http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(offline_statuses.dump(), R"({"vorbixstate":0,"vorbixmap":0,"vorbixrules":0,"vorbixdiagram":0})");
  EXPECT_TRUE(offline_content["vorbixstate"].is_null());

  EXPECT_EQ(error_text([&] { hc::fetch_declarative_state(" 1", key, url); }), "Invalid project id: ' 1'");
  EXPECT_EQ(hc::_declarative_path("vorbixstate"), "declarative");
  EXPECT_EQ(hc::_declarative_path("other"), "other");
}

}  // namespace
}  // namespace vorbix::testing
