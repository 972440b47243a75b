// `vorbix mcp install` and `vorbix mcp serve` as a host uses them: the entry
// written into .mcp.json, then the server started from that entry by the
// official MCP SDK, and the protocol spoken line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_host.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/version.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::json::loads;

// Reads the exact bytes, without newline translation, for comparisons of whole files. A file that
// cannot be opened gives an empty string.
std::string slurp(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class McpCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the commands at the fake service but sets no API key. The tests that need no service
    // work without one, and the SDK test hands its own key to the server.
    home_.setenv("VORBIX_API_URL", fake_.url());
    in_repo_.cwd = repo_.root();
  }
  TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  RunOptions in_repo_;
};

TEST_F(McpCommand, InstallWritesTheEntryOnce) {
  const auto first = run_vorbix({"mcp", "install"}, in_repo_);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ vorbix MCP server installed in .mcp.json\n");
  const auto second = run_vorbix({"mcp", "install"}, in_repo_);
  EXPECT_EQ(second.status, 0) << second.err;
  // A repeated install is a notice and not a failure: the status stays 0, and the message goes to
  // stderr instead of stdout.
  EXPECT_EQ(second.err, "! vorbix MCP server already configured in .mcp.json\n");
  // Compared byte by byte after the second run, so a duplicate entry or a reformatted file would
  // show.
  EXPECT_EQ(slurp(repo_.root() / ".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"vorbix\": {\n      \"command\": \"vorbix\",\n      \"args\": [\n"
            "        \"mcp\",\n        \"serve\"\n      ]\n    }\n  }\n}\n");
  // The lock beside it stays out of git status.
  EXPECT_THAT(repo_.git({"status", "--porcelain", "--untracked-files=all"}), ::testing::Not(HasSubstr(".lock")));
}

TEST_F(McpCommand, InstallRefusesOutsideARepositoryAndOnADamagedFile) {
  TempDir plain;
  RunOptions outside;
  outside.cwd = plain.path();
  const auto out = run_vorbix({"mcp", "install"}, outside);
  EXPECT_EQ(out.status, 1);
  // One newline means one line of explanation, with no trace of internals around it.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  EXPECT_FALSE(stdfs::exists(plain.path() / ".mcp.json"));

  // JSON that breaks off in the middle. Install must refuse it and leave the bytes as they were,
  // since rewriting the file would lose the user's "db" entry.
  repo_.write(".mcp.json", "{\"mcpServers\": {\"db\": ");
  const auto damaged = run_vorbix({"mcp", "install"}, in_repo_);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1) << damaged.err;
  EXPECT_THAT(damaged.err, HasSubstr(".mcp.json"));
  EXPECT_EQ(repo_.read(".mcp.json"), "{\"mcpServers\": {\"db\": ");
}

