// `vorbix state bootstrap` through the built binary, with a loopback peer
// playing the service's agent: what its tool calls get back, and what the
// finished or failed session leaves in the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "support/ws_fake.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSessionPath = "/api/agent/projects/42/bootstrap/session";

// Every secret the repository below holds; none may reach the agent.
const char* const kSecrets[] = {"hunter2", "colon-secret", "ghp_tok123", "keymaterial", "npm_tok456",
                                "local-only-secret", "envlocal", "pem-material", "old-hunter",
                                "case-twin", "direnv-secret", "prod-secret"};
// Names of what is hidden, or of links that lead to it.
const char* const kHiddenNames[] = {".env", "id_rsa", ".npmrc", "local.txt", "Server.PEM", "envlink", "notes.txt",
                                    ".Env", ".ENV.production", "plainname.txt"};

struct Call {
  std::string name;
  Json args;
};

class AgentView : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write(".gitignore", "local.txt\n.env\n");
    repo.write("README.md", "readme v1\n");
    repo.write("src/app.py", "SECRET_NAME = 'public'\n");
    repo.commit("first");
    repo.write(".env", "SECRET=old-hunter\n");
    repo.git({"add", "-f", ".env"});
    repo.write("README.md", "readme v2\n");
    repo.commit("held the env file");
    repo.git({"rm", "-q", "--cached", ".env"});
    repo.write("README.md", "readme v3\n");
    repo.commit("dropped the env file");

    repo.write(".env", "SECRET=hunter2\n");
    repo.write(".env.local", "SECRET=envlocal\n");
    repo.write("a:b/.env", "SECRET=colon-secret\n");
    repo.write("a:b/readme.txt", "no SECRET here\n");
    repo.write("secrets/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nSECRET keymaterial\n");
    repo.write("certs/Server.PEM", "SECRET pem-material\n");
    repo.write(".npmrc", "//registry.example/:_authToken=npm_tok456 SECRET\n");
    repo.write("local.txt", "SECRET local-only-secret\n");
    repo.git({"config", "remote.origin.url", "https://dev:ghp_tok123@example.com/x/y.git"});
    // A case twin, direnv's file, another of the family, and a plain name
    // for the very file .env is.
    repo.write(".Env", "SECRET=case-twin\n");
    repo.write(".envrc", "export SECRET=direnv-secret\n");
    repo.write(".ENV.production", "SECRET=prod-secret\n");
    stdfs::create_hard_link(repo.root() / ".env", repo.root() / "plainname.txt");
    stdfs::create_symlink(".env", repo.root() / "envlink");
    stdfs::create_symlink(".git/config", repo.root() / "notes.txt");
    repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  }

  stdfs::path cache(const char* name) const { return repo.root() / ".vorbix/.platform" / name; }

  RunResult vorbix(const std::vector<std::string>& args) const {
    return run_vorbix(args, {.cwd = repo.root(), .env = {{"VORBIX_API_KEY", "key-1"}, {"VORBIX_API_URL", service.url()}}});
  }

  // The session route hands out the peer's address; the peer serves `calls`
  // one at a time and then reports the bootstrap complete.
  std::unique_ptr<WsFake> peer_for(const std::vector<Call>& calls) {
    std::vector<WsStep> script{WsStep::expect()};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Json call = {{"type", "tool_call"}, {"id", std::to_string(i)}, {"name", calls[i].name}, {"args", calls[i].args}};
      script.push_back(WsStep::send(call.dump()));
      script.push_back(WsStep::expect());
    }
    script.push_back(WsStep::send(R"({"type": "complete", "state_written": true, "map_written": true,
                                      "rules_written": true})"));
    auto peer = std::make_unique<WsFake>(WsFakeOptions{.script = script});
    service.on("POST", kSessionPath, Scripted{200, Json{{"ws_url", peer->ws_url()}, {"token", "t-1"}}.dump()});
    return peer;
  }

  void serve_generated_state() {
    routes::declarative(service, 42, "declarative",
                        "metadata: {version: 1}\narchitecture:\n  ledger-core:\n    type: service\n"
                        "    description: Keeps the ledger\n");
    routes::declarative(service, 42, "map", "architecture.ledger-core:\n  - {file: src/app.py}\n");
    routes::declarative(service, 42, "rules", "constraints: {}\n");
  }

  TempHome home;
  TempRepo repo;
  FakeService service;
};

