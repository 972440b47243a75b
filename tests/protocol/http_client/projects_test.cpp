// Catalogue, creation and resolution: bodies in member order, the unwrap
// and the presence check of the answer.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

// Gives the project tests their own suite on the shared client fixture. Bodies are mostly compared
// as raw text, so member order and spacing count.
class ProjectsTest : public ClientTest {};

TEST_F(ProjectsTest, CreateBodyMembersInOrder) {
  routes::create_project(fake, 9, "Demo");
  struct Case {
    hc::CreateProjectOptions options;
    std::string body;
  };
  // `description` and `connectionType` are sent even when no option is set, whereas an empty hint
  // or remote is left out. The clone id goes by presence and not by value, so 0 is sent. The last
  // row pins the order: `repositoryRemote` comes before the clone members although the options
  // name it last.
  const Case cases[] = {
      {{}, R"({"title": "Demo", "description": "", "connectionType": "cli"})"},
      {{.clone_customization_hint = "", .repository_remote = ""},
       R"({"title": "Demo", "description": "", "connectionType": "cli"})"},
      {{.description = "d", .clone_from_project_id = 0},
       R"({"title": "Demo", "description": "d", "connectionType": "cli", "cloneFromProjectId": 0})"},
      {{.description = "d",
        .clone_from_project_id = 4,
        .clone_customization_hint = "smaller",
        .repository_remote = "https://example.com/acme/demo.git"},
       R"({"title": "Demo", "description": "d", "connectionType": "cli", "repositoryRemote": )"
       R"("https://example.com/acme/demo.git", "cloneFromProjectId": 4, "cloneCustomizationHint": "smaller"})"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    // The result holds the project's members directly, with no wrapper around them.
    EXPECT_EQ(hc::create_project(key, url, "Demo", c.options), Json({{"projectId", 9}, {"title", "Demo"}}));
    EXPECT_EQ(sent().path, "/api/agent/projects");
    EXPECT_EQ(sent().method, "POST");
    EXPECT_EQ(sent().body, c.body);
  }
}

TEST_F(ProjectsTest, ResolveSendsTeamWheneverGiven) {
  routes::resolve_project(fake, 5, "Repo", true);
  Json answer = hc::resolve_project(key, url, "git@example.com:acme/repo.git");
  EXPECT_EQ(answer, Json({{"projectId", 5}, {"title", "Repo"}, {"created", true}}));
  EXPECT_EQ(sent().path, "/api/agent/projects/resolve");
  EXPECT_EQ(sent().body, R"({"repositoryRemote": "git@example.com:acme/repo.git"})");
  // Only a null team leaves `teamId` out. Values such as 0 and the empty string are passed on for
  // the service to judge, and `"7"` stays a string instead of becoming a number.
  for (auto [team, body] : std::vector<std::pair<Json, std::string>>{
           {0, R"({"repositoryRemote": "r", "teamId": 0})"},
           {"", R"({"repositoryRemote": "r", "teamId": ""})"},
           {"7", R"({"repositoryRemote": "r", "teamId": "7"})"},
           {nullptr, R"({"repositoryRemote": "r"})"}}) {
    fake.clear_requests();
    hc::resolve_project(key, url, "r", team);
    EXPECT_EQ(sent().body, body);
  }
}

TEST_F(ProjectsTest, AnswerIsUnwrappedAndChecked) {
  // An answer without a `data` wrapper is accepted as it is.
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", 3}, {"title", "Bare"}}));
  EXPECT_EQ(hc::resolve_project(key, url, "r"), Json({{"projectId", 3}, {"title", "Bare"}}));
  // The check asks whether the members exist, not what they hold: a null `projectId` passes.
  // Status 201 is accepted like the default one.
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", nullptr}, {"title", "Null id"}}, 201));
  EXPECT_TRUE(hc::resolve_project(key, url, "r")["projectId"].is_null());

  // The wrapper is removed before the check, so the message below shows the inner `{"projectId":
  // 3}` and not the full answer. It fails because `title` is absent.
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"data", {{"projectId", 3}}}}));
  auto missing = catch_as<Error>([&] { hc::resolve_project(key, url, "r"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::string(missing->what()), R"(Unexpected API response (missing projectId or title): {"projectId": 3})");
  // Repeats the call to look at the kind of error: a malformed answer must not surface as
  // `AgentApiError`, the type that the refusal test expects when the service turns a request down.
  try {
    hc::resolve_project(key, url, "r");
  } catch (const hc::AgentApiError&) {
    FAIL() << "a malformed answer is no refusal";
  } catch (const Error&) {
  }
  // Creation is held to the same check, here with the other member, `projectId`, absent.
  fake.on("POST", "/api/agent/projects", json_answer({{"title", "no id"}}));
  EXPECT_EQ(error_text([&] { hc::create_project(key, url, "t"); })
                .rfind("Unexpected API response (missing projectId or title): ", 0),
            0u);
}

TEST_F(ProjectsTest, RefusalsCarryTheServiceCode) {
  // Several codes share a status, three of them 409 and two 403, so a caller needs the code to
  // tell the cases apart.
  const std::pair<int, std::string> refusals[] = {
      {400, hc::CODE_BAD_REMOTE},       {409, hc::CODE_AMBIGUOUS_TEAM}, {403, hc::CODE_NOT_A_MEMBER},
      {409, hc::CODE_REPO_AMBIGUOUS},   {409, hc::CODE_REPO_CONFLICT},  {403, hc::CODE_CAPACITY},
  };
  for (const auto& [status, code] : refusals) {
    routes::resolve_refused(fake, status, code, "because " + code);
    auto error = catch_as<hc::AgentApiError>([&] { hc::resolve_project(key, url, "r"); });
    ASSERT_TRUE(error) << code;
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->status, status);
  }
  // This body has a code but no message, and the code must still be read from it.
  fake.on("POST", "/api/agent/projects/resolve", Scripted{401, R"({"code":"ACCOUNT_NOT_ACTIVATED"})"});
  EXPECT_EQ(catch_as<hc::AgentApiError>([&] { hc::resolve_project(key, url, "r"); })->code, hc::CODE_ACCOUNT_INACTIVE);
  // Resolving starts from a remote, so there is no project id to name and the 404 uses the general
  // wording.
  fake.on("POST", "/api/agent/projects/resolve", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::resolve_project(key, url, "r"); }).rfind("Resource not found", 0), 0u);

  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_EQ(error_text([&] { hc::resolve_project(key, closed, "r"); }).rfind("Network error resolving project: ", 0), 0u);
  EXPECT_EQ(error_text([&] { hc::create_project(key, closed, "t"); }).rfind("Network error creating project: ", 0), 0u);
  // A success status does not save a body that is not JSON: it fails with its own message,
  // distinct from the one for absent members.
  fake.on("POST", "/api/agent/projects", Scripted{201, "oops"});
  EXPECT_EQ(error_text([&] { hc::create_project(key, url, "t"); }).rfind("Invalid JSON response creating project: ", 0),
            0u);
}

// The catalogue is returned as a plain list; when the answer is an object without one, the result
// is an empty list and not an error.
TEST_F(ProjectsTest, PublicCatalog) {
  routes::public_catalog(fake, Json::parse(R"([{"id":1,"title":"t","description":"","techStack":[]}])"));
  EXPECT_EQ(hc::fetch_public_catalog(key, url).size(), 1u);
  EXPECT_EQ(sent().path, "/api/projects/public/catalog");
  EXPECT_EQ(sent().query, "");
  fake.on("GET", "/api/projects/public/catalog", json_answer({{"other", 1}}));
  EXPECT_EQ(hc::fetch_public_catalog(key, url), Json::array());
}

}  // namespace
}  // namespace vorbix::testing
