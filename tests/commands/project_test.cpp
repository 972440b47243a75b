// The `project` group through the built binary, against the loopback service.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/hostile_server.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix {
namespace {

namespace routes = vorbix::testing::routes;
namespace stdfs = std::filesystem;
using vorbix::testing::FakeService;
using vorbix::testing::RunOptions;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;
using vorbix::testing::run_vorbix;

std::string slurp(const stdfs::path& file) {
  std::error_code ec;
  return stdfs::exists(file, ec) ? platform::fs::read_bytes(file) : std::string("<absent>");
}

class ProjectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url());
    home_.setenv("VORBIX_API_KEY", "k-123");
    in_repo_.cwd = repo_.root();
    outside_.cwd = elsewhere_.path();
  }
  stdfs::path global_file() const { return home_.path() / ".vorbix" / "config.yaml"; }
  stdfs::path local_file() const { return repo_.root() / ".vorbix" / ".platform" / "config.yaml"; }
  Json local() const { return platform::yaml::load(slurp(local_file())); }

  vorbix::testing::TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  TempDir elsewhere_;
  RunOptions in_repo_;
  RunOptions outside_;
};

TEST_F(ProjectCommands, CreateSendsTheCleanOriginAndLinksTheRepository) {
  repo_.git({"remote", "add", "origin", "https://user:s3cret@git.example.test/acme/app.git"});
  repo_.write(".vorbix/.platform/config.yaml", "project_id: 7\napi_key_env: MY_KEY\nagents:\n- claude-code\n");
  stdfs::create_directories(global_file().parent_path());
  platform::fs::write_atomic(global_file(), "api_url: https://other.test\n");
  routes::create_project(fake_, 9, "X");

  const auto run = run_vorbix({"project", "create", "-t", "X"}, in_repo_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto sent = fake_.requests_to("POST", "/api/agent/projects");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"title": "X", "description": "", "connectionType": "cli",
                                                       "repositoryRemote": "https://git.example.test/acme/app.git"})"));
  EXPECT_EQ(sent[0].body.find("s3cret"), std::string::npos);

  const Json linked = local();
  EXPECT_EQ(linked["project_id"], 9);
  EXPECT_EQ(linked["api_url"], fake_.url());
  EXPECT_EQ(linked["api_key_env"], "MY_KEY");
  EXPECT_EQ(linked["agents"], Json::array({"claude-code"}));
  const Json global = platform::yaml::load(slurp(global_file()));
  EXPECT_EQ(global["api_url"], "https://other.test");
  EXPECT_EQ(global["projects"], Json({{repo_.root().string(), "9"}}));
  EXPECT_EQ(run.out.rfind("› Creating project: X\n✓ Created project: X (ID: 9)\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Updated .vorbix/.platform/config.yaml"), std::string::npos);
  EXPECT_NE(run.out.find("Saved project mapping to global config"), std::string::npos);
  EXPECT_NE(run.out.find("Done!"), std::string::npos);
  EXPECT_NE(run.out.find("This repo is now connected. Run vorbix sync to refresh context."), std::string::npos);
}

TEST_F(ProjectCommands, CreateOutsideARepositoryAndItsRefusals) {
  routes::create_project(fake_, 9, "X");
  const auto unlinked = run_vorbix({"project", "create", "-t", "X", "--no-connect"}, outside_);
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_NE(unlinked.out.find("To connect this repo: vorbix setup project 9"), std::string::npos) << unlinked.out;
  EXPECT_EQ(Json::parse(fake_.requests().at(0).body).contains("repositoryRemote"), false);
  EXPECT_EQ(slurp(global_file()), "<absent>");

  const auto connecting = run_vorbix({"project", "create", "-t", "X"}, outside_);
  EXPECT_EQ(connecting.status, 1);
  EXPECT_NE(connecting.out.find("Created project: X (ID: 9)"), std::string::npos);
  EXPECT_NE(connecting.err.find("Not in a git repository — cannot connect. Run from a git repo or use --no-connect."),
            std::string::npos)
      << connecting.err;
  EXPECT_EQ(slurp(global_file()), "<absent>");

  fake_.clear_requests();
  RunOptions no_key = in_repo_;
  no_key.env["VORBIX_API_KEY"] = "";
  const auto keyless = run_vorbix({"project", "create", "-t", "X"}, no_key);
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("No API key found. Run printf '%s' \"$KEY\" | vorbix setup auth - or vorbix auth login, or set VORBIX_API_KEY."),
            std::string::npos)
      << keyless.err;
  EXPECT_TRUE(fake_.requests().empty());

  EXPECT_EQ(run_vorbix({"project", "create"}, in_repo_).status, 2);

  fake_.on("POST", "/api/agent/projects", vorbix::testing::json_answer({{"message", "quota"}}, 403));
  const auto refused = run_vorbix({"project", "create", "-t", "X"}, in_repo_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Failed to create project: "), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(local_file()), "<absent>");
}

