// One pass over a rollout: token state, model, context estimates, the tool
// histogram, the trace, milestones and the files that patches wrote.
#include <gtest/gtest.h>

#include <fstream>

#include "support/codex_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/walk.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;
using store::Usage;

// Each test writes a rollout to disk and reads it back through the real walk, so line splitting
// and JSON parsing are tested along with the state they produce.
class CodexWalkTest : public ::testing::Test {
 protected:
  // The file number goes up with each call, so a test can extend its rollout and walk it again
  // without touching the earlier file. A null result means that the file could not be read.
  std::unique_ptr<_CodexSessionWalk> walk(const store::Rollout& r) {
    const auto file = dir.path() / ("rollout-" + std::to_string(n++) + ".jsonl");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // walk opens the file. Binary mode keeps the line ends as they were written.
    std::ofstream(file, std::ios::binary) << r.text();
    return CodexCliAdapter::_walk_session(file);
  }
  // Unlike the rollout() of the views tests, this one adds no meta line or turn context, so a test
  // that wants them asks for them.
  store::Rollout rollout() const { return store::Rollout("0199a3b2-0000-7000-8000-000000000001", "/work/repo"); }
  // A histogram without entries has no breakdown. It becomes JSON null here, so tests can compare
  // it with nullptr.
  static Json breakdown(const _CodexSessionWalk& w) { return w.histogram.result().tool_breakdown.value_or(nullptr); }
  static Json written(const _CodexSessionWalk& w) { return Json(w.written); }

  testing::TempDir dir;
  int n = 0;
};

// A readable rollout with only a meta line still gives a record, with its optional fields unset.
// Null is kept for a file that cannot be read, so callers can tell the two apart.
TEST_F(CodexWalkTest, AnEmptyRolloutGivesAFreshRecord) {
  auto r = rollout();
  const auto w = walk(r.meta());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->model, std::nullopt);
  EXPECT_EQ(w->last_total_token_usage, std::nullopt);
  EXPECT_EQ(w->token_count_entries, 0);
  EXPECT_FALSE(w->saw_tool_event);
  EXPECT_TRUE(w->trace_agg.finalize().empty());
  EXPECT_EQ(breakdown(*w), nullptr);
}

TEST_F(CodexWalkTest, AnUnreadableRolloutIsNoneWithOneDebugLine) {
  testing::LogCapture logs;
  EXPECT_EQ(CodexCliAdapter::_walk_session(dir.path() / "missing.jsonl"), nullptr);
  const auto debug = logs.messages(platform::log::Level::debug);
  // This has to be an ASSERT: the next line indexes the first message, which must not happen when
  // the list is empty.
  ASSERT_EQ(debug.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(debug[0].rfind("Codex session JSONL read failed", 0), 0u);
}

TEST_F(CodexWalkTest, TokenReportsCountOnlyWhenTheTotalsMove) {
  auto r = rollout();
  // The totals move twice, from nothing to 1000 and from 1000 to 3000, so the count is 2. The null
  // info, the repeat, the report without totals and the two malformed ones add nothing.
  r.meta()
      .token_count(std::nullopt)  // info null
      .token_count(Usage{1000, 200, 50}, Usage{1000, 200, 50}, 272000)
      .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70}, 272000)
      .token_count(Usage{3000, 2500, 120}, std::nullopt)  // a repeat, on a rate-limit update
      .token_count(std::nullopt, Usage{12000, 9000, 10}, std::nullopt)
      .raw(R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":"5"}}}})")
      .raw(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":[1]}}})");
  const auto w = walk(r);
  EXPECT_EQ(w->token_count_entries, 2);
  // The last report has a list where the totals should be. It is passed over, and the earlier good
  // value stays.
  EXPECT_EQ(w->last_total_token_usage, Usage({3000, 2500, 120}).json());
  // The last turn has its own source: the report with 12000 has no totals and still replaces the
  // 2000 of the report before it.
  EXPECT_EQ(w->last_turn_usage, Usage({12000, 9000, 10}).json()) << "digits in text are no number";
  EXPECT_EQ(w->last_context_window, std::nullopt) << "the window goes with its last turn";
}

