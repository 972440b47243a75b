// The makeup of a Claude Code session's cached prefix, measured on a
// fixture home laid out as Claude Code and vorbix lay out their files.
#include "vorbix/agents/context_makeup.hpp"
#include "vorbix/agents/context_makeup/internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/version.hpp"

namespace makeup = vorbix::agents::context_makeup;
using vorbix::Json;
namespace stdfs = std::filesystem;

namespace {

// Replaces the file, creating its parents first. Binary mode keeps bytes such as "\r\n" and a
// byte-order mark as given, and the temporary stream closes at the end of the statement, so the
// content is on disk before the next read.
void write(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Gives each test a home and a project of its own and swaps the tool listing for a small fixed one
// that counts its calls. The count is how the tests tell a fresh listing from one answered by the
// cache file.
class ContextMakeup : public ::testing::Test {
 protected:
  ContextMakeup() {
    stdfs::create_directories(project);
    // The lambda holds this fixture's address in a hook that outlives the fixture, so the
    // destructor has to take it out again; otherwise a later listing would write to a destroyed
    // object.
    makeup::detail::set_tool_lister_for_tests([this] {
      ++listings;
      using vorbix::mcp_server::server::ToolInfo;
      // The count and size of these two tools are written out in the expectations, 2 tools and 209
      // characters, so a change here changes those numbers too.
      return std::vector<ToolInfo>{
          {"t", "d", Json{{"type", "object"}}},
          {"get_memories", "Read one memory \u00e9",
           Json{{"type", "object"}, {"properties", {{"key", {{"type", "string"}}}}}}},
      };
    });
  }
  ~ContextMakeup() override { makeup::detail::set_tool_lister_for_tests(std::nullopt); }

  // Both arguments are optional so that a test can pass "no value" as well as a useless one such
  // as 0; the defaults give a session that can be measured.
  std::optional<Json> run(std::optional<std::int64_t> first_stable_tokens = 1000,
                          std::optional<std::string> agent = "claude-code") {
    return makeup::context_makeup({.cwd = project, .first_stable_tokens = first_stable_tokens, .agent = agent});
  }
  // The kinds of the rows, in order.
  std::vector<std::string> kinds() {
    // Stays empty when there is no makeup at all, which sets that case apart from a makeup whose
    // single row is "base".
    std::vector<std::string> out;
    if (auto m = run()) {
      for (const Json& r : (*m)["rows"]) out.push_back(r["kind"]);
    }
    return out;
  }
  // The tests plant stale content at this path, delete it and check that it is or is not written.
  stdfs::path cache() const { return home.path() / ".vorbix" / "cache" / "mcp-schema.json"; }

  // Must be declared before project, whose initialiser reads its path; members are initialised in
  // order of declaration.
  vorbix::testing::TempHome home;
  stdfs::path project = home.path() / "work" / "proj";
  int listings = 0;
};

// Characters are added up per row and then divided by four, rounding down. The two CLAUDE.md files
// hold 10 + 7 = 17 characters, so 4 tokens; rounding each file first would give 2 + 1 = 3.
TEST_F(ContextMakeup, ItemisesInstructionsSkillsToolSchemasAndTheRest) {
  write(project / "CLAUDE.md", "0123456789");
  write(project.parent_path() / "CLAUDE.md", "abcdefg");
  // Two of these skills count, "a" with 15 characters and "p" with 8: 23 / 4 gives 5 tokens.
  // Folders with ".disabled" in their name are passed over, and so are files without a front
  // matter block.
  const stdfs::path skills = home.path() / ".claude" / "skills";
  write(skills / "a" / "SKILL.md", "---\nsevench\n----\nbody");  // 15: the block ends at the first "\n---"
  write(skills / "b.disabled" / "SKILL.md", "---\nname: b\n---\n");
  write(skills / "c.disabled-old" / "SKILL.md", "---\nname: c\n---\n");
  write(skills / "plain" / "SKILL.md", "no front matter");
  write(skills / "tight" / "SKILL.md", "---\n---\nbody");  // no closing line of its own
  write(home.path() / ".vorbix" / "user" / "skills" / "p" / "SKILL.md", "---\n\n---");  // 8
  write(project / ".mcp.json", R"({"mcpServers": {"vorbix": {"url": "http://127.0.0.1:9"}}})");

  // The row order is part of the contract, as the whole document is compared. The schemas take 209
  // / 4 = 52 tokens, and base is what the anchor leaves after the measured rows: 1000 - 4 - 5 - 52
  // = 939.
  const Json expected{{"rows",
                       {{{"label", "Custom instructions, rules & memory"}, {"kind", "instructions"}, {"tokens", 4},
                         {"confidence", "approx"}},
                        {{"label", "Skill menu"}, {"kind", "skills"}, {"tokens", 5}, {"count", 2},
                         {"confidence", "approx"}},
                        {{"label", "Tool schemas"}, {"kind", "mcp"}, {"tokens", 52}, {"count", 2},
                         {"confidence", "exact"}},
                        {{"label", "System prompt & instructions"}, {"kind", "base"}, {"tokens", 1000 - 4 - 5 - 52},
                         {"confidence", "opaque"}}}}};
  EXPECT_EQ(run(), expected);
  // The cache is compared byte for byte, spacing included, and carries the program's version, by
  // which a later run decides whether it may use it.
  EXPECT_EQ(vorbix::platform::fs::read_bytes(cache()),
            std::string(R"({"version": ")") + vorbix::__version__ + R"(", "tool_count": 2, "schema_chars": 209})");
  EXPECT_EQ(run(), expected);
  // The second run gave the same rows without listing again, so its tool numbers came from the
  // cache.
  EXPECT_EQ(listings, 1);
}

TEST_F(ContextMakeup, BaseIsTheRemainderAndNeverNegative) {
  // With no skills and no server configured there are just two rows, so index 1 below is base: 130
  // - 100 = 30.
  write(project / "CLAUDE.md", std::string(400, 'x'));  // 100 tokens
  EXPECT_EQ((*run(130))["rows"][1]["tokens"], 30);
  vorbix::testing::LogCapture capture;
  // 10 - 100 would be negative. The row stays, at 0, and the overshoot is told in the debug log
  // with both numbers.
  EXPECT_EQ((*run(10))["rows"][1]["tokens"], 0);
  const auto debug = capture.messages(vorbix::platform::log::Level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "context_makeup: measured rows (100 tokens) overshoot first_stable_tokens (10); clamping base to 0"),
            debug.end());
}

// The project is set up so that it would yield an instructions row and a tool row; what is missing
// is a positive anchor or the right agent.
TEST_F(ContextMakeup, NoAnchorOrAnotherAgentGivesNothing) {
  write(project / "CLAUDE.md", "instructions");
  write(project / ".mcp.json", R"({"mcpServers": {"vorbix": {}}})");
  EXPECT_EQ(run(1000, "codex-cli"), std::nullopt);
  EXPECT_EQ(run(1000, std::nullopt), std::nullopt);
  EXPECT_EQ(run(0), std::nullopt);
  EXPECT_EQ(run(std::nullopt), std::nullopt);
  // The refusal comes before any measuring: no tools were listed and no cache was left behind.
  EXPECT_EQ(listings, 0);
  EXPECT_FALSE(stdfs::exists(cache()));
}

TEST_F(ContextMakeup, CharactersAreDecodedTextCharacters) {
  // A "\r\n" pair counts as one character and an undecodable byte as one, so 3 + 1 = 4 characters
  // make exactly one token. A single character less would round down to 0.
  write(project / "CLAUDE.md", "a\r\nb");               // 3
  write(project.parent_path() / "CLAUDE.md", "\xFF");  // 1
  write(home.path() / ".claude" / "CLAUDE.md", "");
  EXPECT_EQ((*run())["rows"][0], (Json{{"label", "Custom instructions, rules & memory"}, {"kind", "instructions"},
                                       {"tokens", 1}, {"confidence", "approx"}}));
  // With every file empty the row disappears altogether instead of showing 0 tokens.
  write(project / "CLAUDE.md", "");
  write(project.parent_path() / "CLAUDE.md", "");
  EXPECT_EQ(kinds(), std::vector<std::string>{"base"});
}

TEST_F(ContextMakeup, FindsTheProductServerInAnyConfiguration) {
  // The projects map is keyed by the resolved path, so the key is resolved here as well; the raw
  // path could differ where the temporary directory is reached through a symbolic link.
  const std::string key = vorbix::platform::fs::resolve(project).string();
  // The leading 1 is an argument that is no string; it has to be passed over for "vorbix" behind
  // it to be found.
  const std::string vorbix_entry = R"({"command": "node", "args": [1, "vorbix"]})";
  struct Case {
    const char* what;
    std::string mcp_json;     // "" for none
    std::string claude_json;  // "" for none
    bool has_mcp_row;
  };
  // A server counts by its name, matched in exact case, or by its command line, where "VORBIX"
  // matches too. The project's .mcp.json comes before the user file: its "s" hides the user's "s",
  // and a server list of the wrong shape there costs the tool row even though the user file names
  // the server.
  const std::vector<Case> cases = {
      {"nothing configured", "", "", false},
      {"command in capitals", "", R"({"mcpServers": {"x": {"command": "VORBIX"}}})", true},
      {"project entry", "", R"({"projects": {")" + key + R"(": {"mcpServers": {"s": )" + vorbix_entry + "}}}}", true},
      {"another project", "", R"({"projects": {"/elsewhere": {"mcpServers": {"s": )" + vorbix_entry + "}}}}", false},
      {"capitalised name only", R"({"mcpServers": {"Vorbix": {"command": "node"}}})", "", false},
      {"first source wins", R"({"mcpServers": {"s": {"command": "node"}}})",
       R"({"mcpServers": {"s": {"command": "vorbix"}}})", false},
      {"byte-order mark", "", "\xEF\xBB\xBF" R"({"mcpServers": {"vorbix": {}}})", false},
      {"not an object", "", R"([{"mcpServers": {"vorbix": {}}}])", false},
      {"invalid JSON", "", R"({"mcpServers": {"vorbix": {}}, )", false},
      {"servers as a list", R"({"mcpServers": ["vorbix"]})", R"({"mcpServers": {"vorbix": {}}})", false},
  };
  for (const auto& c : cases) {
    // Both files go first, because a row with an empty string writes none and would otherwise be
    // judged by the files of the row before. Removing a file that is not there is no error.
    stdfs::remove(project / ".mcp.json");
    stdfs::remove(home.path() / ".claude.json");
    if (!c.mcp_json.empty()) write(project / ".mcp.json", c.mcp_json);
    if (!c.claude_json.empty()) write(home.path() / ".claude.json", c.claude_json);
    write(project / "CLAUDE.md", "instructions");
    const auto found = kinds();
    // The instructions row is expected either way, so an unusable configuration costs the tool row
    // and nothing else.
    const std::vector<std::string> expected =
        c.has_mcp_row ? std::vector<std::string>{"instructions", "mcp", "base"}
                      : std::vector<std::string>{"instructions", "base"};
    EXPECT_EQ(found, expected) << c.what;
  }
}

// Once .mcp.json names the product's server, ~/.claude.json is scanned for
// its two members only; a refused server list still fails the step when the
// file is JSON, and counts for nothing when it is not.
TEST_F(ContextMakeup, AConfiguredProjectFileLeavesOnlyRefusedListsToTheUserFile) {
  const std::string key = vorbix::platform::fs::resolve(project).string();
  std::string escaped_key;  // the same key, every "/" written as "\/"
  // JSON allows "/" to be written as "\/", so the key in the file differs from the path in bytes
  // though not in meaning. The scan has to decode keys before comparing them.
  for (char c : key) escaped_key += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* what;
    std::string claude_json;
    bool has_mcp_row;
  };
  // Brackets, braces and escaped quotes inside strings are there to mislead a scan that merely
  // counts brackets. The rows with `[1 2]` and with trailing text hold a refused list in a file
  // that is not JSON, so the list is ignored and the tool row stays.
  const std::vector<Case> cases = {
      {"maps only", R"({"history": [{"display": "a \"}]{"}], "mcpServers": {"x": {}}})", true},
      {"a refused top-level list", R"({"history": ["\\", "]"], "mcpServers": "vorbix"})", false},
      {"a refused list of this project, its key escaped",
       R"({"projects": {")" + escaped_key + R"(": {"history": [], "mcpServers": [1]}}})", false},
      {"another project's list", R"({"projects": {"/elsewhere": {"mcpServers": [1]}}})", true},
      {"a refused list in a file that is no JSON", R"({"a": [1 2], "mcpServers": [1]})", true},
      {"trailing text", R"({"mcpServers": [1]} x)", true},
      {"no JSON elsewhere, maps here", R"({"a": tru, "mcpServers": {"vorbix": {}}})", true},
  };
  write(project / "CLAUDE.md", "instructions");
  // Names the server for every row below, so that whether the tool row appears depends on the user
  // file alone.
  write(project / ".mcp.json", R"({"mcpServers": {"vorbix": {"command": "vorbix"}}})");
  for (const auto& c : cases) {
    write(home.path() / ".claude.json", c.claude_json);
    const std::vector<std::string> expected = c.has_mcp_row ? std::vector<std::string>{"instructions", "mcp", "base"}
                                                            : std::vector<std::string>{"instructions", "base"};
    EXPECT_EQ(kinds(), expected) << c.what;
  }
}

