// `vorbix rules show` and `vorbix rules add` through the built binary: the
// offline read of the cache and the personal file, the scoped reads and
// writes against the loopback service, and their JSON lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A test starts signed out and in a repository without a project; `sign_in` and `link` add those
// states one by one. The commands choose between the local files and the service by these states,
// so a test calls just the ones it is about.
class RulesCommand : public ::testing::Test {
 protected:
  // The address of the loopback service goes into the user's config file as well as the
  // environment, so both sources agree and requests reach the fake.
  void sign_in() {
    write_file(home.path() / ".vorbix/config.yaml",
               "api_key: k-test\ncredential_scope: user\napi_url: " + fake.url() + "\n");
    home.setenv("VORBIX_API_URL", fake.url());
  }
  // Project id 42 comes back in the request paths and as `scopeId` in the records. Without `rules`
  // the repository is linked but has no cache, a case that `show` reports as an error.
  void link(const char* rules = nullptr) const {
    repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
    if (rules) repo.write(".vorbix/.platform/vorbixrules.yaml", rules);
  }
  RunResult rules(std::vector<std::string> args) const {
    RunOptions o;
    o.cwd = repo.root();
    args.insert(args.begin(), "rules");
    return run_vorbix(args, o);
  }

  TempHome home;
  FakeService fake;
  TempRepo repo;
};