TEST_F(CodexWalkTest, ModelAndContextEstimates) {
  auto r = rollout();
  // The last model that is not blank wins, so the three spaces at the end do not erase
  // "gpt-5-codex".
  r.turn_context("  gpt-5  ").turn_context("gpt-5-codex").turn_context("   ");
  r.world_state("0123456789", std::string(41, 's'));
  auto w = walk(r);
  EXPECT_EQ(w->model, "gpt-5-codex");
  // Four characters count as one token, rounded down: 10 / 4 = 2 here and 41 / 4 = 10 for the
  // skills.
  EXPECT_EQ(w->context_instruction_tokens, 2);
  EXPECT_EQ(w->context_skill_tokens, 10);

  // The rollout keeps growing, and each walk reads all of it again from the start. The estimates
  // of 2 and 10 therefore come from the full snapshot that is still in the file.
  r.raw(R"({"type":"world_state","payload":{"full":false}})");
  w = walk(r);
  EXPECT_EQ(w->context_instruction_tokens, 2) << "a partial snapshot changes nothing";
  r.raw(R"({"type":"world_state","payload":{"full":true}})");
  w = walk(r);
  EXPECT_EQ(w->context_instruction_tokens, std::nullopt) << "a full one without state resets both";
  EXPECT_EQ(w->context_skill_tokens, std::nullopt);
}