TEST_F(AgentView, NoHiddenFileReachesTheAgent) {
  const std::string pattern = "SECRET|hunter2|ghp_|_authToken";
  std::vector<Call> calls = {
      {"grep", {{"pattern", pattern}}},
      {"grep", {{"pattern", pattern}, {"path", "a:b"}}},
      {"list_files", {{"path", "."}, {"pattern", "**"}}},
      {"git_diff", {{"base", "HEAD~2"}, {"head", "HEAD~1"}}},
      {"git_diff", {{"base", "HEAD~1"}, {"head", "HEAD"}}},
      {"git_diff", {{"base", "HEAD~1:.env"}, {"head", "HEAD:README.md"}}},
      {"git_status", Json::object()},
  };
  const std::vector<std::string> hidden_reads = {".env",   "a:b/.env",         "envlink", "notes.txt", "secrets/id_rsa",
                                                 ".npmrc", "certs/Server.PEM", "local.txt", ".env.local",
                                                 ".Env",   ".envrc",           ".ENV.production", "plainname.txt"};
  for (const std::string& path : hidden_reads) calls.push_back({"read_file", {{"path", path}}});
  calls.push_back({"read_file", {{"path", "a:b/readme.txt"}}});
  serve_generated_state();
  auto peer = peer_for(calls);

  const RunResult run = vorbix({"state", "bootstrap"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> frames = peer->frames();
  ASSERT_EQ(frames.size(), calls.size() + 1);
  std::vector<Json> results;
  for (std::size_t i = 1; i < frames.size(); ++i) results.push_back(Json::parse(frames[i])["result"]);

  const std::string tree = Json::parse(frames[0])["directory_tree"];
  for (const std::string& frame : frames)
    for (const char* secret : kSecrets) EXPECT_THAT(frame, Not(HasSubstr(secret)));
  for (std::size_t i : {0, 1, 2, 3, 4, 6}) {  // 5 only echoes the revision it was given
    const std::string text = results[i].dump();
    for (const char* name : kHiddenNames) EXPECT_THAT(text, Not(HasSubstr(name))) << calls[i].name << " " << i;
  }
  for (const char* name : kHiddenNames) EXPECT_THAT(tree, Not(HasSubstr(name)));

  // The ordinary files are still there.
  EXPECT_THAT(results[0]["data"].get<std::string>(), HasSubstr("src/app.py:1:SECRET_NAME = 'public'"));
  EXPECT_THAT(results[0]["data"].get<std::string>(), HasSubstr("a:b/readme.txt:1:no SECRET here"));
  EXPECT_EQ(results[1]["data"], "a:b/readme.txt:1:no SECRET here");
  EXPECT_THAT(results[2]["data"].get<std::string>(), HasSubstr("src/app.py"));
  EXPECT_THAT(results[2]["data"].get<std::string>(), HasSubstr("a:b/readme.txt"));
  EXPECT_THAT(results[3]["data"].get<std::string>(), HasSubstr("+readme v2"));
  EXPECT_THAT(results[4]["data"].get<std::string>(), HasSubstr("+readme v3"));
  EXPECT_EQ(results[5]["success"], false);
  EXPECT_EQ(results[6]["success"], true) << results[6].dump();
  EXPECT_THAT(tree, HasSubstr("app.py"));
  // Whatever rule hid a file, the refusal reads the same.
  for (std::size_t i = 0; i < hidden_reads.size(); ++i) {
    EXPECT_EQ(results[7 + i]["success"], false) << hidden_reads[i];
    EXPECT_EQ(results[7 + i]["error"], "Path not available: " + hidden_reads[i]);
  }
  EXPECT_EQ(results.back()["data"], "no SECRET here\n");

  // The finished session left the service's documents in the cache.
  EXPECT_THAT(run.out, HasSubstr("State saved locally and synced to vorbix servers."));
  EXPECT_THAT(vorbix({"state", "show", "-e", "architecture.ledger-core"}).out, HasSubstr("Keeps the ledger"));
  const RunResult lookup = vorbix({"state", "lookup", "-f", "src/app.py"});
  EXPECT_EQ(lookup.out, "architecture.ledger-core\n") << lookup.err;
}

TEST_F(AgentView, UnfetchedStateNamesSyncAsTheNextStep) {
  auto peer = peer_for({});
  const RunResult run = vorbix({"state", "bootstrap"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("could not be fetched into the local cache"));
  EXPECT_THAT(run.out, Not(HasSubstr("State saved locally")));
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_THAT(out.substr(out.rfind('\n') + 1), HasSubstr("vorbix sync")) << run.out;
}

TEST_F(AgentView, FailedFirstBootstrapChangesNothing) {
  write_file(cache("vorbixmap.yaml"), "map: 1\n");
  write_file(cache("vorbixrules.yaml"), "rules: 1\n");
  service.on("POST", kSessionPath, Scripted{503, "{}"});
  const RunResult run = vorbix({"state", "bootstrap"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Bootstrap failed. Nothing was changed."));
  EXPECT_EQ(read_file(cache("vorbixmap.yaml")), "map: 1\n");
  EXPECT_EQ(read_file(cache("vorbixrules.yaml")), "rules: 1\n");
  const auto sent = service.requests_to("POST", kSessionPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), "key-1");
  EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent[0].body, "");
}

}  // namespace
}  // namespace vorbix::testing
