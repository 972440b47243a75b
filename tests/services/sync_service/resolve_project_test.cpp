// Project resolution: the remedy table, every failure as a reason and a
// code, what success saves, and the archive-first order.
#include <gtest/gtest.h>
#include "services/sync_service/network_fixture.hpp"

namespace vorbix::testing {
namespace {

TEST(SyncRemedy, TableAndFallback) {
  EXPECT_EQ(sync::remedy("key_rejected"), "Run `vorbix auth login`.");
  EXPECT_EQ(sync::remedy("config_unwritable"),
            "The project resolved but the id could not be saved. Fix permissions on .vorbix/.platform/config.yaml "
            "\xE2\x80\x94 until then every sync re-resolves.");
  EXPECT_EQ(sync::remedy("no_origin"),
            "vorbix identifies a repo by its origin remote, and this one has none. Add one with `git remote add "
            "origin <url>`.");
  for (const std::optional<std::string>& code :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("unreachable"),
        std::optional<std::string>("bad_response"), std::optional<std::string>("access_denied")}) {
    EXPECT_EQ(sync::remedy(code), "They will upload on the next `vorbix sync` that can reach a project.");
  }
}

class SyncResolve : public SyncFixture {
 public:
  SyncResolve() {
    shared_services::shared::save_local_config(root(), Json{{"api_url", "kept"}, {"agents", {"claude-code"}}});
    repo.git({"remote", "add", "origin", "https://bob:secret-token@github.com/Acme/App.git"});
  }
  sync::ProjectResolution resolve(const Json& team_id = nullptr) {
    return sync::resolve_project_id(root(), "key-1", fake.url(), team_id);
  }
  std::vector<RecordedRequest> resolves() const { return fake.requests_to("POST", "/api/agent/projects/resolve"); }
  Json last_body() const { return Json::parse(resolves().back().body); }
};

TEST_F(SyncResolve, SuccessSavesTheIntegerIdAndTheTeamUsed) {
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", "42"}, {"title", "T"}}));
  const auto result = resolve(Json(0));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.project_id, 42);
  EXPECT_EQ(result.title, "T");
  EXPECT_FALSE(result.created);
  EXPECT_FALSE(result.reason);
  EXPECT_EQ(last_body(), (Json{{"repositoryRemote", "https://github.com/Acme/App.git"}, {"teamId", 0}}));

  const Json saved = config();
  EXPECT_EQ(saved["project_id"], 42);
  EXPECT_TRUE(saved["project_id"].is_number_integer());
  EXPECT_EQ(saved["team_id"], 0);
  EXPECT_EQ(saved["api_url"], "kept");
  EXPECT_EQ(saved["agents"], Json::array({"claude-code"}));
}

TEST_F(SyncResolve, TeamIdComesFromTheConfigurationOnlyWhenNotGiven) {
  routes::resolve_project(fake, 7, "Made", true);
  auto result = resolve();
  EXPECT_TRUE(result.created);
  EXPECT_FALSE(last_body().contains("teamId"));
  EXPECT_FALSE(config().contains("team_id"));

  shared_services::shared::save_local_config(root(), Json{{"team_id", 7}});
  result = resolve();
  EXPECT_EQ(last_body()["teamId"], 7);
  EXPECT_EQ(result.project_id, 7);
}

TEST_F(SyncResolve, AmbiguousTeamPassesTheServiceReasonAndSavesNothing) {
  routes::resolve_refused(fake, 409, "ambiguous_team", "You belong to teams 3 and 5; name one.");
  const Json before = config();
  const auto result = resolve();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.code, "ambiguous_team");
  EXPECT_EQ(result.reason, "You belong to teams 3 and 5; name one.");
  EXPECT_EQ(sync::remedy(result.code),
            "You belong to several teams. Retry naming one of the ids above \xE2\x80\x94 `vorbix sync --team-id <id>` "
            "on the CLI, the `team_id` argument on the MCP sync tool. It is saved, so this is asked once.");
  EXPECT_EQ(config(), before);
}

