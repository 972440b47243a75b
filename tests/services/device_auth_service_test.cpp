// The device sign-in client against the loopback service: what it sends,
// how each answer ends the flow, and how the key is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/device_auth_service.hpp"

namespace vorbix::services::device_auth_service {
namespace {

namespace routes = vorbix::testing::routes;
using vorbix::testing::FakeService;
using vorbix::testing::Scripted;
using vorbix::testing::json_answer;

// The user code mixes a space, a plus, a hyphen and a slash, so one value shows which characters
// the complete address escapes and which it leaves as they are.
const Json kFlow = {{"device_code", "dev-123"}, {"user_code", "AB CD+12-3/4"}, {"interval", 1}, {"expires_in", 30}};

TEST(DeviceFlowStart, SendsOnlyTheClientNameAndBuildsTheAddresses) {
  FakeService fake;
  routes::device_init(fake, kFlow);
  // The three trailing slashes must all go before a path is added. The expected addresses below
  // join fake.url() and the path with a single slash, so a slash left over would show there, and
  // the request would miss the path looked up next.
  const DeviceFlow flow = start_device_flow(fake.url() + "///", "vorbix-cli/1.2.3");

  // The assertion on the count guards the indexing that follows: it leaves the test when the list
  // is empty, where sent[0] would be out of range.
  const auto sent = fake.requests_to("POST", "/api/auth/device/init");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so an added member or a changed space after the colon fails
  // here, not just a changed value.
  EXPECT_EQ(sent[0].body, R"({"client_name": "vorbix-cli/1.2.3"})");
  // This flow is what obtains the key, so its first request has to go out without one.
  EXPECT_EQ(sent[0].header("x-api-key"), std::nullopt);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(flow.verification_uri, fake.url() + "/auth/device");
  // "AB CD+12-3/4" becomes "AB%20CD%2B12-3/4": the space turns into %20 and not into a plus, the
  // real plus into %2B, and the hyphen and slash stay.
  EXPECT_EQ(flow.verification_uri_complete, fake.url() + "/auth/device?code=AB%20CD%2B12-3/4");
  EXPECT_EQ(flow.device_code, "dev-123");
  EXPECT_EQ(flow.interval, 1);
  EXPECT_EQ(flow.expires_in, 30);
}

TEST(DeviceFlowStart, DefaultsTruncationAndFailures) {
  FakeService fake;
  routes::device_init(fake, {{"device_code", "d"}, {"user_code", "u"}});
  // Each call starts a flow of its own, and the scripted answer serves both of them.
  EXPECT_EQ(start_device_flow(fake.url(), "c").interval, DEFAULT_INTERVAL);
  EXPECT_EQ(start_device_flow(fake.url(), "c").expires_in, DEFAULT_EXPIRES_IN);
  // A fraction is cut toward zero, so 2.9 gives 2 and not 3. Text where a number belongs falls
  // back to the default and does not fail the flow.
  routes::device_init(fake, {{"device_code", "d"}, {"user_code", "u"}, {"interval", 2.9}, {"expires_in", "soon"}});
  EXPECT_EQ(start_device_flow(fake.url(), "c").interval, 2);
  EXPECT_EQ(start_device_flow(fake.url(), "c").expires_in, DEFAULT_EXPIRES_IN);

  // An incomplete answer is the flow's own error, not a network one, and has no hint.
  routes::device_init(fake, {{"device_code", "d"}, {"user_code", ""}});
  // DeviceFlowNetworkError is a kind of DeviceAuthError, so its handler has to stand first; below
  // the base handler it would never be reached. ADD_FAILURE records the failure without throwing,
  // so neither handler mistakes it for an error of the flow.
  try {
    start_device_flow(fake.url(), "c");
    ADD_FAILURE() << "an empty user code was accepted";
  } catch (const DeviceFlowNetworkError&) {
    ADD_FAILURE() << "an incomplete answer is no network failure";
  } catch (const DeviceAuthError& e) {
    EXPECT_STREQ(e.what(),
                 "Server returned an incomplete device-flow response. Try again later, or check the vorbix status "
                 "page.");
    EXPECT_FALSE(e.hint);
    // The base handler would also take a subclass, so the name is compared to prove that exactly
    // the base type was thrown.
    EXPECT_EQ(platform::errors::kind_name(e), "DeviceAuthError");
  }

  // A refusal is reported with the client's text and keeps it as the cause.
  routes::device_init(fake, {{"message", "down"}}, 503);
  try {
    start_device_flow(fake.url(), "c");
    ADD_FAILURE() << "a 503 was accepted";
  } catch (const DeviceFlowNetworkError& e) {
    EXPECT_EQ(platform::errors::kind_name(e), "DeviceFlowNetworkError");
    EXPECT_FALSE(e.hint);
    EXPECT_TRUE(e.cause);
    // The 503 body has no device code either. The word "incomplete" must be absent, which shows
    // that the status was judged before the members were looked at.
    EXPECT_EQ(std::string(e.what()).find("incomplete"), std::string::npos);
  }

  // Nothing listens: the transport failure, with the start's context text.
  try {
    start_device_flow("http://127.0.0.1:1", "c");
    ADD_FAILURE() << "a closed port was reached";
  } catch (const DeviceFlowNetworkError& e) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest is the transport's own text and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Network error starting device flow: ", 0), 0u) << e.what();
  }
}

TEST(DeviceFlowErrors, StandApartFromTheClientsFailures) {
  // The nesting is the test. If the denied error derived from Error, the inner handler would take
  // it and set the flag; because it does not, it passes through to the outer handler and the flag
  // stays false.
  bool caught_as_error = false;
  try {
    try {
      throw DeviceFlowDeniedError("denied");
    } catch (const Error&) {
      caught_as_error = true;
    }
  } catch (const DeviceAuthError& e) {
    EXPECT_EQ(platform::errors::kind_name(e), "DeviceFlowDeniedError");
  }
  EXPECT_FALSE(caught_as_error);
}

TEST(DeviceFlowPoll, PendingTwiceThenApproved) {
  FakeService fake;
  // Two pending answers come before the approval, which makes three polls in all. The callback
  // runs for the two pending ones and not for the approval.
  routes::device_token(fake, 2, routes::device_approval("vbx_key", "dev@example.com"));
  int pending = 0;
  const DeviceToken token = poll_for_token(fake.url() + "/", "dev-123", 0, 30, [&] { ++pending; });
  EXPECT_EQ(token.api_key, "vbx_key");
  EXPECT_EQ(token.user_email, "dev@example.com");
  EXPECT_EQ(pending, 2);
  const auto polls = fake.requests_to("POST", "/api/auth/device/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].body, R"({"device_code": "dev-123"})");
  EXPECT_EQ(polls[0].header("x-api-key"), std::nullopt);
}

TEST(DeviceFlowPoll, AnIntervalOfZeroStillWaitsASecond) {
  FakeService fake;
  routes::device_token(fake, 2, routes::device_approval("k", ""));
  const auto started = std::chrono::steady_clock::now();
  // The callback is left out here, so polling has to work without one. An approval made with an
  // empty address ends in an empty user_email and not in an error.
  EXPECT_EQ(poll_for_token(fake.url(), "d", 0, 30).user_email, "");
  // Two pending answers mean at least two waits of a second each. The bound is 2 * 1000 - 50 =
  // 1950 ms, the 50 ms being slack for timer rounding. There is no upper bound, so a slow machine
  // cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2 * 1000 - 50));
}

TEST(DeviceFlowPoll, EachAnswerEndsTheFlowItsOwnWay) {
  struct Case {
    const char* name;
    Scripted answer;
    std::string kind;
    std::string message;
    std::optional<std::string> hint;
  };
  Scripted not_json{502, "<html>bad gateway</html>"};
  not_json.content_type = "text/html";
  // The same kind of unreadable body under status 200 takes another path: it counts as a network
  // failure and carries the hint about the connection.
  Scripted invalid_ok{200, "not json"};
  invalid_ok.content_type = "text/plain";
  const Case cases[] = {
      {"expired", routes::device_error("expired_token"), "DeviceFlowExpiredError",
       "The device code expired or was never approved.", "Run `vorbix auth login` again to get a new code."},
      {"denied", routes::device_error("access_denied"), "DeviceFlowDeniedError",
       "The authorization request was denied.", std::nullopt},
      {"slow down is not obeyed", routes::device_error("slow_down"), "DeviceAuthError",
       R"(Unexpected response from server: {"error": "slow_down"})", std::nullopt},
      {"a refusal that is not JSON", not_json, "DeviceAuthError",
       R"(Unexpected response from server: {"error": "http_502"})", std::nullopt},
      // The shown body never carries a key member, even an empty one.
      {"an empty key without error", json_answer({{"api_key", ""}}), "DeviceAuthError",
       R"(Unexpected response from server: {})", std::nullopt},
      {"a list", json_answer(Json::array({1})), "DeviceAuthError", "Unexpected response from server: [1]",
       std::nullopt},
      {"an accepted body that is not JSON", invalid_ok, "DeviceFlowNetworkError", "",
       "Run `vorbix auth login` again once your connection is back."},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps the request count at the end of the loop free of earlier
    // cases. With 0 pending answers the case's own answer is the first one polled.
    FakeService fake;
    routes::device_token(fake, 0, c.answer);
    try {
      poll_for_token(fake.url(), "d", 1, 30);
      ADD_FAILURE() << c.name;
    } catch (const DeviceAuthError& e) {
      EXPECT_EQ(platform::errors::kind_name(e), c.kind) << c.name;
      // An empty message in the table means that the text is not compared; only the kind and the
      // hint are then checked.
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.name;
      }
      EXPECT_EQ(e.hint, c.hint) << c.name;
    }
    // One request per case shows that each of these answers is final. That includes slow_down,
    // which neither lengthens the interval nor leads to another poll.
    EXPECT_EQ(fake.requests_to("POST", "/api/auth/device/token").size(), 1u) << c.name;
  }
}

TEST(DeviceFlowPoll, DeadlinesAndDroppedConnections) {
  FakeService fake;
  // A hundred pending answers are far more than the lifetimes below can use up, so the approval is
  // never reached and only the deadline can end the flow.
  routes::device_token(fake, 100, routes::device_approval("k", ""));
  try {
    poll_for_token(fake.url(), "d", 1, 0);
    ADD_FAILURE() << "a lifetime of 0 polled";
  } catch (const DeviceFlowExpiredError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for approval. Run `vorbix auth login` again.");
    // The local timeout has the same type as an expired_token answer, but its advice is part of
    // the message, so it has no separate hint.
    EXPECT_FALSE(e.hint);
  }
  // With a lifetime of 0 the deadline has passed before the first poll, so nothing is sent. The
  // count of 2 further down relies on this, since both calls share one service.
  EXPECT_TRUE(fake.requests().empty());

  // Two polls fit in a lifetime of 2 s at an interval of 1 s.
  EXPECT_THROW(poll_for_token(fake.url(), "d", 1, 2), DeviceFlowExpiredError);
  EXPECT_EQ(fake.requests().size(), 2u);

  FakeService dropping;
  Scripted dropped;
  dropped.drop = true;
  dropping.on_sequence("POST", "/api/auth/device/token",
                       {routes::device_error("authorization_pending"), routes::device_error("authorization_pending"),
                        dropped, routes::device_approval("k", "")});
  try {
    poll_for_token(dropping.url(), "d", 0, 30);
    ADD_FAILURE() << "a dropped connection passed";
  } catch (const DeviceFlowNetworkError& e) {
    EXPECT_EQ(e.hint, "Run `vorbix auth login` again once your connection is back.");
  }
  // Two pending answers and the dropped connection make three requests. The approval queued behind
  // them must stay unasked for, which proves that a drop is not retried.
  EXPECT_EQ(dropping.requests().size(), 3u);
}

TEST(DeviceFlowSave, KeepsTheOtherKeysAndRefusesADamagedFile) {
  vorbix::testing::TempHome home;
  // Both variables differ from the values in the file. If saving wrote back the effective settings
  // instead of the file's own, the address or the key from the environment would turn up in the
  // comparison below.
  home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");
  home.setenv("VORBIX_API_KEY", "from-the-environment");
  const auto file = config::settings::get_config_file();
  std::filesystem::create_directories(file.parent_path());
  platform::fs::write_atomic(file, "api_key: old\ncredential_scope: project\napi_url: https://x.test\n"
                                   "projects:\n  /repo: '7'\n");

  EXPECT_EQ(save_api_key("new-key"), file);
  const Json saved = platform::yaml::load(platform::fs::read_bytes(file));
  // The whole document is compared: the key is replaced, credential_scope moves from project to
  // user, and the rest stays. The quoted '7' must still be a string and not the number 7.
  EXPECT_EQ(saved, Json::parse(R"({"api_key": "new-key", "credential_scope": "user", "api_url": "https://x.test",
                                   "projects": {"/repo": "7"}})"));
  // Exactly 0600 is expected, so the file holding the key can be read and written by its owner
  // alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The first text is valid YAML but a list, the second does not parse. Both are refused before
  // anything is written, so the user's file keeps its bytes.
  for (const char* damaged : {"- a\n- list\n", "key: [unclosed\n"}) {
    platform::fs::write_atomic(file, damaged);
    EXPECT_THROW(save_api_key("k"), ValueError) << damaged;
    EXPECT_EQ(platform::fs::read_bytes(file), damaged);
  }
}

}  // namespace
}  // namespace vorbix::services::device_auth_service
