// The Gemini CLI adapter: the session named by the telemetry outfile (its
// scan, its home and size limits), the chat-file facts in both file forms,
// the frame, and a real commit recorded through the production registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "services/sync_service/records_fixture.hpp"
#include "support/gemini_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/gemini_cli.hpp"
#include "vorbix/agents/session_facts.hpp"

namespace vorbix::testing {
namespace {

namespace gs = gemini_store;
using agents::gemini_cli::GeminiCliAdapter;

// Checks how the adapter ties work in a repository to a session, from raw telemetry text up to a
// stored commit record. Two sources stay apart throughout: outfile_session_id reads the telemetry
// outfile, while get_session_id takes the hook's variable or else the chat that ran a commit, and
// never falls back on the outfile. The tests work by changing environment variables and files in a
// temporary home between calls to one adapter, so the order of statements within a test matters.
// The last fixture repeats the main cases through sync::record_commit, where the adapter is found
// by detection.
TEST(GeminiOutfileScan, FindsTheTopLevelObjectsAValueByValueReaderFinds) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> objects;
  };
  // A complete object is reported once, without the objects nested in it. When the enclosing
  // object or array turns out broken, the scan falls back to the complete objects inside: the
  // cut-off record yields its "id" and "y" objects, while the one opened by "z" has no end and is
  // left out.
  const std::vector<Case> cases = {
      {"records with words between", "{\"a\": {\"b\": 1}}\nsome words\n{\"c\": 2}", {"{\"a\": {\"b\": 1}}", "{\"c\": 2}"}},
      {"a top-level array is skipped whole", "[{\"a\": 1}, 2] {\"b\": [1, {\"x\": 1}]}", {"{\"b\": [1, {\"x\": 1}]}"}},
      {"a cut-off record gives its complete inner objects",
       "{\"r\": {\"id\": \"s\"}, \"x\": [{\"y\": 1}, {\"z\": ", {"{\"id\": \"s\"}", "{\"y\": 1}"}},
      {"a syntax error resumes at the offending token", "{\"a\" {\"b\": 1}} {\"c\": tru, \"d\": {\"e\": 2}}",
       {"{\"b\": 1}", "{\"e\": 2}"}},
      {"a string broken by a control character is read through", "\"x\x01 {} y\"", {"{}"}},
      {"scalars, then a bad escape", "1 \"x\" true NaN -Infinity {} {\"u\": \"\\u00e9\"} \"\\q\"",
       {"{}", "{\"u\": \"\\u00e9\"}"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    // The scan returns offsets and lengths into the text, not copies, so they mean something only
    // together with the same string.
    for (const auto& [offset, length] : agents::gemini_cli::_otel_object_spans(c.text)) {
      found.push_back(c.text.substr(offset, length));
    }
    EXPECT_EQ(found, c.objects) << c.what;
  }
}

class GeminiTest : public ::testing::Test {
 protected:
  // Starts each test as if Gemini CLI were running with telemetry on, but with no session named by
  // a hook. The API key and session id are cleared because the shell that runs the tests may have
  // them set.
  void SetUp() override {
    home_.unsetenv("GEMINI_API_KEY");
    home_.unsetenv("GEMINI_SESSION_ID");
    home_.setenv("GEMINI_CLI", "1");
    outfile_ = home_.path() / ".gemini" / "telemetry.log";
    // An ofstream creates a file but not its directories, so the parent has to exist before
    // write_outfile is used.
    stdfs::create_directories(outfile_.parent_path());
    home_.setenv("GEMINI_TELEMETRY_OUTFILE", outfile_.string());
    repo_ = home_.path() / "work" / "repo";
    stdfs::create_directories(repo_);
  }
  // Opens without append, so each call replaces the whole outfile. Binary mode keeps the bytes as
  // given, which the test of the exact size limit depends on.
  void write_outfile(const std::string& text) const { std::ofstream(outfile_, std::ios::binary) << text; }
  // Matches the start of a message only, and looks through everything captured at debug level, not
  // just the latest message.
  bool logged(const std::string& prefix) const {
    for (const auto& m : log_.messages(platform::log::Level::debug)) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  TempHome home_;
  LogCapture log_;
  stdfs::path outfile_;
  stdfs::path repo_;
  // Built together with the fixture, before SetUp has set a variable. The tests therefore rely on
  // the adapter reading the environment at each call and not in its constructor.
  const GeminiCliAdapter adapter_;
};

TEST_F(GeminiTest, TheOutfileNamesItsNewestSessionButNoCommitsSession) {
  // Gemini CLI appends every session to one outfile: the last one is running.
  write_outfile(gs::outfile_text(gs::otel_record("oldest")) + gs::outfile_text(gs::otel_record(std::nullopt)) +
                "some words\n" + gs::outfile_text(gs::otel_record("abc")) +
                gs::outfile_text(gs::otel_record(std::nullopt)));
  // The newest record names no session and is passed over; "abc" is the last id found going back
  // from the end, past which neither the loose words nor "oldest" matter.
  EXPECT_EQ(adapter_.outfile_session_id(), "abc");
  // Shared by every session and written seconds late: never a commit's.
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);

  // The hook's own variable wins; without GEMINI_CLI no process of Gemini's
  // runs, whatever the user's outfile says.
  home_.setenv("GEMINI_SESSION_ID", "from-hook");
  // The outfile still names "abc" here, so this also shows that the variable is used as it stands,
  // without being compared with the telemetry.
  EXPECT_EQ(adapter_.get_session_id(repo_), "from-hook");
  home_.unsetenv("GEMINI_SESSION_ID");
  home_.unsetenv("GEMINI_CLI");
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  home_.setenv("GEMINI_CLI", "1");

  // This record holds two ids, "own" in its attributes and another in its resource, and the
  // resource takes precedence.
  write_outfile(gs::outfile_text(gs::otel_record("own", "resource-wins")));
  EXPECT_EQ(adapter_.outfile_session_id(), "resource-wins");

  // Cut off inside its attributes, after a resource that names the session.
  const std::string half = gs::outfile_text(gs::otel_record("x", "from-resource"));
  // The outer record never closes, so it can't be parsed as a whole. The resource object before
  // the cut is complete, and the scan's fallback to inner objects is what still delivers its id.
  write_outfile(half.substr(0, half.find("\"event.name\"")));
  EXPECT_EQ(adapter_.outfile_session_id(), "from-resource");

  // A resource that is an array makes the whole lookup fail, even though a well-formed record with
  // "abc" follows. The failure is logged and returned as no session, not thrown.
  Json listed = gs::otel_record(std::nullopt);
  listed["resource"] = Json::array({1});
  write_outfile(gs::outfile_text(listed) + gs::outfile_text(gs::otel_record("abc")));
  EXPECT_EQ(adapter_.outfile_session_id(), std::nullopt);
  EXPECT_TRUE(logged("Failed to extract Gemini CLI session ID"));

  Json numbered = gs::otel_record(std::nullopt);
  // "session.id" is one key with a dot in it, not a path into a nested object. A numeric id is
  // accepted and returned as text.
  numbered["attributes"]["session.id"] = 42;
  write_outfile(gs::outfile_text(numbered));
  EXPECT_EQ(adapter_.outfile_session_id(), "42");
}

TEST_F(GeminiTest, TheOutfileMustLieInTheHomeDirectoryAndWithinTheCeiling) {
  TempDir outside;
  std::ofstream(outside.path() / "t.log") << gs::outfile_text(gs::otel_record("abc"));
  stdfs::remove(outfile_);
  // The link itself lies in the home directory and only its target is outside, so the location has
  // to be judged after links are resolved. The log message still shows the path as configured.
  stdfs::create_symlink(outside.path() / "t.log", outfile_);
  EXPECT_EQ(adapter_.outfile_session_id(), std::nullopt);
  EXPECT_TRUE(logged("Gemini telemetry outfile outside home directory: " + outfile_.string()));
  // Without this the next write_outfile would follow the link and write to the file outside the
  // home directory.
  stdfs::remove(outfile_);

  const std::string record = gs::outfile_text(gs::otel_record("abc"));
  // Pads the record with spaces to exactly the limit. Blanks don't affect the scan, so the size is
  // the only thing that differs between this text and the one a byte longer.
  std::string text = record + std::string(agents::gemini_cli::_MAX_FILE_BYTES - record.size(), ' ');
  write_outfile(text);
  EXPECT_EQ(adapter_.outfile_session_id(), "abc") << "exactly the ceiling is read";
  write_outfile(text + " ");
  EXPECT_EQ(adapter_.outfile_session_id(), std::nullopt);
  EXPECT_TRUE(logged("Gemini telemetry outfile exceeds 50 MB ceiling"));
}

TEST_F(GeminiTest, FactsComeFromAChatFileOfAProjectThatHoldsTheRepository) {
  // Has to run before the first write_project, while there is no store at all; later an unknown id
  // gives "session-missing" instead.
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "s-json"), "store-missing");
  // A chat counts when its project root is the repository or a directory above it. "parent"
  // qualifies, and its root is recognised despite the trailing newline; "sub" lies below the
  // repository, so s-sub is reported as missing although its chat exists.
  const stdfs::path parent = gs::write_project(home_.path(), "parent", (home_.path() / "work").string() + "\n");
  const stdfs::path own = gs::write_project(home_.path(), "own", repo_.string());
  const stdfs::path sub = gs::write_project(home_.path(), "sub", (repo_ / "pkg").string());
  gs::write_chat_json(parent, "2025-06-01T10-00-aaaa1111", {{"sessionId", "s-json"}, {"messages", Json::array()}});
  gs::write_chat_jsonl(own, "2025-06-02T10-00-bbbb2222", "s-jsonl");
  gs::write_chat_jsonl(sub, "2025-06-03T10-00-cccc3333", "s-sub");
  // The id is found but the document has no messages, which makes it a parse error and not a
  // missing session. The truncated file below ends the same way.
  gs::write_chat_json(own, "2025-06-04T10-00-dddd4444", {{"sessionId", "s-nomsg"}});
  std::ofstream(own / "chats" / "session-2025-06-05-s-broken.json") << "{\"sessionId\": \"s-broken\", ";

