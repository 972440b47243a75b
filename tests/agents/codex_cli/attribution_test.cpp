// Which sessions made or mention commits, alone and through the commit
// records with the production registry: the commit made at the end of a
// session, and the catch-up that records commits no hook saw.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "support/log_capture.hpp"
#include "support/proc_io.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;
namespace sync = services::sync_service;
using store::Usage;
using testing::bytes_read_so_far;
using testing::claude_store::new_session_id;
using testing::claude_store::set_mtime;

// A made-up id in the full 40-digit form. Rollouts name it in full or by its first ten digits, and
// the scan has to report it under the full form.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// Which lines of a rollout are `git commit` calls, where they ran and what
// ends them: one rollout per case, read through commit_calls.
// Of a rollout past the window only its newest part is searched for the
// commit's call: one among its last lines is found, one before them is never
// read. Its tokens are the last report's, found before the window, and the
// file is read once for the calls and the telemetry, in either order.
TEST(CodexCommitCalls, PastTheWindowOnlyTheNewestPartIsSearched) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir work;
  // Resolved because a temp directory can lie behind a link. The rollout's directory and the
  // repository asked for then have the same spelling.
  const stdfs::path repo = platform::fs::resolve(work.path());
  CodexCliAdapter adapter;
  const std::string call =
      Json{{"timestamp", "2025-01-02T03:04:05Z"},
           {"type", "response_item"},
           {"payload",
            {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", R"({"cmd":"git commit -m x"})"},
             {"call_id", "c1"}}}}
          .dump();
  // Each filler line carries 64 KiB of text and is neither a call nor a token report, so it adds
  // bytes and changes no answer.
  const std::string filler = Json{{"timestamp", "2025-01-02T03:04:05Z"},
                                  {"type", "event_msg"},
                                  {"payload", {{"type", "agent_reasoning"}, {"text", std::string(64 * 1024, 'x')}}}}
                                 .dump();
  // The division rounds down, and the eight extra lines make up for that: this many filler lines
  // are at least seven lines longer than the window.
  const std::size_t past_window = _ROLLOUT_WINDOW_BYTES / filler.size() + 8;
  struct Case {
    const char* what;
    std::size_t before, after;  // filler lines around the call
    bool found;
    const char* completeness;
  };
  // In the second case the call has four filler lines after it, about 256 KiB from the end. In the
  // third it has more than a whole window after it, so the same call is not found. Both are
  // "partial", since completeness follows from what was read and not from whether a call turned
  // up.
  for (const Case& c : {Case{"a small rollout", 0, 0, true, "complete"},
                        Case{"past the window, the call among the newest lines", past_window, 4, true, "partial"},
                        Case{"past the window, the call before the newest part", 4, past_window, false, "partial"}}) {
    store::Rollout rollout("0199a3b2-0000-7000-8000-0000000000ca", repo.string());
    // The one token report stands at the head of the file, ahead of all filler. In the two large
    // cases it therefore lies outside the newest part, and the input of 1000 checked below shows
    // that it is still found.
    rollout.meta().turn_context("gpt-5-codex").token_count(store::Usage{1000, 200, 50, 10});
    for (std::size_t i = 0; i < c.before; ++i) rollout.raw(filler);
    rollout.raw(call);
    for (std::size_t i = 0; i < c.after; ++i) rollout.raw(filler);
    const auto file = store::write_rollout(home.path() / ".codex", rollout);
    // This call does the reading. The byte count is taken after it, so the difference measured
    // next belongs to the telemetry alone.
    EXPECT_EQ(adapter.commit_calls(repo, 0).size(), c.found ? 1u : 0u) << c.what;
    const auto before = bytes_read_so_far();
    const auto telemetry = adapter.get_telemetry_for_session(repo);
    const auto after = bytes_read_so_far();
    // The counter may have no value, in which case the check is left out. The small rollout is
    // left out too: a quarter of so short a file is too little to tell a second read from
    // incidental ones.
    if (before && after && c.before + c.after > 0) {
      EXPECT_LT(*after - *before, stdfs::file_size(file) / 4) << c.what << ": the file was read again";
    }
    ASSERT_TRUE(telemetry && telemetry->tokens) << c.what;
    EXPECT_EQ((*telemetry->tokens)["input"], 1000) << c.what;
    EXPECT_EQ(telemetry->completeness, c.completeness) << c.what;
    // The other order: the telemetry's read gives the calls.
    ASSERT_TRUE(adapter.get_telemetry_for_session(repo));
    // Measured after the telemetry has been asked for, so a scan that reads the file again would
    // show up as at least a quarter of its size.
    const auto scan_before = bytes_read_so_far();
    EXPECT_EQ(adapter.commit_calls(repo, 0).size(), c.found ? 1u : 0u) << c.what;
    const auto scan_after = bytes_read_so_far();
    if (scan_before && scan_after && c.before + c.after > 0) {
      EXPECT_LT(*scan_after - *scan_before, stdfs::file_size(file) / 4) << c.what << ": the file was read again";
    }
    // The next case writes a rollout with the same session id, and a scan from time 0 would take
    // in a file left behind.
    stdfs::remove(file);
  }
}

