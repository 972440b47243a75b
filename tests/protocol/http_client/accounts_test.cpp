// Key check, listings and project metadata: every failure is a plain result.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

class AccountsTest : public ClientTest {};

TEST_F(AccountsTest, VerifyExplainsEachAnswer) {
  const std::string html(1000, 'p');
  struct Case {
    int status;
    std::string body;
    std::pair<bool, std::string> result;
  };
  const Case cases[] = {
      {200, "", {true, ""}},
      {200, "not json", {true, ""}},
      {401, "{}",
       {false,
        "API key was rejected by the server (HTTP 401 Unauthorized). The stored key may be expired or revoked. Run "
        "`vorbix auth login` to re-authenticate via browser and get a user-scoped key."}},
      {403, "{}",
       {false,
        "API key lacks permission to access projects (HTTP 403 Forbidden). If you're using a project-scoped key, the "
        "project may not be in its allowlist. Run `vorbix auth login` to get a user-scoped key that inherits your full "
        "account access."}},
      {204, "", {false, "Server returned HTTP 204."}},
      {500, R"({"error":"db down","message":"ignored"})", {false, "Server returned HTTP 500: db down."}},
      {400, R"({"message":"bad key format"})", {false, "Server returned HTTP 400: bad key format."}},
      {400, R"({"error":"","message":"hidden"})", {false, "Server returned HTTP 400."}},
      {400, R"({"error":null})", {false, "Server returned HTTP 400."}},
      {502, html, {false, "Server returned HTTP 502: " + std::string(200, 'p') + "."}},
      {503, R"(["a"])", {false, R"(Server returned HTTP 503: ["a"].)"}},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/api/agent/projects", Scripted{c.status, c.body});
    EXPECT_EQ(hc::verify_api_key(key, url), c.result) << c.status << " " << c.body.substr(0, 40);
  }
  auto req = fake.requests().back();
  EXPECT_EQ(req.path, "/api/agent/projects");
  EXPECT_EQ(req.header("x-api-key"), key);
}

TEST_F(AccountsTest, VerifyTellsAClosedPortFromOtherFailures) {
  const int port = closed_port();
  std::string closed = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(hc::verify_api_key(key, closed),
            std::make_pair(false, "Could not connect to " + closed + ". Check your network and API URL."));

  const std::string with_password = "http://bob:s3cret@127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(hc::verify_api_key(key, with_password),
            std::make_pair(false, "Could not connect to " + closed + ". Check your network and API URL."))
      << "user information is never shown";

  fake.on("GET", "/api/agent/projects", Scripted{200, "{}", {}, 2.0});
  hc::network_budget budget(0.3);
  EXPECT_EQ(hc::verify_api_key(key, url), std::make_pair(false, "Request to " + url + " timed out."));
  const std::string url_with_user = "http://bob:s3cret@" + url.substr(std::string("http://").size());
  EXPECT_EQ(hc::verify_api_key(key, url_with_user), std::make_pair(false, "Request to " + url + " timed out."));
}

TEST_F(AccountsTest, VerifyReportsOtherTransportFailures) {
  fake.on("GET", "/api/agent/projects", Scripted{.drop = true});
  auto [ok, why] = hc::verify_api_key(key, url);
  EXPECT_FALSE(ok);
  EXPECT_EQ(why.rfind("Network error: ", 0), 0u) << why;
}

TEST_F(AccountsTest, ListingsGiveTheFieldOrNull) {
  using Listing = Json (*)(const std::string&, const std::string&);
  struct Family {
    Listing fn;
    std::string path;
    std::string field;
  };
  const Family families[] = {
      {[](const std::string& k, const std::string& u) { return hc::list_projects(k, u); }, "/api/agent/projects",
       "projects"},
      {&hc::list_teams, "/api/agent/teams", "teams"},
      {&hc::list_systems, "/api/agent/systems", "systems"},
  };
  for (const auto& f : families) {
    Json items = Json::parse(R"([{"id":2,"title":"b"},{"id":1,"title":"a"}])");
    fake.on("GET", f.path, json_answer({{f.field, items}}));
    EXPECT_EQ(f.fn(key, url), items) << f.path;  // unchanged, unsorted
    struct Case {
      Scripted answer;
      Json result;
    };
    const Case cases[] = {
        {json_answer({{f.field, Json::array()}}), Json::array()},
        {json_answer(Json::object()), Json::array()},
        {json_answer({{f.field, nullptr}}), nullptr},
        {Scripted{401, "{}"}, nullptr},
        {Scripted{404, "{}"}, nullptr},
        {Scripted{500, "{}"}, nullptr},
        {Scripted{200, "<html>"}, nullptr},
    };
    for (const auto& c : cases) {
      fake.on("GET", f.path, c.answer);
      EXPECT_EQ(f.fn(key, url), c.result) << f.path << " " << c.answer.status << " " << c.answer.body;
    }
  }
  const int port = closed_port();
  std::string closed = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(hc::list_projects(key, closed).is_null());
}

TEST_F(AccountsTest, MetadataAbsorbsFailuresButNotBadIds) {
  routes::project_metadata(fake, 42, {{"title", "Demo"}, {"active", true}});
  EXPECT_EQ(hc::get_project_metadata(key, url, 42), Json({{"title", "Demo"}, {"active", true}}));
  EXPECT_EQ(sent().path, "/api/agent/projects/42/metadata");

  fake.on("GET", "/api/agent/projects/42/metadata", Scripted{404, ""});
  EXPECT_TRUE(hc::get_project_metadata(key, url, "42").is_null());
  fake.on("GET", "/api/agent/projects/42/metadata", Scripted{200, "nope"});
  EXPECT_TRUE(hc::get_project_metadata(key, url, 42).is_null());
  EXPECT_TRUE(hc::get_project_metadata(key, "http://127.0.0.1:" + std::to_string(closed_port()), 42).is_null());

  fake.clear_requests();
  EXPECT_EQ(error_text([&] { hc::get_project_metadata(key, url, "1/../../admin"); }),
            "Invalid project id: '1/../../admin'");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
