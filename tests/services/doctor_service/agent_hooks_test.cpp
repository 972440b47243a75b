// The agent hooks check against rows the installer wrote for real adapters,
// then with those files taken apart one way at a time.
#include <nlohmann/json.hpp>

#include "services/doctor_service/doctor_fixture.hpp"
#include "support/row_adapters.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::services::doctor_service {
namespace {

constexpr const char* kConfig = ".vorbix/.platform/config.yaml";

// The adapters are a member, so they are in place before the constructor body installs the rows,
// and they last as long as the repository does. The agents in the configuration and those given to
// the installer are the same two, which makes a fresh AgentRepo pass.
struct AgentRepo : DoctorRepo {
  vorbix::testing::RowAdapters adapters;
  AgentRepo() {
    write(kConfig, "agents:\n- claude-code\n- cursor\n");
    installer::install_session_start_hooks(root(), std::vector<std::string>{"claude-code", "cursor"});
  }
  Json read_json(const std::string& rel) const { return Json::parse(repo.read(rel)); }
  void write_json(const std::string& rel, const Json& data) const { write(rel, data.dump(2)); }
  DoctorCheck check() const { return detail::check_agent_hooks(root()); }
};

TEST(DoctorAgentHooks, InstalledRowsPassAndEachMissingRowIsNamed) {
  AgentRepo r;
  EXPECT_EQ(r.check(), (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::PASS,
                                    "verified for claude-code, cursor", ""}));

  Json settings = r.read_json(".claude/settings.json");
  Json& pre_tool = settings["hooks"]["PreToolUse"];
  // The check stops the test before pre_tool[0] is read from something that is not an array or is
  // empty.
  ASSERT_TRUE(pre_tool.is_array() && !pre_tool.empty()) << settings.dump();
  // This has to be a copy, because the erase on the next line would leave a reference pointing at
  // another element or past the end. pre_tool itself is a reference, so erasing through it changes
  // settings.
  const Json removed = pre_tool[0];
  pre_tool.erase(pre_tool.begin());
  r.write_json(".claude/settings.json", settings);
  const auto missing = r.check();
  EXPECT_EQ(missing.status, CheckStatus::FAIL);
  EXPECT_EQ(missing.detail, "claude-code: missing PreToolUse");
  EXPECT_EQ(missing.fix, "vorbix setup hooks");

  // The same row under another event is still missing there.
  settings["hooks"]["PostToolUse"].push_back(removed);
  r.write_json(".claude/settings.json", settings);
  // The detail is the same as before the row was put under PostToolUse, so a command counts only
  // under the event it was declared for.
  EXPECT_EQ(r.check().detail, "claude-code: missing PreToolUse");
}

TEST(DoctorAgentHooks, ACursorFileInTheNestedShapeHoldsNothing) {
  AgentRepo r;
  Json cursor = r.read_json(".cursor/hooks.json");
  std::vector<std::string> events;
  for (auto& [event, entries] : cursor["hooks"].items()) {
    // Each entry is wrapped as {"hooks": [entry]}, the shape of the Claude settings file. The
    // commands are all still there, one level deeper than a Cursor file holds them, so finding
    // them would mean that the check had mixed up the two formats.
    for (Json& entry : entries) entry = Json{{"hooks", Json::array({entry})}};
    for (std::size_t i = 0; i < entries.size(); ++i) events.push_back(event);
  }
  // Without this, a file that had no entries to wrap would also be reported as missing its rows,
  // and the test would prove nothing.
  ASSERT_FALSE(events.empty());
  r.write_json(".cursor/hooks.json", cursor);
  const auto row = r.check();
  EXPECT_EQ(row.status, CheckStatus::FAIL);
  EXPECT_TRUE(row.detail.starts_with("cursor: missing ")) << row.detail;
  // A file that begins with a byte-order mark is no JSON here either.
  r.write(".cursor/hooks.json", "\xEF\xBB\xBF" + r.repo.read(".claude/settings.json"));
  EXPECT_TRUE(r.check().detail.starts_with("cursor: missing ")) << r.check().detail;
}