  for (const std::string id : {"s-json", "s-jsonl"}) {
    const auto facts = adapter_.get_session_facts(repo_, id);
    ASSERT_TRUE(facts) << id;
    // Neither chat has anything to report, so the JSON form and the JSONL form must both give the
    // empty record with just the id filled in.
    Json expected = agents::session_facts::SessionFacts::empty(id).to_dict();
    EXPECT_EQ(facts->to_dict(), expected) << id;
  }
  const std::vector<std::pair<std::optional<std::string>, std::string>> reasons = {
      {"s-sub", "session-missing"},   {"s-nomsg", "parse-error"}, {"s-broken", "parse-error"},
      {std::nullopt, "session-missing"}, {"", "session-missing"}, {"a/b", "session-missing"},
      {std::string(129, 'a'), "session-missing"},
  };
  // Each id is asked for twice because the two calls tell different things: one gives just an
  // empty value, the other the reason for it.
  for (const auto& [id, reason] : reasons) {
    EXPECT_FALSE(adapter_.get_session_facts(repo_, id)) << id.value_or("<none>");
    EXPECT_EQ(adapter_.get_session_facts_result(repo_, id).reason, reason) << id.value_or("<none>");
  }
}

TEST_F(GeminiTest, WithoutAnOutfileRecordTheChatThatRanACommitNamesTheSession) {
  write_outfile("");
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt) << "no store";
  const stdfs::path own = gs::write_project(home_.path(), "own", repo_.string());
  const stdfs::path other = gs::write_project(home_.path(), "other", (home_.path() / "elsewhere").string());
  // Appends one line to the chat, keeping what is there, with a shell call that chains git add and
  // git commit. The commit is thus recognised inside a longer command, not only at its start.
  const auto commit_call = [](const stdfs::path& file) {
    std::ofstream(file, std::ios::app)
        << Json{{"id", "m3"}, {"type", "gemini"},
                {"toolCalls", Json::array({{{"name", "run_shell_command"},
                                            {"args", {{"command", "git add -A && git commit -m \"x\""}}}}})}}
               .dump()
        << "\n";
  };
  const auto older = gs::write_chat_jsonl(own, "2025-06-01T10-00-aaaa1111", "s-older");
  commit_call(older);
  const auto idle = gs::write_chat_jsonl(own, "2025-06-02T10-00-bbbb2222", "s-idle");
  const auto elsewhere = gs::write_chat_jsonl(other, "2025-06-03T10-00-cccc3333", "s-elsewhere");
  commit_call(elsewhere);
  // Sets the modification time by hand, since files written moments apart could not be ordered
  // reliably. It has to be called again after an append, because writing moves the time to now.
  const auto at = [](const stdfs::path& file, int seconds_ago) {
    stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  at(older, 60);
  at(idle, 1);
  // The newest chat of all did run a commit, but its project root does not contain the repository,
  // so it must neither be chosen nor hide the chats that qualify.
  at(elsewhere, 0);
  // The chat written last is the running session's: before it shows its
  // commit, the commit has no session rather than the one before.
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt) << "never the older session's";
  commit_call(idle);
  at(idle, 1);
  EXPECT_EQ(adapter_.get_session_id(repo_), "s-idle");
  // Just written, so it is newer than s-idle, which was set one second back. From here on s-newer
  // decides the answer, and the commit in s-idle no longer counts.
  const auto newer = gs::write_chat_jsonl(own, "2025-06-04T10-00-dddd4444", "s-newer");
  // The command contains both "git" and "commit", the latter in a shell comment, so a plain search
  // for the words would take it for a commit.
  const auto mention = [](const stdfs::path& file) {
    std::ofstream(file, std::ios::app)
        << Json{{"id", "m4"}, {"type", "gemini"},
                {"toolCalls", Json::array({{{"name", "run_shell_command"},
                                            {"args", {{"command", "git log -1 # the last commit"}}}}})}}
               .dump()
        << "\n";
  };
  mention(newer);
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt) << "a line that only mentions a commit runs none";
  commit_call(newer);
  EXPECT_EQ(adapter_.get_session_id(repo_), "s-newer");
}

