/*
 * Runs `vorbix context status` and `vorbix context import-personal` against a loopback service and
 * checks what they print, send and leave on disk. Each test seeds a personal tree under a
 * temporary home, registers service answers where the run needs them, runs the command, then reads
 * back the output, the recorded requests and the files. The `.meta.yaml` in that tree links the
 * two commands: an import records its time and mode there, status reads the mode from it, and a
 * second import stops because of it. Signing in must come before a run that is meant to reach the
 * service.
 */
#include "vorbix/commands/context_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"

namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::FakeService;
using vorbix::testing::run_vorbix;
using vorbix::testing::RunOptions;
using vorbix::testing::TempDir;
using vorbix::testing::TempHome;
namespace routes = vorbix::testing::routes;

namespace {

void write(const stdfs::path& file, const std::string& content) { vorbix::testing::write_file(file, content); }
std::string read(const stdfs::path& file) { return vorbix::testing::read_file(file); }

// The body's keys in the order sent.
std::string compact(const std::string& body) { return Json::parse(body).dump(); }

class ContextCommand : public ::testing::Test {
 protected:
  stdfs::path cfg() const { return home.path() / ".vorbix"; }
  stdfs::path tree() const { return cfg() / "user"; }
  // The working directory is a separate temporary one, so the result doesn't depend on where the
  // test program was started.
  RunOptions outside() const {
    RunOptions o;
    o.cwd = outside_dir.path();
    return o;
  }
  // Gives both the config file and the environment variable the fake service's address, so
  // requests go to the loopback. The user scope matters as much as the key: the import refuses to
  // run without a signed-in, user-scoped credential.
  void sign_in() {
    write(cfg() / "config.yaml", "api_key: k-test\ncredential_scope: user\napi_url: " + fake.url() + "\n");
    home.setenv("VORBIX_API_URL", fake.url());
  }
  TempHome home;
  TempDir outside_dir;
  FakeService fake;
};

}  // namespace