TEST_F(McpCommand, TheSdkStartsTheServerFromTheWrittenEntry) {
  if (mcp_sdk_dir().empty()) GTEST_SKIP() << "the MCP SDK is not installed (run scripts/install-peers.sh)";
  ASSERT_EQ(run_vorbix({"mcp", "install"}, in_repo_).status, 0);
  routes::teams(fake_, loads(R"([{"id": 7, "name": "Platform"}])"));
  // Maps src/a.ts to one element and stages it, which is what get_change_impact reports on in the
  // last call below.
  repo_.write(".vorbix/.platform/vorbixmap.yaml", "architecture.api: [src/a.ts]\n");
  repo_.write("src/a.ts", "x\n");
  repo_.stage({"src/a.ts"});
  std::map<std::string, std::string> env = {{"VORBIX_API_KEY", "k-1"}};
  const char* path = std::getenv("PATH");
  // The written entry names the command as plain "vorbix", so the directory of the binary under
  // test has to come first in PATH to win over an installed one. The fallback covers a test
  // environment without PATH.
  env["PATH"] = vorbix_binary().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
  std::string error;
  // The host makes five calls in one session, and their answers are read below by position:
  // calls[0] is discover_teams and calls[4] is get_change_impact.
  const Json seen = run_sdk_host(repo_.root() / ".mcp.json",
                                 loads(R"([{"name": "discover_teams"}, {"name": "get_context"},
                                           {"name": "get_context", "arguments": {"category": 5}},
                                           {"name": "no_such_tool"},
                                           {"name": "get_change_impact", "arguments": {"files": ["src/a.ts"]}}])"),
                                 env, &error);
  ASSERT_FALSE(seen.is_null()) << error;
  EXPECT_EQ(seen["server"]["name"], "vorbix");
  EXPECT_EQ(seen["server"]["version"], __version__);
  std::vector<std::string> names;
  for (const auto& tool : seen["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool.dump();
  }
  // The order is part of the check, and the lines below rely on it: index 2 is get_system_changes
  // and index 6 is prepare_attestation. A tool added in between shifts both.
  EXPECT_THAT(names, ElementsAre("discover_teams", "get_changes", "get_system_changes", "get_findings", "get_context",
                                 "get_memories", "prepare_attestation", "get_change_impact", "sync",
                                 "get_project_rules"));
  EXPECT_EQ(seen["tools"][2]["inputSchema"]["required"], loads(R"(["system_id"])"));
  // What prepare_attestation really needs, and the task types as they are.
  const Json& attestation = seen["tools"][6]["inputSchema"];
  EXPECT_EQ(attestation["required"], loads(R"(["model", "summary", "provenance", "rules", "arch_changes"])"));
  EXPECT_THAT(attestation["properties"]["task_type"]["description"].get<std::string>(), HasSubstr("bug-fix"));

  const Json& calls = seen["calls"];
  EXPECT_EQ(calls[0]["isError"], false);
  // An object: some clients turn a JSON answer into structured content,
  // which must be one.
  EXPECT_EQ(loads(calls[0]["content"][0]["text"].get<std::string>()),
            loads(R"({"teams": [{"id": 7, "name": "Platform"}]})"));
  EXPECT_EQ(calls[1]["isError"], true);  // no cache in this repository
  EXPECT_THAT(calls[1]["content"][0]["text"].get<std::string>(), HasSubstr("cache"));
  EXPECT_EQ(calls[2]["isError"], true);  // an argument outside the schema
  // An unknown tool is a JSON-RPC error with the code for invalid parameters. The two calls before
  // it failed inside a known tool and so came back as results marked isError.
  EXPECT_EQ(calls[3]["code"], -32602);
  EXPECT_EQ(loads(calls[4]["content"][0]["text"].get<std::string>()),
            loads(R"({"affected_elements": {"architecture.api": ["src/a.ts"]}, "applicable_rules": {},
                     "unmapped_files": [], "has_map": true})"));
  // The key never reaches the agent.
  EXPECT_THAT(seen.dump(), ::testing::Not(HasSubstr("k-1")));
}

