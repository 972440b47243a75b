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
  service.on_sequence("GET", "/api/agent/projects", {Scripted{200, "{}"}, Scripted{401, "{}"}});
  EXPECT_EQ(api::verify_api_key("k", service.url()), std::make_pair(true, std::string()));
  auto [ok, detail] = api::verify_api_key("k", service.url());
  EXPECT_FALSE(ok);
  EXPECT_NE(detail.find("401"), std::string::npos) << detail;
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
  EXPECT_EQ(api::discover_or_select_project("/w/repo", "k", service.url()), std::nullopt);
  EXPECT_EQ(api::discover_or_select_project("/w/repo", "k", service.url()), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not list your projects"), std::string::npos) << err;
  EXPECT_NE(out.find("no projects"), std::string::npos) << out;
}

TEST(DiscoverProject, TheRecordedProjectIsTakenWithoutAsking) {
  TempHome home;
  vorbix::config::settings::save_config({{"projects", {{"/w/repo", "12"}}}});
  FakeService service;
  service.on("GET", "/api/agent/projects",
             Scripted{200, R"({"projects": [{"id": 7, "title": "Alpha"},
                                            {"id": 12, "title": "Beta [x]", "clone_context": {"a": 1}}]})"});
  ::testing::internal::CaptureStdout();
  auto project = api::discover_or_select_project("/w/repo", "k", service.url());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(project);
  EXPECT_EQ(*project, (Json{{"id", 12}, {"name", "Beta [x]"}, {"clone_context", {{"a", 1}}}}));
  EXPECT_NE(out.find("Beta [x]"), std::string::npos) << out;

  // Elsewhere, with no terminal to ask on, nothing is chosen.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api::discover_or_select_project("/w/other", "k", service.url()), std::nullopt);
  ::testing::internal::GetCapturedStderr();
}