TEST_F(GeminiTest, FrameRowsSkillsAndDetection) {
  EXPECT_EQ(adapter_.name(), "gemini-cli");
  EXPECT_EQ(adapter_.provider(), "google");
  EXPECT_FALSE(adapter_.get_session_start_config());
  Json rows = Json::array();
  for (auto& row : adapter_.get_hook_configs()) rows.push_back(row);
  // Compares the serialised text, so the order of the rows, the order of the keys and the spacing
  // count as well as the values.
  EXPECT_EQ(platform::json::dumps(rows),
            R"j([{"type": "gemini-hook", "event": "SessionStart", "matcher": "", )j"
            R"j("command": "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli", )j"
            R"j("phase": "session_start"}, )j"
            R"j({"type": "gemini-hook", "event": "BeforeTool", "matcher": "run_shell_command", )j"
            R"j("command": "vorbix check --from-hook --agent gemini-cli", "phase": "pre_commit"}, )j"
            R"j({"type": "gemini-hook", "event": "AfterTool", "matcher": "run_shell_command", )j"
            R"j("command": "vorbix attest add --from-hook --agent gemini-cli", "phase": "commit_capture"}])j");

  adapter_.write_skills(repo_, {Json{{"slug", "review"}, {"content", "Review it."}}});
  EXPECT_TRUE(stdfs::is_regular_file(repo_ / ".gemini" / "skills" / "vorbix-review" / "SKILL.md"));
  // An entry that is no record must not throw out of write_skills; the log message is the only
  // trace of the failure.
  adapter_.write_skills(repo_, {Json("not a record")});
  EXPECT_TRUE(logged("Skill distribution to Gemini CLI failed (best-effort)"));

  // Detection: GEMINI_CLI=1, else a settings file at or above the working
  // directory (a directory of that name does not count, nor a file that
  // holds only the tool's own rows and entry). The user's API key and
  // outfile name no agent.
  const stdfs::path cwd = stdfs::current_path();
  const stdfs::path deep = home_.path() / "a" / "b";
  // Makes a directory where a settings file would be. The working directory moves here next, so
  // this is the first place detection looks.
  stdfs::create_directories(deep / ".gemini" / "settings.json");
  // The working directory belongs to the whole process. The results are therefore kept in
  // variables and checked after the old directory is restored.
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  const bool by_variable = adapter_.detect();
  home_.unsetenv("GEMINI_CLI");
  home_.setenv("GEMINI_API_KEY", "key");
  const bool by_user_variables = adapter_.detect();
  // The file goes one level above the working directory, so finding it needs the walk upwards past
  // the directory of the same name.
  stdfs::create_directories(home_.path() / "a" / ".gemini");
  std::ofstream(home_.path() / "a" / ".gemini" / "settings.json")
      << R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix x",)"
      << R"( "vorbixPhase": "session_start"}]}]}, "mcpServers": {"vorbix": {"command": "vorbix"}}})";
  const bool by_own_file = adapter_.detect();
  // The tool's own server entry is still there, but the security block is not the tool's, and that
  // one foreign setting is enough to count as the user's file.
  std::ofstream(home_.path() / "a" / ".gemini" / "settings.json")
      << R"({"mcpServers": {"vorbix": {"command": "vorbix"}}, "security": {"auth": {"selectedType": "gemini-api-key"}}})";
  const bool by_users_file = adapter_.detect();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(by_variable);
  EXPECT_FALSE(by_user_variables) << "nothing but a directory named settings.json in the temp tree";
  EXPECT_FALSE(by_own_file);
  EXPECT_TRUE(by_users_file);
}