TEST(CodexCommitCalls, AFunctionCallRunningGitCommitEndedByItsOutput) {
  testing::TempHome home;
  CodexCliAdapter adapter;
  // The same text goes into both `arguments` and `output`, so the entry's type alone decides
  // whether it is a call. A null timestamp leaves the field out altogether, which is a different
  // case from one that does not parse.
  auto line = [](const std::string& type, const std::string& arguments, const char* timestamp = "2025-01-02T03:04:05Z",
                 const std::string& call_id = "c1") {
    Json entry{{"type", "response_item"},
               {"payload",
                {{"type", type}, {"name", "exec_command"}, {"arguments", arguments}, {"call_id", call_id},
                 {"output", arguments}}}};
    if (timestamp) entry["timestamp"] = timestamp;
    return entry.dump();
  };
  // 2025-01-02T03:04:05Z in epoch seconds. The outputs are stamped 03:04:09, which is why an ended
  // call is expected to end at `at + 4`.
  const double at = 1735787045;
  const std::string output = Json{{"timestamp", "2025-01-02T03:04:09Z"},
                                  {"type", "response_item"},
                                  {"payload", {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}}}
                                 .dump();
  // Like `output`, answers call c1 at 03:04:09, but with a text of the case's choice, since the
  // text is what tells a commit from a failure.
  auto output_saying = [](const std::string& text) {
    return Json{{"timestamp", "2025-01-02T03:04:09Z"},
                {"type", "response_item"},
                {"payload", {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", text}}}}
        .dump();
  };
  const std::string failed_output = output_saying("Process exited with code 1\nOutput:\nnothing added");
  // The exit code is 0 here, so the refusal can be known only from vorbix's own line in the
  // output. The call must still be marked as having made no commit.
  const std::string refused_output = output_saying("Exit code: 0\nOutput:\nvorbix: attestation stale, the staged changes differ");
  using Call = base::CommitCall;
  struct Case {
    std::vector<std::string> lines;
    std::vector<Call> want;
  };
  const std::string id = "0199a3b2-0000-7000-8000-0000000000c1";
  // An expected call lists session, directory, start and end, and a fifth value of true where no
  // commit was made. An output for c1 does not end call c9, whose end stays unknown. A missing or
  // unreadable time drops the call, as it could not be placed against a commit. `workdir` and `git
  // -C sub` both move the directory to /work/repo/sub, while quoted text and `git log --grep
  // commit` are no commits.
  const std::vector<Case> cases = {
      {{line("function_call", R"({"cmd":"git commit -m 'fix: x'"})")}, {{id, "/work/repo", at, std::nullopt}}},
      {{line("function_call", R"({"cmd":"git commit --amend --no-edit"})"), output},
       {{id, "/work/repo", at, at + 4}}},
      {{line("function_call", R"({"cmd":"git commit -m x","workdir":"/work/repo/sub"})"), output},
       {{id, "/work/repo/sub", at, at + 4}}},
      {{line("function_call", R"({"cmd":"git commit -m x"})", "2025-01-02T03:04:05Z", "c9"), output},
       {{id, "/work/repo", at, std::nullopt}}},
      {{line("function_call", R"({"cmd":"git commit -m x"})", nullptr)}, {}},
      {{line("function_call", R"({"cmd":"git commit -m x"})", "yesterday")}, {}},
      {{line("function_call_output", R"({"cmd":"git commit -m x"})")}, {}},
      {{line("function_call", R"({"cmd":"git -C sub commit -m x"})")}, {{id, "/work/repo/sub", at, std::nullopt}}},
      {{line("function_call", R"({"cmd":"git  commit -m x"})")}, {{id, "/work/repo", at, std::nullopt}}},
      {{line("function_call", R"({"cmd":"echo 'git commit'; git log --grep commit"})")}, {}},
      {{line("function_call", R"({"cmd":"git commit -m x"})"), failed_output}, {{id, "/work/repo", at, at + 4, true}}},
      {{line("function_call", R"({"cmd":"git commit -m x"})"), refused_output}, {{id, "/work/repo", at, at + 4, true}}},
      {{line("local_shell_call", R"({"cmd":"git commit -m x"})")}, {}},
      {{R"({"payload": {"type": "function_call", "arguments": "git commit" )"}, {}},
  };
  // Each case gets its own rollout, removed after the check. The id is the same throughout, so a
  // leftover file would add its calls to the next case.
  for (const auto& c : cases) {
    store::Rollout rollout(id, "/work/repo");
    rollout.meta();
    for (const auto& l : c.lines) rollout.raw(l);
    const auto file = store::write_rollout(home.path() / ".codex", rollout);
    EXPECT_EQ(adapter.commit_calls("/work/repo", 0), c.want) << c.lines.front();
    stdfs::remove(file);
  }
}

// A command that a code-mode cell ran is known from its completion report
// alone: it began at its start time and ended when it was reported.
TEST(CodexCommitCalls, ACellsCommandByItsStart) {
  vorbix::testing::TempHome home;
  CodexCliAdapter adapter;
  const std::string id = "0199a3b2-0000-7000-8000-000000000001";
  // Returns the calls found in a rollout that holds nothing but one completion report, with or
  // without its start time.
  auto calls = [&](const std::string& script, std::optional<std::int64_t> started_at_ms) {
    store::Rollout r(id, "/work/repo", "2025-01-02T03:04:10.000Z");
    r.meta();
    if (started_at_ms) {
      r.command_completed("exec-1", script, 0, *started_at_ms);
    } else {
      // The rollout helper takes a start time as an argument, so the report is first built in a
      // scratch rollout, then parsed, stripped of the field and added as a raw line. The 1 is a
      // filler that is erased before anything reads it.
      store::Rollout report(id, "/work/repo", "2025-01-02T03:04:10.000Z");
      report.command_completed("exec-1", script, 0, 1);
      Json entry = Json::parse(platform::text::strip(report.text()));
      entry["payload"].erase("started_at_ms");
      r.raw(entry.dump());
    }
    const auto file = store::write_rollout(home.path() / ".codex", r);
    auto found = adapter.commit_calls("/work/repo", 0);
    stdfs::remove(file);
    return found;
  };
  const auto cell = calls("git add a && git commit -qm 'feat: a'", 1735787045500);
  ASSERT_EQ(cell.size(), 1u);
  EXPECT_EQ(cell[0].session_id, id);
  EXPECT_EQ(cell[0].directory, "/work/repo");
  // The start is given in milliseconds and returned in seconds with the fraction kept:
  // 1735787045500 becomes 1735787045.5.
  EXPECT_EQ(cell[0].start, 1735787045.5);
  // Its end is when the report was written.
  ASSERT_TRUE(cell[0].end.has_value());
  // The rollout begins at 03:04:10, which is 1735787050, and the report cannot be stamped earlier.
  // It is a lower bound, so the check does not depend on how far the rollout's clock has moved by
  // then.
  EXPECT_GE(*cell[0].end, 1735787050.0);
  EXPECT_TRUE(calls("git status", 1735787045500).empty());
  // Without a start time, the time of the report, with no end known.
  const auto bare = calls("git commit -m x", std::nullopt);
  ASSERT_EQ(bare.size(), 1u);
  // The report's own time stands in for the missing start. Using it as the end as well would give
  // a call of no length, so the end stays empty.
  EXPECT_GE(bare[0].start, 1735787050.0);
  EXPECT_FALSE(bare[0].end.has_value());
}

// While a cell's `git commit` and the commit's hooks run, the cell is all
// the rollout shows: the call begins with the cell, a yield ends nothing, and
// the command's completion, when it comes, ends that same call.
TEST(CodexCommitCalls, ACellRunningGitCommitIsTheCallUntilItsCommandReports) {
  vorbix::testing::TempHome home;
  CodexCliAdapter adapter;
  const std::string id = "0199a3b2-0000-7000-8000-000000000002";
  // The shell line sits inside a JavaScript string, hence the escaped double quotes around it. The
  // line itself uses single quotes alone.
  const std::string code = "text(await tools.exec_command({cmd: \"git add a && git commit -qm 'feat: a'\"}));";
  // Writes the rollout, scans it and removes it, so each scan sees one stage of the session and no
  // file from the stage before.
  auto calls_of = [&](const store::Rollout& r) {
    const auto file = store::write_rollout(home.path() / ".codex", r);
    auto found = adapter.commit_calls("/work/repo", 0);
    stdfs::remove(file);
    return found;
  };
  store::Rollout running(id, "/work/repo", "2025-01-02T03:04:10.000Z");
  running.meta().custom_tool_call("cell-1", "exec", code).custom_tool_call_output("cell-1", "Script running");
  const auto cell = calls_of(running);
  ASSERT_EQ(cell.size(), 1u);
  EXPECT_EQ(cell[0].session_id, id);
  EXPECT_EQ(cell[0].directory, "/work/repo");
  EXPECT_FALSE(cell[0].end) << "a yield is no end";
  EXPECT_FALSE(cell[0].made_no_commit);

  // Both outcomes of the command have to close the same cell. They differ in one thing, whether
  // the call counts as having made a commit.
  for (const int exit_code : {0, 1}) {
    store::Rollout ended(id, "/work/repo", "2025-01-02T03:04:10.000Z");
    ended.meta().custom_tool_call("cell-1", "exec", code).custom_tool_call_output("cell-1", "Script running");
    // The command is put 200 ms after the cell's start, as a cell starts before the command it
    // runs. That makes the two starts differ, so the checks below can tell whose start was kept.
    ended.command_completed("exec-1", "git add a && git commit -qm 'feat: a'", exit_code,
                            static_cast<std::int64_t>(cell[0].start * 1000) + 200);
    const auto one = calls_of(ended);
    // A report taken for a call of its own would make two calls here: one closed, and the cell
    // still open.
    ASSERT_EQ(one.size(), 1u) << "the completion is the cell's own call";
    // The call keeps the cell's start and does not move to the command's, 0.2 s later.
    EXPECT_EQ(one[0].start, cell[0].start);
    EXPECT_TRUE(one[0].end);
    EXPECT_EQ(one[0].made_no_commit, exit_code != 0);
  }
  EXPECT_TRUE(calls_of(store::Rollout(id, "/work/repo").meta().custom_tool_call("c", "exec", "text('git status')")).empty());
}

// Cells overlap: one yields while its `git commit … && sleep` runs on, the
// next runs a commit the gate refuses, and that command reports first. Each
// report ends its own cell, so no refused cell is left open to be taken for
// the producer of a person's later commit.
TEST(CodexCommitCalls, OverlappingCellsAreEndedByTheirOwnCommands) {
  vorbix::testing::TempHome home;
  CodexCliAdapter adapter;
  const std::string id = "0199a3b2-0000-7000-8000-000000000004";
  const std::string first = "git add a && git commit -qm 'feat: a' && sleep 15";
  const std::string second = "echo b > b && git add b && git commit -qm 'feat: b'";
  // Puts the shell line between double quotes without escaping it, so the line may hold single
  // quotes but no double ones.
  auto cell = [](const std::string& line) { return "text(await tools.exec_command({cmd: \"" + line + "\"}));"; };
  // With `reported` false the rollout stops while both commands are still running. With true it
  // goes on from the same lines, so the starts of the two versions can be compared.
  auto rollout = [&](bool reported) {
    store::Rollout r(id, "/work/repo", "2025-01-02T03:04:10.000Z");
    r.meta()
        .custom_tool_call("cell-1", "exec", cell(first))
        .custom_tool_call_output("cell-1", "Script completed\n{\"session_id\":20504}")
        .custom_tool_call("cell-2", "exec", cell(second));
    if (reported) {
      // The second command reports first, although it started 200 ms after the first (…050300
      // against …050100). Pairing reports with cells in the order they arrive would put exit code
      // 1 on the cell whose commit succeeded.
      r.command_completed("exec-2", second, 1, 1735787050300)
          .custom_tool_call_output("cell-2", "Script completed\n{\"exit_code\":1}")
          .command_completed("exec-1", first, 0, 1735787050100);
    }
    const auto file = store::write_rollout(home.path() / ".codex", r);
    auto found = adapter.commit_calls("/work/repo", 0);
    stdfs::remove(file);
    return found;
  };
  const auto open = rollout(false);
  // The first cell's script has completed, but its output names a session and no exit code: the
  // command runs on, and its call is still open.
  ASSERT_EQ(open.size(), 2u);
  const auto ended = rollout(true);
  ASSERT_EQ(ended.size(), 2u) << "each report is its cell's own";
  // Index 0 is the first cell and 1 the second. Both must keep their starts and have an end, and
  // the exit code 1 belongs to the second alone.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ended[i].start, open[i].start) << i;
    EXPECT_TRUE(ended[i].end) << i;
    EXPECT_EQ(ended[i].made_no_commit, i == 1) << i;
  }
}

// A cell is JavaScript: the shell lines its tool calls pass are what the
// shell-aware reading reads, not the cell's text, which may only mention a
// commit or run one where `git commit` never appears as such.
TEST(CodexCommitCalls, ACellsCommitIsTheShellLineItsToolCallPasses) {
  vorbix::testing::TempHome home;
  CodexCliAdapter adapter;
  const std::string id = "0199a3b2-0000-7000-8000-000000000003";
  struct Case {
    std::string code;
    std::optional<std::string> directory;  // none: the cell runs no git commit
  };
  const std::vector<Case> cases = {
      {R"(text(await tools.exec_command({cmd: "git -C sub commit -qm 'feat: a'"}));)", "/work/repo/sub"},
      {R"(await tools.exec_command({cmd: 'cd sub && git commit -m x'});)", "/work/repo/sub"},
      {R"(await tools.exec_command({"workdir": "/work/other", "cmd": ["bash", "-lc", "git commit -m x"]});)",
       "/work/other"},
      {"await tools.exec_command({cmd: 'git status', workdir: '/work/a'});\n"
       "await tools.exec_command({workdir: '/work/b', cmd: `git commit -m \"${title}\"`});",
       "/work/b"},
      // Escapes are read as JavaScript reads them.
      {R"(await tools.exec_command({cmd: "git\u0020commit -m \"x\""});)", "/work/repo"},
      {R"(await tools.exec_command({cmd: 'git \
commit -m x'});)", "/work/repo"},
      {R"(text("git commit is next"); // git commit -m x)", std::nullopt},
      {R"(/* tools.exec_command({cmd: 'git commit -m x'}) */ text(1);)", std::nullopt},
      {R"(await tools.exec_command({cmd: "echo 'git commit -m x'"});)", std::nullopt},
      {R"(await tools.exec_command({cmd: 'git log --grep commit'});)", std::nullopt},
      // A cell cut short still shows what it passed.
      {R"(await tools.exec_command({cmd: 'git commit -m x')", "/work/repo"},
  };
  for (const Case& c : cases) {
    store::Rollout r(id, "/work/repo", "2025-01-02T03:04:10.000Z");
    r.meta().custom_tool_call("cell-1", "exec", c.code);
    const auto file = store::write_rollout(home.path() / ".codex", r);
    const auto found = adapter.commit_calls("/work/repo", 0);
    // Removed before the checks, so that the `continue` below cannot leave the file to the next
    // case.
    stdfs::remove(file);
    if (!c.directory) {
      EXPECT_TRUE(found.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.code;
    EXPECT_EQ(found[0].directory, *c.directory) << c.code;
  }
}

class CodexAttributionTest : public ::testing::Test {
 protected:
  // `home` is declared ahead of `codex_home` and is therefore built first, so its path can be used
  // here. Swapping the two members would read it before it exists.
  CodexAttributionTest() : codex_home(home.path() / ".codex") {}

  // Sets the file's time explicitly, because the scans go by it and files written within one test
  // would otherwise be nearly the same age. The default, 1.8e9, is in January 2027 and so later
  // than the 2025 commits used below.
  stdfs::path write(const store::Rollout& r, double mtime = 1.8e9) const {
    const auto file = store::write_rollout(codex_home, r);
    set_mtime(file, mtime);
    return file;
  }
  // A session that mentions a commit by its first ten digits and runs no `git commit`. By default
  // it worked in another directory, so it can be linked to the commit by the mention alone.
  store::Rollout naming(const std::string& sha, const std::string& id = new_session_id(),
                        const std::string& cwd = "/work/other") const {
    store::Rollout r(id, cwd);
    r.meta().exec_command("c1", "git show " + sha.substr(0, 10));
    return r;
  }

  testing::TempHome home;
  stdfs::path codex_home;
  CodexCliAdapter adapter;
};

TEST_F(CodexAttributionTest, MentionsFromTheNewestRolloutsOfTheWholeMachine) {
  // Without ids to look for the answer is empty.
  EXPECT_TRUE(adapter.sessions_mentioning("/r", {}).empty());
  const std::string older = new_session_id(), newer = new_session_id();
  write(naming(kSha, older), 1000);
  write(naming(kSha, newer), 1060);
  store::Rollout anonymous("0199a3b2-0000-7000-8000-00000000000a", "/work/repo");
  // This rollout is the newest and names the full id, but without a session_meta line it has no
  // session to report and must be missing from the result.
  write(anonymous.exec_command("c1", std::string("git show ") + kSha), 2000);  // no session_meta
  const auto found = adapter.sessions_mentioning("/r", {kSha});
  // The session whose file is newer comes first: 1060 before 1000. Both rollouts hold only ten
  // digits, yet the key is the full id that was asked for.
  EXPECT_EQ(found, (base::ShaSessions{{kSha, {newer, older}}}));
  EXPECT_TRUE(adapter.sessions_mentioning("/r", {kSha}, 5000.0).empty()) << "all older than since";
}

TEST_F(CodexAttributionTest, OnlyTheThreeHundredNewestAreScanned) {
  // The one rollout that names the commit is the oldest, with 300 newer ones after it. That makes
  // it the 301st, just outside the scan.
  write(naming(kSha), 1000);
  for (int i = 0; i < 300; ++i) {
    // The start dates go round nine days, and the file times of 2000 and up are what make these
    // newer than the mention at 1000.
    store::Rollout r(new_session_id(), "/work/other", "2025-01-0" + std::to_string(1 + i % 9) + "T00:00:00.000Z");
    write(r.meta(), 2000 + i);
  }
  EXPECT_TRUE(adapter.sessions_mentioning("/r", {kSha}).empty());
}

// A repository set up for commit records, with the production registry.
class CodexRecordsTest : public CodexAttributionTest {
 protected:
  void SetUp() override {
    registry::set_adapters_for_tests(std::nullopt);
    testing::prepare_for_records(repo.root());
    store::write_config(home.path());
  }
  // Sets the author's and the committer's date, so the commit's time is exactly `epoch` and can be
  // placed against a session's lines. Empty commits are allowed, so no file has to change. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::string commit_at(const std::string& message, long long epoch) const {
    platform::process::RunOptions options;
    options.cwd = repo.root();
    const std::string date = "@" + std::to_string(epoch) + " +0000";
    options.env_set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    const auto r = platform::process::run({"git", "commit", "-q", "--allow-empty", "-m", message}, options);
    EXPECT_TRUE(r.ok()) << r.err;
    return repo.head();
  }
  Json record(const std::string& sha) const { return testing::archived_record(repo.root(), sha); }
  // Writes an epoch time in the form rollout lines use: 1735787045 becomes
  // 2025-01-02T03:04:05.000Z.
  static std::string iso(long long epoch) {
    return platform::time::format_utc(platform::time::TimePoint{std::chrono::seconds(epoch)}, "%Y-%m-%dT%H:%M:%S") +
           ".000Z";
  }
  // The session that worked in the repository and ran `git commit` 30 s
  // before `commit_epoch`.
  store::Rollout working_session(long long commit_epoch, const std::string& id = new_session_id()) const {
    store::Rollout r(id, repo.root().string(), iso(commit_epoch - 120));
    // Each report gives the running total and then the last call's share: 1000 + 2000 = 3000
    // input, 200 + 2300 = 2500 cached and 50 + 70 = 120 output. The last report is written twice
    // on purpose, as a repeat with an unchanged total must not count as another call.
    r.meta()
        .turn_context("gpt-5-codex")
        .token_count(Usage{1000, 200, 50}, Usage{1000, 200, 50})
        .exec_command("c1", "git status")
        .function_call_output("c1", 0, "nothing to commit")
        .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70})
        .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70})
        .at(iso(commit_epoch - 30))
        .exec_command("c2", "git commit -m x");
    return r;
  }

  testing::TempRepo repo;
};

