#include "vorbix/commands/memory_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/services/memory_service.hpp"

namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::FakeService;
using vorbix::testing::read_file;
using vorbix::testing::run_vorbix;
using vorbix::testing::RunOptions;
using vorbix::testing::RunResult;
using vorbix::testing::write_file;

namespace {

// GoogleTest builds a new fixture for each test, so the notes, cached rows and recorded requests
// held by these members start afresh.
class MemoryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's address goes into both the config file and the environment. A test that later
    // changes only the variable leaves the file's value as it was.
    write_file(home.path() / ".vorbix/config.yaml",
               "api_key: k-test\ncredential_scope: user\napi_url: " + fake.url() + "\n");
    home.setenv("VORBIX_API_URL", fake.url());
  }
  // Differs from outside() only in the working directory. This one is the root under which
  // link_project() puts the project link.
  RunResult in_repo(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = repo.root();
    return run_vorbix(args, o);
  }
  RunResult outside(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = elsewhere.path();
    return run_vorbix(args, o);
  }
  // Not part of SetUp, so a test that needs the project must call it before in_repo(). The routes
  // registered on the fake have to repeat the number 42.
  void link_project() const { repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n"); }
  // Asks the production code for the location, so the tests follow if the cache moves. The
  // personal path below is spelled out instead, which pins that layout on disk.
  stdfs::path cache() const { return vorbix::paths::memories_file(repo.root()); }
  stdfs::path personal(const std::string& rel) const { return home.path() / ".vorbix/user/memory" / rel; }

  vorbix::testing::TempHome home;
  FakeService fake;
  vorbix::testing::TempRepo repo;
  vorbix::testing::TempDir elsewhere;
};