TEST_F(CodexWalkTest, ToolCallsFeedTheHistogramTraceAndMilestones) {
  auto r = rollout();
  // Each call takes a different path. Arguments that are not JSON ("not json", "{oops") still
  // count under the tool's name, and the last call, which has no name, is listed as "custom_tool".
  // The local shell call c5 reaches the trace and the milestones but not the histogram.
  r.exec_command("c1", "git status")
      .exec_command("c2", "vorbix log -n 3")
      .exec_command("c3", "vorbix")
      .function_call("c4", "shell_command", {{"command", {"pytest", "-q"}}})
      .function_call_output("c4", 1)
      .local_shell_call("c5", {"npm", "test"})
      .function_call("c6", "mcp__vorbix__get_context", {{"topic", "x"}})
      .function_call("c7", "view_image", Json("not json"))
      .raw(R"({"type":"response_item","payload":{"type":"function_call","name":"web","arguments":"{oops"}})")
      .custom_tool_call("c8", "run", {{"cmd", {"git", "log"}}})
      .custom_tool_call("c9", "exec", "print(1)")
      .raw(R"({"type":"response_item","payload":{"type":"custom_tool_call","input":"x"}})");
  const auto w = walk(r);
  EXPECT_TRUE(w->saw_tool_event);
  // The custom "run" tool is keyed by its command; a command list of a
  // function call is dropped, so that call counts as bare "Bash". A
  // code-mode cell is no tool of its own: the tools it runs are counted.
  EXPECT_EQ(breakdown(*w), Json({{"sh:git", 2},
                                 {"vorbix:cli:log", 1},
                                 {"Bash", 2},
                                 {"vorbix:mcp:get_context", 1},
                                 {"view_image", 1},
                                 {"web", 1},
                                 {"custom_tool", 1}}))
      << breakdown(*w).dump();
  // Each trace row is reduced to its tool and the labels of its children, so the test pins the
  // grouping and the order of labels but not the other fields.
  Json rows = Json::object();
  for (const auto& row : w->trace_agg.finalize()) {
    Json labels = Json::array();
    for (const auto& child : row["children"]) labels.push_back(child["label"]);
    rows[row["tool"].get<std::string>()] = labels;
  }
  // The trace sorts differently from the histogram. It does read the command list of c4, hence
  // "pytest" under Bash, and it lists the custom "run" tool by its name under Other although the
  // histogram counts it as git. A bare "vorbix" without a subcommand stays under Bash.
  EXPECT_EQ(rows, Json({{"Bash", {"git", "vorbix", "pytest", "npm"}},
                        {"vorbix", {"log", "get_context"}},
                        {"Other", {"view_image", "web", "run", "custom_tool"}},
                        {"Exec", {"code-mode cell"}}}))
      << rows.dump();
  // The two test runs are the pytest list call c4 and the local shell call "npm test".
  EXPECT_EQ(w->milestones.summary["test"]["count"], 2);
  EXPECT_EQ(w->milestones.summary["test"]["last_failed"], true) << "pytest failed; npm test was never answered";
  // The check uses contains() because operator[] on a non-const JSON object would insert the
  // missing key.
  EXPECT_FALSE(w->milestones.summary.contains("commit"));
}

// The last token report with totals, sought from a point of the file back
// to its start in chunks: lines split at every chunk edge, a file smaller
// than one chunk, a torn last line (Codex still writing it), no report with
// totals at all, and a report after the point, which is not seen.
TEST_F(CodexWalkTest, LastReportedTotalsAreFoundFromAPointBack) {
  // This repeats the opening lines of the next rollout, so its text size is the offset just behind
  // the first report there. The last case uses that as its end point.
  auto head = rollout();
  head.meta().token_count(Usage{1000, 200, 50}, Usage{1000, 200, 50});
  auto reports = rollout();
  // The newest report has no totals, so the search must go back past it and past the tool call to
  // the report with 3000.
  reports.meta()
      .token_count(Usage{1000, 200, 50}, Usage{1000, 200, 50})
      .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70})
      .exec_command("c1", "git status")
      .token_count(std::nullopt, Usage{9, 9, 9});  // no totals
  auto torn = rollout();
  torn.token_count(Usage{9000, 1, 1});
  // The line end is stripped first, so the nine characters cut off in the case below come from the
  // JSON itself and leave it without its closing brace. The 9000 in it must not be returned.
  const std::string torn_line = platform::text::rstrip(torn.text());
  auto without = rollout();
  without.meta().token_count(std::nullopt, Usage{1000, 200, 50}).exec_command("c1", "git status");
  struct Case {
    const char* what;
    std::string text;
    std::size_t chunk;
    std::optional<std::size_t> end;  // the whole file by default
    std::optional<Json> want;
  };
  // A chunk of 16 bytes is shorter than a line, so each line has to be joined from several reads.
  // A chunk of 1 MiB (1u << 20) is larger than the whole file, so the first read has to stop at
  // the start of the file.
  const std::vector<Case> cases = {
      {"every line split", reports.text(), 16, {}, Usage({3000, 2500, 120}).json()},
      {"smaller than one chunk", reports.text(), 1u << 20, {}, Usage({3000, 2500, 120}).json()},
      {"a torn last line", reports.text() + torn_line.substr(0, torn_line.size() - 9), 64, {},
       Usage({3000, 2500, 120}).json()},
      {"no report with totals", without.text(), 16, {}, std::nullopt},
      {"a report after the point", reports.text(), 32, head.text().size(), Usage({1000, 200, 50}).json()},
  };
  for (const Case& c : cases) {
    const auto file = dir.path() / "tail.jsonl";
    // The cases share one file name, so the file is truncated each time; what remained of a longer
    // case would otherwise follow the new text.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(last_reported_totals(file, c.end.value_or(c.text.size()), c.chunk), c.want) << c.what;
  }
}

// Codex 0.169 writes a response's usage before its tools run; a record
// repeated for the same response counts once.
TEST_F(CodexWalkTest, UsageRecordsAreSummedOncePerResponse) {
  auto r = rollout();
  // The three kinds of input for the sum: two distinct responses, a repeat of resp_1 with the same
  // id, and a resp_2 record without usage, which is not counted as an entry.
  r.token_usage_record("resp_0", Usage{1000, 200, 50, 10, 300})
      .exec_command("c1", "git status")
      .token_count(Usage{1000, 200, 50, 10, 300}, Usage{1000, 200, 50, 10, 300})
      .token_usage_record("resp_1", Usage{2000, 1200, 70, 20, 100})
      .token_usage_record("resp_1", Usage{2000, 1200, 70, 20, 100})
      .raw(R"({"type":"token_usage_record","payload":{"response_id":"resp_2"}})");
  const auto w = walk(r);
  EXPECT_EQ(w->response_usage_entries, 2);
  // Counting resp_1 once gives 1000 + 2000 input and 50 + 70 output. The total is 3000 + 120 =
  // 3120: cached, cache-write and reasoning tokens are not added on top.
  EXPECT_EQ(w->response_usage_total, Json({{"input_tokens", 3000},
                                           {"cached_input_tokens", 1400},
                                           {"cache_write_input_tokens", 400},
                                           {"output_tokens", 120},
                                           {"reasoning_output_tokens", 30},
                                           {"total_tokens", 3120}}));
  EXPECT_EQ(w->token_count_entries, 1) << "the older reports are still read";
}