TEST_F(McpCommand, TheProtocolLineByLine) {
  JsonRpcDriver server(repo_.root());
  // Sends one line and takes the next printed line as its answer. It is therefore meant for
  // messages that get a reply, and one unexpected line would shift the answers that follow. On a
  // missing or unreadable answer it returns null, so the checks after it fail instead of crashing
  // here.
  const auto ask = [&](const std::string& line) {
    server.send(line);
    const auto answer = server.read_line();
    EXPECT_TRUE(answer.has_value()) << line;
    const auto parsed = answer ? platform::json::try_loads(*answer) : std::nullopt;
    EXPECT_TRUE(parsed && parsed->is_object() && (*parsed)["jsonrpc"] == "2.0") << answer.value_or("");
    return parsed.value_or(Json());
  };
  Json r = ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "vorbix");
  EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  // A protocol version the server does not know is answered with 2025-11-25, whereas the known
  // 2024-11-05 below is echoed back.
  r = ask(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-11-25");
  // An id may be a string, and it has to come back with the same type and value.
  r = ask(R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(r["id"], "x");
  EXPECT_EQ(r["result"]["protocolVersion"], "2024-11-05");

  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");  // never answered
  r = ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // Also proves the silence after the notification: had it been answered, that line would have
  // been read here in place of the one with id 3.
  EXPECT_EQ(r["id"], 3);
  EXPECT_EQ(r["result"], Json::object());

  r = ask("{not json");
  EXPECT_EQ(r["error"]["code"], -32700);
  // The id cannot be read from a line that is not JSON, so the answer carries null.
  EXPECT_TRUE(r["id"].is_null());
  r = ask(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");  // serving went on
  EXPECT_EQ(r["result"]["tools"].size(), 10u);
  r = ask(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})");
  EXPECT_EQ(r["error"]["code"], -32601);
  // A batch, several messages in one array, is refused as an invalid request even when the message
  // inside it would be valid by itself.
  r = ask(R"([{"jsonrpc":"2.0","id":6,"method":"ping"}])");
  EXPECT_EQ(r["error"]["code"], -32600);
  r = ask(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope","arguments":{}}})");
  EXPECT_EQ(r["error"]["code"], -32602);

  EXPECT_EQ(server.close_and_wait(5.0), 0);  // closing stdin ends serving
  EXPECT_FALSE(server.read_line(0.2).has_value());  // nothing else was printed
}

// The agent-side tools that work offline: the attestation written for what
// is staged, and a personal memory read back by its key.
TEST_F(McpCommand, PreparesTheAttestationAndReadsMemories) {
  repo_.write("src/a.ts", "x\n");
  repo_.stage({"src/a.ts"});
  // Stored before the server starts, under the name "Token refresh". The last call reads it back
  // by the key "token-refresh", so the key is the name in lower case with a hyphen for the space.
  ASSERT_EQ(run_vorbix({"memory", "add", "Auth tokens refresh at the edge", "-n", "Token refresh", "--local"}, in_repo_)
                .status,
            0);
  JsonRpcDriver server(repo_.root());
  // The arguments are parsed and dumped again because the protocol takes one message per line, and
  // the literals below span several. dump() without an indent writes no line breaks. The function
  // returns the `result` part of the answer.
  const auto call = [&](int id, const std::string& name, const std::string& arguments) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                name + R"(","arguments":)" + platform::json::loads(arguments).dump() + "}}");
    const auto answer = server.read_line();
    EXPECT_TRUE(answer.has_value()) << name;
    return answer ? platform::json::loads(*answer)["result"] : Json();
  };
  Json r = call(1, "prepare_attestation", R"({"summary": "Adds a", "agent": "claude-code"})");
  EXPECT_EQ(r["isError"], true);  // the model is required
  EXPECT_FALSE(stdfs::exists(repo_.root() / ".vorbix/.commit-attestation.yaml"));
  // A refusal answers with the reasons the command gave.
  r = call(4, "prepare_attestation", R"({"model": "m-1", "summary": "Adds a", "provenance": {"type": "whim"},
                                        "rules": {"checked": true, "applicable": []},
                                        "arch_changes": {"architecture": {"elements": []}}})");
  EXPECT_EQ(r["isError"], true);
  EXPECT_THAT(r["content"][0]["text"].get<std::string>(), HasSubstr("provenance.type must be one of")) << r.dump();
  // Provenance is left out entirely this time, and the reply must name the missing field.
  r = call(5, "prepare_attestation", R"({"model": "m-1", "summary": "Adds a"})");
  EXPECT_THAT(r["content"][0]["text"].get<std::string>(), HasSubstr("provenance")) << r.dump();
  // The refusal's line copied unfilled states nothing.
  r = call(6, "prepare_attestation", R"({"model": "<model>", "summary": "<what changed and why>",
                                        "task_type": "feature", "provenance": {"type": "ad-hoc"},
                                        "rules": {"checked": true, "applicable": []},
                                        "arch_changes": {"architecture": {"elements": []}}})");
  EXPECT_EQ(r["isError"], true);
  EXPECT_THAT(r["content"][0]["text"].get<std::string>(), HasSubstr("agent_model still holds the placeholder <model>"))
      << r.dump();
  // Four refusals have gone by, and none may have left an attestation file behind, not even a
  // partial one.
  EXPECT_FALSE(stdfs::exists(repo_.root() / ".vorbix/.commit-attestation.yaml"));
  r = call(2, "prepare_attestation", R"({"model": "m-1", "summary": "Adds a", "agent": "claude-code",
                                        "task_type": "feature", "provenance": {"type": "ad-hoc"},
                                        "rules": {"checked": true, "applicable": []},
                                        "arch_changes": {"architecture": {"elements": []}}})");
  EXPECT_EQ(r["isError"], false) << r.dump();
  // The extra parentheses around the first iterator make this a variable; without them the
  // compiler would read the line as a function declaration.
  std::ifstream written(repo_.root() / ".vorbix/.commit-attestation.yaml");
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // The tool calls the argument `model`, while the file stores it as agent_model.
  EXPECT_THAT(text, HasSubstr("agent_model: m-1"));
  r = call(3, "get_memories", R"({"key": "token-refresh"})");
  EXPECT_EQ(r["isError"], false) << r.dump();
  const Json memories = platform::json::loads(r["content"][0]["text"].get<std::string>())["memories"];
  // Stops the test before memories[0] is read if the list is empty.
  ASSERT_EQ(memories.size(), 1u) << memories.dump();
  EXPECT_EQ(memories[0]["key"], "token-refresh");
  EXPECT_EQ(server.close_and_wait(5.0), 0);
}