TEST(DoctorAgentHooks, TableOfConfiguredAgentLists) {
  AgentRepo r;
  const std::string none = "no agents configured — phase injection hooks not verified";
  struct Case {
    const char* config;
    CheckStatus status;
    std::string detail;
  };
  // A missing key, an empty list, a plain string and broken YAML all give the same warning; a lone
  // string is not taken as a list of one. Empty and null entries are skipped. An unknown name
  // fails the row even beside a verified agent, and the detail then names only the unknown one.
  const Case cases[] = {
      {"project_id: 1\n", CheckStatus::WARN, none},
      {"agents: []\n", CheckStatus::WARN, none},
      {"agents: claude-code\n", CheckStatus::WARN, none},
      {"agents: [claude-code\n", CheckStatus::WARN, none},
      {"agents:\n- ''\n- null\n- claude-code\n", CheckStatus::PASS, "verified for claude-code"},
      {"agents:\n- nope\n- claude-code\n", CheckStatus::FAIL, "nope: unknown agent name (no adapter)"},
      {"agents:\n- aider\n", CheckStatus::PASS, "verified for aider"},  // an adapter without rows
      // Agents setup wires through their instruction file alone, as it does
      // for every agent an AGENTS.md names: nothing to verify, nothing wrong.
      {"agents:\n- claude-code\n- windsurf\n- copilot\n", CheckStatus::PASS, "verified for claude-code, windsurf, copilot"},
  };
  // Only the configuration changes from round to round. The hook files written by the constructor
  // stay, which is why claude-code can be verified in every case that lists it properly.
  for (const auto& c : cases) {
    r.write(kConfig, c.config);
    const auto row = r.check();
    EXPECT_EQ(row.status, c.status) << c.config;
    EXPECT_EQ(row.detail, c.detail) << c.config;
  }
  stdfs::remove(r.root() / kConfig);
  EXPECT_EQ(r.check().detail, none);
  EXPECT_EQ(r.check().fix, "add agents in .vorbix/.platform/config.yaml and run vorbix setup hooks");
}

TEST(DoctorAgentHooks, WhichDeclaredRowsAreExpectedWhere) {
  DoctorRepo r;
  // The check is given only a root, so the adapter list it consults is shared state. The last line
  // of the test sets it back for the tests that follow.
  agents::registry::set_adapters_for_tests(std::vector<agents::registry::AdapterPtr>{vorbix::testing::row_adapter(
      "probe",
      {
          Json{{"event", "PreToolUse"}, {"command", "vorbix a"}},
          Json{{"type", "cursor-hook"}, {"event", "preToolUse"}, {"command", "vorbix b"}, {"user_level", true}},
          Json{{"type", "cursor-hook"}, {"event", "preToolUse"}, {"command", "vorbix c"}, {"user_level", 1}},
          Json{{"type", "nowhere-hook"}, {"event", "Stop"}, {"command", "vorbix d"}},
          Json{{"event", "Stop"}},
          Json{{"event", "Stop"}, {"command", ""}},
      },
      Json{{"command", "vorbix start"}})});
  const auto rows = detail::_expected_agent_hook_rows(r.root(), "probe");
  ASSERT_TRUE(rows);
  // Six rows are declared and three survive, behind the session-start row, which comes first. A
  // row without a type counts as claude-code-hook. Only a user_level of true leaves a row out, so
  // "vorbix b" goes while "vorbix c" with 1 stays. An unknown type is kept; a missing or empty
  // command drops the row.
  const std::vector<detail::ExpectedRow> expected{
      {"claude-code-hook", "SessionStart", "vorbix start"},
      {"claude-code-hook", "PreToolUse", "vorbix a"},
      {"cursor-hook", "preToolUse", "vorbix c"},
      {"nowhere-hook", "Stop", "vorbix d"},
  };
  EXPECT_EQ(*rows, expected);
  // An unknown agent gives no value at all, which keeps it apart from a known adapter that
  // declares no rows.
  EXPECT_FALSE(detail::_expected_agent_hook_rows(r.root(), "nope"));

  // Only the session-start row is found. The command under PreToolUse ends in a space and is not
  // accepted as "vorbix a", and no Cursor file exists for preToolUse.
  r.write(".claude/settings.json",
          R"({"hooks": {"SessionStart": [{"hooks": [{"command": "vorbix start"}]}],
                        "PreToolUse": [{"matcher": "x", "hooks": [{"command": "vorbix a "}]}]}})");
  // A name listed twice is judged twice, so the same text appears two times, joined by a
  // semicolon.
  r.write(kConfig, "agents: [probe, probe]\n");
  EXPECT_EQ(detail::check_agent_hooks(r.root()).detail,
            "probe: missing PreToolUse, preToolUse, Stop; probe: missing PreToolUse, preToolUse, Stop");
  agents::registry::set_adapters_for_tests(std::nullopt);
}

}  // namespace
}  // namespace vorbix::services::doctor_service