TEST_F(RulesCommand, ShowWithoutAnyRules) {
  // JSON output for an unlinked repository is an empty list with status 0 and a clean standard
  // error, so a script can parse it without a special case. The explanation appears only in the
  // plain view.
  auto r = rules({"show", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");
  EXPECT_EQ(r.err, "");
  r = rules({"show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Rules needs a vorbix project — this repo is not linked to one."));
  EXPECT_EQ(rules({"show", "x", "-c", "adr"}).status, 2);

  // A personal file whose sections are all empty invites adding one.
  write_file(home.path() / ".vorbix/user/rules.yaml", "principles: {}\n");
  r = rules({"show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("No rules yet. Add one: vorbix rules add -n \"...\" -d \"...\""));

  // Having no rules is an error only from here on: an unlinked repository exits 0, while a linked
  // one without a cache exits 1 and points to the sync.
  link();  // linked, but the sync never ran
  r = rules({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No rules cached. Run vorbix sync."));
}

TEST_F(RulesCommand, ShowTheCachedAndPersonalRulesOffline) {
  // `No ORM` is stored under the slug `no-orm`, the same type and key as the cached principle
  // below, so the two compete. `Tabs` has no counterpart there and stays visible.
  ASSERT_EQ(rules({"add", "--local", "-t", "principle", "-n", "No ORM", "-d", "mine"}).status, 0);
  ASSERT_EQ(rules({"add", "--local", "-t", "principle", "-n", "Tabs", "-d", "mine too"}).status, 0);
  // The key `adr-7` and the id 123 differ on purpose, so the lookups further down can tell which
  // of the two was used. `plain` is a bare string whose text becomes the description.
  link("principles:\n  no-orm: {description: Use raw SQL}\n"
       "adrs:\n  adr-7: {id: 123, title: Postgres, status: proposed, decision: Use Postgres}\n"
       "guardrails:\n  plain: Keep it short\n");

  auto r = rules({"show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Project Rules"));
  EXPECT_THAT(r.out, HasSubstr("no-orm (active) — Use raw SQL"));  // the cache hides the personal one
  EXPECT_THAT(r.out, HasSubstr("tabs (active) — mine too"));
  EXPECT_THAT(r.out, HasSubstr("plain (active) — Keep it short"));

  // JSON of a linked repository: the cached rules only, each as its record.
  r = rules({"show", "--json", "-c", "adr"});
  const Json data = platform::json::loads(r.out)["data"]["rules"];
  ASSERT_EQ(data.size(), 3u) << r.out;
  EXPECT_EQ(data[0].dump(),
            R"({"id":"project:principle:no-orm","owningScope":"project","scopeId":42,"status":"active",)"
            R"("metadata":{"slug":"no-orm"},"ruleType":"principle","name":"no-orm","description":"Use raw SQL",)"
            R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],)"
            R"("checkType":null,"slug":"no-orm","source":"project"})");
  EXPECT_EQ(data[1]["id"], "123");
  EXPECT_EQ(data[2]["ruleType"], "constraint");

  // A rule is found by its key in the views, also by its id in JSON.
  r = rules({"show", "adr-7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Rule: adr-7"));
  EXPECT_THAT(r.out, HasSubstr("Postgres  (adr, proposed)"));
  r = rules({"show", "123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Rule not found: '123'"));
  EXPECT_EQ(platform::json::loads(rules({"show", "123", "--json"}).out)["data"]["rules"].size(), 1u);
  EXPECT_EQ(platform::json::loads(rules({"show", "--status", "proposed", "--json"}).out)["data"]["rules"].size(), 1u);

  // A category filter ignores case and accepts the section name `Guardrails`, whose rules are
  // listed as constraints. A known category without rules gets a notice, whereas an unknown one
  // exits 1.
  r = rules({"show", "-c", "Guardrails"});
  EXPECT_THAT(r.out, HasSubstr("Rules: Guardrails"));
  EXPECT_THAT(r.out, HasSubstr("Constraints (1)"));
  r = rules({"show", "-c", "process"});
  EXPECT_THAT(r.out, HasSubstr("No process rules defined."));
  r = rules({"show", "-c", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Unknown category: nope"));
}

TEST_F(RulesCommand, AddPersonalRules) {
  // The slug is the name in lower case with hyphens, and type and slug together identify a rule.
  // Running the same arguments again is therefore refused, with standard output left empty even
  // under `--json`, until `--force` turns it into an update.
  const std::vector<std::string> add = {"add", "--local", "-t", "principle", "-n", "Local-First Architecture", "-d", "d",
                                        "--json"};
  auto r = rules(add);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("operation":"created","item":{"id":"personal:principle:local-first-architecture",)"));
  r = rules(add);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a principle rule 'local-first-architecture' already exists — use --force to overwrite\n");
  auto forced = add;
  forced.push_back("--force");
  EXPECT_THAT(rules(forced).out, HasSubstr(R"("operation":"updated")"));

  // Another type is another rule; a name without ASCII letters gets "rule".
  r = rules({"add", "--local", "-t", "constraint", "-n", "Local-First Architecture", "-d", "d", "--json"});
  EXPECT_THAT(r.out, HasSubstr(R"("operation":"created")"));
  EXPECT_THAT(r.err, HasSubstr("constraint rules need an evaluable config"));
  r = rules({"add", "--local", "-n", "規則", "-d", "d", "--applies-at", "pre_commit", "--applies-at", "pre_push"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Rule saved: 規則 (rule)"));
  EXPECT_THAT(r.out, HasSubstr("saved to your personal (local) context — " + (home.path() / ".vorbix/user/rules.yaml").string()));
  // Each repeated `--applies-at` adds to the list instead of replacing the value before it, and
  // the order given is the order in the file.
  EXPECT_THAT(read_file(home.path() / ".vorbix/user/rules.yaml"), HasSubstr("applies_at:\n    - pre_commit\n    - pre_push"));
  // The type given to `add` must be in lower case: `Check` is a usage error with status 2, unlike
  // the category filter of `show`.
  EXPECT_EQ(rules({"add", "--local", "-t", "Check", "-n", "x", "-d", "d"}).status, 2);

  // Linked but signed out: saved personally, with a word on why.
  link("principles: {}\n");
  r = rules({"add", "-n", "Signed out", "-d", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("No API key found — saved to your personal (local) context only."));
}

TEST_F(RulesCommand, HostedAddAndShow) {
  // The hosted path needs both calls. A linked repository without a key saves to the personal
  // file, as the end of the previous test shows.
  sign_in();
  link("principles: {}\n");
  fake.on("POST", "/api/agent/projects/42/rules", {201, R"({"id": 9, "slug": "no-orm", "name": "No ORM"})"});
  // The empty `--rationale` does not reach the request body. No `-t` is given either, and the body
  // still carries the type `check`.
  auto r = rules({"add", "-n", "No ORM", "-d", "Use raw SQL", "--rationale", "", "--command-pattern", "orm\\.",
                  "--enforcement", "ask", "--applies-at", "pre_commit", "--force", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"({"v":1,"data":{"primitive":"rule","operation":"created","item":{"id":"9",)"
                               R"("owningScope":"project","scopeId":42,)"));
  auto posts = fake.requests_to("POST", "/api/agent/projects/42/rules");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(platform::json::loads(posts[0].body).dump(),
            R"({"ruleType":"check","name":"No ORM","description":"Use raw SQL","status":"active",)"
            R"("commandPattern":"orm\\.","enforcement":"ask","appliesAt":["pre_commit"],"force":true})");

  // The service now answers the same route with a conflict. This `add` has no `--force`, and the
  // body checked below accordingly has no `force` key.
  fake.on("POST", "/api/agent/projects/42/rules", {409, R"({"error": "rule exists"})"});
  r = rules({"add", "-n", "No ORM", "-d", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Creating check: No ORM"));
  EXPECT_THAT(r.err, HasSubstr("Failed to create rule: "));
  // The fake keeps earlier requests, so index 1 is the second POST. Its body holds just four keys:
  // options that were not given are left out, not sent as null.
  EXPECT_EQ(platform::json::loads(fake.requests_to("POST", "/api/agent/projects/42/rules")[1].body).dump(),
            R"({"ruleType":"check","name":"No ORM","description":"again","status":"active"})");

  // The fake sends both rules whatever the query says. Getting one rule back for `-c adr` thus
  // shows that the command filters the reply itself, besides sending `type=adr` to the service.
  fake.on("GET", "/api/agent/projects/42/rules",
          {200, R"({"rules": [{"id": 1, "ruleType": "adr", "name": "Postgres", "slug": "pg"},
                              {"id": 2, "type": "check", "name": "Tested", "applicable_files": ["src/*"]}]})"});
  r = rules({"show", "--scope", "project", "-c", "adr", "--json"});
  const Json listed = platform::json::loads(r.out)["data"]["rules"];
  ASSERT_EQ(listed.size(), 1u) << r.out;
  EXPECT_EQ(listed[0]["id"], "1");
  EXPECT_THAT(fake.requests_to("GET", "/api/agent/projects/42/rules").back().query, HasSubstr("type=adr"));
  r = rules({"show", "--scope", "project"});
  // The reply holds no description for this rule, so the line shows its name after the slug.
  EXPECT_THAT(r.out, HasSubstr("pg (active) — Postgres"));
  EXPECT_THAT(r.out, Not(HasSubstr("No rules found.")));
  // `--local` and `--scope project` contradict each other, which is a usage error with status 2.
  EXPECT_EQ(rules({"show", "--local", "--scope", "project"}).status, 2);
}

}  // namespace
}  // namespace vorbix::testing