// In code mode the model runs JavaScript cells; the tools a cell runs appear
// only as completion reports. A direct call's own report adds nothing.
TEST_F(CodexWalkTest, CodeModeCellsCountTheToolsTheyRan) {
  auto r = rollout();
  // Ids tie a report to its call. The exec-N reports match no call in the rollout, so they are
  // counted as tools of the cell; c2 and c3 were already counted from their direct calls, so their
  // reports are skipped.
  r.custom_tool_call("cell1", "exec", "await tools.exec_command({cmd: 'git status'})")
      .command_completed("exec-1", "git status --short", 0, 1758189600000)
      .command_completed("exec-2", "vorbix log -n 1", 0, 1758189601000)
      .command_completed("exec-3", "pytest -q", 1, 1758189602000)
      .file_change_completed("exec-4", {{"/work/repo/h.txt", {{"type", "add"}, {"content", "x\n"}}},
                                        {"/work/repo/old.txt", {{"type", "delete"}}}})
      .file_change_completed("exec-5", {{"/work/repo/never.txt", {{"type", "add"}}}}, false)
      .mcp_call_completed("exec-6", "vorbix", "get_context")
      .mcp_call_completed("exec-7", "github", "search")
      .custom_tool_call_output("cell1", "Script completed")
      .exec_command("c2", "git diff")
      .command_completed("c2", "git diff", 0, 1758189603000)
      .namespaced_call("c3", "mcp__vorbix", "get_memories", {{"key", "k"}})
      .mcp_call_completed("c3", "vorbix", "get_memories");
  const auto w = walk(r);
  EXPECT_TRUE(w->saw_tool_event);
  // The two git calls are the cell's "git status" and the direct "git diff". Tools of the vorbix
  // server get the vorbix:mcp: prefix, while another server's tool keeps the form
  // mcp__github__search.
  EXPECT_EQ(breakdown(*w), Json({{"sh:git", 2},
                                 {"vorbix:cli:log", 1},
                                 {"sh:pytest", 1},
                                 {"apply_patch", 2},
                                 {"vorbix:mcp:get_context", 1},
                                 {"mcp__github__search", 1},
                                 {"vorbix:mcp:get_memories", 1}}))
      << breakdown(*w).dump();
  // The files come from the successful report exec-4 only. exec-5 reports failure, so never.txt is
  // not listed.
  EXPECT_EQ(written(*w), Json::array({{{"path", "/work/repo/h.txt"}, {"change", "added"}},
                                      {{"path", "/work/repo/old.txt"}, {"change", "deleted"}}}));
  EXPECT_EQ(w->milestones.summary["test"]["last_failed"], true) << "the cell's pytest exited 1";
  Json rows = Json::object();
  for (const auto& row : w->trace_agg.finalize()) rows[row["tool"].get<std::string>()] = row["count"];
  // Bash holds git status, pytest and git diff; vorbix holds the log command and the two MCP
  // calls; Other holds the github search. The file changes have no trace row, and the cell itself
  // is the one Exec.
  EXPECT_EQ(rows, Json({{"Exec", 1}, {"Bash", 3}, {"vorbix", 3}, {"Other", 1}})) << rows.dump();
}