// With nothing staged there is no change to attest, whether the agent
// passes the empty diff's hash or lets the tool hash the index.
TEST_F(McpCommand, AttestsNothingWhenNothingIsStaged) {
  JsonRpcDriver server(repo_.root());
  // Complete and valid in itself, so the empty index is the one reason left for a refusal. It has
  // no outer braces, which lets the loop put a hash in front of it.
  const std::string fields = R"("model": "m-1", "summary": "Adds a", "task_type": "feature",
      "provenance": {"type": "ad-hoc"}, "rules": {"checked": true, "applicable": []},
      "arch_changes": {"architecture": {"elements": []}})";
  int id = 0;
  // The first round sends no hash and the second sends the hash of an empty diff. The second
  // fragment ends with a comma, so "{" + hash + fields + "}" is valid JSON in both rounds.
  for (const std::string& hash : {std::string(), R"("staged_diff_hash": ")" +
                                                     std::string(records::EMPTY_DIFF_HASH) + R"(", )"}) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                R"(,"method":"tools/call","params":{"name":"prepare_attestation","arguments":)" +
                platform::json::loads("{" + hash + fields + "}").dump() + "}}");
    const auto answer = server.read_line();
    ASSERT_TRUE(answer.has_value());
    const Json r = platform::json::loads(*answer)["result"];
    EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_THAT(r.dump(), HasSubstr("Nothing is staged: stage your change, then attest.")) << r.dump();
  }
  EXPECT_FALSE(stdfs::exists(repo_.root() / ".vorbix/.commit-attestation.yaml"));
  EXPECT_EQ(server.close_and_wait(5.0), 0);
}

// The rules an agent reads: the cached project rules and the personal ones, a
// cached rule hiding the personal rule of the same type and name.
TEST_F(McpCommand, ProjectRulesMergeCachedAndPersonal) {
  // Two personal rules are added; "no-orm" has the same type and name as a principle in the cached
  // file below and must give way to it.
  for (const char* name : {"no-orm", "Small modules"})
    ASSERT_EQ(run_vorbix({"rules", "add", "--local", "-t", "principle", "-n", name, "-d", "personal"}, in_repo_).status, 0);
  repo_.write(".vorbix/.platform/config.yaml", "project_id: 7\n");
  // The ADR has a numeric id on purpose: it is returned as the string "123" instead of an id built
  // from scope, type and name.
  repo_.write(".vorbix/.platform/vorbixrules.yaml",
              "principles:\n  no-orm: {description: Use raw SQL}\nadrs:\n  adr-7: {id: 123, title: Postgres}\n");
  JsonRpcDriver server(repo_.root());
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_project_rules","arguments":{}}})");
  const auto answer = server.read_line();
  ASSERT_TRUE(answer.has_value());
  const Json result = loads(*answer)["result"];
  ASSERT_EQ(result["isError"], false) << result.dump();
  const Json rules = loads(result["content"][0]["text"].get<std::string>())["rules"];
  // Two cached rules and one personal rule remain out of four, as the personal "no-orm" is hidden.
  // The cached ones come first, which the positions below depend on.
  ASSERT_EQ(rules.size(), 3u) << rules.dump();
  EXPECT_EQ(rules[0]["id"], "project:principle:no-orm");
  EXPECT_EQ(rules[0]["description"], "Use raw SQL");
  // Taken from the project_id in config.yaml.
  EXPECT_EQ(rules[0]["scopeId"], 7);
  EXPECT_EQ(rules[1]["id"], "123");
  EXPECT_EQ(rules[1]["title"], "Postgres");
  // The id uses a lower-case, hyphenated form of the name, while `name` keeps the text as it was
  // typed.
  EXPECT_EQ(rules[2]["id"], "personal:principle:small-modules");
  EXPECT_EQ(rules[2]["name"], "Small modules");
  EXPECT_EQ(server.close_and_wait(5.0), 0);
}

}  // namespace
}  // namespace vorbix::testing