TEST_F(SyncResolve, FailuresBecomeReasonsAndCodes) {
  struct Case {
    const char* what;
    sync::ProjectResolution (*run)(SyncResolve&);
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no key", [](SyncResolve& t) { return sync::resolve_project_id(t.root(), "", t.fake.url()); }, "not_signed_in",
       "not signed in"},
      {"no url", [](SyncResolve& t) { return sync::resolve_project_id(t.root(), "k", ""); }, "not_signed_in",
       "not signed in"},
      {"answer without projectId",
       [](SyncResolve& t) {
         t.fake.on("POST", "/api/agent/projects/resolve", json_answer({{"title", "T"}}));
         return t.resolve();
       },
       "unreachable", "could not reach vorbix (RuntimeError)"},
      {"unusable text id",
       [](SyncResolve& t) {
         t.fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", "abc"}, {"title", "T"}}));
         return t.resolve();
       },
       "bad_response", "the server returned no usable project id"},
      {"null id",
       [](SyncResolve& t) {
         t.fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", nullptr}, {"title", "T"}}));
         return t.resolve();
       },
       "bad_response", "the server returned no usable project id"},
      {"service down",
       [](SyncResolve& t) { return sync::resolve_project_id(t.root(), "k", "http://127.0.0.1:1"); }, "unreachable",
       "could not reach vorbix (RuntimeError)"},
  };
  for (const auto& c : cases) {
    const auto result = c.run(*this);
    EXPECT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
    EXPECT_FALSE(result.project_id) << c.what;
  }
  EXPECT_FALSE(config().contains("project_id"));
}

TEST_F(SyncResolve, NoOriginSendsNothing) {
  repo.git({"remote", "remove", "origin"});
  const auto result = resolve();
  EXPECT_EQ(result.code, "no_origin");
  EXPECT_EQ(result.reason, "this repo has no origin remote");
  EXPECT_TRUE(resolves().empty());
}

TEST_F(SyncResolve, UnwritableConfigurationIsNotOk) {
  routes::resolve_project(fake, 42, "T");
  const auto config_file = paths::config_yaml(root());
  std::filesystem::remove(config_file);
  std::filesystem::create_directories(config_file);  // a directory where the file should be
  const auto result = resolve();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.code, "config_unwritable");
  EXPECT_EQ(result.reason->rfind("could not save the project id locally (", 0), 0u) << *result.reason;
}

TEST_F(SyncResolve, ResolveIfUnlinkedArchivesFirstAndSkipsLinkedRepositories) {
  routes::resolve_project(fake, 42, "T");
  shared_services::shared::save_local_config(root(), Json{{"project_id", 12}});
  auto [archived, resolution] = sync::resolve_if_unlinked(root(), "k", fake.url());
  EXPECT_FALSE(archived.found);
  EXPECT_FALSE(resolution);
  EXPECT_TRUE(resolves().empty());

  for (const Json& unlinked : {Json(0), Json(""), Json()}) {
    shared_services::shared::save_local_config(root(), Json{{"project_id", unlinked}});
    auto [again, resolved] = sync::resolve_if_unlinked(root(), "k", fake.url());
    ASSERT_TRUE(resolved) << unlinked.dump();
    EXPECT_EQ(resolved->project_id, 42);
  }
}

TEST_F(SyncResolve, TheArchiveHappensBeforeTheRequestEvenWhenResolutionFails) {
  repo.write("a.txt", "a\n");
  repo.stage();
  const std::string hash = shared_services::shared::get_staged_diff_hash(root());
  repo.commit("first", false);
  spill(paths::commit_attestation(root()), "---\nstaged_diff_hash: " + hash +
                                               "\ntask_type: feature\nsummary: first commit\nrules:\n  checked: "
                                               "true\n  applicable: []\n---\n");
  bool pending_at_request = true;
  fake.on_handler("POST", "/api/agent/projects/resolve", [&](const RecordedRequest&) {
    pending_at_request = std::filesystem::exists(paths::commit_attestation(root()));
    return json_answer({{"message", "down"}}, 503);
  });
  auto [archived, resolution] = sync::resolve_if_unlinked(root(), "k", fake.url());
  EXPECT_TRUE(archived.found);
  EXPECT_FALSE(archived.error) << *archived.error;
  ASSERT_TRUE(resolution);
  EXPECT_FALSE(resolution->ok());
  EXPECT_FALSE(pending_at_request);
}

}  // namespace
}  // namespace vorbix::testing