// For any JSON document the member scan gives what the full parse gives.
TEST(ClaudeUserFile, TheMemberScanAgreesWithTheFullParse) {
  vorbix::testing::TempDir dir;
  const stdfs::path file = dir.path() / ".claude.json";
  const std::vector<std::string> documents = {
      "{}",
      " \n\t{ \r\n} ",
      R"({"mcpServers": {"a": {"command": "x"}}, "mcpServers": [1, {"b": 2}]})",
      R"({"b": ["\\", "]"], "mcpServers": null, "n": -1.5e3, "t": true, "z": null, "s": "\\\"", "e": [], "o": {}})",
      R"({"projects": {"/home/dév/p": {"mcpServers": {"s": {}}, "history": [[[]], {"}": "{"}]}}})",
      R"({"projects": {"/home/d\u00e9v/p": {"mcpServers": "x"}, "/home/dév/p": 3}})",
      R"({"projects": [], "mcpServers": {"x": {"args": ["]"]}}, "projects": {"/home/dév/p": {"a": 1}}})",
      R"({"projects": {"/home/dév/p": {"mcpServers": 0}}, "projects": "reset"})",
      R"({"k\"ey": 1, "mcpServers" : { "x" : { } } , "projects" : { "/home/dév/p" : { "mcpServers" : [ ] } } })",
  };
  const std::string project_key = "/home/dév/p";
  for (const std::string& document : documents) {
    write(file, document);
    const auto full = makeup::internal::read_claude_user_config(file, project_key);
    const auto scanned = makeup::internal::read_claude_user_members(file, project_key);
    // Both readers must give a result before either is dereferenced; the document in the message
    // tells which one failed.
    ASSERT_TRUE(full && scanned) << document;
    EXPECT_EQ(scanned->empty, full->empty) << document;
    EXPECT_EQ(scanned->mcp_servers, full->mcp_servers) << document;
    EXPECT_EQ(scanned->project_mcp_servers, full->project_mcp_servers) << document;
  }
  // A byte-order mark in front makes the scan give no result, even though the rest is an empty
  // object.
  write(file, "\xEF\xBB\xBF{}");
  EXPECT_FALSE(makeup::internal::read_claude_user_members(file, project_key));
}

TEST_F(ContextMakeup, AStaleOrEmptyListingIsNotTrusted) {
  write(project / ".mcp.json", R"({"mcpServers": {"vorbix": {}}})");
  // The version differs from the running program's, so the cached numbers must not be used,
  // however well-formed the file is.
  write(cache(), R"({"version": "0.0.0-old", "tool_count": 9, "schema_chars": 9999})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"mcp", "base"}));
  EXPECT_EQ(listings, 1);
  // The fresh listing has replaced the stale entry: 2 tools instead of 9.
  EXPECT_NE(vorbix::platform::fs::read_bytes(cache()).find("\"tool_count\": 2"), std::string::npos);

  stdfs::remove(cache());
  // Takes the place of the fixture's lister, so listings no longer counts from here on.
  makeup::detail::set_tool_lister_for_tests([] { return std::vector<vorbix::mcp_server::server::ToolInfo>{}; });
  EXPECT_EQ(kinds(), std::vector<std::string>{"base"});
  // An empty listing gives no tool row and is not stored either; a cached zero would hide the
  // tools from later runs of the same version.
  EXPECT_FALSE(stdfs::exists(cache()));
}

}  // namespace
