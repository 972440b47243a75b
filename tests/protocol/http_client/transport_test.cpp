// Budget, headers, path validators and the conditional GET.
#include <gtest/gtest.h>
#include <chrono>

#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

// The budget reads time through test_clock, so a test moves time by changing this variable and
// needs no sleep. The unit is seconds.
double clock_now = 1000.0;
double test_clock() { return clock_now; }

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests leave the clock moved on, so each one starts again from 1000; the deadlines noted
    // below count from there.
    clock_now = 1000.0;
    hc::set_budget_clock_for_tests(&test_clock);
  }
  // The clock hook is shared by the whole process, so it must not stay set after these tests: the
  // transport tests further down use budgets against real waits.
  void TearDown() override { hc::set_budget_clock_for_tests(nullptr); }
};

// Without a budget a request may take 30 seconds. Inside one, the timeout is the deadline minus
// the present time, with 0.001 as its lower bound.
TEST_F(BudgetTest, RequestsShareWhatRemainsAndNeverGetLessThanTheFloor) {
  EXPECT_DOUBLE_EQ(hc::_timeout(), 30.0);
  {
    hc::network_budget budget(2.0);
    EXPECT_DOUBLE_EQ(hc::_timeout(), 2.0);
    clock_now += 0.5;
    EXPECT_NEAR(hc::_timeout(), 1.5, 1e-9);
    // The clock has now moved 0.5 + 1.4995 = 1.9995 seconds, so 0.0005 of the 2.0 remain. That is
    // under the floor, and the timeout becomes 0.001.
    clock_now += 1.4995;
    EXPECT_DOUBLE_EQ(hc::_timeout(), 0.001);
    // The deadline is now well past and the plain difference is negative; the result must still be
    // the floor.
    clock_now += 10;
    EXPECT_DOUBLE_EQ(hc::_timeout(), 0.001);
  }
  // The budget ends with its block, so the default is back without any call to reset it.
  EXPECT_DOUBLE_EQ(hc::_timeout(), 30.0);
}

// Zero and negative budgets mean that no time is left. Taking either for "no budget" would give 30
// seconds instead of 0.001.
TEST_F(BudgetTest, EmptyOrNegativeBudgetGivesTheFloor) {
  for (double seconds : {0.0, -3.0}) {
    hc::network_budget budget(seconds);
    EXPECT_DOUBLE_EQ(hc::_timeout(), 0.001) << seconds;
  }
}

TEST_F(BudgetTest, InnerBudgetReplacesTheOuterUntilItCloses) {
  hc::network_budget outer(2.0);  // deadline 1002
  clock_now += 1.0;
  {
    hc::network_budget inner(5.0);  // deadline 1006
    // The inner budget is not cut to what the outer one has left. At 1001 the outer has one second
    // to go, yet the inner gives its full 5.
    EXPECT_DOUBLE_EQ(hc::_timeout(), 5.0);
    clock_now += 2.0;  // past the outer deadline
    EXPECT_NEAR(hc::_timeout(), 3.0, 1e-9);
    // This takes the clock from 1003 back to 1001.5, before the outer deadline of 1002. The check
    // after the block can then see 0.5 seconds rather than the floor.
    clock_now -= 1.5;
  }
  EXPECT_NEAR(hc::_timeout(), 0.5, 1e-9);  // the outer deadline stands
}