TEST_F(CodexRecordsTest, ACommitInASessionCarriesItsTelemetry) {
  home.setenv("CODEX_CLI_SESSION", "1");
  // The commit below takes its date from the clock, so the session has to be placed around the
  // present time as well.
  const long long now = static_cast<long long>(std::time(nullptr));
  const auto session = working_session(now);
  // Written without the fixture's `write`, so the file keeps the present as its time, as the
  // rollout of a running session would.
  store::write_rollout(codex_home, session);
  repo.write("a.txt", "a\n");
  const std::string sha = repo.commit("x");

  ASSERT_EQ(sync::record_commit(repo.root()), sha);
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "codex-cli");
  EXPECT_EQ(rec["agent_provider"], "openai");
  EXPECT_EQ(rec["agent_session_id"], session.session_id());
  EXPECT_EQ(rec["agent_model"], "gpt-5-codex");
  const Json& telemetry = rec["telemetry"];
  // Codex counts cached tokens within its input, so the uncached part is 3000 - 2500 = 500.
  EXPECT_EQ(telemetry["tokens"], Json::parse(R"({"input": 3000, "output": 120, "cache_read": 2500,
                                                 "cache_creation": 0, "input_uncached": 500})"));
  // Three token reports but two calls, since the third repeats the second. The two sh:git entries
  // are `git status` and `git commit`.
  EXPECT_EQ(telemetry["api_call_count"], 2);
  EXPECT_EQ(telemetry["tool_breakdown"], Json({{"sh:git", 2}}));
}

