// The post-commit run's context refresh, in the detached child it hands the
// refresh to: one child per repository at a time, and a cache that a child
// killed mid-write leaves whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "commands/sync/sync_fixture.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kContext = routes::agent_project(kProject) + "/context/full";

// The second commit comes while the first one's refresh still waits for the
// service's answer: its record goes out once (from its own hook, or from the
// child, which sends what waits after the refresh, when the machine is slow
// enough that the child gets there first), it starts no refresh of its own,
// and the one refresh brings the service's context.
TEST(HookContextRefresh, TwoCommitsInARowStartAtMostOneRefreshChild) {
  SyncRepo s;
  Scripted slow = json_answer({{"schema_version", "1.0.0"},
                               {"architecture", Json::array({{{"name", "billing"}, {"type", "service"}}})},
                               {"systems", Json::array()}});
  slow.delay = 1.0;
  s.fake.on("GET", kContext, slow);
  std::vector<Outcome> commits;
  std::vector<std::string> shas;
  for (const char* file : {"a.txt", "b.txt"}) {
    s.stage_change(file);
    s.attest(s.valid_attestation());
    commits.push_back(s.commit(s.path()));
    ASSERT_EQ(commits.back().status, 0) << commits.back().all();
    shas.push_back(s.repo.head());
  }
  EXPECT_THAT(commits[0].all(), HasSubstr("Uploaded 1 attestation(s)"));
  EXPECT_THAT(commits[0].all(), HasSubstr("Context refresh started"));
  EXPECT_THAT(commits[1].all(), Not(HasSubstr("Context refresh started")));
  EXPECT_THAT(commits[1].all(), Not(HasSubstr("Context refreshed\n")));

  ASSERT_TRUE(s.refresh_ended());
  std::map<std::string, int> sent;
  for (const auto& post : s.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations")) {
    const Json body = Json::parse(post.body);
    for (const Json& record : body["attestations"]) ++sent[record["commit"].get<std::string>()];
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{{shas[0], 1}, {shas[1], 1}}));
  EXPECT_EQ(s.fake.requests_to("GET", kContext).size(), 1u);
  const auto architecture = platform::fs::read_text_lossy(paths::platform_dir(s.repo.root()) / "architecture.txt");
  ASSERT_TRUE(architecture);
  EXPECT_THAT(*architecture, HasSubstr("billing"));
  EXPECT_EQ(s.repo.git({"status", "--porcelain"}), "");
}

// The child has a network budget of its own: a refresh whose requests,
// one after another, take longer than a hook's whole budget still brings
// every cache.
TEST(HookContextRefresh, AHandedOffRefreshIsNotCutByTheHooksBudget) {
  SyncRepo s;
  routes::project_memories(s.fake, kProject, Json::array({{{"key", "style"}, {"content", "tabs"}}}));
  // The project context, then two declarative GETs one after another: 2.4 s,
  // more than the hook's 2.0.
  s.fake.set_global_delay(0.8);
  const Outcome refreshed = s.vorbix({"sync", "--context-refresh"});
  EXPECT_EQ(refreshed.status, 0) << refreshed.all();
  const auto memories = platform::fs::read_text_lossy(paths::memories_file(s.repo.root()));
  ASSERT_TRUE(memories) << "the refresh did not finish";
  EXPECT_THAT(*memories, HasSubstr("tabs"));
  for (const auto& file : {paths::state_yaml(s.repo.root()), paths::diagram_yaml(s.repo.root())}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file << ": the refresh was cut";
  }
}

// A refresh that does not finish says why in the sync debug log, which is
// all a detached child has to say it with.
TEST(HookContextRefresh, ARefreshThatDoesNotFinishSaysWhyInTheDebugLog) {
  struct Case {
    const char* what;
    bool linked;
    int context_status;
    const char* said;
  };
  for (const Case& c : {Case{"unlinked", false, 200, "did not finish: no project is linked"},
                        Case{"the service fails", true, 503, "stage=fetch_context"}}) {
    SyncRepo s(c.linked);
    if (c.context_status != 200) s.fake.on("GET", kContext, json_answer({{"error", "no"}}, c.context_status));
    s.home.setenv("VORBIX_DEBUG", "1");
    EXPECT_EQ(s.vorbix({"sync", "--context-refresh"}).status, 0) << c.what;
    const auto log = platform::fs::read_text_lossy(paths::platform_dir(s.repo.root()) / "logs" / "sync.log");
    ASSERT_TRUE(log) << c.what;
    EXPECT_THAT(*log, HasSubstr(c.said)) << c.what;
  }
}

