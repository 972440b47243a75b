/*
 * Drives run_bootstrap in this process against a scripted WebSocket fake and checks three things:
 * the result, the console text and the frames and requests the fake received. A session starts
 * with an HTTP POST that yields the socket address, then the client sends an init frame and
 * answers tool calls until a closing message, an error or a timeout. Each script lists the fake's
 * side of that exchange, and its first step after the upgrade waits for the init frame.
 */
#include "vorbix/bootstrap/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/console_capture.hpp"
#include "support/temp_dirs.hpp"
#include "support/ws_fake.hpp"
#include "vorbix/bootstrap/tree_generator.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/json.hpp"

namespace {

namespace ws = vorbix::bootstrap::ws_client;
using vorbix::Json;
using vorbix::testing::WsFake;
using vorbix::testing::WsFakeOptions;
using vorbix::testing::WsStep;

struct Outcome {
  ws::BootstrapResult result;
  std::string out;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override { repo.write("src/a.ts", "export const a = 1;\n"); }

  // Runs one whole session with the console redirected into a buffer. The inner block ends the
  // redirection before the text is read. The fake has to be running already, because the request
  // takes its address from it.
  Outcome run(WsFake& fake, double timeout = ws::SESSION_TIMEOUT, std::string ca_pem = "") {
    vorbix::testing::CapturedConsole captured;
    Outcome r;
    {
      vorbix::display::output::ConsoleScope scope(captured.console());
      ws::BootstrapRequest request;
      request.project_id = 42;
      request.api_key = "key-1";
      request.api_url = fake.http_url();
      request.repo_root = repo.root();
      request.trusted_ca_pem = ca_pem;
      request.session_timeout = timeout;
      r.result = ws::run_bootstrap(request);
    }
    r.out = captured.text();
    return r;
  }

