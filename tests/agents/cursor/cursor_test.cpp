// The Cursor adapter: which session of the chats store belongs to a
// repository, which explicit ids reach the file system, the one walk of a
// session's store.db and the views built on it, and a real commit recorded
// through the production registry.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "services/sync_service/records_fixture.hpp"
#include "support/cursor_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/cursor.hpp"

namespace vorbix::testing {
namespace {

namespace cs = cursor_store;
using agents::cursor::CursorAdapter;

// Three distinct ids in lower case. kA contains letters, which the upper-case test relies on to
// get a different directory name.
const std::string kA = "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kB = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
const std::string kC = "2b3c4d5e-6f70-4b8c-9d0e-1f2a3b4c5d6e";

// Three tool calls (Shell, Shell, Read) with their results, beside a binary
// blob, an empty one and a TEXT row that looks like a message.
void add_shell_session(cs::Session& s) {
  // Everything up to the commit goes in as one batch, so a reader sees the session whole. Other
  // tests count on its totals, two Shell calls and one Read.
  s.begin();
  s.add_message(cs::message("user", {cs::text_block("run the tests")}));
  s.add_message(cs::message("assistant", {cs::text_block("running"), cs::tool_call("t1", "Shell", {{"command", "npm test"}})}));
  s.add_message(cs::message("tool", {cs::tool_result("t1", "Shell", "ok")}));
  s.add_message(cs::message("assistant", {cs::tool_call("t2", "Shell", {{"command", "git status"}})}));
  s.add_message(cs::message("tool", {cs::tool_result("t2", "Shell", "clean")}));
  // The path is a marker: a test searches the finished facts for it to show that tool arguments do
  // not get through.
  s.add_message(cs::message("assistant", {cs::tool_call("t3", "Read", {{"path", "/secret/path.txt"}})}));
  s.add_message(cs::message("tool", {cs::tool_result("t3", "Read", "contents")}));
  s.add_binary(std::string("\x0a\x20\x01\x02\xff{", 6));
  s.add_binary("");
  // Its tool name, Grep, occurs nowhere else, so any Grep in a breakdown means that a TEXT row was
  // taken for a message.
  s.add_text(cs::message("assistant", {cs::tool_call("tx", "Grep", {})}).dump());
  s.commit();
}

// Sets up a private home and a log capture around one adapter. The adapter is const, so all calls
// made through it here are const too and whatever differs between two calls comes from the files
// on disk.
class CursorTest : public ::testing::Test {
 protected:
  // A path string under the private home; sessions carry it as their cwd.
  std::string repo() const { return (home_.path() / "r" / "repo").string(); }
  // Looks for a part of a message at debug level, so the tests need not repeat the whole wording.
  bool logged(const std::string& text) const {
    for (const auto& m : log_.messages(platform::log::Level::debug)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempHome home_;
  LogCapture log_;
  const CursorAdapter adapter_;
};

TEST_F(CursorTest, TheNewestSessionStartedInTheRepositoryOrAboveItIsChosen) {
  // Matching goes by whole path components. ".../r/rep" is a prefix of ".../r/repo" as text but is
  // not a directory above it, and a session started in a subdirectory of the repository does not
  // belong to it. A trailing slash makes no difference.
  const std::vector<std::pair<std::string, bool>> cwds = {
      {repo(), true}, {home_.path().string() + "/r", true}, {home_.path().string() + "/r/", true},
      {home_.path().string() + "/r/rep", false}, {repo() + "/sub", false}};
  for (const auto& [cwd, matches] : cwds) {
    // A fresh home for each row, so that a session written for an earlier row cannot be the one
    // found.
    TempHome home;
    cs::Session s(home.path(), cwd, kA, {.cwd = cwd}, false);
    EXPECT_EQ(adapter_.get_session_id(repo()).has_value(), matches) << cwd;
  }

  // The ranks are 5, 9 and, since its updatedAtMs is 0, 7 from createdAtMs, so kB comes first. The
  // directory with unreadable metadata is skipped and does not spoil the search.
  cs::Session older(home_.path(), "w1", kA, {.cwd = repo(), .created_at_ms = 1, .updated_at_ms = 5});
  cs::Session newer(home_.path(), "w2", kB, {.cwd = repo(), .created_at_ms = 1, .updated_at_ms = 9});
  cs::Session by_created(home_.path(), "w3", kC, {.cwd = repo(), .created_at_ms = 7, .updated_at_ms = 0});
  stdfs::create_directories(home_.path() / ".cursor" / "chats" / "hash" / "broken");
  std::ofstream(home_.path() / ".cursor" / "chats" / "hash" / "broken" / "meta.json") << "{ not json";
  EXPECT_EQ(adapter_.get_session_id(repo()), kB);
  {
    // Without an updatedAtMs the session falls back to 6 and drops behind kC. The inner block
    // closes the stream, so the new content is written out before the next lookup reads it.
    std::ofstream(newer.dir() / "meta.json") << Json{{"cwd", repo()}, {"createdAtMs", 6}}.dump();
  }
  EXPECT_EQ(adapter_.get_session_id(repo()), kC) << "an updatedAtMs of 0 ranks by createdAtMs: 7 > 6 > 5";
}

TEST_F(CursorTest, OnlyAUuidReachesTheFileSystem) {
  // This session has a store.db but lies elsewhere; the next one matches the repository but has
  // none. Each lookup below can thus succeed for one reason only.
  cs::Session s(home_.path(), "w", kA, {.cwd = "/elsewhere"});
  cs::Session other(home_.path(), "w2", kB, {.cwd = repo()}, false);
  std::string upper = kA;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(adapter_._resolve_store_db(repo(), kA), s.db_path()) << "an explicit id ignores the cwd";
  EXPECT_FALSE(adapter_._resolve_store_db(repo(), upper)) << "accepted, but no directory has that name";
  EXPECT_FALSE(adapter_._resolve_store_db(repo(), std::nullopt)) << "the matching session has no store.db";
  // An empty id is an explicit id that is no UUID, not the same as giving none, so it is refused
  // like "../x" and does not fall back to the newest session.
  for (const std::string bad : {"../x", ""}) {
    EXPECT_FALSE(adapter_._resolve_store_db(repo(), bad)) << bad;
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo(), bad), "session-missing");
  }
  EXPECT_TRUE(logged("Rejecting non-UUID cursor session_id: '../x'"));
}

// Each of the three calls also has a result message, and results are not counted: the totals are 2
// and 1, not twice that.
TEST_F(CursorTest, TheWalkCountsToolCallsOfMessageBlobsOnly) {
  cs::Session s(home_.path(), "w", kA, {.cwd = repo()});
  add_shell_session(s);
  const auto telemetry = adapter_.get_telemetry_for_session(repo());
  ASSERT_TRUE(telemetry);
  const Json d = telemetry->to_dict();
  EXPECT_EQ(d["tool_breakdown"], (Json{{"Shell", 2}, {"Read", 1}}));
  EXPECT_EQ(d["completeness"], "complete");
  EXPECT_EQ(d["session_id_match"], "heuristic");
  EXPECT_FALSE(d.contains("tokens") || d.contains("model"));
  // The same session is found both ways; the match merely records whether the caller gave the id
  // or the adapter picked it by directory.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo(), kA)->session_id_match, "explicit");

  const auto facts = adapter_.get_session_facts(repo());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, kA);
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->written_files.empty());
  // Both members are present and null, so a reader of the facts can tell an unknown window from a
  // missing field.
  EXPECT_EQ(facts->context_window, (Json{{"used", nullptr}, {"window", nullptr}}));
  EXPECT_EQ(Json(facts->to_dict()).dump().find("/secret/path.txt"), std::string::npos) << "arguments are never read";
  EXPECT_FALSE(logged(cs::kDummyKey));
}