// The throw leaves the block by stack unwinding, so the previous budget has to be restored by the
// destructor and not by a statement at the end of the block.
TEST_F(BudgetTest, AnErrorLeavingTheBlockRestoresThePreviousBudget) {
  try {
    hc::network_budget budget(2.0);
    throw ValueError("boom");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_DOUBLE_EQ(hc::_timeout(), 30.0);
}

// The ID comes back as text and is not normalised: "007" keeps its zeros, and the number 42
// becomes "42".
TEST(PathValidators, PathIdAcceptsAsciiDigitsOnly) {
  EXPECT_EQ(hc::_path_id(42, "team"), "42");
  EXPECT_EQ(hc::_path_id("007", "project"), "007");
  EXPECT_EQ(hc::_path_id(0, "project"), "0");
  struct Case {
    Json value;
    std::string message;
  };
  // Text and numbers go by the same rule but are shown differently: "-1" appears in quotes and -1
  // without. The quoting follows Python's repr, so text with an apostrophe is put in double quotes
  // and null appears as None.
  const Case refused[] = {
      {"-1", "Invalid project id: '-1'"},
      {-1, "Invalid project id: -1"},
      {"+1", "Invalid project id: '+1'"},
      {"1.0", "Invalid project id: '1.0'"},
      {" ", "Invalid project id: ' '"},
      {"", "Invalid project id: ''"},
      {"\xef\xbc\x91\xef\xbc\x92", "Invalid project id: '\xef\xbc\x91\xef\xbc\x92'"},  // full-width 12
      {"1/../../admin", "Invalid project id: '1/../../admin'"},
      {"it's", "Invalid project id: \"it's\""},
      {nullptr, "Invalid project id: None"},
      {1.5, "Invalid project id: 1.5"},
  };
  for (const auto& c : refused) {
    auto error = catch_as<ValueError>([&] { hc::_path_id(c.value, "project"); });
    ASSERT_TRUE(error) << c.value.dump();
    EXPECT_EQ(std::string(error->what()), c.message);
    // The kind string is checked besides the C++ type, because callers may tell errors apart by
    // either.
    EXPECT_EQ(error->kind(), "ValueError");
  }
}

// This check refuses or returns its input unchanged; it encodes nothing, so "100%" and "two words"
// come back as they were. Single dots are kept, and two in a row are refused even inside a name,
// as in "a..b".
TEST(PathValidators, SafeSegmentRefusesSlashesBackslashesAndDoubleDots) {
  for (const char* kept : {"a.b.c", "what?", "two words", "100%", "auth"}) {
    EXPECT_EQ(hc::_safe_path_segment(kept, "domain"), kept);
  }
  for (const char* refused : {"a/b", "a\\b", "..", "a..b"}) {
    // The message doubles a backslash: the three characters a\b are shown with two backslashes.
    // The C++ literal needs four to spell that, so this value is handled apart from the others.
    EXPECT_EQ(error_text([&] { hc::_safe_path_segment(refused, "domain"); }),
              std::string("domain contains invalid characters: ") +
                  (std::string(refused) == "a\\b" ? "'a\\\\b'" : "'" + std::string(refused) + "'"));
  }
}

TEST(Headers, BaseHeadersInOrder) {
  hc::Headers expected{{"x-api-key", "k"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
  EXPECT_EQ(hc::make_api_headers("k"), expected);
}

class TransportTest : public ClientTest {};

// Headers are built in three layers, base, supplier and extra, and a later layer replaces an
// earlier entry of the same name. Names compare without regard to case, so "x-agent-session-id"
// replaces "X-Agent-Session-Id" and s2 wins over s1.
TEST_F(TransportTest, SupplierEntriesOverrideBaseAndExtraHeadersOverrideSupplier) {
  fake.on("GET", "/x", json_answer({{"ok", true}}));
  hc::set_supplemental_headers([] {
    return hc::Headers{{"x-api-key", "from-supplier"}, {"X-Agent-Session-Id", "s1"}, {"X-Host", "h"}};
  });
  hc::_get_json(url + "/x", key, {.extra_headers = {{"x-agent-session-id", "s2"}}});
  auto req = sent();
  EXPECT_EQ(req.header("x-api-key"), "from-supplier");
  EXPECT_EQ(req.header("X-Agent-Session-Id"), "s2");
  EXPECT_EQ(req.header("X-Host"), "h");
  // Looking up one value would not reveal a second copy of the header. Counting both spellings
  // does: had the replacement been added next to the old entry, the count would be 2.
  size_t session_headers = 0;
  for (const auto& [name, value] : req.headers) session_headers += (name == "X-Agent-Session-Id" || name == "x-agent-session-id");
  EXPECT_EQ(session_headers, 1u);
}

// The supplier is optional help for a request. When it throws, returns nothing or returns an empty
// list, the request still goes out with the header names it would have had without a supplier.
TEST_F(TransportTest, ThrowingOrEmptySupplierAddsNothing) {
  fake.on("GET", "/x", json_answer({}));
  auto header_names = [&] {
    std::vector<std::string> names;
    auto last = fake.requests().back();
    for (const auto& [name, value] : last.headers) names.push_back(name);
    return names;
  };
  // The baseline has to be taken before a supplier is set, since the later requests are compared
  // with it.
  hc::_get_json(url + "/x", key);
  auto baseline = header_names();

  LogCapture log;
  hc::set_supplemental_headers([]() -> std::optional<hc::Headers> { throw ValueError("no session"); });
  hc::_get_json(url + "/x", key);
  EXPECT_EQ(header_names(), baseline);
  // A supplier's exception is swallowed and leaves one debug message as its trace. The log is read
  // before the loop below, so it covers the throwing supplier alone.
  auto debug = log.messages(platform::log::Level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("Supplemental headers function failed", 0), 0u);

  for (auto answer : {std::optional<hc::Headers>(), std::optional<hc::Headers>(hc::Headers{})}) {
    hc::set_supplemental_headers([answer] { return answer; });
    hc::_get_json(url + "/x", key);
    EXPECT_EQ(header_names(), baseline);
  }
}

// The five calls below run one after another, so the fake's list holds them in that order and each
// index further down stands for one call. Moving a call means moving its check.
TEST_F(TransportTest, WhichRequestPathsAskTheSupplier) {
  hc::set_supplemental_headers([] { return hc::Headers{{"X-Supplied", "yes"}}; });
  routes::projects(fake, Json::array());
  routes::context_full(fake, 5, Json::object());
  fake.on("GET", "/cond", Scripted{200, "text"});
  fake.on("POST", "/unauth", json_answer({}));

  hc::verify_api_key(key, url);
  hc::fetch_context(5, key, url);
  hc::list_projects(key, url);
  hc::_conditional_get(url + "/cond", key);
  hc::_post_json_unauthenticated(url + "/unauth", Json::object());

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_FALSE(reqs[0].header("X-Supplied"));  // key check
  EXPECT_FALSE(reqs[1].header("X-Supplied"));  // context fetch
  EXPECT_EQ(reqs[2].header("X-Supplied"), "yes");
  EXPECT_EQ(reqs[3].header("X-Supplied"), "yes");
  // The unauthenticated post leaves out both the supplied header and the API key, but keeps the
  // two JSON headers.
  EXPECT_FALSE(reqs[4].header("X-Supplied"));
  EXPECT_FALSE(reqs[4].header("x-api-key"));
  EXPECT_EQ(reqs[4].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[4].header("Accept"), "application/json");
}

TEST_F(TransportTest, ConditionalGetAnswers) {
  fake.on_conditional("/state", "elements: []\n", "\"v1\"");
  fake.on("GET", "/plain", Scripted{200, ""});
  fake.on("GET", "/down", Scripted{503, "{}"});

  // A first fetch has no tag to offer, so If-None-Match must be absent and the answer carries both
  // text and tag.
  auto fresh = hc::_conditional_get(url + "/state", key, {{"format", "yaml"}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.text, "elements: []\n");
  EXPECT_EQ(fresh.etag, "\"v1\"");
  EXPECT_EQ(fake.requests()[0].query, "format=yaml");
  EXPECT_FALSE(fake.requests()[0].header("If-None-Match"));

  // Offering the current tag gives 304 with no text and no tag, so a caller has to keep its own
  // copy of both from the earlier answer.
  auto unchanged = hc::_conditional_get(url + "/state", key, {}, "\"v1\"");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_FALSE(unchanged.text);
  EXPECT_FALSE(unchanged.etag);

  // An empty tag counts as no tag; the header is left out rather than sent empty.
  hc::_conditional_get(url + "/state", key, {}, "");
  EXPECT_FALSE(fake.requests().back().header("If-None-Match"));

  auto empty = hc::_conditional_get(url + "/plain", key);
  EXPECT_EQ(empty.status, 200);
  // An empty body is still a text, "", and differs from the absent text of a 304 or a failed
  // fetch. Code that tests for an empty string alone would mix the two.
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.etag);

  LogCapture log;
  auto down = hc::_conditional_get(url + "/down", key);
  EXPECT_EQ(down.status, 503);
  EXPECT_FALSE(down.text);
  EXPECT_EQ(log.messages(platform::log::Level::warning),
            std::vector<std::string>{"Server error on " + url + "/down: 503"});

  // A connection that fails gives status 0 instead of an exception, unlike _get_json, which throws
  // for the same cause.
  auto refused = hc::_conditional_get("http://127.0.0.1:" + std::to_string(closed_port()) + "/state", key);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.text);
  EXPECT_FALSE(refused.etag);
}

// Text and tag are handed on for a 200 alone. Here the fake sends a body and an ETag with each
// status, even 201, and both are dropped. These statuses are logged at debug level, while the 503
// in the test above gives a warning.
TEST_F(TransportTest, ConditionalGetReportsOtherStatusesWithoutBodies) {
  LogCapture log;
  for (int status : {201, 204, 302, 401, 404}) {
    fake.on("GET", "/s", Scripted{status, "{\"a\":1}", {{"ETag", "\"e\""}}});
    auto answer = hc::_conditional_get(url + "/s", key);
    EXPECT_EQ(answer.status, status);
    EXPECT_FALSE(answer.text) << status;
    EXPECT_FALSE(answer.etag) << status;
  }
  EXPECT_EQ(log.messages(platform::log::Level::debug).size(), 5u);
  EXPECT_TRUE(log.messages(platform::log::Level::warning).empty());
}

TEST_F(TransportTest, RedirectIsNotFollowed) {
  fake.on("GET", "/moved", Scripted{302, "", {{"Location", "/target"}}});
  // The target has a working answer, so a client that followed the redirect would succeed and be
  // caught by the last check.
  fake.on("GET", "/target", json_answer({{"followed", true}}));
  EXPECT_EQ(hc::_conditional_get(url + "/moved", key).status, 302);
  auto error = catch_as<hc::AgentApiError>([&] { hc::_get_json(url + "/moved", key); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 302);
  EXPECT_EQ(error->code, "unexpected");
  EXPECT_STREQ(error->what(), "Unexpected response (HTTP 302)");
  EXPECT_TRUE(fake.requests_to("GET", "/target").empty());
}

// The answer takes 60 times the budget: only a broken budget waits for it.
TEST_F(TransportTest, BudgetCutsASlowAnswerShort) {
  fake.on("GET", "/slow", Scripted{200, "{}", {}, 30.0});
  auto start = std::chrono::steady_clock::now();
  std::string message;
  {
    // The budget covers just the request; the fourth value of the scripted answer is its delay in
    // seconds.
    hc::network_budget budget(0.5);
    message = error_text([&] { hc::_get_json(url + "/slow", key, {.error_context = " fetching slow"}); });
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(message.rfind("Network error fetching slow: ", 0), 0u) << message;
  // The bound is half of the 30-second delay. It leaves a slow machine plenty of room beyond the
  // 0.5-second budget and still shows that the answer was not waited for.
  EXPECT_LT(elapsed, 15.0);
}

// A command may take an answer of some megabytes; a request under a hook's
// budget may not.
TEST_F(TransportTest, AnAnswerOverTheCapFailsWithItsReason) {
  // The quotes make the body a valid JSON string. They are gone after parsing, so the size checked
  // below is exactly 5 times 1,048,576, or 5,242,880 characters.
  const std::string five_mb = "\"" + std::string(5u << 20, 'x') + "\"";
  fake.on("GET", "/big", Scripted{200, five_mb});
  EXPECT_EQ(hc::_get_json(url + "/big", key).get_ref<const std::string&>().size(), 5u << 20);
  EXPECT_EQ(hc::_conditional_get(url + "/big", key).status, 200);
  // This equals the default timeout of 30 seconds, so the time allowed does not change. What
  // brings in the 4 MB cap is that a budget exists at all.
  hc::network_budget budget(30.0);
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/big", key, {.error_context = " fetching big"}); }),
            "Network error fetching big: the answer is larger than 4 MB");
  // The conditional GET reports an oversized answer as it does a lost connection, with status 0,
  // and gives no reason.
  EXPECT_EQ(hc::_conditional_get(url + "/big", key).status, 0);
}

// Nothing reaches the service once the budget is spent: an upload it took
// but whose answer went unread would be sent again by the next run.
TEST_F(TransportTest, ExhaustedBudgetFailsEveryRequestAtOnceWithoutSendingIt) {
  fake.on("GET", "/slow", Scripted{200, "{}", {}, 2.0});
  routes::attestation_upload(fake, 42);
  // A zero budget still yields a timeout of 0.001, and a local request could reach the fake within
  // that. The refusal therefore has to come before sending, which the empty request list at the
  // end confirms.
  hc::network_budget budget(0.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hc::_conditional_get(url + "/slow", key).status, 0);
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/slow", key, {.error_context = " fetching x"}); })
                .rfind("Network error fetching x: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::upload_attestations(key, url, 42, Json::array({{{"commit", "a"}}})); })
                .rfind("Network error uploading attestations: ", 0),
            0u);
  // The slow answer takes 2 seconds, so waiting for even one of them would break this bound.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
  EXPECT_TRUE(fake.requests().empty()) << fake.requests().size() << " requests reached the service";
}

// A server that takes the connection and then drops it is reported just like a closed port: status
// 0 from the conditional GET, a network error from the JSON verb.
TEST_F(TransportTest, DroppedConnectionIsATransportFailure) {
  fake.on("GET", "/drop", Scripted{.drop = true});
  EXPECT_EQ(hc::_conditional_get(url + "/drop", key).status, 0);
  EXPECT_EQ(error_text([&] { hc::_get_json(url + "/drop", key, {.error_context = " fetching d"}); })
                .rfind("Network error fetching d: ", 0),
            0u);
}

// A space becomes %20 in a path as well as in a query, never a plus sign. In "a&b=c d" the & and =
// are encoded too, giving "a%26b%3Dc%20d"; left as they are, they would split the value into a
// second parameter.
TEST_F(TransportTest, QueryValuesAndSegmentsArePercentEncoded) {
  routes::scoped_memory_archive(fake, "team", 7, "my%20key");
  hc::set_scoped_memory_archived("team", 7, "my key", true, key, url);
  EXPECT_EQ(sent().path, "/api/agent/teams/7/memories/my%20key");

  fake.clear_requests();
  routes::scoped_memories(fake, "team", 7, Json::array());
  hc::fetch_scoped_memories_with_facets("team", 7, key, url, {.search = "a&b=c d"});
  EXPECT_EQ(sent().query, "search=a%26b%3Dc%20d");
}

}  // namespace
}  // namespace vorbix::testing