// After a rewrite kept its records offline, the next commit's hook sends
// the commit's own record first, in its one request, and leaves the rest to
// the refresh child, which sends them all.
TEST(HookContextRefresh, ACommitAfterABacklogSendsItsOwnRecordFirstAndTheChildTheRest) {
  SyncRepo s;
  s.pending_commits(250);
  s.stage_change();
  s.attest(s.valid_attestation());
  const Outcome commit = s.commit(s.path());
  ASSERT_EQ(commit.status, 0) << commit.all();
  EXPECT_THAT(commit.all(), HasSubstr("Uploaded 100 attestation(s)"));
  EXPECT_THAT(commit.all(), HasSubstr("151 older record(s) go out after this commit"));
  ASSERT_TRUE(s.refresh_ended());
  const auto posts = s.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0].body)["attestations"][0]["commit"], s.repo.head());
  for (const Json& line : s.log_lines()) EXPECT_EQ(line["synced"], true) << line.dump();
}

// Every regular file the refresh writes, by its path under .vorbix/; the
// writers' temporaries and the lock are no part of the cache.
std::map<std::string, std::string> cache_files(const SyncRepo& s) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> files;
  const stdfs::path root = paths::repo_dir(s.repo.root());
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    const std::string relative = entry.path().lexically_relative(root).string();
    if (!entry.is_regular_file() || name.find(".tmp") != std::string::npos || name.ends_with(".lock") ||
        relative.find("attestations") != std::string::npos || name.starts_with("log.jsonl"))
      continue;
    files[relative] = platform::fs::read_bytes(entry.path());
  }
  return files;
}

// The answers of a later state of the project, large enough that a kill
// lands while files are being written.
void later_project(FakeService& fake) {
  const std::string big(512u << 10, 'x');
  routes::context_full(fake, kProject,
                       {{"schema_version", "1.0.0"},
                        {"architecture", Json::array({{{"name", "api-" + big}, {"type", "service"}}})},
                        {"rules", Json::array({{{"name", "no-secrets"}, {"ruleType", "constraint"}}})},
                        {"systems", Json::array()}});
  routes::declarative(fake, kProject, "declarative", "elements: [" + big + "]\n", "\"state-2\"");
  routes::declarative(fake, kProject, "map", "nodes: [" + big + "]\n", "\"map-2\"");
  routes::declarative(fake, kProject, "diagram", "diagram: {a: " + big + "}\n", "\"diagram-2\"");
  routes::specs_batch(fake, kProject,
                      {{"specs", Json::array({{{"domain", "auth"}, {"content", "# Auth v2\n" + big}},
                                              {{"domain", "billing"}, {"content", "# Billing\n" + big}}})},
                       {"canonical_docs", Json::array()}},
                      "\"specs-2\"");
}

// Killed at moments spread over its whole run, again and again, the child
// leaves each cache file as it was or as the service's new answer makes it;
// the refresh after the kills brings every file to the new answer.
TEST(HookContextRefresh, AChildKilledMidWriteLeavesEachCacheFileBeforeOrAfter) {
  SyncRepo s;
  ASSERT_EQ(s.vorbix({"sync"}).status, 0);
  const std::map<std::string, std::string> before = cache_files(s);
  ASSERT_FALSE(before.empty());
  later_project(s.fake);

  std::vector<std::map<std::string, std::string>> seen;
  int killed = 0;
  for (int i = 0; i < 16; ++i) {
    platform::process::RunOptions options;
    options.cwd = s.repo.root();
    options.timeout = 0.05 + 0.1 * i;
    options.env_set = {{"PATH", s.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    const auto r = platform::process::run({vorbix_binary().string(), "sync", "--context-refresh"}, options);
    killed += r.timed_out ? 1 : 0;
    seen.push_back(cache_files(s));
  }
  EXPECT_GT(killed, 0);

  ASSERT_EQ(s.vorbix({"sync"}).status, 0);
  const std::map<std::string, std::string> after = cache_files(s);
  ASSERT_TRUE(after.count("specs/billing/spec.md"));
  EXPECT_THAT(after.at("specs/auth/spec.md"), HasSubstr("# Auth v2"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (const auto& [file, bytes] : seen[i]) {
      SCOPED_TRACE("run " + std::to_string(i) + ": " + file);
      // The configuration carries the time of the refresh that wrote it:
      // whole is all it can be asked.
      if (file == ".platform/config.yaml") {
        EXPECT_NO_THROW(EXPECT_EQ(platform::yaml::load(bytes).value("project_id", 0LL), kProject));
        continue;
      }
      const bool as_before = before.count(file) && before.at(file) == bytes;
      const bool as_after = after.count(file) && after.at(file) == bytes;
      EXPECT_TRUE(as_before || as_after) << bytes.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace vorbix::testing