// A committing cell is counted from the cell, and its command's later report
// adds nothing; a cell that only mentions a commit counts what it ran.
TEST_F(CodexWalkTest, ACellsCommitCountsOnceFromTheCell) {
  // The code is what the cell was sent, and completed lists the commands reported afterwards. An
  // empty list stands for a cell whose command has not been reported yet.
  struct Case {
    const char* what;
    std::string code;
    std::vector<std::string> completed;
    Json want;
  };
  // The first two cases must give the same count, before and after the report arrives. In the
  // third, "git commit" is only text inside an echo, so the cell is not taken as a commit and the
  // echo counts as plain Bash when its report comes.
  const std::vector<Case> cases = {
      {"running", "await tools.exec_command({cmd: 'git -C sub commit -m x'})", {}, {{"sh:git", 1}}},
      {"reported", "await tools.exec_command({cmd: 'git -C sub commit -m x'})", {"git -C sub commit -m x"},
       {{"sh:git", 1}}},
      {"mentioned only", "await tools.exec_command({cmd: 'echo \"git commit\"'})", {"echo \"git commit\""},
       {{"Bash", 1}}},
  };
  for (const Case& c : cases) {
    auto r = rollout();
    r.custom_tool_call("cell1", "exec", c.code);
    // These ids match no direct call in the rollout, so the reports are read as commands run by
    // the cell.
    for (std::size_t i = 0; i < c.completed.size(); ++i)
      r.command_completed("exec-" + std::to_string(i), c.completed[i], 0, 1758189600000);
    const auto w = walk(r);
    EXPECT_EQ(breakdown(*w), c.want) << c.what << ": " << breakdown(*w).dump();
  }
}

// Each output is matched to its call by id. Both runs count, but last_failed follows the latest
// one: exit code 1, then 0, gives false.
TEST_F(CodexWalkTest, AnAnsweredMilestoneTakesItsExitCode) {
  auto r = rollout();
  r.exec_command("t1", "pytest tests/").function_call_output("t1", 1, "1 failed");
  r.exec_command("t2", "pytest tests/").function_call_output("t2", 0, "all passed");
  const auto w = walk(r);
  EXPECT_EQ(w->milestones.summary["test"]["count"], 2);
  EXPECT_EQ(w->milestones.summary["test"]["last_failed"], false);
}

TEST_F(CodexWalkTest, ARawPatchCountsOnlyWhenItsOutputReportsExitCodeZero) {
  const std::string patch = store::patch_text({{"Add", "src/new.py"}, {"Delete", "old.py"}});
  struct Case {
    std::string output;
    bool recorded;
  };
  // The exit code must be on the first line and must be exactly 0. The space after the colon may
  // be missing and the line may end in CR LF, but "01", trailing text, or a first line of
  // "Output:" means that the patch is not recorded.
  const std::vector<Case> cases = {
      {"Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess.", true},
      {"Exit code: 0", true},
      {"Exit code:0\r\nOutput:", true},
      {"Exit code: 1\nOutput:\nfailed", false},
      {"Exit code: 01\n", false},
      {"Exit code: 0 (ok)\n", false},
      {"Output:\nExit code: 0\n", false},
  };
  for (const auto& c : cases) {
    auto r = rollout();
    // The second output always reports success for the same id. The first one has already used up
    // the proposal, so a patch that failed cannot be recorded by a later line.
    r.apply_patch("p1", patch).custom_tool_call_output("p1", c.output).custom_tool_call_output("p1", "Exit code: 0\n");
    const auto w = walk(r);
    const Json want = c.recorded ? Json::array({{{"path", "src/new.py"}, {"change", "added"}},
                                                {{"path", "old.py"}, {"change", "deleted"}}})
                                 : Json::array();
    EXPECT_EQ(written(*w), want) << c.output;
    EXPECT_TRUE(w->pending_patch_changes.empty());
    // The histogram counts the call itself, so a patch that failed still shows as one apply_patch.
    EXPECT_EQ(breakdown(*w), Json({{"apply_patch", 1}}));
    EXPECT_TRUE(w->trace_agg.finalize().empty()) << "patch writes are no trace rows";
  }
}

