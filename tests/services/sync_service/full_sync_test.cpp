// The workspace steps of the refresh and the full sync sequence against the
// fake service, with a fake npm first on PATH.
#include <gtest/gtest.h>

#include <map>

#include "services/sync_service/network_fixture.hpp"
#include "support/console_capture.hpp"
#include "support/fake_npm.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
namespace installer = vorbix::hooks::installer;

// Every file outside .git/ and .vorbix/, with its bytes.
std::map<std::string, std::string> workspace_files(const stdfs::path& root) {
  // Paths are stored relative to the root and sorted by the map, so two snapshots compare equal
  // exactly when names and contents agree.
  std::map<std::string, std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".git" || rel == ".vorbix") {
      // The iterator would enter the directory on its next step, so this must be called before
      // continue. Without it the files below .git and .vorbix would still be collected.
      it.disable_recursion_pending();
      continue;
    }
    // Directories get a marker in place of bytes, so a newly made empty directory also shows up as
    // a difference.
    files[rel] = it->is_regular_file() ? slurp(it->path()) : std::string("<dir>");
  }
  return files;
}

// The constructor prepares the answers of the fake service before each test body: a full project,
// one skill named deploy and an accepted attestation upload. GoogleTest builds a new fixture for
// each test, so a route replaced in one does not reach another.
class WorkspaceSync : public SyncFixture {
 public:
  WorkspaceSync() {
    routes::full_project(fake, kProject);
    routes::scoped_skills(fake, "project", kProject,
                          Json::array({{{"contextType", "skill:deploy"}, {"source", "project"},
                                        {"metadata", {{"name", "Deploy"}, {"description", "Ship it"}}},
                                        {"content", "Deploy steps"}}}));
    routes::attestation_upload(fake, kProject);
  }
  void configure_agents(const Json& agents) {
    // The present configuration is read first and only agents is replaced, so the other settings,
    // such as the project link, stay in place.
    Json cfg = config();
    cfg["agents"] = agents;
    shared_services::shared::save_local_config(root(), cfg);
  }
  // A commit and its pending attestation, archived by the next sync.
  // A commit and the attestation of its change, not yet archived.
  void pend_attestation() {
    // The counter is raised before use, so the file holds "a 1" and then "a 2". A second call with
    // the same content would leave nothing to stage.
    repo.write("a.txt", "a " + std::to_string(++pended_) + "\n");
    repo.stage();
    // The hash has to be taken between staging and committing, because after the commit the staged
    // diff is empty and the attestation would no longer describe this change.
    const std::string hash = shared_services::shared::get_staged_diff_hash(root());
    repo.commit("a", false);
    spill(paths::commit_attestation(root()), "staged_diff_hash: " + hash + "\nsummary: Adds a\nagent: claude-code\n");
  }
  int pended_ = 0;
};