TEST_F(ProjectCommands, CreateNeverOverwritesADamagedGlobalConfiguration) {
  routes::create_project(fake_, 9, "X");
  stdfs::create_directories(global_file().parent_path());
  platform::fs::write_atomic(global_file(), "projects: [unclosed\n");
  const auto run = run_vorbix({"project", "create", "-t", "X"}, in_repo_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(global_file().string()), std::string::npos) << run.err;
  EXPECT_EQ(slurp(global_file()), "projects: [unclosed\n");
  EXPECT_EQ(slurp(local_file()), "<absent>");
  EXPECT_TRUE(fake_.requests().empty());
}

// A service whose certificate this system does not trust: the projects
// are not fetched, and the message says why, naming the host, instead of
// pointing at the key and the network.
TEST_F(ProjectCommands, AnUntrustedCertificateIsNamedAsSuch) {
  const vorbix::testing::UntrustedTlsServer tls;
  RunOptions options = outside_;
  options.env["VORBIX_API_URL"] = tls.url();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"project", "list"},
                                               std::vector<std::string>{"setup", "project", "--check-access"}}) {
    const auto run = run_vorbix(args, options);
    EXPECT_EQ(run.status, 1) << args[0] << "\n" << run.err;
    EXPECT_NE(run.err.find("Could not fetch projects"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the TLS certificate of 127.0.0.1 is not trusted by this system"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Check your API key"), std::string::npos) << run.err;
  }
}

TEST_F(ProjectCommands, ListAsATableAndAsJson) {
  const std::string long_text(61, 'd');
  routes::projects(fake_, Json::parse(R"([
      {"id": 3, "title": "Alpha", "description": ")" + long_text + R"(", "githubRepoOwner": "acme"},
      {"id": 4, "title": null, "description": null, "active": false},
      {"id": 5, "title": "[red]x", "description": ")" + std::string(60, 'e') + R"("}])"));
  const auto table = run_vorbix({"project", "list"}, outside_);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Projects"), std::string::npos);
  EXPECT_NE(table.out.find(std::string(57, 'd') + "..."), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(std::string(58, 'd')), std::string::npos);
  EXPECT_NE(table.out.find(std::string(60, 'e')), std::string::npos);
  EXPECT_NE(table.out.find("[red]x"), std::string::npos);

  const auto listed = run_vorbix({"project", "list", "--json"}, outside_);
  EXPECT_EQ(listed.out,
            R"({"v":1,"data":{"projects":[{"id":3,"title":"Alpha","description":")" + long_text +
                R"(","active":true,"github_owner":"acme","github_repo":null,"github_branch":null},)"
                R"({"id":4,"title":"","description":"","active":false,"github_owner":null,"github_repo":null,)"
                R"("github_branch":null},{"id":5,"title":"[red]x","description":")" +
                std::string(60, 'e') + R"(","active":true,"github_owner":null,"github_repo":null,"github_branch":null}]}})"
                "\n");

  const std::string empty = "{\"v\":1,\"data\":{\"projects\":[]}}\n";
  RunOptions no_key = outside_;
  no_key.env["VORBIX_API_KEY"] = "";
  EXPECT_EQ(run_vorbix({"project", "list", "--json"}, no_key).out, empty);
  const auto keyless = run_vorbix({"project", "list"}, no_key);
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("No API key found."), std::string::npos);

  fake_.on("GET", "/api/agent/projects", vorbix::testing::json_answer({{"error", "x"}}, 500));
  const auto failed = run_vorbix({"project", "list", "--json"}, outside_);
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, empty);
  const auto failed_plain = run_vorbix({"project", "list"}, outside_);
  EXPECT_EQ(failed_plain.status, 1);
  EXPECT_NE(failed_plain.err.find("Could not fetch projects. Check your API key and network."), std::string::npos);

  routes::projects(fake_, Json::array());
  const auto none = run_vorbix({"project", "list"}, outside_);
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("No projects found for this API key."), std::string::npos);
}