TEST_F(CodexWalkTest, PatchApplyEndSupersedesThePendingProposal) {
  auto r = rollout();
  // The end event brings its own list of files and removes the proposal. The later output with
  // exit code 0 then finds nothing pending, so raw-only.txt is never recorded.
  r.apply_patch("p1", store::patch_text({{"Add", "raw-only.txt"}}))
      .patch_apply_end("p1", true, {{"src/a.py", {{"type", "update"}, {"move_path", " src/b.py "}}}})
      .custom_tool_call_output("p1", "Exit code: 0\n")
      .apply_patch("p2", store::patch_text({{"Add", "never.txt"}}))
      .patch_apply_end("p2", false, {{"x.py", {{"type", "add"}}}});
  const auto w = walk(r);
  // A move becomes two records, the old path deleted and the new path added, with the spaces
  // around the new path trimmed. The failed p2 leaves neither x.py nor never.txt.
  EXPECT_EQ(written(*w), Json::array({{{"path", "src/a.py"}, {"change", "deleted"}},
                                      {{"path", "src/b.py"}, {"change", "added"}}}));
  // No output follows for p2, so it is the failed end event that has to clear its proposal.
  EXPECT_TRUE(w->pending_patch_changes.empty());
}

TEST_F(CodexWalkTest, OnlyPatchEventsStillMeanToolEvents) {
  auto r = rollout();
  // After trimming, "a.txt " is the same path as "a.txt". The delete therefore replaces the add in
  // one entry instead of making a second.
  r.patch_apply_end("p1", true, {{"a.txt", {{"type", "add"}}}, {"a.txt ", {{"type", "delete"}}}});
  const auto w = walk(r);
  EXPECT_TRUE(w->saw_tool_event);
  EXPECT_EQ(written(*w), Json::array({{{"path", "a.txt"}, {"change", "deleted"}}})) << "the latest action wins";
}

