/*
 * Checks the skills and docs commands by running them with a temporary home, a repository and a
 * fake service, then comparing status, stdout and stderr. Most of the data takes one path: a real
 * context refresh fills the repository's cache from the fake, its request log is cleared, and a
 * command then reads the cache. The log shows whether a command answered locally or asked the
 * service. Personal files under the home form a second source that is merged with the cache. Two
 * record helpers are also called directly, without the fixture.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/docs_cmd.hpp"
#include "vorbix/commands/skills_cmd.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/services/sync_service.hpp"

namespace stdfs = std::filesystem;
namespace skills_cmd = vorbix::commands::skills_cmd;
using vorbix::Json;
using vorbix::testing::FakeService;
using vorbix::testing::read_file;
using vorbix::testing::run_vorbix;
using vorbix::testing::RunOptions;
using vorbix::testing::RunResult;
using vorbix::testing::write_file;

namespace {

// Gives each test its own home, fake service, repository and unrelated directory. Nothing is
// signed in or linked at the start, so a test calls sign_in(), link_project() or refresh() for the
// state it needs, and leaving one out is how the missing-key and missing-project cases are made.
class SkillsAndDocs : public ::testing::Test {
 protected:
  // Stores a user-scoped key, the kind that team commands demand. The fake's URL goes into both
  // the file and the environment, so the two sources agree.
  void sign_in() {
    write_file(home.path() / ".vorbix/config.yaml",
               "api_key: k-test\ncredential_scope: user\napi_url: " + fake.url() + "\n");
    home.setenv("VORBIX_API_URL", fake.url());
  }
  // Runs a command with the repository as working directory, which is how it finds the project
  // link and the cache. The optional input becomes its stdin.
  RunResult in_repo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    RunOptions o;
    o.cwd = repo.root();
    o.stdin_data = std::move(input);
    return run_vorbix(args, o);
  }
  // The same run from a directory that has no project link, for personal commands and the
  // no-project answers.
  RunResult outside(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    RunOptions o;
    o.cwd = elsewhere.path();
    o.stdin_data = std::move(input);
    return run_vorbix(args, o);
  }
  // Writes the project id and nothing else. The cache stays empty, so commands that need project
  // data have to ask the service.
  void link_project() const { repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n"); }
  // Links the repository and fills its cache the way sync does: a real
  // context refresh against the fake, which serves these skills and custom
  // docs. The request log starts empty afterwards.
  void refresh(const Json& skills, const Json& system_docs = Json::array(), const Json& project_docs = Json::array(),
               const Json& canonical_docs = Json::array()) {
    link_project();
    vorbix::testing::routes::full_project(fake, 42);
    vorbix::testing::routes::scoped_skills(fake, "project", 42, skills);
    vorbix::testing::routes::custom_docs(fake, 42, system_docs, project_docs);
    vorbix::testing::routes::specs_batch(fake, 42, {{"specs", Json::array()}, {"canonical_docs", canonical_docs}});
    // Called in this process with an explicit key, so a test may refresh without sign_in() and its
    // later commands then run without a credential.
    const auto result =
        vorbix::services::sync_service::refresh_context_cache_detailed("k-test", fake.url(), repo.root(), 42, false);
    // Reports the stage and the error, because a bare false would not tell which part of the
    // refresh failed.
    ASSERT_TRUE(result.ok) << result.stage.value_or("") << " " << result.error.value_or("");
    // The refresh makes requests of its own. Clearing them lets a later check for an empty log
    // speak about the command alone.
    fake.clear_requests();
  }
  // Path of a personal file, such as skills/solo/SKILL.md or docs/mine.md, which belongs to the
  // user and not to a repository.
  stdfs::path user(const std::string& rel) const { return home.path() / ".vorbix/user" / rel; }

  vorbix::testing::TempHome home;
  FakeService fake;
  vorbix::testing::TempRepo repo;
  vorbix::testing::TempDir elsewhere;
};

}  // namespace

TEST(SkillRecords, PublicSkillAndSkillFiles) {
  // A record with just a contextType shows the defaults: enabled, active, empty content and
  // metadata. The slug is the contextType without "skill:", and the id puts the scope in front of
  // the whole contextType. Comparing the dumped text fixes the order of the keys as well.
  EXPECT_EQ(skills_cmd::_public_skill(Json{{"contextType", "skill:spec"}}, "project", 12).dump(),
            R"({"id":"project:skill:spec","owningScope":"project","scopeId":12,"status":"active","metadata":{},)"
            R"("slug":"spec","content":"","enabled":true,"contextType":"skill:spec"})");
  const Json personal = skills_cmd::_public_skill(Json{{"contextType", "x"}, {"source", "personal"}, {"enabled", false}},
                                                  "project", 12);
  // A personal skill belongs to no project, so the 12 passed in is dropped and the scope id
  // becomes null.
  EXPECT_EQ(personal["scopeId"], nullptr);
  // Without the "skill:" prefix the contextType serves as the slug unchanged.
  EXPECT_EQ(personal["slug"], "x");
  EXPECT_EQ(personal["status"], "disabled");
  EXPECT_EQ(personal["source"], "personal");

  // Front matter counts when it is closed and holds a YAML mapping, or nothing. A missing end
  // marker, broken YAML or a list gives an empty object and leaves the whole text as the body, so
  // no content is lost. When the front matter is accepted, the body is trimmed: "  body \n"
  // becomes "body".
  const std::pair<std::string, std::pair<Json, std::string>> files[] = {
      {"---\n---\n  body \n", {Json::object(), "body"}},
      {"---\nonly opening", {Json::object(), "---\nonly opening"}},
      {"---\nname: [x\n---\nb", {Json::object(), "---\nname: [x\n---\nb"}},
      {"---\n- a\n---\nb", {Json::object(), "---\n- a\n---\nb"}},
      {"---\nname: N\n---\n\nb\n", {Json{{"name", "N"}}, "b"}},
  };
  for (const auto& [text, expected] : files) {
    const auto [front, body] = skills_cmd::_parse_skill_md(text);
    EXPECT_EQ(front, expected.first) << text;
    EXPECT_EQ(body, expected.second) << text;
  }
}

TEST_F(SkillsAndDocs, ShowMergesTheCacheOverPersonalSkills) {
  sign_in();
  // The first skill has its name and category in front matter, the second in a metadata object,
  // and both must end up as metadata in the output. "[red]x" looks like a colour tag and must be
  // printed literally.
  refresh(Json::array(
      {{{"contextType", "skill:review"},
        {"content", "---\nname: \"[red]x\"\ncategory: context\n---\nrepo body\n"},
        {"source", "project"}},
       {{"contextType", "skill:spec"},
        {"content", "Write the spec first.\n"},
        {"metadata", {{"name", "Spec"}, {"description", "Specs before code"}}},
        {"source", "platform"}}}));
  // "review" has the same slug as a cached skill and is shadowed by it; "solo" has no rival.
  write_file(user("skills/review/SKILL.md"), "---\nname: Mine\n---\nmine");
  write_file(user("skills/solo/SKILL.md"), "solo");
  auto r = in_repo({"skills", "show", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON form lists the cached rows without the personal ones, while the plain listing checked
  // further down includes them. Front matter is cut from the content, and the platform row has a
  // null scopeId.
  EXPECT_EQ(r.out,
            R"({"v":1,"data":{"skills":[{"id":"project:skill:review","owningScope":"project","scopeId":42,)"
            R"("status":"active","metadata":{"name":"[red]x","description":"","category":"context","source":"vorbix",)"
            R"("scope":"project",)"
            R"("content_hash":"c6712c937b5c"},"slug":"review","content":"repo body","enabled":true,)"
            R"("contextType":"skill:review","source":"project"},)"
            R"({"id":"platform:skill:spec","owningScope":"platform","scopeId":null,"status":"active",)"
            R"("metadata":{"name":"Spec","description":"Specs before code","source":"vorbix","scope":"platform",)"
            R"("content_hash":"e659aa6af141"},"slug":"spec","content":"Write the spec first.","enabled":true,)"
            R"("contextType":"skill:spec","source":"platform"}]}})"
            "\n");
  // The warning goes to stderr, so stdout remains parseable JSON.
  EXPECT_NE(r.err.find("personal skill 'review' (source=personal) is shadowed by a repo skill of the same slug "
                       "(source=project)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fake.requests().empty());

  r = in_repo({"skills", "show"});
  EXPECT_NE(r.out.find("[red]x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(personal)"), std::string::npos) << r.out;
  // The category filter is case-sensitive: "Context" matches nothing, while "context" finds the
  // one skill with that category.
  EXPECT_EQ(in_repo({"skills", "show", "-c", "Context", "--json"}).out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");
  r = in_repo({"skills", "show", "-c", "context", "--json"});
  ASSERT_EQ(Json::parse(r.out)["data"]["skills"].size(), 1u) << r.out;
  EXPECT_EQ(Json::parse(r.out)["data"]["skills"][0]["slug"], "review");

  // The error goes to stderr and the hint to stdout. Under --json the hint is replaced by an empty
  // list, so a script still gets valid JSON.
  r = in_repo({"skills", "show", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Skill not found: nope"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Run vorbix skills show to list available skills."), std::string::npos) << r.out;
  EXPECT_EQ(in_repo({"skills", "show", "nope", "--json"}).out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");

  r = in_repo({"skills", "show", "review"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A skill from the project is labelled "custom" in the plain view, though its JSON source says
  // "project".
  EXPECT_NE(r.out.find("[red]x\n  source: custom\n  category: context\n  status: enabled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("repo body"), std::string::npos) << r.out;

  // --local, and the merged view outside a repository: the personal rows alone.
  for (const RunResult& personal : {in_repo({"skills", "show", "--local", "--json"}), outside({"skills", "show", "--json"})}) {
    const Json rows = Json::parse(personal.out)["data"]["skills"];
    // Both personal skills are listed, "review" included, since no repository skill takes part
    // that could shadow it.
    ASSERT_EQ(rows.size(), 2u) << personal.out;
    for (const Json& row : rows) {
      EXPECT_EQ(row["owningScope"], "personal");
      EXPECT_EQ(row["scopeId"], nullptr);
    }
  }
  // Everything up to here was answered from the cache or the personal files. The failing route is
  // added after this point, for the commands that do contact the service.
  EXPECT_TRUE(fake.requests().empty());
  fake.on("GET", "/api/agent/projects/42/skills", {500, R"({"error":"x"})"});
  // An explicit scope asks the service even though the cache is filled, so a server error ends the
  // command with status 1.
  r = in_repo({"skills", "show", "--scope", "project"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to fetch skills: Server error (HTTP 500)"), std::string::npos) << r.err;

  // Without a cache the service is a fallback: its failure leaves the personal list.
  stdfs::remove_all(repo.root() / ".vorbix/.platform/skills");
  r = in_repo({"skills", "show", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Could not fetch project skills: "), std::string::npos) << r.err;
  r = in_repo({"skills", "show"});
  EXPECT_EQ(r.status, 0);
  // The name comes from the front matter where there is one; "solo" has none and shows its slug.
  EXPECT_NE(r.out.find("Mine (skill) (personal)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("solo (skill) (personal)"), std::string::npos) << r.out;
  // The full comparison also proves that the shadowing warning is gone, since no repository skills
  // are known any more. The trailing "x" is the error text from the service's reply.
  EXPECT_EQ(r.err, "Could not fetch project skills: Server error (HTTP 500): x\n");
}

TEST_F(SkillsAndDocs, TeamScopeNeedsAKey) {
  // Without a key the command stops with status 2, the same status the docs command gives for
  // wrong usage, and not the 1 of a failed request.
  auto r = outside({"skills", "show", "--scope", "team"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("scope 'team' requires a signed-in, user-scoped credential"), std::string::npos) << r.err;
  sign_in();
  // A team has no project id, hence the null. The request below accordingly goes to a path without
  // a project in it.
  vorbix::testing::routes::scoped_skills(fake, "team", nullptr, Json::array());
  EXPECT_EQ(outside({"skills", "show", "--scope", "team"}).status, 0);
  EXPECT_EQ(fake.requests_to("GET", "/api/agent/skills").size(), 1u);
}

TEST_F(SkillsAndDocs, AddPersonallyAndOnTheService) {
  // "-" takes the content from stdin, and --local stores it under the home, so neither a project
  // nor a key is needed. The name "Debug flow" becomes the slug "debug-flow".
  auto r = outside({"skills", "add", "-", "-n", "Debug flow", "--local", "--json"}, "# D\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"v":1,"data":{"primitive":"skill","operation":"created","item":{"id":"personal:skill:debug-flow",)"
            R"("owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"Debug flow",)"
            R"("description":""},"slug":"debug-flow","content":"# D\n","enabled":true,"contextType":"skill:debug-flow"}}})"
            "\n");
  // The stored file gets generated front matter, followed by a blank line and the content as
  // given. The empty description is quoted so that YAML reads it as a string and not as null.
  EXPECT_EQ(read_file(user("skills/debug-flow/SKILL.md")),
            "---\nname: Debug flow\ndescription: ''\nsource: vorbix-personal\n---\n\n# D\n");
  r = outside({"skills", "add", "-", "-n", "Debug flow", "--local"}, "# D\n");
  // The same slug is refused the second time, which protects an edited skill from being
  // overwritten unnoticed. With --force the write goes through and is reported as "updated".
  EXPECT_EQ(r.status, 1);
  // The three escaped bytes are the UTF-8 form of the dash in the message.
  EXPECT_NE(r.err.find("a skill 'debug-flow' already exists \xE2\x80\x94 use --force to overwrite"), std::string::npos);
  r = outside({"skills", "add", "-", "-n", "Debug flow", "--local", "--force", "--json"}, "# D2\n");
  EXPECT_NE(r.out.find(R"("operation":"updated")"), std::string::npos) << r.out;

  // A directory counts as a missing file, and empty stdin as empty content. Both cases run with
  // the same empty input, which matters to the second one alone.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"skills", "add", elsewhere.path().string(), "-n", "x", "--local"}, "File not found: " + elsewhere.path().string()},
      {{"skills", "add", "-", "-n", "x", "--local"}, "Skill content is empty."},
  };
  for (const auto& [args, message] : refusals) {
    r = outside(args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  // 0xE9 is an accented letter in Latin-1, but on its own at the end of a text it is not valid
  // UTF-8, so the file cannot be read as text.
  write_file(elsewhere.path() / "latin.md", "caf\xE9");
  r = outside({"skills", "add", (elsewhere.path() / "latin.md").string(), "-n", "Latin", "--local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot read "), std::string::npos) << r.err;
  // The refusal must come before the skill's directory is created.
  EXPECT_FALSE(stdfs::exists(user("skills/latin")));

  link_project();
  // Linked but without a key, the command still succeeds and explains on stderr that no key was
  // found.
  r = in_repo({"skills", "add", "-", "-n", "Fallback", "--json"}, "x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No API key found"), std::string::npos) << r.err;

  sign_in();
  vorbix::testing::routes::scoped_skill_write(fake, "project", 42);
  r = in_repo({"skills", "add", "-", "-n", "Hosted", "--force"}, "body\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Skill created: Hosted"), std::string::npos) << r.out;
  const auto posts = fake.requests_to("POST", "/api/agent/projects/42/skills");
  ASSERT_EQ(posts.size(), 1u);
  // The name, the content with its newline and the force flag reach the service unchanged, in one
  // request.
  EXPECT_EQ(Json::parse(posts[0].body).dump(), R"({"name":"Hosted","content":"body\n","force":true})");
}

TEST_F(SkillsAndDocs, DocsLayersAndCanonicalDocs) {
  // "guide" exists in three layers: system, project and, from the file below, personal. "sys" and
  // "mine" exist in one layer each, so they show that lower layers still fill the gaps.
  refresh(Json::array(),
          Json::array({{{"slug", "guide"}, {"content", "system body"}}, {{"slug", "sys"}, {"content", "only system"}}}),
          Json::array({{{"slug", "guide"}, {"content", "---\nname: Guide\n---\n\nproject body\n"}}}),
          Json::array({{{"name", "architecture"}, {"content", "# Arch\n"}}}));
  write_file(user("docs/guide.md"), "---\nname: Personal guide\n---\npersonal body");
  write_file(user("docs/mine.md"), "mine");
  auto r = in_repo({"docs", "show", "guide"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The project layer wins. Its front matter is removed and the body is printed with a single
  // newline at the end.
  EXPECT_EQ(r.out, "project body\n");
  EXPECT_EQ(in_repo({"docs", "show", "sys"}).out, "only system\n");
  r = in_repo({"docs", "show", "--json"});
  // The merged list keeps one row per slug, with the personal rows last and marked by a source.
  // Without front matter the slug serves as the name. The text is compared exactly, including the
  // spaces after the separators, which the "v":1 answers do not have.
  EXPECT_EQ(r.out,
            R"({"items": [{"contextType": "doc:guide", "content": "project body", "metadata": {"name": "Guide", )"
            R"("description": ""}}, {"contextType": "doc:sys", "content": "only system", "metadata": {"name": "sys", )"
            R"("description": ""}}, {"contextType": "doc:mine", "content": "mine", "source": "personal", "metadata": )"
            R"({"name": "mine", "description": ""}}]})"
            "\n");
  r = in_repo({"docs", "show"});
  EXPECT_NE(r.out.find("Guide (guide)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Personal guide"), std::string::npos) << r.out;

  // The refresh cached the canonical doc: it is answered without a request.
  r = in_repo({"docs", "show", "architecture", "--project", "--json"});
  // rfind with position 0 can match at the start alone, so this is a prefix test. It stops before
  // the value of updated_at, which is not fixed.
  EXPECT_EQ(r.out.rfind(R"({"v":1,"data":{"available":true,"name":"architecture","content":"# Arch\n","updated_at":")", 0),
            0u)
      << r.out;
  EXPECT_TRUE(fake.requests().empty());

  // Under --json both lines go to stderr: stdout holds JSON or nothing.
  r = in_repo({"docs", "show", "missing", "--json"});
  EXPECT_EQ(r.status, 1);
  // Compares the whole of stdout, because even a friendly hint there would break a caller that
  // parses JSON.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Doc not found: missing\nRun vorbix docs show to list available docs.\n");
  r = in_repo({"docs", "show", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Run vorbix docs show to list available docs."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Doc not found: missing"), std::string::npos) << r.err;

  r = outside({"docs", "show", "--project"});
  // Wrong combinations of options end with status 2, whereas a document that was not found gives
  // 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--project requires NAME."), std::string::npos);
  r = outside({"docs", "show", "architecture", "--project"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--project currently requires --json."), std::string::npos);
  // With valid options but no linked project the command answers in JSON with a reason, so a
  // caller can tell this from "not_found".
  EXPECT_EQ(outside({"docs", "show", "architecture", "--project", "--json"}).out,
            R"({"v":1,"data":{"available":false,"name":"architecture","content":null,"updated_at":null,"reason":"no_project"}})"
            "\n");
}

TEST_F(SkillsAndDocs, NoDocsAtAll) {
  // With no cache and no personal files the answer is an empty list, not an error.
  EXPECT_EQ(outside({"docs", "show", "--json"}).out, "{\"items\": []}\n");
}

TEST_F(SkillsAndDocs, CanonicalDocsOfALinkedProject) {
  sign_in();
  // Linked but never refreshed: there is no cached copy, so the document has to come from the
  // service, unlike in the layers test.
  link_project();
  vorbix::testing::routes::specs_batch(
      fake, 42,
      {{"specs", Json::array()}, {"canonical_docs", Json::array({{{"name", "architecture"}, {"content", "# Arch\n"}}})}});
  auto r = in_repo({"docs", "show", "architecture", "--project", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"v":1,"data":{"available":true,"name":"architecture","content":"# Arch\n","updated_at":")", 0),
            0u)
      << r.out;
  const std::string specs = vorbix::testing::routes::state_project(42) + "/specs";
  // Takes the count after the first lookup as a baseline, so the check does not depend on how many
  // requests that lookup made.
  const std::size_t asked = fake.requests_to("GET", specs).size();
  // Both rounds must print the same answer, although the second one is served from the remembered
  // miss. If the first lookup made one request, the total after both rounds is two, not three.
  for (int i = 0; i < 2; ++i) {
    r = in_repo({"docs", "show", "api_catalog", "--project", "--json"});
    EXPECT_EQ(r.out,
              R"({"v":1,"data":{"available":false,"name":"api_catalog","content":null,"updated_at":null,"reason":"not_found"}})"
              "\n");
  }
  EXPECT_EQ(fake.requests_to("GET", specs).size(), asked + 1) << "a miss is asked for once a minute";
}