TEST_F(CursorTest, TheWalkStopsAtTwentyThousandRows) {
  cs::Session s(home_.path(), "w", kA, {.cwd = repo()});
  s.begin();
  s.add_message(cs::message("assistant", {cs::tool_call("t", "Shell", {})}));
  // With the Shell message as the first row, 19999 more fill the limit of 20000 exactly. The Read
  // message then is row 20001, the first one past the limit, so a limit off by one would change
  // the breakdown.
  for (int i = 1; i < 20000; ++i) s.add_binary("x");
  s.add_message(cs::message("assistant", {cs::tool_call("u", "Read", {})}));
  s.commit();
  const auto telemetry = adapter_.get_telemetry_for_session(repo(), kA);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->tool_breakdown, (Json{{"Shell", 1}}));
  // A truncated walk still reports "complete"; the debug message is what tells of the cut.
  EXPECT_EQ(telemetry->completeness, "complete");
  EXPECT_TRUE(logged("Cursor store.db blob scan truncated at 20000 rows"));
}

TEST_F(CursorTest, WhyThereAreNoFacts) {
  // The reasons go from the outside in: no chats store yet, then a store with no session for this
  // repository, and in the end a session whose database cannot be read.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo(), std::nullopt), "store-missing");
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo()));
  cs::Session unrelated(home_.path(), "w0", kC, {.cwd = "/elsewhere"});
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo(), std::nullopt), "session-missing");

  cs::Session s(home_.path(), "w", kA, {.cwd = repo()});
  s.add_message(cs::message("assistant", {cs::text_block("no tools")}));
  // Without a single tool call there is no telemetry, but there are facts, with the trace marked
  // unsupported. The two views of one walk may therefore differ in whether they exist.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo()));
  const auto facts = adapter_.get_session_facts(repo());
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->trace_supported);
  // The session is still found by its metadata, so the failure now lies in reading the database
  // and the reason changes to "parse-error".
  s.exec("DROP TABLE blobs");
  EXPECT_FALSE(adapter_.get_session_facts(repo()));
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo(), std::nullopt), "parse-error");
}

