// The context refresh pipeline against the fake service: stages and type
// names of failures, conditional specs, pruning, hook mode and the network
// budget shared by the worker threads.
#include <gtest/gtest.h>
#include <chrono>
#include <map>

#include "services/sync_service/network_fixture.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/protocol/http_client.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using Level = platform::log::Level;

class SyncRefresh : public SyncFixture {
 public:
  sync::RefreshResult refresh(const Json& project = Json(kProject)) {
    return sync::refresh_context_cache_detailed("key-1", fake.url(), root(), project, false);
  }
  stdfs::path platform_dir() const { return paths::platform_dir(root()); }
  void specs_rows(const Json& specs, const Json& docs, const std::string& etag = "") {
    Json batch = Json::object();
    if (!specs.is_null()) batch["specs"] = specs;
    if (!docs.is_null()) batch["canonical_docs"] = docs;
    routes::specs_batch(fake, kProject, batch, etag);
  }
  static bool bare_type_name(const std::optional<std::string>& error) {
    static const auto& re = platform::regex::cached("[A-Za-z_][A-Za-z0-9_]*");
    return error && re.full_match(*error);
  }
};

TEST_F(SyncRefresh, EmptyProjectIdReturnsAtOnce) {
  home.setenv("VORBIX_DEBUG", "1");
  for (const Json& project : {Json(), Json(""), Json(0)}) {
    const auto result = refresh(project);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.stage, "missing_project_id");
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.log_path);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(stdfs::exists(platform_dir() / "logs"));
}

TEST_F(SyncRefresh, SuccessWritesTheCacheAndClearsHydrateMarkers) {
  routes::full_project(fake, kProject);
  spill(paths::hydrate_attempts_yaml(root()), "specs: '2024-01-01T00:00:00Z'\n");
  const auto result = refresh();
  ASSERT_TRUE(result.ok) << result.stage.value_or("") << " " << result.error.value_or("");
  EXPECT_TRUE(static_cast<bool>(result));
  EXPECT_FALSE(result.stage);
  EXPECT_EQ(slurp(paths::specs_dir(root()) / "auth" / "spec.md"), "# Auth\n");
  EXPECT_TRUE(stdfs::exists(paths::state_yaml(root())));
  EXPECT_EQ(config()["cache"]["etags"]["specs"], "\"specs-1\"");
  EXPECT_FALSE(stdfs::exists(paths::hydrate_attempts_yaml(root())) &&
               !slurp(paths::hydrate_attempts_yaml(root())).empty());
  // The systems come with the context: it is asked for once.
  EXPECT_EQ(fake.requests_to("GET", routes::agent_project(kProject) + "/context/full").size(), 1u);
}

TEST_F(SyncRefresh, FailuresNameTheirStageAndTypeOnly) {
  struct Case {
    const char* stage;
    void (*arrange)(SyncRefresh&);
  };
  const std::vector<Case> cases{
      {"fetch_context",
       [](SyncRefresh& t) {
         t.fake.on("GET", routes::agent_project(kProject) + "/context/full",
                   json_answer({{"error", "boom at /secret/path"}}, 500));
       }},
      {"fetch_system_context",
       [](SyncRefresh& t) {
         routes::context_full(t.fake, kProject, {{"systems", Json::array({5})}});
         // The declarative task fails too; the system context is named first.
         t.fake.on("GET", routes::state_project(kProject) + "/specs", json_answer(Json::array({1, 2})));
       }},
      {"fetch_declarative_state",
       [](SyncRefresh& t) {
         t.fake.on("GET", routes::state_project(kProject) + "/specs", json_answer(Json::array({1, 2})));
       }},
      {"write_local_caches",
       [](SyncRefresh& t) { t.fake.on("GET", routes::agent_project(kProject) + "/govern/rules/resolved",
                                      json_answer(Json::array({1}))); }},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    routes::full_project(fake, kProject);
    c.arrange(*this);
    spill(paths::hydrate_attempts_yaml(root()), "specs: x\n");
    const auto result = refresh();
    EXPECT_FALSE(result.ok) << c.stage;
    EXPECT_EQ(result.stage, c.stage);
    EXPECT_TRUE(bare_type_name(result.error)) << c.stage << ": " << result.error.value_or("(none)");
    EXPECT_FALSE(result.log_path) << c.stage;
    EXPECT_EQ(slurp(paths::hydrate_attempts_yaml(root())), "specs: x\n") << c.stage;
  }
}