  vorbix::testing::TempRepo repo;
};

TEST_F(Session, ServesCallsInOrderAndCompletes) {
  // Both tool calls go out before the fake waits for an answer, so the client has to cope with a
  // second call arriving while it serves the first.
  WsFake fake(WsFakeOptions{.script = {
      WsStep::expect(),
      WsStep::send(R"({"type": "tool_call", "name": "read_file", "args": {"path": "src/a.ts"}, "id": "c1"})"),
      WsStep::send(R"({"type": "tool_call", "name": "list_files", "args": {"path": "."}, "id": "c2"})"),
      WsStep::expect(),
      WsStep::expect(),
      WsStep::send(R"({"type": "progress", "phase": "map", "message": "", "detail": "3 files"})"),
      WsStep::send(R"({"type": "complete", "state_written": true, "map_written": 1, "rules_written": true})"),
  }});
  Outcome r = run(fake);
  EXPECT_TRUE(r.result.ok);
  EXPECT_TRUE(r.result.persisted);
  // Compares the whole output, which fixes the order of the steps. The progress line skips its
  // empty message and prints the phase and detail, and map_written counts as true although it is
  // the number 1.
  EXPECT_EQ(r.out,
            "Creating bootstrap session...\n"
            "Scanning directory tree...\n"
            "Connecting to analysis service...\n"
            "Connected. Bootstrap agent is analyzing your codebase...\n"
            "  read_file(path=src/a.ts)\n"
            "  list_files(path=.)\n"
            "  map 3 files\n"
            "\nBootstrap complete!\n"
            "  .vorbixstate written\n"
            "  .vorbixmap written\n"
            "  .vorbixrules written\n");

  // Builds the expected tree with depth 4, so changing the depth used by the client has to be
  // matched here.
  const std::string tree = vorbix::bootstrap::tree_generator::generate_directory_tree(repo.root(), 4);
  ASSERT_EQ(fake.frames().size(), 3u);
  // Compares the raw text and not parsed JSON, which also pins the key order and the spacing after
  // commas and colons.
  EXPECT_EQ(fake.frames()[0], "{\"type\": \"bootstrap_init\", \"project_id\": 42, \"directory_tree\": " +
                                  vorbix::platform::json::dumps(Json(tree)) + ", \"token\": \"tok-1\"}");
  Json first = Json::parse(fake.frames()[1]);
  EXPECT_EQ(first["id"], "c1");
  EXPECT_EQ(first["result"]["success"], true);
  EXPECT_NE(first["result"]["data"].get<std::string>().find("export const a"), std::string::npos);
  EXPECT_EQ(Json::parse(fake.frames()[2])["id"], "c2");

  EXPECT_EQ(fake.request_lines(), (std::vector<std::string>{"POST /api/agent/projects/42/bootstrap/session", "GET /ws"}));
  auto has_key = [](const std::vector<std::string>& headers) {
    for (const std::string& h : headers)
      if (h.rfind("x-api-key:", 0) == 0 || h.rfind("X-Api-Key:", 0) == 0) return true;
    return false;
  };
  // The API key goes with the session POST but not with the WebSocket upgrade; the socket is
  // authorised by the token in the init frame.
  EXPECT_TRUE(has_key(fake.headers(0)));
  EXPECT_FALSE(has_key(fake.headers(1)));
}

TEST_F(Session, UnknownTypeIsSkippedAndUnpersistedResultsWarn) {
  WsFake fake(WsFakeOptions{.script = {
      WsStep::expect(),
      WsStep::send(R"({"type": "novel"})"),
      WsStep::send(R"({"type": "tool_call", "name": "write_file", "args": {"path": "x", "content": "y"}})"),
      WsStep::expect(),
      WsStep::send(R"({"type": "complete", "persisted": false, "persist_failures": ["map", "rules"]})"),
  }});
  Outcome r = run(fake);
  EXPECT_TRUE(r.result.ok);
  EXPECT_FALSE(r.result.persisted);
  // Frame 0 is the init frame and frame 1 already answers the tool call, so the unknown message
  // got no reply. The call had no id, which is returned as an empty string, and the refused tool
  // does not end the session.
  Json answer = Json::parse(fake.frames().at(1));
  EXPECT_EQ(answer["id"], "");
  EXPECT_EQ(answer["result"]["success"], false);
  EXPECT_NE(r.out.find("\nWarning: could not sync map, rules to vorbix servers. Run vorbix state bootstrap --refresh "
                       "to store them again.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Session, EachFailureEndsWithItsLine) {
  // Pairs a fake's behaviour with a piece of the text it must produce. Several rows stop at a
  // prefix because the rest comes from an underlying error.
  struct Case {
    const char* name;
    WsFakeOptions options;
    const char* line;
    double timeout = ws::SESSION_TIMEOUT;
  };
  std::vector<Case> cases;
  cases.push_back({"403", {.session_status = 403, .session_body = "forbidden"}, "Failed to create session: 403 forbidden\n"});
  cases.push_back({"no url", {.session_body = "{}"}, "Server did not return a WebSocket URL.\n"});
  // A body that is not JSON fails while the session is created, whereas the next row is valid JSON
  // of the wrong shape and is reported by a different message.
  cases.push_back({"not json", {.session_body = "<html>"}, "Failed to create session: "});
  cases.push_back({"a list", {.session_body = "[1]"}, "Bootstrap failed: "});
  // An unencrypted address on another host is refused before any connection is tried, which the
  // request count below confirms.
  cases.push_back({"plain ws elsewhere", {.session_body = R"({"ws_url": "ws://example.com/ws"})"}, "WebSocket error: refusing"});
  cases.push_back({"refused upgrade", {.refuse_upgrade = true}, "WebSocket error: "});
  cases.push_back({"close 1011", {.script = {WsStep::expect(), WsStep::close(1011)}}, "WebSocket error: connection closed with code 1011"});
  cases.push_back({"oversize", {.script = {WsStep::expect(), WsStep::oversize()}}, "WebSocket error: "});
  cases.push_back({"frame not json", {.script = {WsStep::expect(), WsStep::send("nope")}}, "WebSocket error: message is not JSON\n"});
  // Arguments that are not a map end the session here, although the tool executor itself would
  // answer such a call with an error result.
  cases.push_back({"args list", {.script = {WsStep::expect(), WsStep::send(R"({"type": "tool_call", "name": "grep", "args": [1]})")}},
                   "WebSocket error: field 'args' is not a map\n"});
  cases.push_back({"timeout frame", {.script = {WsStep::expect(), WsStep::send(R"({"type": "timeout", "message": "too slow"})")}},
                   "\n\ntoo slow\n"});
  cases.push_back({"error frame", {.script = {WsStep::expect(), WsStep::send(R"({"type": "error"})")}},
                   "\n\nBootstrap error: Unknown error\n"});
  // The message text is fixed: it says 10 minutes although this row shortens the timeout to 0.5 to
  // keep the test quick.
  cases.push_back({"silence", {.script = {WsStep::expect(), WsStep::silent()}}, "Bootstrap timed out after 10 minutes.\n", 0.5});
  for (Case& c : cases) {
    WsFake fake(c.options);
    Outcome r = run(fake, c.timeout);
    EXPECT_FALSE(r.result.ok) << c.name;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << ":\n" << r.out;
    if (std::string(c.name) == "no url" || std::string(c.name) == "plain ws elsewhere") {
      // The one request is the session POST, so no upgrade was attempted on the fake.
      EXPECT_EQ(fake.request_lines().size(), 1u) << c.name;
    }
  }
}

TEST_F(Session, NormalCloseAfterInitPrintsNothingMore) {
  // Code 1000 is a normal close, but without a complete message the result is still not ok. The
  // output must end with the connected line, with no error after it.
  WsFake fake(WsFakeOptions{.script = {WsStep::expect(), WsStep::close(1000)}});
  Outcome r = run(fake);
  EXPECT_FALSE(r.result.ok);
  const std::string connected = "Connected. Bootstrap agent is analyzing your codebase...\n";
  // Guards the subtraction below: with shorter output the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(r.out.size(), connected.size());
  EXPECT_EQ(r.out.substr(r.out.size() - connected.size()), connected);
}

TEST_F(Session, TlsPeerMustBeTrusted) {
  WsFakeOptions options{.script = {WsStep::expect(), WsStep::send(R"({"type": "complete"})")}, .tls = true};
  {
    WsFake fake(options);
    // Passing the fake's own certificate authority makes the handshake succeed; the second run
    // uses the same options without it.
    Outcome r = run(fake, ws::SESSION_TIMEOUT, fake.ca_pem());
    EXPECT_TRUE(r.result.ok) << r.out;
    EXPECT_EQ(fake.frames().size(), 1u);
  }
  WsFake fake(options);
  Outcome r = run(fake);  // the system's authorities do not know the fake's
  EXPECT_FALSE(r.result.ok);
  EXPECT_NE(r.out.find("WebSocket error: TLS handshake failed"), std::string::npos) << r.out;
  // The handshake fails before the init frame, so the token and the directory tree are not sent to
  // an untrusted peer.
  EXPECT_TRUE(fake.frames().empty());
}

TEST(SummarizeArgs, CutsLongValuesAndRendersOthersAsJson) {
  std::string sixty(60, 'x'), sixty_one(61, 'y');
  EXPECT_EQ(ws::detail::_summarize_args(Json{{"a", sixty}}), "a=" + sixty);
  // A value of 61 characters becomes 57 plus three dots, which makes 60 again; exactly 60
  // characters pass uncut.
  EXPECT_EQ(ws::detail::_summarize_args(Json{{"a", sixty_one}}), "a=" + std::string(57, 'y') + "...");
  // The output keeps the order n, l, m, so the arguments appear as given and not sorted by name.
  EXPECT_EQ(ws::detail::_summarize_args(Json{{"n", 5}, {"l", Json::array({1, "b"})}, {"m", nullptr}}),
            "n=5, l=[1,\"b\"], m=null");
  EXPECT_EQ(ws::detail::_summarize_args(Json::object()), "");
}

}  // namespace