TEST(CursorFrame, IdentityDetectionAndTheOneHookRow) {
  TempHome home;
  const CursorAdapter adapter;
  EXPECT_EQ(adapter.name(), "cursor");
  EXPECT_EQ(adapter.provider(), "anysphere");
  // Compared as text, so the order of the members and the spacing count as well as the values.
  EXPECT_EQ(platform::json::dumps(adapter.session_context_capabilities().to_json()),
            R"j({"tokens": false, "trace": true, "writes": false, "steps": true, "makeup": false})j");
  EXPECT_FALSE(adapter.detect());
  home.setenv("CURSOR_TRACE_ID", "abc");  // Cursor's terminal, a person's shell too
  EXPECT_FALSE(adapter.detect());
  // Set but empty counts as not set, so detection needs a value and not just the name.
  home.setenv("CURSOR_AGENT", "");
  EXPECT_FALSE(adapter.detect());
  home.setenv("CURSOR_AGENT", "1");
  EXPECT_TRUE(adapter.detect());
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CURSOR_CONVERSATION_ID"});
  EXPECT_FALSE(adapter.get_session_start_config());
  // Gathers the rows into one array, so that the comparison also proves there is exactly one.
  Json rows = Json::array();
  for (auto& row : adapter.get_hook_configs()) rows.push_back(row);
  // Standard input can be read once but two commands need it, so the hook keeps it in p and prints
  // it to each. The output of the sync is thrown away, leaving the rules text alone on the hook's
  // output, and the ";" lets the second command run even if the first fails.
  EXPECT_EQ(platform::json::dumps(rows),
            R"j([{"type": "cursor-hook", "event": "sessionStart", )j"
            R"j("command": "p=$(cat); printf '%s' \"$p\" | vorbix sync --session-start >/dev/null 2>&1; )j"
            R"j(printf '%s' \"$p\" | vorbix rules context --phase session_start --agent cursor", )j"
            R"j("phase": "session_start"}])j");
}

