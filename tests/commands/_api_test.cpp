/*
 * Drives the project and key calls of the API layer against a fake service with scripted answers,
 * then runs the built binary with no service URL configured. The direct calls take the service's
 * URL as an argument, while the binary has to find one in its environment or configuration, which
 * is what the last test takes away. Answers are scripted and stream capture is started before the
 * call under test, since the printed message is often the only thing that tells two outcomes
 * apart.
 */
#include "vorbix/commands/_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/settings.hpp"

namespace api = vorbix::commands::_api;
using vorbix::Json;
using vorbix::testing::FakeService;
using vorbix::testing::Scripted;
using vorbix::testing::TempHome;

TEST(VerifyApiKey, AcceptedOrExplained) {
  TempHome home;
  FakeService service;
  // Served in order: the same key is accepted by the first call and refused by the second. Success
  // carries an empty detail, while a refusal has to name the status.
  service.on_sequence("GET", "/api/agent/projects", {Scripted{200, "{}"}, Scripted{401, "{}"}});
  EXPECT_EQ(api::verify_api_key("k", service.url()), std::make_pair(true, std::string()));
  auto [ok, detail] = api::verify_api_key("k", service.url());
  EXPECT_FALSE(ok);
  EXPECT_NE(detail.find("401"), std::string::npos) << detail;
  // Stops the test when nothing was recorded, because front() on an empty list is undefined.
  ASSERT_FALSE(service.requests().empty());
  EXPECT_EQ(service.requests().front().header("x-api-key"), "k");
}

TEST(DiscoverProject, NothingToChooseGivesNone) {
  TempHome home;
  FakeService service;
  service.on_sequence("GET", "/api/agent/projects",
                      {Scripted{500, "{}"}, Scripted{200, R"({"projects": []})"}});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The first call meets the 500 and the second the empty list. Both return nullopt, so the
  // streams separate them: a failed listing is reported on stderr, an empty one on stdout.
  EXPECT_EQ(api::discover_or_select_project("/w/repo", "k", service.url()), std::nullopt);
  EXPECT_EQ(api::discover_or_select_project("/w/repo", "k", service.url()), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not list your projects"), std::string::npos) << err;
  EXPECT_NE(out.find("no projects"), std::string::npos) << out;
}

TEST(DiscoverProject, TheRecordedProjectIsTakenWithoutAsking) {
  TempHome home;
  // The id is recorded as the string "12" while the service lists the number 12, so the match has
  // to bridge the two types. Project 7 is listed first, so simply taking the first entry would
  // fail.
  vorbix::config::settings::save_config({{"projects", {{"/w/repo", "12"}}}});
  FakeService service;
  service.on("GET", "/api/agent/projects",
             Scripted{200, R"({"projects": [{"id": 7, "title": "Alpha"},
                                            {"id": 12, "title": "Beta [x]", "clone_context": {"a": 1}}]})"});
  ::testing::internal::CaptureStdout();
  auto project = api::discover_or_select_project("/w/repo", "k", service.url());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(project);
  // The service's "title" comes back as "name", and clone_context is carried over unchanged.
  EXPECT_EQ(*project, (Json{{"id", 12}, {"name", "Beta [x]"}, {"clone_context", {{"a", 1}}}}));
  EXPECT_NE(out.find("Beta [x]"), std::string::npos) << out;

  // Elsewhere, with no terminal to ask on, nothing is chosen.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api::discover_or_select_project("/w/other", "k", service.url()), std::nullopt);
  ::testing::internal::GetCapturedStderr();
}

// Every command that needs the service, run where no URL names it: one line
// naming where to set it, exit 1, nothing sent; a hook-facing mode stays
// silent with status 0.
TEST(RequireApiUrl, ServiceCommandsStopBeforeAnyRequest) {
  TempHome home;
  home.unsetenv("VORBIX_API_URL");
  // With a key present, a missing key cannot be what stops the commands.
  home.setenv("VORBIX_API_KEY", "k-1");
  FakeService service;
  vorbix::testing::TempRepo repo;
  repo.write("README.md", "# r\n");
  // Links the repository, so the project commands cannot stop for want of a project; `project
  // show` reports this id at the end.
  repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  repo.commit("init");
  const std::string line =
      "No vorbix API URL configured: set VORBIX_API_URL or api_url in ~/.vorbix/config.yaml\n";
  const std::vector<std::vector<std::string>> commands{
      {"auth", "login", "--no-browser", "--force"},
      {"setup", "auth", "k-2"},
      {"setup", "project"},
      {"setup", "project", "--check-access"},
      {"project", "list"},
      {"project", "list", "--json"},
      {"project", "create", "-t", "Shop", "--no-connect"},
      {"project", "metadata"},
      {"spend", "show"},
      {"findings", "list"},
      {"log"},
      {"spec", "show", "payments"},
  };
  vorbix::testing::RunOptions options;
  options.cwd = repo.root();
  for (const auto& args : commands) {
    const auto run = vorbix::testing::run_vorbix(args, options);
    // `log` is a single word, so args[1] is read only where it exists.
    const std::string name = args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(run.status, 1) << name << "\n" << run.err;
    EXPECT_NE(run.err.find(line), std::string::npos) << name << "\n" << run.err;
    // These words come from libcurl's message for a malformed or missing URL; finding them would
    // mean a request was tried without one.
    EXPECT_EQ(run.err.find("URL using bad"), std::string::npos) << name;
  }
  EXPECT_TRUE(service.requests().empty());

  options.stdin_data = R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"Bash",)"
                       R"("tool_input":{"command":"git commit -m x"}})";
  const auto hook = vorbix::testing::run_vorbix({"rules", "context", "--event", "PreToolUse"}, options);
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.err, "");

  // A checkout naming no URL shows the one the user configured.
  home.setenv("VORBIX_API_URL", service.url());
  // The whole line is compared, so key order counts too; project_name is null because the
  // checkout's configuration holds only the id.
  const auto shown = vorbix::testing::run_vorbix({"project", "show", "--json"}, options);
  EXPECT_EQ(shown.out, R"({"v":1,"data":{"project_id":42,"project_name":null,"api_url":")" + service.url() + "\"}}\n");
}
