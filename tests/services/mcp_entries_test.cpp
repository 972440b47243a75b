// The "vorbix" MCP entry in .mcp.json and in each agent's own file: which
// entries are replaced, what of the user's stays and how, files left alone,
// Codex's TOML table, and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/services/mcp_entries.hpp"

namespace vorbix::testing {
namespace {

namespace mcp = vorbix::services::mcp_entries;
namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using platform::json::loads;

// The entry is pinned byte for byte, with two-space indents, one array element per line and one
// final newline, so a change of formatting alone fails the tests that compare with it.
const std::string kFresh =
    "{\n  \"mcpServers\": {\n    \"vorbix\": {\n      \"command\": \"vorbix\",\n      \"args\": [\n        \"mcp\",\n"
    "        \"serve\"\n      ]\n    }\n  }\n}\n";

// The agent-file layout: indent 2, members in order, UTF-8 as it is, one newline.
std::string layout(const char* json) {
  // Parsing and dumping again lets the tables below hold their expected JSON on one line while the
  // tests still compare exact bytes. With an indent each member ends its line, so the item
  // separator is a bare comma and leaves no trailing space.
  platform::json::DumpOptions options;
  options.indent = 2;
  options.item_sep = ",";
  options.key_sep = ": ";
  options.ensure_ascii = false;
  return platform::json::dumps(loads(json), options) + "\n";
}

// A new fixture is built for each test, so no file passes from one test to the next. Inside one
// test the loops do share both directories, and a row sees what earlier rows wrote unless it
// overwrites the file.
struct Repo : ::testing::Test {
  TempHome home;
  TempDir repo;
  stdfs::path p(const std::string& rel) const { return repo.path() / rel; }
};

TEST_F(Repo, AFreshEntry) {
  EXPECT_TRUE(mcp::install_vorbix_entry(repo.path()));
  EXPECT_EQ(read_file(p(".mcp.json")), kFresh);
  // The result tells whether the file was written. The entry from the first call is already
  // current, so the second call has nothing to do.
  EXPECT_FALSE(mcp::install_vorbix_entry(repo.path()));
  EXPECT_EQ(mcp::find_mcp_config(repo.path()), p(".mcp.json"));
}

// Decides by the shape of the entry whether it is an older form of ours or something the user set
// up. Both the returned flag and the bytes of the file are checked, since a wrong guess in either
// direction would lose a setting or keep an obsolete command.
TEST_F(Repo, ObsoleteEntriesAreReplacedAndSoundOnesKept) {
  struct Case {
    const char* entry;
    bool replaced;
  };
  // Replaced are package-runner forms, absolute paths whose last part is vorbix or vorbix.exe in
  // either case, and an empty entry. One extra argument such as "--x" makes a runner form the
  // user's own. "bin/vorbix" and "C:vorbix.exe" are relative paths, "vorbix-mcp" is another
  // program, and a wrapper that only mentions the name in its arguments is not ours either.
  const Case cases[] = {
      {R"({"command": "npx", "args": ["-y", "@vorbix/mcp-server@1.2.0"], "env": {"K": "v"}})", true},
      {R"({"command": "uvx", "args": ["vorbix[mcp]", "mcp", "serve"]})", true},
      {R"({"command": "uvx", "args": ["--with", "vorbix[mcp]", "vorbix", "mcp", "serve"]})", true},
      {R"({"command": "/home/dev/.local/bin/vorbix", "args": ["mcp", "serve"]})", true},
      {R"({"command": "C:\\Users\\dev\\Scripts\\VORBIX.EXE"})", true},
      {R"({"command": "\\\\build\\tools\\vorbix.exe"})", true},
      {R"({})", true},
      {R"({"command": "uvx", "args": ["vorbix[mcp]", "mcp", "serve", "--x"]})", false},
      {R"({"command": "bin/vorbix"})", false},
      {R"({"command": "C:vorbix.exe"})", false},
      {R"({"command": "/usr/bin/vorbix-mcp"})", false},
      {R"({"command": "vorbix", "args": ["mcp", "serve"]})", false},
      {R"({"command": "my-wrapper", "args": ["--vorbix"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Another server's non-ASCII text stays as it was written.
    const std::string before = std::string("{\"x\": 1, \"mcpServers\": {\"vorbix\": ") + c.entry +
                               ", \"other\": {\"command\": \"caf\u00e9\"}}}";
    write_file(p(".mcp.json"), before);
    EXPECT_EQ(mcp::install_vorbix_entry(repo.path()), c.replaced);
    if (c.replaced) {
      // The new entry stands whole in place of the old one: the first row's "env" does not
      // survive. The members around it keep their values and their order, with "x" still first and
      // "other" still after "vorbix".
      EXPECT_EQ(read_file(p(".mcp.json")),
                "{\n  \"x\": 1,\n  \"mcpServers\": {\n    \"vorbix\": {\n      \"command\": \"vorbix\",\n"
                "      \"args\": [\n        \"mcp\",\n        \"serve\"\n      ]\n    },\n    \"other\": {\n"
                "      \"command\": \"caf\u00e9\"\n    }\n  }\n}\n");
    } else {
      // The input is a single line, so equality also shows that the file was not reformatted on
      // the way.
      EXPECT_EQ(read_file(p(".mcp.json")), before);
    }
  }
}

// Covers cut-off JSON, an empty file, a root that is no object, a server list of the wrong type
// and an entry that is a string. In each case the call has to throw before it writes.
TEST_F(Repo, AFileThatCannotBeUsedIsLeftAndNamed) {
  for (const char* content : {"{\"mcpServers\": ", "", "[1]", "{\"mcpServers\": []}", "{\"mcpServers\": {\"vorbix\": \"x\"}}"}) {
    SCOPED_TRACE(content);
    write_file(p(".mcp.json"), content);
    try {
      mcp::install_vorbix_entry(repo.path());
      // Reached only when nothing was thrown. It records a failure and carries on, so the byte
      // check below still runs.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The message must carry the full path, since the user has to know which file to repair.
      EXPECT_THAT(e.what(), HasSubstr(p(".mcp.json").string()));
    }
    EXPECT_EQ(read_file(p(".mcp.json")), content);
  }
}

// One row of the table below: the file as the user has it and as it must be after the install.
// Both are compact JSON; only the expected side goes through layout() before the comparison.
struct AgentFile {
  const char* agent;
  const char* file;  // under the repository, or "~/" for the home directory
  // Null means that the file does not exist before the install, which then has to create it along
  // with its directories.
  const char* before;
  const char* after;
};

// Drives one call through each agent's own file location, parent member and entry shape, and
// checks that settings already there stay in front of what is added.
TEST_F(Repo, EachAgentsFileGetsItsShapeBesideOtherSettings) {
  // Both OpenCode rows use the same path, which works because the second has its own starting text
  // and overwrites the first result. A row with a null start needs a path that no earlier row has
  // written.
  const AgentFile cases[] = {
      {"cursor", ".cursor/mcp.json", R"({"mcpServers": {"db": {"command": "pg"}}})",
       R"({"mcpServers": {"db": {"command": "pg"}, "vorbix": {"type": "stdio", "command": "vorbix", "args": ["mcp", "serve"]}}})"},
      {"gemini-cli", ".gemini/settings.json", R"({"hooks": {"SessionStart": []}, "theme": "dark"})",
       R"({"hooks": {"SessionStart": []}, "theme": "dark", "mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})"},
      {"windsurf", "~/.codeium/windsurf/mcp_config.json", nullptr,
       R"({"mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})"},
      {"opencode", "opencode.json", R"({"$schema": "https://opencode.ai/config.json", "mcp": {"vorbix": {"type": "local", "command": ["uvx", "--with", "vorbix[mcp]", "vorbix", "mcp", "serve"], "enabled": true}}})",
       R"({"$schema": "https://opencode.ai/config.json", "mcp": {"vorbix": {"type": "local", "command": ["vorbix", "mcp", "serve"], "enabled": true}}})"},
      // A file without OpenCode's own member gets it first, as OpenCode would rewrite it.
      {"opencode", "opencode.json", R"({"theme": "dark"})",
       R"({"$schema": "https://opencode.ai/config.json", "theme": "dark", "mcp": {"vorbix": {"type": "local", "command": ["vorbix", "mcp", "serve"], "enabled": true}}})"},
      {"zed", "~/.config/zed/settings.json", R"({"vim_mode": true})",
       R"({"vim_mode": true, "context_servers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"], "env": {}}}})"},
      {"devin", ".devin/mcp_config.json", nullptr,
       R"({"mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})"},
      {"claude", ".mcp.json", nullptr, R"({"mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string rel = c.file;
    // A search that may match only at position 0 is a prefix test. Dropping the two characters of
    // "~/" leaves a relative path, as in ".config/zed/settings.json"; with the slash still in
    // front, the join would discard the temporary home.
    const stdfs::path file = rel.rfind("~/", 0) == 0 ? home.path() / rel.substr(2) : p(rel);
    if (c.before) write_file(file, c.before);
    EXPECT_TRUE(mcp::install_mcp_for_agent(c.agent, repo.path()));
    const std::string written = read_file(file);
    // Bytes are compared, not parsed values, so member order and indentation count as well.
    EXPECT_EQ(written, layout(c.after));
    // Again: current, not written.
    EXPECT_FALSE(mcp::install_mcp_for_agent(c.agent, repo.path()));
    EXPECT_EQ(read_file(file), written);
  }
  // layout() uses the project's own dumper, so a fault in how it writes an empty object would show
  // on both sides above. This literal pins the form on its own: braces on one line.
  EXPECT_THAT(read_file(home.path() / ".config/zed/settings.json"), HasSubstr("      \"env\": {}\n"));
  // A Cursor entry with the same members in another order is current.
  write_file(p(".cursor/mcp.json"), R"({"mcpServers": {"vorbix": {"args": ["mcp", "serve"], "command": "vorbix", "type": "stdio"}}})");
  EXPECT_FALSE(mcp::install_mcp_for_agent("cursor", repo.path()));
  // No configuration of their own.
  for (const char* agent : {"copilot", "aider"}) EXPECT_FALSE(mcp::install_mcp_for_agent(agent, repo.path()));
}

// The hook installer and the MCP installer both rewrite Gemini's settings file. If their layouts
// differed, each run of one would change lines the other had written, so their output is compared
// in turn.
TEST_F(Repo, HookRowsAndTheMcpEntryWriteOneLayout) {
  const stdfs::path file = p(".gemini/settings.json");
  write_file(file, "{\"ui\": {\"theme\": \"Caf\u00e9 \u2014 dark\"}}");
  const std::vector<Json> rows = {
      Json{{"event", "SessionStart"}, {"command", "vorbix sync --session-start"}, {"phase", "session_sync"}}};
  // The rows go in first, which gives the bytes the file must return to once the MCP entry is
  // removed again.
  installer::_apply_rows_to_file(file, "gemini-hook", rows);
  const std::string by_rows = read_file(file);
  // Stops the test here if the accented letter or the dash was escaped, because the comparisons
  // below only set one writer against the other.
  ASSERT_THAT(by_rows, HasSubstr("Caf\u00e9 \u2014 dark"));
  EXPECT_TRUE(mcp::install_mcp_for_agent("gemini-cli", repo.path()));
  const std::string by_mcp = read_file(file);
  // Rendering the parsed file with the hook installer's function must give back exactly what the
  // MCP installer wrote.
  EXPECT_EQ(by_mcp, installer::_render_config(loads(by_mcp)));
  // The rows installed again and the entry taken out: each step leaves the
  // bytes the other would write.
  installer::_apply_rows_to_file(file, "gemini-hook", rows);
  EXPECT_EQ(read_file(file), by_mcp);
  mcp::remove_mcp_for_agent("gemini-cli", repo.path());
  EXPECT_EQ(read_file(file), by_rows);
}

// Here an unusable file gives false and no exception, unlike install_vorbix_entry, which throws.
// Rewriting a file with comments would lose them, so it is not touched at all.
TEST_F(Repo, FilesWithCommentsOrOfTheWrongShapeAreLeftAlone) {
  // The Zed text has a comment and a trailing comma, the Gemini one a comment inside the object. A
  // file of nothing but white space is not treated as an absent one: it stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"zed", "// Zed settings\n{\"vim_mode\": true,}\n"},
      {"gemini-cli", "{\n  // mine\n  \"theme\": \"dark\"\n}\n"},
      {"cursor", "[]"},
      {"devin", "{\"mcpServers\": []}"},
      {"opencode", "   \n"},
  };
  for (const auto& [agent, content] : cases) {
    SCOPED_TRACE(agent);
    // The names are wrapped in std::string because comparing two char pointers with == would
    // compare addresses, not text. The last arm serves "opencode", the only name left.
    const stdfs::path file = std::string(agent) == "zed" ? home.path() / ".config/zed/settings.json"
                             : std::string(agent) == "gemini-cli" ? p(".gemini/settings.json")
                             : std::string(agent) == "cursor"     ? p(".cursor/mcp.json")
                             : std::string(agent) == "devin"      ? p(".devin/mcp_config.json")
                                                                  : p("opencode.json");
    write_file(file, content);
    EXPECT_FALSE(mcp::install_mcp_for_agent(agent, repo.path()));
    // Removal has to read the same file and must leave it alone on the same grounds, so one
    // comparison below covers both calls.
    mcp::remove_mcp_for_agent(agent, repo.path());
    EXPECT_EQ(read_file(file), content);
  }
}

// Codex's file is handled as text: the table is appended at the end, and removal cuts it out
// again, so the user's own lines keep their form.
TEST_F(Repo, CodexTable) {
  const stdfs::path file = p(".codex/config.toml");
  // The leading newline is part of the block. After text that ends its last line it becomes the
  // empty line before the table.
  const std::string block = "\n[mcp_servers.vorbix]\ncommand = \"vorbix\"\nargs = [\"mcp\", \"serve\"]\n";
  // No file: created, beginning with the empty line.
  EXPECT_TRUE(mcp::install_mcp_for_agent("codex", repo.path()));
  EXPECT_EQ(read_file(file), block);
  // "codex-cli" leads to the same file as "codex": the table written a moment ago counts as
  // current, so nothing is appended twice.
  EXPECT_FALSE(mcp::install_mcp_for_agent("codex-cli", repo.path()));

  struct Case {
    const char* name;
    std::string before;
    bool appended;
  };
  // The header counts only as a real table line, not inside a comment, and a file that does not
  // parse still gets the block if it has no such line. TOML forbids extending an inline table with
  // a later header, so appending there would break the file. An outdated table stays as it is,
  // unlike the obsolete JSON entries above.
  const Case cases[] = {
      {"no final newline", "model = \"o3\"", true},
      {"final newline", "model = \"o3\"\n", true},
      {"a header only inside a comment", "# [mcp_servers.vorbix] was here\nmodel = \"o3\"\n", true},
      {"unparseable without the header", "model = \n", true},
      {"inline table", "mcp_servers = { other = { command = \"x\" } }\n", false},
      {"an outdated table", "[mcp_servers.vorbix]\ncommand = \"uvx\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    EXPECT_EQ(mcp::install_mcp_for_agent("codex", repo.path()), c.appended);
    if (!c.appended) {
      EXPECT_EQ(read_file(file), c.before);
      continue;
    }
    // The missing newline is added first: a file holding only the model line becomes that line, a
    // newline, then the block with its own empty line. Without it the empty line would be lost.
    // back() needs text, and no row is empty.
    const std::string ended = c.before.back() == '\n' ? c.before : c.before + "\n";
    EXPECT_EQ(read_file(file), ended + block);
    // Removal gives the text back, with its final newline.
    mcp::remove_mcp_for_agent("codex", repo.path());
    // The empty line that came with the block goes too, but the newline added to the user's last
    // line stays.
    EXPECT_EQ(read_file(file), ended);
  }

  // The table goes with its sub-tables, up to the next other table.
  write_file(file, "a = 1\n\n[mcp_servers.vorbix]\ncommand = \"vorbix\"\n# mine\n[mcp_servers.vorbix.env]\nK = \"v\"\n"
             "[mcp_servers.other]\ncommand = \"x\"\n");
  // The cut runs from our header through the comment and the env sub-table and stops at the table
  // named "other". The empty line after "a = 1" remains as the separator.
  mcp::remove_mcp_for_agent("codex", repo.path());
  EXPECT_EQ(read_file(file), "a = 1\n\n[mcp_servers.other]\ncommand = \"x\"\n");
  // The header only inside a comment: the text comes back as it was.
  write_file(file, "# [mcp_servers.vorbix]\na = 1\n");
  mcp::remove_mcp_for_agent("codex", repo.path());
  EXPECT_EQ(read_file(file), "# [mcp_servers.vorbix]\na = 1\n");
  // A file that held only the block becomes empty, and stays.
  write_file(file, block);
  mcp::remove_mcp_for_agent("codex-cli", repo.path());
  // The emptied file is not deleted, in contrast to the JSON files in the next test.
  EXPECT_TRUE(stdfs::exists(file));
  EXPECT_EQ(read_file(file), "");
}

// Sets a file that held only our entry against one with other content: the first is deleted, the
// second is rewritten without the entry.
TEST_F(Repo, RemovalKeepsWhatIsNotOurs) {
  mcp::install_mcp_for_agents(repo.path(), std::vector<std::string>{"claude-code", "cursor", "gemini-cli"});
  // Replaces what the install wrote, so that this file has a member of its own next to ours.
  write_file(p(".gemini/settings.json"), R"({"hooks": {}, "mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})");
  mcp::remove_mcp_for_agents(repo.path(), std::vector<std::string>{"claude-code", "cursor", "gemini-cli", "copilot"});
  EXPECT_FALSE(stdfs::exists(p(".mcp.json")));
  EXPECT_FALSE(stdfs::exists(p(".cursor/mcp.json")));
  // Only the file is removed; the directory may hold other things of the user's.
  EXPECT_TRUE(stdfs::is_directory(p(".cursor")));
  // The server list goes once it is empty, while the "hooks" object stays although it was empty
  // from the start.
  EXPECT_EQ(read_file(p(".gemini/settings.json")), "{\n  \"hooks\": {}\n}\n");
  // Missing files and empty lists: nothing, no error.
  mcp::remove_vorbix_entry(repo.path());
  mcp::remove_mcp_for_agents(repo.path(), std::nullopt);
  mcp::install_mcp_for_agents(repo.path(), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(p(".mcp.json")));
}

TEST_F(Repo, OneAgentsFailureNeverStopsTheNext) {
  // A directory in the place of the file makes the step fail whatever the user's permissions are.
  stdfs::create_directories(p(".mcp.json"));  // Claude Code's step fails
  // The failing agent comes first, so the Cursor file can exist only if the loop went on. An
  // exception leaving this call would fail the test as well.
  mcp::install_mcp_for_agents(repo.path(), std::vector<std::string>{"claude-code", "copilot", "cursor"});
  EXPECT_TRUE(stdfs::exists(p(".cursor/mcp.json")));
}

}  // namespace
}  // namespace vorbix::testing