class CursorCommitRoadTest : public SyncRecordsTest {
 protected:
  void SetUp() override {
    SyncRecordsTest::SetUp();
    // Clears any override after the base has set itself up, so nothing installed there can stand
    // in for the registry's own adapters.
    agents::registry::set_adapters_for_tests(std::nullopt);
  }
};

// Only the cursor-agent CLI's own shells name Cursor: CURSOR_TRACE_ID is in
// every shell of Cursor's terminal, a person's too. The session is the one
// CURSOR_CONVERSATION_ID names ("explicit"), else the store's newest of the
// repository ("heuristic").
TEST_F(CursorCommitRoadTest, TheAgentsOwnShellsNameCursorAndItsSession) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string agent;
    // No value means that the record must hold neither a session id nor telemetry; the match below
    // is then not looked at.
    std::optional<std::string> session;
    std::string match;
  };
  const std::vector<Case> cases = {
      {"Cursor's terminal alone", {{"CURSOR_TRACE_ID", "trace-1"}}, "unknown", std::nullopt, ""},
      {"the agent's shell with its conversation",
       {{"CURSOR_TRACE_ID", "trace-1"}, {"CURSOR_AGENT", "1"}, {"CURSOR_CONVERSATION_ID", kB}}, "cursor", kB,
       "explicit"},
      {"the agent's shell without its conversation", {{"CURSOR_AGENT", "1"}}, "cursor", kA, "heuristic"},
  };
  // The two lookups are made to disagree. The conversation variable names kB, the older session,
  // while the newest one at or above the repository is kA, started in the parent directory: 9
  // against 5. A mix-up of the two ways shows in the recorded id.
  cs::Session older(home_.path(), "w0", kB, {.cwd = root().string(), .updated_at_ms = 5});
  add_shell_session(older);
  cs::Session s(home_.path(), "w1", kA, {.cwd = root().parent_path().string(), .updated_at_ms = 9});
  add_shell_session(s);
  int n = 0;
  for (const auto& c : cases) {
    // Clears all three first, so neither the row before nor the shell that started the tests can
    // leak a variable into this row.
    for (const char* v : {"CURSOR_TRACE_ID", "CURSOR_AGENT", "CURSOR_CONVERSATION_ID"}) home_.unsetenv(v);
    for (const auto& [name, value] : c.env) home_.setenv(name, value);
    // A new file name for each row gives every commit a change of its own to record.
    const std::string sha = commit_file("f" + std::to_string(++n) + ".txt", "x\n", "feat: x");
    // The recorder has to report this very commit before its record is read back.
    ASSERT_EQ(sync::record_commit(root()), sha) << c.what;
    const Json rec = record(sha);
    EXPECT_EQ(rec["agent"], c.agent) << c.what;
    if (!c.session) {
      EXPECT_FALSE(rec.contains("agent_session_id")) << c.what << rec.dump();
      EXPECT_FALSE(rec.contains("telemetry")) << c.what << rec.dump();
      continue;
    }
    EXPECT_EQ(rec["agent_provider"], "anysphere") << c.what;
    EXPECT_EQ(rec["agent_session_id"], *c.session) << c.what;
    // Both sessions hold the same calls, so this shows that telemetry was read; the id above shows
    // from which session.
    EXPECT_EQ(rec["telemetry"]["tool_breakdown"], (Json{{"Shell", 2}, {"Read", 1}})) << c.what;
    EXPECT_EQ(rec["telemetry"]["completeness"], "complete") << c.what;
    EXPECT_EQ(rec["telemetry"]["session_id_match"], c.match) << c.what;
    EXPECT_FALSE(rec["telemetry"].contains("tokens")) << c.what;
  }
}

}  // namespace
}  // namespace vorbix::testing