TEST(CodexPatches, RawPatchHeaders) {
  struct Case {
    const char* what;
    Json input;
    Json want;
  };
  // A header counts only at the very start of a line and in this exact case. "Move to" is ignored
  // in a raw patch, so the old path is simply modified; only the structured changes describe a
  // move. Input that is not a string gives an empty list.
  const std::vector<Case> cases = {
      {"add then delete", "*** Add File: a.txt\n+x\n*** Delete File: b.txt\n",
       Json::array({{{"path", "a.txt"}, {"change", "added"}}, {{"path", "b.txt"}, {"change", "deleted"}}})},
      {"update is modified, never a move", "*** Update File: c.txt\n*** Move to: d.txt\n",
       Json::array({{{"path", "c.txt"}, {"change", "modified"}}})},
      {"CR LF line ends", "*** Add File: a.txt\r\n*** Update File: b.txt\r\n",
       Json::array({{{"path", "a.txt"}, {"change", "added"}}, {{"path", "b.txt"}, {"change", "modified"}}})},
      {"blank path", "*** Add File:    \n", Json::array()},
      {"indented or lower case", " *** Add File: a.txt\n*** add File: b.txt\n", Json::array()},
      {"not text", Json{{"patch", "*** Add File: a.txt"}}, Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexCliAdapter::_raw_patch_changes(c.input), c.want) << c.what;

  std::string many;
  // 250 headers against a limit of 200: the first ones are kept, f0 to f199, and the rest are
  // dropped.
  for (int i = 0; i < 250; ++i) many += "*** Add File: f" + std::to_string(i) + "\n";
  const Json changes = CodexCliAdapter::_raw_patch_changes(many);
  ASSERT_EQ(changes.size(), 200u);
  EXPECT_EQ(changes.back()["path"], "f199");
}

TEST(CodexPatches, StructuredChanges) {
  // Builds an end event from raw JSON values, so a case can pass a success flag or a change list
  // of the wrong type.
  auto event = [](Json success, Json changes) { return Json{{"success", success}, {"changes", changes}}; };
  const Json add = {{"a.txt", {{"type", "add"}}}};
  struct Case {
    const char* what;
    Json payload;
    Json want;
  };
  // Only a boolean true is success; the text "true" and the number 1 are not. The move path
  // matters only on an update and only as text that is not blank, otherwise the file is just
  // modified or deleted. Types are matched by exact case, and an unknown one is skipped.
  const std::vector<Case> cases = {
      {"success", event(true, add), Json::array({{{"path", "a.txt"}, {"change", "added"}}})},
      {"failure", event(false, add), Json::array()},
      {"success as text", event("true", add), Json::array()},
      {"success as 1", event(1, add), Json::array()},
      {"no success", Json{{"changes", add}}, Json::array()},
      {"changes as a list", event(true, Json::array({"a.txt"})), Json::array()},
      {"blank move", event(true, {{"m.txt", {{"type", "update"}, {"move_path", "  "}}}}),
       Json::array({{{"path", "m.txt"}, {"change", "modified"}}})},
      {"move not text", event(true, {{"m.txt", {{"type", "update"}, {"move_path", 3}}}}),
       Json::array({{{"path", "m.txt"}, {"change", "modified"}}})},
      {"move on a delete", event(true, {{"d.txt", {{"type", "delete"}, {"move_path", "e.txt"}}}}),
       Json::array({{{"path", "d.txt"}, {"change", "deleted"}}})},
      {"unknown or capital types", event(true, {{"x", {{"type", "Add"}}}, {"y", {{"type", "rename"}}}, {"z", 1}}),
       Json::array()},
      {"blank path", event(true, {{"  ", {{"type", "add"}}}}), Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexCliAdapter::_structured_patch_changes(c.payload), c.want) << c.what;

  // The 200th record is a move's deletion: its destination is left out.
  Json changes = Json::object();
  for (int i = 0; i < 199; ++i) changes["f" + std::to_string(i)] = {{"type", "add"}};
  changes["moved"] = {{"type", "update"}, {"move_path", "dest"}};
  const Json capped = CodexCliAdapter::_structured_patch_changes(event(true, changes));
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.back(), Json({{"path", "moved"}, {"change", "deleted"}}));
}

TEST(CodexPatches, PendingCallsAndWrittenFilesAreCapped) {
  Json pending = Json::object();
  // This fills the pending calls to their limit of 200. The checks below depend on it being full,
  // since only then does a new id push one out.
  for (int i = 0; i < 200; ++i) CodexCliAdapter::_remember_pending(pending, "c" + std::to_string(i), i);
  CodexCliAdapter::_remember_pending(pending, "c5", "again");
  EXPECT_EQ(pending.size(), 200u);
  EXPECT_EQ(pending.begin().key(), "c0") << "a known id evicts nothing";
  EXPECT_EQ(pending["c5"], "again");
  // A new id makes room by removing the oldest entry, c0, so a call that never gets an output
  // cannot hold its place for good.
  CodexCliAdapter::_remember_pending(pending, "new", 1);
  EXPECT_EQ(pending.size(), 200u);
  EXPECT_FALSE(pending.contains("c0"));
  EXPECT_TRUE(pending.contains("new"));

  _CodexSessionWalk state;
  Json changes = Json::array();
  for (int i = 0; i < 200; ++i) changes.push_back({{"path", "f" + std::to_string(i)}, {"change", "added"}});
  CodexCliAdapter::_record_written_changes(state, changes);
  // The written files treat a full list the other way round: the new path "late" is refused and
  // nothing is evicted, while a path already listed can still change.
  CodexCliAdapter::_record_written_changes(
      state, Json::array({{{"path", "late"}, {"change", "added"}}, {{"path", "f7"}, {"change", "deleted"}}}));
  EXPECT_EQ(state.written.size(), 200u);
  // f7 is updated in place and keeps index 7, so a later change to a file does not move it in the
  // list.
  EXPECT_EQ(state.written[7], Json({{"path", "f7"}, {"change", "deleted"}}));
}

TEST(CodexPatches, CustomToolCommandShapes) {
  struct Case {
    Json input;
    std::optional<std::string> want;
  };
  // A string input is first tried as JSON. An object is searched for "command" and then "cmd",
  // where an empty string or the number 0 moves on to the next key. Text that is not JSON is the
  // command itself, but "[1]" parses to something other than an object and gives none. A list is
  // joined with spaces, unless it is empty or holds a non-string.
  const std::vector<Case> cases = {
      {R"({"command": "git log"})", "git log"},
      {Json{{"command", {"git", "log"}}}, "git log"},
      {Json{{"command", ""}, {"cmd", "ls"}}, "ls"},
      {Json{{"command", 0}, {"cmd", "ls"}}, "ls"},
      {Json{{"command", {"git", 1}}}, std::nullopt},
      {"plain text", "plain text"},
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {Json{{"command", Json::array()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexCliAdapter::_custom_tool_command(Json{{"input", c.input}}), c.want) << c.input.dump();
  }
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