// Splits on newlines without adding an empty entry for a final one: "a\nb\n" gives two lines,
// "a\n\nb" gives three and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // For a last line without a newline, end is npos and the count becomes huge; substr cuts it at
    // the end of the text, and the break below then stops the loop.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST_F(MemoryCommand, PersonalAddShowAndTheGroupAlone) {
  auto r = outside({"memory", "add", "Auth tokens refresh at the edge", "-n", "Token refresh", "--local"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  // Must stop the test on a mismatch, because out[0] to out[2] are indexed next.
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_NE(out[0].find("Memory saved: Token refresh (token-refresh, personal)"), std::string::npos) << out[0];
  EXPECT_NE(out[1].find("saved to your personal (local) context \xE2\x80\x94 " + personal("token-refresh.md").string()),
            std::string::npos)
      << out[1];
  EXPECT_EQ(out[2], "  recall with: vorbix memory show token-refresh");

  // The text differs but the name yields the same key, so the save is refused. Status 1 marks a
  // failed command, while usage errors give 2.
  r = outside({"memory", "save", "again", "-n", "Token refresh", "--local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a memory 'token-refresh' already exists \xE2\x80\x94 use --force to overwrite"),
            std::string::npos);
  r = outside({"memory", "add", "Auth tokens refresh at the edge", "-n", "Token refresh", "--local", "--force", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 1u);
  EXPECT_NE(r.out.find(R"("operation":"updated")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("id":"personal:memory:token-refresh","owningScope":"personal")"), std::string::npos);

  // "token" is no key, so the nearest one is shown. The notice goes to stderr, which leaves stdout
  // with the memory alone.
  r = outside({"memory", "show", "token"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no exact key 'token'; showing 'token-refresh'\n");
  EXPECT_NE(r.out.find("[personal] Token refresh  (token-refresh)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAuth tokens refresh at the edge\n"), std::string::npos) << r.out;

  r = outside({"memory", "show", "--json"});
  ASSERT_EQ(lines(r.out).size(), 1u);
  // rfind starting at position 0 can match only there, so this is a prefix check.
  EXPECT_EQ(r.out.rfind(R"({"v":1,"data":{"memories":[{"id":"personal:memory:token-refresh",)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"("facets":{"categories":["project"],"sourceAgents":[)"), std::string::npos) << r.out;
  // The three braces close the facets, the data and the envelope, so tags must be the last thing
  // printed.
  EXPECT_NE(r.out.find(R"("tags":[]}}})"), std::string::npos);

  const auto plain = outside({"memory", "show"});
  const auto alone = outside({"memory"});
  EXPECT_EQ(alone.out, plain.out);
  EXPECT_EQ(alone.status, plain.status);
  EXPECT_NE(plain.out.find("filters: category=project | tag=\xE2\x80\x94 | source="), std::string::npos) << plain.out;
}

TEST_F(MemoryCommand, HostedAddPostsAttestedProvenanceAndWritesThrough) {
  link_project();
  // The reply is an empty object, so the cache row checked further down has to be built from what
  // was sent.
  fake.on("POST", "/api/agent/projects/42/memories", {201, "{}"});
  auto r = in_repo({"memory", "add", "x", "-n", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
  auto posts = fake.requests_to("POST", "/api/agent/projects/42/memories");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = Json::parse(posts[0].body);
  // source_agent is copied from the body itself and so is not pinned. The other fields are, and
  // comparing whole dumps also catches an extra one.
  EXPECT_EQ(body.dump(), Json({{"key", "y"},
                               {"content", "x"},
                               {"metadata", {{"name", "y"}, {"category", "project"},
                                             {"source_agent", body["metadata"]["source_agent"]},
                                             {"source_tool", "cli"}}},
                               {"force", false}})
                             .dump());
  Json rows = Json::parse(read_file(cache()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.back()["contextType"], "memory:y");

  // No option carries provenance: an attempt is a usage error.
  EXPECT_EQ(in_repo({"memory", "add", "x", "-n", "y", "--source-agent", "me"}).status, 2);

  in_repo({"memory", "add", "other", "-n", "z"});
  // Overwriting y must replace its row and not add a second one: after y, z and y again there are
  // two rows, with the new content x2 last.
  in_repo({"memory", "add", "x2", "-n", "y", "--force"});
  rows = Json::parse(read_file(cache()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back()["content"], "x2");

  const std::string before = read_file(cache());
  // Registering the route again replaces its 201 answer. The cache must stay byte for byte the
  // same when the service refuses, so it may be written only after a success.
  fake.on("POST", "/api/agent/projects/42/memories", {500, R"({"error":"boom"})"});
  r = in_repo({"memory", "add", "x3", "-n", "y", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to save memory: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(cache()), before);

  fake.on("POST", "/api/agent/teams/7/memories", {201, "{}"});
  r = in_repo({"memory", "add", "t", "-n", "team note", "--scope", "team", "--team-id", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.requests_to("POST", "/api/agent/teams/7/memories").size(), 1u);
  // A team memory must not enter the project's cache, which still equals the copy taken before the
  // failed save.
  EXPECT_EQ(read_file(cache()), before);
}

TEST_F(MemoryCommand, ShowAnswersFromTheCacheWithoutTheService) {
  link_project();
  Json rows = Json::array();
  // One row more than the 50 that are listed. Starting at 100 keeps the keys equally long, m100 to
  // m150, so text order and number order agree.
  for (int i = 0; i < 51; ++i) rows.push_back({{"contextType", "memory:m" + std::to_string(100 + i)}, {"content", "c"}});
  write_file(cache(), rows.dump());
  home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");  // nothing listens there
  auto r = in_repo({"memory", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 51u) << r.out;  // 50 index lines and the filter line
  EXPECT_EQ(out[0], "[project] m100");
  EXPECT_EQ(r.err, "showing 50 of 51 \xE2\x80\x94 narrow with a key, -q, or --category\n");

  // With neither cache nor service, the plain listing falls back to personal memories and
  // succeeds. The JSON form fails with empty stdout, so a script cannot take a partial list for a
  // full one.
  stdfs::remove(cache());
  r = in_repo({"memory", "show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("project memories unavailable ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("); showing personal scope\n"), std::string::npos) << r.err;
  r = in_repo({"memory", "show", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(MemoryCommand, UsageErrors) {
  // Option pairs that contradict each other or lack a scope. They must end in status 2 with the
  // matching message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"memory", "show", "--status", "archived"}, "--status archived requires an explicit --scope"},
      {{"memory", "show", "--owned", "--local"}, "--owned is only valid for project scope"},
      {{"memory", "show", "--local", "--scope", "team"}, "--local cannot be combined with a hosted --scope"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = outside(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

TEST_F(MemoryCommand, ArchiveAndRestore) {
  write_file(personal("k.md"), "---\nname: K\n---\nbody\n");
  EXPECT_EQ(outside({"memory", "archive", "k", "--scope", "personal"}).status, 0);
  EXPECT_TRUE(stdfs::exists(personal(".archive/k.md")));
  auto r = outside({"memory", "archive", "k", "--scope", "personal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to archive memory: active memory 'k' does not exist"), std::string::npos) << r.err;
  r = outside({"memory", "restore", "k", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reply names the item by its key and leaves content empty, although the file says K and has
  // a body. The file check that follows shows that the note itself came back unchanged.
  EXPECT_EQ(r.out,
            R"({"v":1,"data":{"primitive":"memory","operation":"restored","item":{"id":"personal:memory:k",)"
            R"("owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"k","category":"reference",)"
            R"("sourceAgent":"unknown"},"key":"k","content":""}}})"
            "\n");
  EXPECT_EQ(read_file(personal("k.md")), "---\nname: K\n---\nbody\n");

  link_project();
  r = in_repo({"memory", "archive", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to archive memory: key contains invalid characters: 'a/b'"), std::string::npos)
      << r.err;
  // The slash is rejected before anything is sent, so no route had to be registered.
  EXPECT_TRUE(fake.requests().empty());
}

// A 404 names the memory while the project's memories answer, and the
// command that lists them; the project only when it is missing.
TEST_F(MemoryCommand, AMissingMemoryIsNamedWithTheListThatHasIt) {
  link_project();
  fake.on("DELETE", "/api/agent/projects/42/memories/nosuch", {404, R"({"error":"No memory 'nosuch'"})"});
  fake.on("POST", "/api/agent/projects/42/memories/nosuch/restore", {404, R"({"error":"No memory 'nosuch'"})"});
  // The project still lists its memories, if none at all, so the 404s above must be blamed on the
  // memory.
  fake.on("GET", "/api/agent/projects/42/memories", {200, R"({"memories":[]})"});
  for (const auto& [verb, line] : std::vector<std::pair<std::string, std::string>>{
           {"archive", "No memory 'nosuch' in project 42 (HTTP 404). `vorbix memory show --scope project` lists them."},
           {"restore", "No archived memory 'nosuch' in project 42 (HTTP 404). `vorbix memory show --scope project "
                       "--status archived` lists them."}}) {
    const auto r = in_repo({"memory", verb, "nosuch", "--scope", "project"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("auth login"), std::string::npos) << r.err;
  }
  // Now the listing fails as well, and the same DELETE answer must be reported as a missing
  // project.
  fake.on("GET", "/api/agent/projects/42/memories", {404, R"({"error":"not found"})"});
  const auto gone = in_repo({"memory", "archive", "nosuch", "--scope", "project"});
  EXPECT_NE(gone.err.find("Failed to archive memory: Project 42 not found or not accessible"), std::string::npos)
      << gone.err;
}

TEST_F(MemoryCommand, ServiceTextPrintsLiterally) {
  link_project();
  // Bracketed words that look like markup must be printed as they are, while the escape byte has
  // to be dropped.
  write_file(cache(), Json::array({{{"contextType", "memory:m"},
                                    {"content", "[bold]loud\x1b[31m red"},
                                    {"metadata", {{"name", "M"}, {"tags", {"[red]x"}}}}}})
                          .dump());
  auto r = in_repo({"memory", "show", "m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("#[red]x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[bold]loud"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // The index prints tags through its filter line, so it is checked apart from the single view.
  r = in_repo({"memory", "show"});
  EXPECT_NE(r.out.find("tag=[red]x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(MemoryCommand, AgentMemoryReadSelectsLikeShowJson) {
  write_file(personal("token-refresh.md"), "---\nname: Token refresh\ncategory: project\n---\nAt the edge.\n");
  write_file(personal("other.md"), "other");
  // The call runs inside the test process and sees its working directory. That is put back before
  // the first ASSERT, which could otherwise return with the process still in a temporary
  // directory.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(elsewhere.path());
  const Json answer = vorbix::services::memory_service::get_memories({std::string("token-refresh"), {}});
  stdfs::current_path(cwd);
  ASSERT_EQ(answer["memories"].size(), 1u);
  EXPECT_EQ(answer["memories"][0]["key"], "token-refresh");
  EXPECT_EQ(answer["memories"][0]["scope"], "personal");
  // The newline that ends the file is not part of the content.
  EXPECT_EQ(answer["memories"][0]["content"], "At the edge.");
  EXPECT_EQ(answer["facets"]["categories"], Json::array({"project"}));
}