// The old layout is `context/memories` and `context/rules.yaml`; after one status run the memory
// is found under `user/memory` with its bytes unchanged, and the old directory is gone.
TEST_F(ContextCommand, StatusMigratesALegacyTreeAndCounts) {
  write(cfg() / "context/memories/a.md", "---\nname: A\n---\nbody\n");
  write(cfg() / "context/rules.yaml", "principles:\n  p: {title: P}\nchecks: []\n");
  write(cfg() / "context/17.json", "{}");
  stdfs::create_directories(cfg() / "context/memories/.disabled");
  const auto r = run_vorbix({"context", "status"}, outside());
  EXPECT_EQ(r.status, 0) << r.err;
  // One principle plus an empty `checks` list gives 1 rule, and `a.md` gives 1 memory. Neither
  // `17.json` nor the empty `.disabled` directory adds to a count. The escaped bytes are the UTF-8
  // middle dot.
  EXPECT_EQ(r.out, "mode: local\npersonal: 1 rules \xC2\xB7 1 memories \xC2\xB7 0 skills\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(tree() / "memory/a.md"), "---\nname: A\n---\nbody\n");
  EXPECT_FALSE(stdfs::exists(cfg() / "context"));
  // Exactly one backup entry is expected from the migration. If `.backup` didn't exist, the
  // iterator's constructor would throw and fail the test.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(cfg() / ".backup"), stdfs::directory_iterator()), 1);
}

TEST_F(ContextCommand, StatusJsonLocalAndPromotedToConnected) {
  auto r = run_vorbix({"context", "status", "--json"}, outside());
  EXPECT_EQ(r.out,
            "{\"v\":1,\"data\":{\"mode\":\"local\",\"personal_counts\":{\"rules\":0,\"memories\":0,\"skills\":0},"
            "\"connected\":null}}\n");
  // The file claims `connected` while no credential exists, so the next run shows that the stored
  // mode alone isn't enough; after `sign_in()` the same file yields `connected`.
  write(tree() / ".meta.yaml", "imported_at: '2025-01-01T00:00:00+00:00'\nmode: connected\n");
  r = run_vorbix({"context", "status", "--json"}, outside());
  EXPECT_NE(r.out.find("\"mode\":\"local\""), std::string::npos) << "signed out after an import stays local";
  sign_in();
  r = run_vorbix({"context", "status", "--json"}, outside());
  EXPECT_NE(r.out.find("\"mode\":\"connected\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"connected\":{\"team\":null,\"tier\":null}"), std::string::npos) << r.out;
  // Status works without the network even when signed in, which is why team and tier are null
  // inside a `connected` object that is itself no longer null.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ContextCommand, ImportSendsOnlyWhatThePersonalTeamLacks) {
  sign_in();
  // Seeds the team's rules to show how duplicates are matched: by type and by name, ignoring case
  // and outer blanks. "  LOCAL first " therefore covers the local "Local First". One entry uses
  // `ruleType` and the other `type`, and both are understood.
  routes::scoped_rules(fake, "team", nullptr,
                       Json::array({{{"ruleType", "principle"}, {"name", "  LOCAL first "}},
                                    {{"type", "check"}, {"name", "Tests pass"}}}));
  fake.on("GET", "/api/agent/memories", vorbix::testing::json_answer(Json::array({{{"key", "known"}}})));
  fake.on("GET", "/api/agent/skills", vorbix::testing::json_answer(Json::array({{{"contextType", "skill:have"}}})));
  routes::scoped_rule_write(fake, "team", nullptr);
  routes::scoped_memory_write(fake, "team", nullptr);
  routes::scoped_skill_write(fake, "team", nullptr);
  // Of five local rules two are sent. `local-first` and the check `tests-pass` are already there,
  // and `other`, a draft, is left out. The adr has the same title as the existing check but a
  // different type, so it still goes.
  write(tree() / "rules.yaml",
        "principles:\n  local-first: {title: Local First}\n  other: {title: Other, rationale: null, status: draft}\n"
        "  third: {title: Third, applies_at: []}\n"
        "checks:\n  tests-pass: {title: Tests pass}\n"
        "adrs:\n  tests-pass: {title: Tests pass, description: d, rationale: r, enforcement: e}\n");
  // A memory is matched by its file name without the extension, `known`, and a skill by its
  // directory name against the part after `skill:` in `contextType`.
  write(tree() / "memory/known.md", "known");
  write(tree() / "memory/fresh.md", "---\nname: Fresh\ncategory: user\n---\nnew fact\n");
  write(tree() / "skills/have/SKILL.md", "x");
  write(tree() / "skills/new-one/SKILL.md", "---\ndescription: D\ncategory: c\n---\nsteps\n");

  const auto r = run_vorbix({"context", "import-personal"}, outside());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported personal context: 2 rules, 1 memories, 1 skills\n");
  const auto rules = fake.requests_to("POST", "/api/agent/rules");
  ASSERT_EQ(rules.size(), 2u);
  // Bodies are compared as text, so key order counts. `Third` has no rationale and the key is
  // omitted rather than sent as null, while the missing description becomes an empty string.
  EXPECT_EQ(compact(rules[0].body),
            R"({"ruleType":"principle","name":"Third","description":"","status":"active","appliesAt":[]})");
  EXPECT_EQ(compact(rules[1].body),
            R"({"ruleType":"adr","name":"Tests pass","description":"d","rationale":"r","status":"active",)"
            R"("enforcement":"e","appliesAt":[]})");
  const auto memories = fake.requests_to("POST", "/api/agent/memories");
  ASSERT_EQ(memories.size(), 1u);
  // For a memory the front matter moves into `metadata` and the content is the body without its
  // final newline.
  EXPECT_EQ(compact(memories[0].body), R"({"key":"fresh","content":"new fact","metadata":{"name":"Fresh","category":"user"}})");
  const auto skills = fake.requests_to("POST", "/api/agent/skills");
  ASSERT_EQ(skills.size(), 1u);
  // A skill, unlike a memory, is sent as the whole file, front matter included. The name falls
  // back to the slug, and the category is `skill` even though the front matter says `c`.
  EXPECT_EQ(compact(skills[0].body),
            R"({"slug":"new-one","name":"new-one","description":"D","content":"---\ndescription: D\ncategory: c\n---\nsteps\n","category":"skill"})");
  const std::string meta = read(tree() / ".meta.yaml");
  // `rfind(text, 0) == 0` is a starts-with test; the timestamp after the quote changes on each
  // run, so it isn't compared.
  EXPECT_EQ(meta.rfind("imported_at: '", 0), 0u) << meta;
  EXPECT_NE(meta.find("\nmode: connected\n"), std::string::npos);

  // Done once: a rerun asks nothing, even signed out.
  fake.clear_requests();
  // Removing both sources of the address, and the key with them, proves that the import record is
  // looked at before credentials are.
  stdfs::remove(cfg() / "config.yaml");
  home.unsetenv("VORBIX_API_URL");
  auto again = run_vorbix({"context", "import-personal"}, outside());
  EXPECT_EQ(again.out, "Personal context was already imported.\n");
  again = run_vorbix({"context", "import-personal", "--json"}, outside());
  EXPECT_EQ(again.out.rfind(R"({"v":1,"data":{"primitive":"personal-context","operation":"skipped","item":{"status":"already-imported","imported_at":")", 0), 0u) << again.out;
  EXPECT_NE(again.out.find(R"(,"rules":0,"memories":0,"skills":0}}})"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ContextCommand, ImportWithoutAKeyIsAUsageError) {
  const auto r = run_vorbix({"context", "import-personal"}, outside());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("scope 'team' requires a signed-in, user-scoped credential"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // No meta file may appear after a refusal, or a later signed-in import could be taken for one
  // already done.
  EXPECT_FALSE(stdfs::exists(tree() / ".meta.yaml"));
}

TEST_F(ContextCommand, ARefusedWriteLeavesTheMetaFileAndTheRerunResumes) {
  sign_in();
  routes::scoped_rules(fake, "team", nullptr, Json::array());
  routes::scoped_memories(fake, "team", nullptr, Json::array());
  routes::scoped_skills(fake, "team", nullptr, Json::array());
  routes::scoped_rule_write(fake, "team", nullptr);
  // Rules are sent before memories, so the rule gets through and the run then stops at this 500
  // with exit status 1.
  fake.on("POST", "/api/agent/memories", {500, R"({"error":"boom"})"});
  write(tree() / "rules.yaml", "principles:\n  a: {title: A}\n");
  write(tree() / "memory/m.md", "m");
  write(tree() / ".meta.yaml", "mode: local\n");
  auto r = run_vorbix({"context", "import-personal", "--json"}, outside());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The old content survives without an `imported_at`, which is what lets the second run go ahead
  // instead of being skipped.
  EXPECT_EQ(read(tree() / ".meta.yaml"), "mode: local\n");

  // The rule arrived; the rerun sends only the memory.
  routes::scoped_rules(fake, "team", nullptr, Json::array({{{"ruleType", "principle"}, {"name", "A"}}}));
  // The rerun can succeed only if this answer takes the place of the 500 registered above for the
  // same path.
  routes::scoped_memory_write(fake, "team", nullptr);
  fake.clear_requests();
  r = run_vorbix({"context", "import-personal", "--json"}, outside());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fake.requests_to("POST", "/api/agent/rules").empty());
  EXPECT_EQ(fake.requests_to("POST", "/api/agent/memories").size(), 1u);
  EXPECT_NE(r.out.find(R"("operation":"imported","item":{"status":"imported","imported_at":")"), std::string::npos);
  // The counts are what this run sent, so the rule that arrived earlier shows as 0.
  EXPECT_NE(r.out.find(R"(,"rules":0,"memories":1,"skills":0}}})"), std::string::npos) << r.out;
}