TEST_F(ProjectCommands, ShowReadsOnlyTheLocalConfiguration) {
  RunOptions offline = in_repo_;
  offline.env["VORBIX_API_KEY"] = "";
  offline.env["VORBIX_API_URL"] = "http://127.0.0.1:1";

  struct Case {
    const char* config;  // nullptr: no file
    const char* json;    // the --json line, or nullptr when it fails
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, "No project config found. Run vorbix setup first."},
      {"", nullptr, 1, "Invalid project config. Run vorbix setup to recreate."},
      {"project_id: '42'\nproject_name: ''\napi_url: https://api.other.test\n",
       R"({"v":1,"data":{"project_id":42,"project_name":null,"api_url":"https://api.other.test"}})", 0,
       "API URL: https://api.other.test"},
      {"project_id: 0\nproject_name: pay\napi_url: https://a.test\n",
       R"({"v":1,"data":{"project_id":null,"project_name":"pay","api_url":"https://a.test"}})", 0,
       "This repo is not linked to a vorbix project."},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    stdfs::remove_all(repo_.root() / ".vorbix", ec);
    if (c.config) repo_.write(".vorbix/.platform/config.yaml", c.config);
    const auto plain = run_vorbix({"project", "show"}, offline);
    const auto json = run_vorbix({"project", "show", "--json"}, offline);
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(json.status, c.status);
    EXPECT_NE((plain.out + plain.err).find(c.shown), std::string::npos) << plain.out << plain.err;
    if (c.json) {
      EXPECT_EQ(json.out, std::string(c.json) + "\n");
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
  const auto outside = run_vorbix({"project", "show"}, outside_);
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("Not in a git repository."), std::string::npos);
}

TEST_F(ProjectCommands, MetadataAsJsonAndAsAPanel) {
  const auto unlinked = run_vorbix({"project", "metadata", "--json"}, outside_);
  EXPECT_EQ(unlinked.status, 0);
  EXPECT_EQ(unlinked.out,
            R"({"v":1,"data":{"project_id":0,"title":"","active":true,"github_connected":false,"team":null,)"
            R"("subscription":null,"automations":null}})"
            "\n");
  EXPECT_EQ(run_vorbix({"project", "metadata"}, outside_).status, 1);

  repo_.write(".vorbix/.platform/config.yaml", "project_id: 7\n");
  routes::project_metadata(fake_, 7, Json::parse(R"({"project_id": 8, "title": "Pay", "automations":
      {"github_connected": true}, "subscription": {"plan": "x"}, "team": {"name": "Core"}})"));
  const auto panel = run_vorbix({"project", "metadata"}, in_repo_);
  ASSERT_EQ(panel.status, 0) << panel.err;
  for (const char* line : {"Project: Pay (ID: 8)", "GitHub connected: yes", "Tier: unknown", "Team: Core"})
    EXPECT_NE(panel.out.find(line), std::string::npos) << line << "\n" << panel.out;
  EXPECT_NE(panel.out.find("vorbix Project Metadata"), std::string::npos);

  const auto json = run_vorbix({"project", "metadata", "--json"}, in_repo_);
  EXPECT_EQ(json.out,
            R"({"v":1,"data":{"project_id":8,"title":"Pay","active":true,"github_connected":true,)"
            R"("team":{"name":"Core"},"subscription":{"plan":"x"},"automations":{"github_connected":true}}})"
            "\n");

  fake_.on("GET", "/api/agent/projects/7/metadata", vorbix::testing::json_answer({}, 500));
  const std::string defaults =
      R"({"v":1,"data":{"project_id":7,"title":"","active":true,"github_connected":false,"team":null,)"
      R"("subscription":null,"automations":null}})"
      "\n";
  EXPECT_EQ(run_vorbix({"project", "metadata", "--json"}, in_repo_).out, defaults);
  RunOptions no_key = in_repo_;
  no_key.env["VORBIX_API_KEY"] = "";
  EXPECT_EQ(run_vorbix({"project", "metadata", "--json"}, no_key).out, defaults);
  const auto failed = run_vorbix({"project", "metadata"}, in_repo_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Could not fetch project metadata. Check your API key and network."), std::string::npos);
}

}  // namespace
}  // namespace vorbix