class GeminiCommitRoadTest : public SyncRecordsTest {
 protected:
  // Resets the adapters after the base set-up, so this call has the last word on which ones are
  // registered. Passing no list selects the production registry.
  void SetUp() override {
    SyncRecordsTest::SetUp();
    agents::registry::set_adapters_for_tests(std::nullopt);
  }
};

TEST_F(GeminiCommitRoadTest, TheCommitRecordNamesTheChatsSessionWithoutTelemetry) {
  // The outfile has a nameless record, a usable "abc" and a cut-off tail. The id could be read
  // from it, so its absence from the commit records below is a decision and not a failed read.
  const stdfs::path outfile = home_.path() / "telemetry.log";
  std::ofstream(outfile) << gs::outfile_text(gs::otel_record(std::nullopt)) << "words\n"
                         << gs::outfile_text(gs::otel_record("abc")) << "{\n  \"resource\": {";
  home_.setenv("GEMINI_TELEMETRY_OUTFILE", outfile.string());
  home_.setenv("GEMINI_API_KEY", "key");
  home_.unsetenv("GEMINI_SESSION_ID");
  // A person's shell with the user's own Gemini variables: no agent.
  home_.unsetenv("GEMINI_CLI");
  // Only GEMINI_CLI differs between this commit and the next. The outfile and API key are present
  // in both, so they can't be what attributes a commit to the agent.
  const std::string by_person = commit_file("p.txt", "p\n", "feat: p");
  ASSERT_EQ(sync::record_commit(root()), by_person);
  EXPECT_NE(record(by_person).value("agent", ""), "gemini-cli");
  EXPECT_FALSE(record(by_person).contains("agent_session_id"));

  home_.setenv("GEMINI_CLI", "1");
  const std::string sha = commit_file("a.txt", "a\n", "feat: a");
  ASSERT_EQ(sync::record_commit(root()), sha);
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "gemini-cli");
  EXPECT_EQ(rec["agent_provider"], "google");
  EXPECT_FALSE(rec.contains("agent_session_id")) << "the outfile's newest record may be the session before";
  EXPECT_FALSE(rec.contains("telemetry"));

  // The chat that ran the commit names it.
  const stdfs::path project = gs::write_project(home_.path(), "own", root().string());
  const stdfs::path chat = gs::write_chat_jsonl(project, "2025-06-01T10-00-aaaa1111", "s-chat");
  // The call has to be in the chat before record_commit runs. Its message is "b" while the real
  // commit says "feat: b", so the two are not matched by message.
  std::ofstream(chat, std::ios::app)
      << Json{{"id", "m3"}, {"type", "gemini"},
              {"toolCalls", Json::array({{{"name", "run_shell_command"}, {"args", {{"command", "git commit -m b"}}}}})}}
             .dump()
      << "\n";
  const std::string by_chat = commit_file("b.txt", "b\n", "feat: b");
  ASSERT_EQ(sync::record_commit(root()), by_chat);
  EXPECT_EQ(record(by_chat).value("agent_session_id", ""), "s-chat");
}

}  // namespace
}  // namespace vorbix::testing