TEST_F(SyncRefresh, FailedContextFetchMakesNoOtherRequestAndWritesTheDebugLogWhenAsked) {
  fake.on("GET", routes::agent_project(kProject) + "/context/full", json_answer({{"error", "no"}}, 503));
  auto result = refresh();
  EXPECT_EQ(result.error, "RuntimeError");
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(stdfs::exists(paths::state_yaml(root())));

  home.setenv("VORBIX_DEBUG", " TRUE ");
  result = refresh();
  ASSERT_TRUE(result.log_path);
  EXPECT_EQ(*result.log_path, platform_dir() / "logs" / "sync.log");
  const std::string log = slurp(*result.log_path);
  EXPECT_NE(log.find(" stage=fetch_context ---\n"), std::string::npos);
  EXPECT_NE(log.find("RuntimeError: API returned status 503"), std::string::npos);
}

TEST_F(SyncRefresh, SpecsAnswered304PruneNothingAndKeepTheValidator) {
  routes::full_project(fake, kProject);
  ASSERT_TRUE(refresh().ok);
  spill(paths::specs_dir(root()) / "old" / "spec.md", "# Old\n");
  spill(paths::canonical_docs_dir(root()) / "old.md", "old\n");

  fake.clear_requests();
  ASSERT_TRUE(refresh().ok);
  const auto specs_gets = fake.requests_to("GET", routes::state_project(kProject) + "/specs");
  ASSERT_EQ(specs_gets.size(), 1u);
  EXPECT_EQ(specs_gets[0].header("If-None-Match"), "\"specs-1\"");
  EXPECT_TRUE(stdfs::exists(paths::specs_dir(root()) / "old" / "spec.md"));
  EXPECT_TRUE(stdfs::exists(paths::canonical_docs_dir(root()) / "old.md"));
  EXPECT_EQ(config()["cache"]["etags"]["specs"], "\"specs-1\"");
}

TEST_F(SyncRefresh, FreshBatchPrunesWhatTheServiceNoLongerServes) {
  routes::full_project(fake, kProject);
  specs_rows(Json::array({{{"domain", "auth"}, {"content", "A"}},
                          {{"domain", "../x"}, {"content", "B"}},
                          "plain",
                          {{"domain", "empty"}, {"content", ""}}}),
             Json::array({{{"name", "architecture"}, {"content", "# Arch"}}, {{"name", "api_catalog"}, {"content", "C"}}}));
  const stdfs::path specs = paths::specs_dir(root()), docs = paths::canonical_docs_dir(root());
  spill(specs / "auth" / "spec.md", "old auth\n");
  spill(specs / "gone" / "spec.md", "gone\n");
  spill(specs / "mine" / "spec.md", "mine\n");
  spill(specs / "mine" / "notes" / "n.md", "kept\n");
  spill(specs / "notes.txt", "kept\n");
  spill(docs / "old.md", "old\n");
  spill(docs / "notes.txt", "kept\n");
  spill(docs / "OLD.MD", "kept\n");
  spill(docs / "sub" / "x.md", "kept\n");
  const TempDir outside;
  spill(outside.path() / "target" / "spec.md", "outside\n");
  stdfs::create_directory_symlink(outside.path() / "target", specs / "linked");

  LogCapture capture;
  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(slurp(specs / "auth" / "spec.md"), "A");
  EXPECT_FALSE(stdfs::exists(specs / "gone"));
  // Only what the cache writer put there goes: never a link, never a
  // directory holding more than its spec.
  EXPECT_TRUE(stdfs::is_symlink(specs / "linked"));
  EXPECT_EQ(slurp(outside.path() / "target" / "spec.md"), "outside\n");
  EXPECT_FALSE(stdfs::exists(specs / "mine" / "spec.md"));
  EXPECT_EQ(slurp(specs / "mine" / "notes" / "n.md"), "kept\n");
  EXPECT_TRUE(stdfs::exists(specs / "notes.txt"));
  EXPECT_FALSE(stdfs::exists(docs / "old.md"));
  for (const char* kept : {"architecture.md", "api_catalog.md", "notes.txt", "OLD.MD", "sub/x.md"}) {
    EXPECT_TRUE(stdfs::exists(docs / kept)) << kept;
  }
  const auto warnings = capture.messages(Level::warning);
  const std::vector<std::string> expected{"Skipping spec with unsafe domain during sync: '../x'",
                                          "Skipping malformed spec row during sync"};
  EXPECT_EQ(warnings, expected);
}