TEST_F(WorkspaceSync, AnInteractiveRefreshWritesTheAgentsBlocksSkillsAndInstallsThePackageOnce) {
  FakeNpm npm(home);
  configure_agents(Json::array({"claude-code", "gemini-cli"}));
  ASSERT_TRUE(sync::refresh_context_cache("key-1", fake.url(), root(), kProject, true));
  EXPECT_EQ(npm.argv().size(), 1u);
  EXPECT_NE(slurp(root() / "CLAUDE.md").find("Project ID: 42"), std::string::npos);
  EXPECT_NE(slurp(root() / "GEMINI.md").find("(`deploy`)"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(root() / ".claude/skills/vorbix-deploy/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(root() / ".gemini/skills/vorbix-deploy/SKILL.md"));
  // Gemini is not filled by the package: its platform skill is bridged.
  EXPECT_TRUE(stdfs::exists(root() / ".gemini/skills/vorbix-review/SKILL.md"));

  // The second refresh repeats the first under the same conditions, and the count of npm runs
  // stays at one, so an installed package is not installed again.
  ASSERT_TRUE(sync::refresh_context_cache("key-1", fake.url(), root(), kProject, true));
  EXPECT_EQ(npm.argv().size(), 1u);
}

// Each skill, doc and spec domain becomes files in the work tree, so one
// answer writes at most a few hundred of each, the first in the service's
// order, and one line says how many were left out.
TEST_F(WorkspaceSync, AnAnswerOfThousandsWritesTheFirstFewHundred) {
  FakeNpm npm(home, "fail");
  configure_agents(Json::array({"claude-code"}));
  Json skills = Json::array();
  // The names carry their position, s0 to s1999, so the files on disk show which part of the
  // answer was taken: s199 is the last one written and s200 the first left out.
  for (int i = 0; i < 2000; ++i)
    skills.push_back({{"contextType", "skill:s" + std::to_string(i)}, {"source", "project"}, {"content", "Do it"}});
  routes::scoped_skills(fake, "project", kProject, skills);
  Json specs = Json::array();
  for (int i = 0; i < 250; ++i) specs.push_back({{"domain", "d" + std::to_string(i)}, {"content", "# D\n"}});
  // The batch answer replaces the specs of the fixture with 250 domains. The same limit of 200
  // then leaves 50 out, which is the number expected in the message.
  routes::specs_batch(fake, kProject, {{"specs", specs}, {"canonical_docs", Json::array()}});
  // A failed ASSERT_TRUE in here leaves only the lambda, not the test, so the checks below still
  // run and may fail as a consequence.
  const Streams printed = capture_streams([&] { ASSERT_TRUE(sync::refresh_context_cache("key-1", fake.url(), root(), kProject, true)); });

  const auto count = [](const stdfs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++n;
    return n;
  };
  // The limit holds in both places where skills are written, the agent's own directory and the one
  // under .vorbix.
  EXPECT_EQ(count(root() / ".claude" / "skills"), 200u);
  EXPECT_EQ(count(paths::skills_dir(root())), 200u);
  EXPECT_TRUE(stdfs::exists(root() / ".claude/skills/vorbix-s199/SKILL.md"));
  EXPECT_FALSE(stdfs::exists(root() / ".claude/skills/vorbix-s200"));
  EXPECT_EQ(count(paths::specs_dir(root())), 200u);
  EXPECT_TRUE(stdfs::exists(paths::specs_dir(root()) / "d199"));
  EXPECT_NE(printed.err.find("The service listed 2000 skills; the first 200 were written and 1800 left out"),
            std::string::npos) << printed.err;
  EXPECT_NE(printed.err.find("The service listed 250 spec domains; the first 200 were written and 50 left out"),
            std::string::npos) << printed.err;
}

TEST_F(WorkspaceSync, TheHookRefreshChangesNothingOutsideVorbix) {
  FakeNpm npm(home);
  configure_agents(Json::array({"claude-code", "gemini-cli"}));
  // The user's own CLAUDE.md is there beforehand, so the test catches a changed file as well as a
  // new one.
  repo.write("CLAUDE.md", "# Mine\n");
  // The snapshot is taken after all preparation, so any difference can come only from the refresh.
  const auto before = workspace_files(root());
  // The final false selects the refresh as a hook runs it. The same agents are configured as in
  // the interactive test, where true makes it write their files and run npm.
  ASSERT_TRUE(sync::refresh_context_cache("key-1", fake.url(), root(), kProject, false));
  EXPECT_EQ(workspace_files(root()), before);
  EXPECT_TRUE(npm.argv().empty());
}

TEST_F(WorkspaceSync, WithoutAKeyEveryOfflineStepStillRuns) {
  configure_agents(Json::array({"claude-code"}));
  Json cfg = config();
  cfg["installed_at"] = "2024-01-01T00:00:00Z";
  shared_services::shared::save_local_config(root(), cfg);
  stdfs::create_directories(root() / "scripts");
  installer::write_shell_script(root() / "scripts/vorbix-attestation-check.sh",
                                hooks::scripts::attestation_pre_commit_script());
  installer::write_shell_script(root() / "scripts/vorbix-post-commit-upload.sh",
                                hooks::scripts::post_commit_upload_script());
  // Outdated content is put in place so that the comparison further down proves the example was
  // rewritten and not merely found.
  spill(paths::example_attestation(root()), "stale example\n");
  pend_attestation();

  // The missing key is passed as nullopt. Both results are then false, yet the local work is done,
  // so callers must not read two false values as a sync that did nothing.
  const Json result = sync::run_sync(root(), std::nullopt, fake.url(), kProject);
  EXPECT_EQ(result.dump(), R"({"attestations_uploaded":false,"cache_refreshed":false})");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  // Archiving needs no network: the pending file disappears and its copy is named after the commit
  // it belongs to, here the current head.
  EXPECT_TRUE(stdfs::exists(attestations() / (repo.head() + ".yaml")));
  EXPECT_EQ(slurp(paths::example_attestation(root())), hooks::scripts::example_attestation());
  EXPECT_TRUE(installer::is_vorbix_installed(root()));
  EXPECT_NE(slurp(root() / ".mcp.json").find("\"vorbix\""), std::string::npos);
  EXPECT_NE(slurp(root() / ".gitignore").find(".vorbix/"), std::string::npos);
}

TEST_F(WorkspaceSync, LinkedBothStepsRunAndARefusedUploadStillRefreshes) {
  pend_attestation();
  EXPECT_EQ(sync::run_sync(root(), std::string("key-1"), fake.url(), kProject).dump(),
            R"({"attestations_uploaded":true,"cache_refreshed":true})");
  EXPECT_TRUE(stdfs::exists(root() / "CLAUDE.md"));

  // This later route takes the place of the fixture's accepting one, so only the upload now
  // answers 500 while the project routes keep working.
  fake.on("POST", routes::agent_project(kProject) + "/attestations", json_answer({{"error", "down"}}, 500));
  // The first sync has used up the earlier attestation, so a new commit is needed for the refused
  // upload to have something to send.
  pend_attestation();
  // The two results are independent: a refused upload gives false for its own step and does not
  // stop the refresh after it.
  EXPECT_EQ(sync::run_sync(root(), std::string("key-1"), fake.url(), kProject).dump(),
            R"({"attestations_uploaded":false,"cache_refreshed":true})");
  // A key alone is not enough. With a project id of zero neither step reports success, although
  // the routes for the real project are still there to answer.
  for (const Json& empty : {Json(0), Json("")}) {
    EXPECT_EQ(sync::run_sync(root(), std::string("key-1"), fake.url(), empty).dump(),
              R"({"attestations_uploaded":false,"cache_refreshed":false})");
  }
}

}  // namespace
}  // namespace vorbix::testing
