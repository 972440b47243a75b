// The server's sync tool against the fake service: linking an unlinked
// repository by its origin, the whole sync, and a refused resolution as the
// agent sees it through the protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_npm.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_host.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/mcp_server/sync_tool.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

namespace tool = vorbix::mcp_server::sync_tool;
using ::testing::HasSubstr;

class SyncTool : public ::testing::Test {
 protected:
  SyncTool() {
    home.setenv("VORBIX_API_URL", fake.url());
    home.setenv("VORBIX_API_KEY", "key-1");
    repo.git({"remote", "add", "origin", "https://github.com/acme/shop.git"});
    routes::full_project(fake, 42);
    routes::attestation_upload(fake, 42);
  }
  Json config() const { return shared_services::shared::load_local_config(repo.root()); }

  // A `sync` call as an agent makes it, through the protocol: the text of
  // the error it is answered with, the server closed cleanly after.
  std::string sync_error_over_protocol() const {
    JsonRpcDriver server(repo.root());
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync","arguments":{}}})");
    const auto line = server.read_line();
    if (!line) {
      ADD_FAILURE() << "no answer to the sync call";
      return "";
    }
    const Json result = platform::json::loads(*line)["result"];
    EXPECT_EQ(result["isError"], true);
    const std::string text = result["content"][0]["text"];
    EXPECT_EQ(server.close_and_wait(5.0), 0);
    return text;
  }

  TempHome home;
  FakeService fake;
  TempRepo repo;
};

TEST_F(SyncTool, LinksByOriginThenSyncsAndSavesTheTeam) {
  routes::resolve_project(fake, 42, "Shop");
  EXPECT_EQ(tool::call(repo.root(), Json{{"team_id", 7}}),
            R"({"project_id":42,"attestations_uploaded":true,"cache_refreshed":true,"platform_skills":"left to the next `vorbix sync`"})");
  EXPECT_EQ(config()["project_id"], 42);
  EXPECT_EQ(config()["team_id"], 7);
  // Linked now: no second resolution.
  const auto resolutions = [&] {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.path == "/api/agent/projects/resolve";
    return n;
  };
  EXPECT_EQ(resolutions(), 1);
  EXPECT_EQ(tool::call(repo.root(), Json::object()),
            R"({"project_id":42,"attestations_uploaded":true,"cache_refreshed":true,"platform_skills":"left to the next `vorbix sync`"})");
  EXPECT_EQ(resolutions(), 1);
  EXPECT_EQ(tool::tool_info().name, "sync");
}

// An install that cannot reach its registry hangs for minutes; the tool answers
// long before an MCP client gives up, and says the install is still to come.
TEST_F(SyncTool, AnswersWithoutWaitingForThePlatformSkillInstall) {
  routes::resolve_project(fake, 42, "Shop");
  const FakeNpm npm(home, "sleep");
  JsonRpcDriver server(repo.root());
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync","arguments":{}}})");
  const auto line = server.read_line(30.0);
  ASSERT_TRUE(line) << "no answer within 30 s";
  const Json result = platform::json::loads(*line)["result"];
  EXPECT_EQ(result["isError"], false);
  const Json answer = platform::json::loads(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["cache_refreshed"], true);
  EXPECT_EQ(answer["platform_skills"], tool::PLATFORM_SKILLS_DEFERRED);
  EXPECT_TRUE(npm.argv().empty());
  EXPECT_EQ(server.close_and_wait(5.0), 0);

  // Once the package is in place, the answer says so.
  repo.write("skills-lock.json", R"({"version":1,"skills":{"vorbix-review":{"source":"vorbix/engineering"}}})");
  repo.write(".agents/skills/vorbix-review/SKILL.md", "---\nname: Review\n---\nBody\n");
  EXPECT_EQ(platform::json::loads(tool::call(repo.root(), Json::object()))["platform_skills"],
            tool::PLATFORM_SKILLS_INSTALLED);
}

TEST_F(SyncTool, ARefusedResolutionIsAnErrorWithTheRemedy) {
  routes::resolve_refused(fake, 409, "ambiguous_team", "You belong to several teams");
  const std::string text = sync_error_over_protocol();
  EXPECT_THAT(text, HasSubstr("You belong to several teams"));
  EXPECT_THAT(text, HasSubstr("`team_id` argument on the MCP sync tool"));
  EXPECT_FALSE(config().contains("project_id"));
}

// A checkout whose own api_url the key may not go to: the pending
// attestation is archived all the same, nothing is sent, and the agent is
// told why.
TEST_F(SyncTool, ARefusedUrlStillArchivesThenNamesTheRefusal) {
  home.unsetenv("VORBIX_API_URL");
  shared_services::shared::save_local_config(repo.root(), Json{{"project_id", 42}, {"api_url", "https://elsewhere.example"}});
  repo.write("a.txt", "a\n");
  repo.stage();
  const std::string hash = shared_services::shared::get_staged_diff_hash(repo.root());
  const std::string sha = repo.commit("a", false);
  repo.write(paths::commit_attestation(repo.root()).lexically_relative(repo.root()).string(),
             "staged_diff_hash: " + hash + "\nsummary: Adds a\n");

  // The refusal's own reason, and no word of a missing key: the key is there.
  const std::string text = sync_error_over_protocol();
  EXPECT_THAT(text, ::testing::StartsWith("API URL https://elsewhere.example in "
                                          ".vorbix/.platform/config.yaml is not permitted"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("API key not configured")));
  try {
    tool::call(repo.root(), Json::object());
    ADD_FAILURE() << "the refusal was not raised";
  } catch (const mcp_server::server::ToolError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("API URL https://elsewhere.example"));
  }

  EXPECT_FALSE(std::filesystem::exists(paths::commit_attestation(repo.root())));
  EXPECT_TRUE(std::filesystem::exists(paths::attestations_dir(repo.root()) / (sha + ".yaml")));
  EXPECT_TRUE(std::filesystem::exists(paths::example_attestation(repo.root())));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