TEST_F(SyncRefresh, EmptyBatchListsPruneNothing) {
  routes::full_project(fake, kProject);
  specs_rows(Json::array(), nullptr, "\"e-1\"");
  spill(paths::specs_dir(root()) / "kept" / "spec.md", "k\n");
  spill(paths::canonical_docs_dir(root()) / "kept.md", "k\n");
  ASSERT_TRUE(refresh().ok);
  EXPECT_TRUE(stdfs::exists(paths::specs_dir(root()) / "kept" / "spec.md"));
  EXPECT_TRUE(stdfs::exists(paths::canonical_docs_dir(root()) / "kept.md"));
  EXPECT_EQ(config()["cache"]["etags"]["specs"], "\"e-1\"");
}

// Every regular file under the repository outside .vorbix/ and .git/, with
// its content.
std::map<std::string, std::string> workspace_files(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).generic_string();
    if (rel == ".git" || rel == ".vorbix") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = slurp(it->path());
  }
  return files;
}

TEST_F(SyncRefresh, HookModeChangesNothingOutsideTheCache) {
  routes::full_project(fake, kProject);
  routes::scoped_skills(fake, "project", kProject,
                        Json::array({{{"slug", "review"}, {"content", "Review carefully."}, {"source", "project"}}}));
  routes::guardrails(fake, kProject, Json::array({{{"ruleType", "guardrail"}, {"name", "no-eval"}}}));
  routes::custom_docs(fake, kProject, Json::array({{{"slug", "style"}, {"content", "S"}}}), Json::array());
  routes::project_memories(fake, kProject, Json::array({{{"contextType", "memory:a"}, {"content", "m"}}}));
  repo.write("CLAUDE.md", "# mine\n");
  repo.write(".claude/settings.json", "{}\n");
  const auto before = workspace_files(root());

  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(workspace_files(root()), before);
  EXPECT_TRUE(stdfs::exists(paths::skills_dir(root()) / "review.md"));
  EXPECT_TRUE(stdfs::exists(paths::memories_file(root())));
}

TEST_F(SyncRefresh, NonFatalFetchesMayAllFail) {
  routes::context_full(fake, kProject, {{"systems", Json::array({{{"id", 3}, {"name", "S"}}})}});
  LogCapture capture;
  const auto result = refresh();
  EXPECT_TRUE(result.ok) << result.stage.value_or("");
  // The context carried the systems: no second context request.
  EXPECT_EQ(fake.requests_to("GET", routes::agent_project(kProject) + "/context/full").size(), 1u);
  std::vector<std::string> failed;
  for (const auto& line : capture.messages(Level::debug)) {
    if (line.find("fetch failed (non-fatal)") != std::string::npos) failed.push_back(line.substr(0, line.find(' ')));
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"Custom", "Guardrails", "Skills"}));
}

TEST_F(SyncRefresh, SlowServiceStaysWithinTheNetworkBudget) {
  routes::full_project(fake, kProject);
  fake.set_global_delay(1.0);
  const auto start = std::chrono::steady_clock::now();
  {
    protocol::http_client::network_budget budget(2.0);
    refresh();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // About 2.1 s: the context, then six tasks at once, each capped by what is left.
  EXPECT_LT(elapsed, 3.5);
}

}  // namespace
}  // namespace vorbix::testing