TEST_F(CodexRecordsTest, TheCatchUpAttributesCommitsToTheSessionThatMadeThem) {
  const long long t0 = 1735787045;
  // The first commit is recorded before the catch-up runs, so the catch-up has just the two later
  // ones to add.
  ASSERT_TRUE(sync::capture_commit(repo.root(), commit_at("base", t0)).written);
  const std::string made = commit_at("made in a session", t0 + 600);
  const std::string resumed = commit_at("made in a resumed session", t0 + 1200);

  // Its `git commit` is stamped 30 s before the commit, at t0 + 570, in the repository's own
  // directory. This is what must outweigh the plain mention in the next rollout.
  const auto producer = working_session(t0 + 600);
  write(producer);
  write(naming(made));  // another repository's session only names it
  // One session in two rollouts: the original and its resumption.
  const std::string twice = new_session_id();
  // Neither rollout of this session runs `git commit`, so the resumed commit can be linked to it
  // by mentions alone, here from within the repository.
  write(naming(resumed, twice, repo.root().string()));
  // The file has a new id of its own, while its session_meta names `twice`. The two rollouts must
  // count as one session: as two candidates they would leave it open which of them the commit
  // belongs to.
  store::Rollout again(new_session_id(), repo.root().string(), "2025-01-03T00:00:00.000Z");
  write(again.meta(twice).exec_command("c1", "git log -1 " + resumed.substr(0, 12)));

  const auto results = sync::catch_up_commits(repo.root());
  // Two and not three: the base commit already has its record and is not taken again.
  ASSERT_EQ(results.size(), 2u);
  Json rec = record(made);
  EXPECT_EQ(rec["source"], "catch_up");
  EXPECT_EQ(rec["agent"], "codex-cli");
  EXPECT_EQ(rec["agent_session_id"], producer.session_id());
  EXPECT_EQ(rec["agent_model"], "gpt-5-codex");
  rec = record(resumed);
  EXPECT_EQ(rec["agent"], "codex-cli");
  EXPECT_EQ(rec["agent_session_id"], twice);
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
