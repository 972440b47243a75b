// Refusals: failure codes, readable reasons and the fixed wordings.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

platform::http::Response answer(int status, std::string body) {
  platform::http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

const std::string k401 =
    "API key was rejected (HTTP 401). Run `vorbix auth login` to re-authenticate, or check your API key in "
    "Settings > Agent API.";
const std::string k403 =
    "Access denied (HTTP 403). If you're using a project-scoped key, the project may not be in its allowlist. If "
    "you're using a user-scoped key, your account doesn't have access to this resource. Run `vorbix auth login` to "
    "re-authenticate as a different user, or contact a project owner.";
const std::string k404 =
    " not found or not accessible with current API key (HTTP 404). If you expected access, verify your key has "
    "permission for this project or run `vorbix auth login` to re-authenticate.";

TEST(AgentErrors, MessageAndCodeByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    Json project_id;
    std::string message;
    std::string code;
  };
  const std::string long_text(600, 'x');
  const Case cases[] = {
      {401, R"({"code":"ACCOUNT_NOT_ACTIVATED"})", nullptr, k401, "account_inactive"},
      {401, "", nullptr, k401, "key_rejected"},
      {403, R"({"error":"capacity","message":"Team is full"})", nullptr, k403, "capacity"},
      {404, "", 12, "Project 12" + k404, "not_found"},
      {404, "", "12", "Project 12" + k404, "not_found"},
      {404, "", nullptr, "Resource" + k404, "not_found"},
      {404, "", 0, "Resource" + k404, "not_found"},
      {404, "", "", "Resource" + k404, "not_found"},
      {409, R"({"code":"repo_conflict","message":"This repository already has a project."})", nullptr,
       "This repository already has a project.", "repo_conflict"},
      {409, "", nullptr, "Request conflicts with existing state (HTTP 409).", "conflict"},
      {409, long_text, nullptr, std::string(500, 'x'), "conflict"},
      {429, R"({"message":"slow down"})", nullptr, "API rate limit exceeded (HTTP 429). Try again shortly.",
       "rate_limited"},
      {400, R"({"error":"title is required"})", nullptr, "Bad request (HTTP 400): title is required",
       "title is required"},
      {400, R"({"code":42,"error":"bad title"})", nullptr, "Bad request (HTTP 400): bad title", "bad_request"},
      {400, R"({"message":"","error":"from error"})", nullptr, "Bad request (HTTP 400): from error", "from error"},
      {400, R"({"message":7})", nullptr, R"(Bad request (HTTP 400): {"message":7})", "bad_request"},
      {422, "", nullptr, "Unexpected response (HTTP 422)", "unexpected"},
      {503, R"({"message":"maintenance"})", nullptr, "Server error (HTTP 503): maintenance", "server_error"},
      {600, "", nullptr, "Unexpected response (HTTP 600)", "server_error"},
      {201, "{}", nullptr, "Unexpected response (HTTP 201): {}", "unexpected"},
      {204, "", nullptr, "Unexpected response (HTTP 204)", "unexpected"},
  };
  for (const auto& c : cases) {
    auto error = catch_as<hc::AgentApiError>([&] { hc::_handle_agent_error(answer(c.status, c.body), c.project_id); });
    ASSERT_TRUE(error) << c.status;
    EXPECT_EQ(std::string(error->what()), c.message) << c.status << " " << c.body;
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(error->code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error->kind(), "AgentApiError");
  }
}

TEST(AgentErrors, CodeForResponseTable) {
  struct Case {
    int status;
    Json body;
    std::string code;
  };
  const Case cases[] = {
      {409, {{"code", "repo_ambiguous"}}, "repo_ambiguous"},
      {409, {{"code", ""}, {"error", "ambiguous_team"}}, "ambiguous_team"},
      {403, {{"code", nullptr}, {"error", "not_a_member"}}, "not_a_member"},
      {401, {{"error", "ACCOUNT_NOT_ACTIVATED"}}, "account_inactive"},
      {400, {{"code", true}, {"error", "hidden"}}, "bad_request"},
      {429, nullptr, "rate_limited"},
      {500, Json::array({"x"}), "server_error"},
      {418, Json::object(), "unexpected"},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::code_for_response(c.status, c.body), c.code) << c.body.dump();
}

TEST(AgentErrors, ReadableReasonPrefersMessageThenErrorThenText) {
  EXPECT_EQ(hc::_extract_error_body(answer(400, R"({"message":"m","error":"e"})")), "m");
  EXPECT_EQ(hc::_extract_error_body(answer(400, R"({"message":"","error":"e"})")), "e");
  EXPECT_EQ(hc::_extract_error_body(answer(400, "[1,2]")), "[1,2]");
  EXPECT_EQ(hc::_extract_error_body(answer(400, "")), "");
  EXPECT_EQ(hc::_extract_error_body(answer(502, std::string(700, 'h'))), std::string(500, 'h'));
  // Undecodable bytes are replaced rather than failing.
  EXPECT_EQ(hc::_extract_error_body(answer(500, "bad \xff byte")), "bad \xef\xbf\xbd byte");
}

TEST(AgentErrors, AmbiguityHookOnlyFiresForA409WithAnObjectBody) {
  auto ambiguity = [](const std::string& body) {
    return catch_as<hc::SystemAmbiguityError>([&] { hc::_raise_on_409_ambiguity(answer(409, body)); });
  };
  auto full = ambiguity(R"({"message":"Pick one","candidate_systems":[{"id":3,"name":"core"}]})");
  ASSERT_TRUE(full);
  EXPECT_STREQ(full->what(), "Pick one");
  EXPECT_EQ(full->candidate_systems(), Json::parse(R"([{"id":3,"name":"core"}])"));
  EXPECT_EQ(full->kind(), "SystemAmbiguityError");

  auto numeric = ambiguity(R"({"message":5,"candidate_systems":{"id":3}})");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(std::string(numeric->what()), hc::_AMBIGUITY_FALLBACK_MSG);
  EXPECT_EQ(numeric->candidate_systems(), Json::array());

  auto empty = ambiguity(R"({"message":""})");
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty->what(), "");

  EXPECT_NO_THROW(hc::_raise_on_409_ambiguity(answer(409, "not json")));
  EXPECT_NO_THROW(hc::_raise_on_409_ambiguity(answer(409, "[1]")));
  EXPECT_NO_THROW(hc::_raise_on_409_ambiguity(answer(400, R"({"message":"x"})")));
}

TEST(AgentErrors, BothErrorTypesAreCaughtAsTheBaseError) {
  try {
    throw hc::SystemAmbiguityError("m", Json::array());
  } catch (const hc::AgentApiError&) {
    FAIL() << "an ambiguity is not a refusal";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "m");
  }
}

}  // namespace
}  // namespace vorbix::testing
