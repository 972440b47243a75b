// The four JSON verbs against the fake: accepted statuses, bodies, and the
// two converted failures.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

class VerbsTest : public ClientTest {};

// The top level need not be an object: a list, a text and null are all valid results. Callers that
// need an object have to check for it themselves.
TEST_F(VerbsTest, GetReturnsAnyJsonValueAndRefusesOtherStatuses) {
  for (const char* body : {"[]", "\"text\"", "null", "{\"a\":[1,2]}"}) {
    // Setting the same method and path again replaces the earlier answer, and the loops here rely
    // on that.
    fake.on("GET", "/v", Scripted{200, body});
    EXPECT_EQ(hc::_get_json(url + "/v", key), Json::parse(body));
  }
  // A GET takes 200 and nothing else from the 2xx range, even when the body would parse.
  for (int status : {201, 204}) {
    fake.on("GET", "/v", Scripted{status, "{}"});
    auto error = catch_as<hc::AgentApiError>([&] { hc::_get_json(url + "/v", key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, status);
    EXPECT_EQ(std::string(error->what()).rfind("Unexpected response (HTTP " + std::to_string(status) + ")", 0), 0u);
  }
}

// Parameters go out in the order given, b before a, and are not sorted. The comma inside a value
// is encoded, so "x,y" travels as "x%2Cy".
TEST_F(VerbsTest, GetSendsTheQueryInOrder) {
  fake.on("GET", "/v", json_answer({}));
  hc::_get_json(url + "/v", key, {.params = {{"b", "2"}, {"a", "1"}, {"list", "x,y"}}});
  EXPECT_EQ(sent().query, "b=2&a=1&list=x%2Cy");
  EXPECT_EQ(sent().method, "GET");
  EXPECT_EQ(sent().body, "");
}

TEST_F(VerbsTest, InvalidJsonNamesTheContext) {
  fake.on("GET", "/v", Scripted{200, ""});
  // The context starts with its own space because it is joined straight onto the message: "
  // fetching v" gives "Invalid JSON response fetching v: ". Without that space the words would run
  // together.
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/v", key, {.error_context = " fetching v"}); })
                .rfind("Invalid JSON response fetching v: ", 0),
            0u);
  fake.on("POST", "/p", Scripted{201, ""});
  // A 201 is accepted for a post, so this failure arises after the service has answered with
  // success. It is caught as the base Error because it carries no HTTP refusal, just the kind
  // "RuntimeError".
  auto error = catch_as<Error>([&] { hc::_post_json(url + "/p", key, Json::object(), {.error_context = " posting"}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()).rfind("Invalid JSON response posting: ", 0), 0u);
  EXPECT_EQ(error->kind(), "RuntimeError");
}

TEST_F(VerbsTest, StatusHandlerSeesTheRefusalFirst) {
  fake.on("GET", "/v", Scripted{409, R"({"message":"pick","candidate_systems":[]})"});
  int calls = 0;
  // A handler that returns normally does not settle the matter: the general AgentApiError is still
  // thrown afterwards, with its text taken from the body's "message". To change the outcome a
  // handler has to throw, as _raise_on_409_ambiguity does below.
  auto quiet = [&](const platform::http::Response& response) {
    ++calls;
    EXPECT_EQ(response.status, 409);
  };
  auto error = catch_as<hc::AgentApiError>([&] { hc::_get_json(url + "/v", key, {.status_handler = quiet}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(error->what(), "pick");
  EXPECT_TRUE(catch_as<hc::SystemAmbiguityError>(
      [&] { hc::_get_json(url + "/v", key, {.status_handler = hc::_raise_on_409_ambiguity}); }));
}

TEST_F(VerbsTest, PostSendsTheBodyAndAcceptsItsStatuses) {
  fake.on("POST", "/p", json_answer({{"id", 1}}, 201));
  Json body = Json::parse(R"({"z":1,"a":{"k":"v"},"m":[true,null]})");
  EXPECT_EQ(hc::_post_json(url + "/p", key, body), Json({{"id", 1}}));
  EXPECT_EQ(sent().method, "POST");
  EXPECT_EQ(sent_body(), body);
  EXPECT_EQ(sent_body().begin().key(), "z");  // member order kept

  // The accepted statuses given here replace the defaults and do not add to them. The same 201
  // that passed above is now an error.
  auto only_200 = catch_as<hc::AgentApiError>(
      [&] { hc::_post_json(url + "/p", key, body, {.accept_statuses = {200}}); });
  ASSERT_TRUE(only_200);
  EXPECT_EQ(only_200->status, 201);

  // 204 is not among the default statuses either, so a post that succeeds without content counts
  // as a failure.
  fake.on("POST", "/p", Scripted{204, ""});
  EXPECT_TRUE(catch_as<hc::AgentApiError>([&] { hc::_post_json(url + "/p", key, body); }));
}

// The project in the message comes from the argument, not from the URL: both calls use the same
// address, and the one without an ID falls back to the general wording.
TEST_F(VerbsTest, NotFoundNamesTheProjectOnlyWhenGiven) {
  fake.on("GET", "/v", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/v", key, 42, {}); }).rfind("Project 42 not found", 0), 0u);
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/v", key); }).rfind("Resource not found", 0), 0u);
  fake.on("POST", "/u", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::_post_json_unauthenticated(url + "/u", Json::object()); }).rfind("Resource", 0), 0u);
}

TEST_F(VerbsTest, DeleteGivesAnEmptyMapForNoContent) {
  struct Case {
    int status;
    std::string body;
    Json result;
  };
  // An empty 200 is fine for a delete and gives an empty object, whereas _get_json treats it as
  // invalid JSON. For a 204 the body is not parsed at all; "ignored body" would fail if it were.
  const Case cases[] = {
      {204, "ignored body", Json::object()},
      {200, "", Json::object()},
      {200, R"({"archived":true})", {{"archived", true}}},
  };
  for (const auto& c : cases) {
    fake.on("DELETE", "/d", Scripted{c.status, c.body});
    EXPECT_EQ(hc::_delete_json(url + "/d", key), c.result) << c.status;
  }
  EXPECT_EQ(fake.requests().back().method, "DELETE");
  // 202 is refused although it is in the 2xx range and has an empty body like the accepted cases.
  fake.on("DELETE", "/d", Scripted{202, ""});
  auto error = catch_as<hc::AgentApiError>([&] { hc::_delete_json(url + "/d", key, 7, " archiving"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 202);
}

TEST_F(VerbsTest, UnauthenticatedPostCanHandBackTheServiceError) {
  fake.on("POST", "/token", json_answer({{"error", "authorization_pending"}}, 400));
  // With raise_on_error off, the error body is returned as a normal result. A caller that polls
  // can then read "authorization_pending" and go on, where the strict form below throws and
  // carries the same word in its code.
  hc::UnauthenticatedOptions lenient{.raise_on_error = false};
  EXPECT_EQ(hc::_post_json_unauthenticated(url + "/token", {{"device_code", "d"}}, lenient),
            Json({{"error", "authorization_pending"}}));
  EXPECT_EQ(sent_body(), Json({{"device_code", "d"}}));

  auto strict = catch_as<hc::AgentApiError>([&] { hc::_post_json_unauthenticated(url + "/token", Json::object()); });
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->code, "authorization_pending");

  // This body is not JSON, so there is nothing to hand back. An object is built from the status
  // instead, 502 giving "http_502", and a lenient caller still finds an "error" member to read.
  fake.on("POST", "/token", Scripted{502, "<html>bad gateway</html>", {}, 0, false, "text/html"});
  EXPECT_EQ(hc::_post_json_unauthenticated(url + "/token", Json::object(), lenient), Json({{"error", "http_502"}}));
}

TEST_F(VerbsTest, TransportFailureNamesTheContext) {
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto error = catch_as<Error>([&] { hc::_get_json(closed + "/v", key, {.error_context = " fetching project metadata"}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()).rfind("Network error fetching project metadata: ", 0), 0u);
  // The message has to be longer than its prefix, so a network error without a reason after the
  // colon would fail here.
  EXPECT_GT(std::string(error->what()).size(), std::string("Network error fetching project metadata: ").size());
  // Delete has one form that takes a project ID before the context and one without it; this is the
  // second.
  EXPECT_EQ(error_text([&] { hc::_delete_json(closed + "/v", key, " archiving x"); }).rfind("Network error archiving x: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::_post_json_unauthenticated(closed + "/v", Json::object(), {.error_context = " polling"}); })
                .rfind("Network error polling: ", 0),
            0u);
}

}  // namespace
}  // namespace vorbix::testing
