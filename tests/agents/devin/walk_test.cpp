// The session walk: messages deduplicated by id with the last row winning,
// one metrics entry per request, tool calls observed once, and what each
// kind of call adds to the histogram, the trace, the written files and the
// milestones.
#include <gtest/gtest.h>
#include <fstream>

#include "agents/devin/devin_fixture.hpp"

namespace vorbix::testing {
namespace {

using agents::devin::_DevinSessionWalk;

// Each test fills a temporary store with message rows, runs the adapter's walk over one session
// and checks the record that comes back. The walk first settles which row stands for a message,
// then reads metrics and tool calls from the surviving rows, so a change to that first step shows
// up in the histogram, trace, written files and milestones alike. walk() serves sessions that must
// succeed and throws when there is no record; tests of failure call adapter_._walk_session
// directly and look at the empty optional. The store, home, repository and adapter are inherited
// members shared by the helpers and the tests.
class DevinWalkTest : public DevinTest {
 protected:
  // Throws instead of using ASSERT_TRUE, because the fatal gtest macros work only in functions
  // that return void. The record is moved out of the optional, which is local and about to go.
  _DevinSessionWalk walk(const std::string& session, std::optional<agents::tool_histogram::MemoryKeys> keys = {}) {
    auto w = adapter_._walk_session(session, keys);
    if (!w) throw std::runtime_error("the walk failed");
    return std::move(*w);
  }
  // Returns the whole trace row of the first entry with this tool name. With no such entry it
  // returns a JSON null, so a comparison with the expected row fails instead of crashing.
  static Json arguments_of(const Json& trace, const std::string& tool) {
    for (const auto& row : trace) {
      if (row["tool"] == tool) return row;
    }
    return nullptr;
  }
};

TEST_F(DevinWalkTest, TheLastRowOfAMessageWinsAtThePositionOfItsFirst) {
  store_->add_session("s1", repo_);
  // m1 is stored ten times; only its last row holds the finished tool calls.
  for (int i = 0; i < 9; ++i) {
    // Writes input_tokens 0 to 8 at positions 10 to 18. Taking the first row would give r1 a count
    // of 0, and adding the rows up would give 136; the expected 100 comes from the tenth row
    // alone.
    store_->add_row("s1", ds::assistant_message("m1", "r1", ds::Metrics{.input_tokens = i}), 10 + i);
  }
  // Sits between the ninth and the tenth row of m1. If the last row also moved m1 to its own
  // position, r2 would come first and the last prompt total would be 100 instead of 7.
  store_->add_row("s1", ds::assistant_message("m2", "r2", ds::Metrics{.input_tokens = 7}), 19);
  store_->add_row("s1",
                  ds::assistant_message("m1", "r1", ds::Metrics{.input_tokens = 100},
                                        {ds::tool_call("c1", "read", {{"file_path", "/r/a.txt"}})}),
                  20);
  // Rows the walk skips: other roles, no id, not an object, not JSON, no text.
  store_->add_row("s1", ds::user_message("u1", "hello"), 21);
  // This row has a tool call but no message id. The final breakdown holds just the one read, which
  // proves that the grep was dropped together with its row.
  store_->add_row("s1", Json{{"role", "assistant"}, {"tool_calls", Json::array({ds::tool_call("c9", "grep", {})})}}, 22);
  // add_raw_row takes SQL literals, hence the inner quotes: this one stores text, while the bare
  // 42 and NULL below store a number and no value.
  store_->add_raw_row("s1", "'[1, 2]'", "23");
  store_->add_raw_row("s1", "'{\"message_id\": \"m3\", \"role\": \"assistant\"'", "24");
  store_->add_raw_row("s1", "42", "25");
  store_->add_raw_row("s1", "NULL", "26");

  const auto w = walk("s1");
  ASSERT_EQ(w.request_metrics.size(), 2u);
  EXPECT_EQ(w.request_metrics.entries()[0].first, "r1");
  EXPECT_EQ(w.request_metrics.entries()[0].second["input_tokens"], 100);
  EXPECT_EQ(w.request_metrics.entries()[1].first, "r2");
  EXPECT_EQ(w.last_request_prompt_total(), 7) << "r2 was first seen last";
  EXPECT_TRUE(w.saw_tool_event);
  EXPECT_EQ(w.histogram.result().tool_breakdown, (Json{{"read", 1}}));
}

TEST_F(DevinWalkTest, OneRequestCountsOnceAndTokensSumTheThreePromptParts) {
  store_->add_session("s1", repo_, "claude-sonnet-4-6");
  // The four figures are uncached input, cache read, cache creation and output, as the sums below
  // show. None of this row's figures reach the result, since message c replaces them.
  store_->add_row("s1", ds::assistant_message("a", "r1", ds::Metrics{100, 1000, 50, 20}), 1);
  // A second message of r1 replaces its metrics and keeps its place.
  store_->add_row("s1", ds::assistant_message("b", "r2", ds::Metrics{200, 2000, 0, 30}), 2);
  store_->add_row("s1", ds::assistant_message("c", "r1", ds::Metrics{1, 10, 5, 2}), 3);
  // Missing or junk numbers count 0; metrics that are no object add nothing.
  Json junk = ds::assistant_message("d", "r3", std::nullopt);
  // Cache creation is absent here, a third way to count 0 beside the string and the null. The
  // request still gets an entry, worth 4 prompt tokens.
  junk["metadata"]["metrics"] = Json{{"input_tokens", "x"}, {"output_tokens", nullptr}, {"cache_read_tokens", 4}};
  store_->add_row("s1", junk, 4);
  // Metrics of the wrong type create no entry for r4. That is why three requests are expected from
  // four ids, and why r3 stays the last one.
  Json no_metrics = ds::assistant_message("e", "r4", std::nullopt);
  no_metrics["metadata"]["metrics"] = "lots";
  store_->add_row("s1", no_metrics, 5);

  const auto w = walk("s1");
  EXPECT_EQ(w.model, "claude-sonnet-4-6");
  EXPECT_EQ(w.request_metrics.size(), 3u);
  // The input of 2220 is the sum of the three prompt parts: 201 uncached, 2014 read from the cache
  // and 5 written to it. Output is 2 + 30, without the 20 that r1 reported first.
  EXPECT_EQ(w.token_summary(), (Json{{"input", 1 + 10 + 5 + 200 + 2000 + 4},
                                     {"output", 32},
                                     {"cache_read", 2014},
                                     {"cache_creation", 5},
                                     {"input_uncached", 201}}));
  EXPECT_EQ(w.last_request_prompt_total(), 4) << "r3 holds the last metrics";
}

TEST_F(DevinWalkTest, ASessionWithoutRowsGivesAnEmptyRecordAndAMissingStoreNone) {
  store_->add_session("s1", repo_, std::nullopt);
  const auto w = walk("s1");
  EXPECT_FALSE(w.model);
  EXPECT_FALSE(w.token_summary());
  EXPECT_FALSE(w.last_request_prompt_total());
  EXPECT_FALSE(w.saw_tool_event);
  // An unknown session is no failure: the query runs, finds no rows and yields an empty record. An
  // empty optional is kept for a store that can't be queried.
  EXPECT_EQ(adapter_._walk_session("unknown")->request_metrics.size(), 0u);

  // Destroys the table the walk reads, so this must follow the checks that need a working store.
  store_->exec("DROP TABLE message_nodes");
  EXPECT_FALSE(adapter_._walk_session("s1"));
  EXPECT_TRUE(logged("Devin session walk query failed"));
  home_.setenv("CHISEL_SESSION_DB", (store_dir_ / "elsewhere.db").string());
  EXPECT_FALSE(adapter_._walk_session("s1"));
}

TEST_F(DevinWalkTest, ToolCallsAreObservedOncePerIdAndCallsWithoutIdEachTime) {
  store_->add_session("s1", repo_);
  const Json read = ds::tool_call("c1", "read", {{"file_path", "/r/a.txt"}});
  // With an empty id there is nothing to recognise the call by, so its appearance in both messages
  // counts as two greps.
  Json anonymous = ds::tool_call("", "grep", {{"pattern", "TODO"}});
  Json unnamed = ds::tool_call("c2", "", {});
  // The call without a name and the plain string add nothing to the breakdown. The read returns
  // under c1 in message b and is still counted once, so ids are remembered across messages, not
  // just within one.
  store_->add_row("s1", ds::assistant_message("a", "r1", std::nullopt, {read, anonymous, unnamed, "junk"}), 1);
  store_->add_row("s1", ds::assistant_message("b", "r2", std::nullopt, {read, anonymous}), 2);
  const auto w = walk("s1");
  EXPECT_EQ(w.histogram.result().tool_breakdown, (Json{{"read", 1}, {"grep", 2}}));
}

TEST_F(DevinWalkTest, McpAndSkillCallsAreAttributedFromTheirArguments) {
  store_->add_session("s1", repo_);
  auto mcp = [](const std::string& id, Json args) { return ds::tool_call(id, "mcp_call_tool", std::move(args)); };
  store_->add_row(
      "s1",
      ds::assistant_message(
          "a", "r1", std::nullopt,
          {mcp("c1", {{"server_name", "vorbix"}, {"tool_name", "get_memories"}, {"arguments", {{"key", "deploys"}}}}),
           mcp("c2", {{"server_name", "vorbix"}, {"tool_name", "get_memories"}, {"arguments", {{"key", "secret"}}}}),
           mcp("c3", {{"server_name", "github"}, {"tool_name", "list_issues"}}),
           mcp("c4", {{"server_name", "vorbix"}}),
           ds::tool_call("c5", "skill", {{"skill", "release-notes"}}),
           ds::tool_call("c6", "skill", {{"skill", "release-notes"}, {"command", "list"}})}),
      1);
  // Both get_memories calls count in the trace, but the read of "secret" is not reported by key
  // because the set passed here holds only "deploys".
  const auto w = walk("s1", agents::tool_histogram::MemoryKeys{"deploys"});
  EXPECT_EQ(w.histogram.memory_reads(), (Json{{"deploys", 1}})) << "only governed keys are named";
  // Both skill calls name release-notes and differ just in the "list" command of c6, yet only one
  // counts as a use of the skill.
  EXPECT_EQ(w.histogram.skill_calls(), (Json{{"release-notes", 1}}));
  const Json breakdown = *w.histogram.result().tool_breakdown;
  EXPECT_EQ(breakdown["mcp_call_tool"], 1);
  EXPECT_EQ(breakdown["skill"], 1);
  EXPECT_EQ(breakdown.size(), 5u) << breakdown.dump();
  const auto trace = w.trace_agg.finalize();
  // The count is 2 although three calls name this server: c4 has no tool_name, so it can't be
  // attributed and falls under Other.
  EXPECT_EQ(arguments_of(trace, "vorbix"),
            (Json{{"tool", "vorbix"}, {"count", 2}, {"children", {{{"label", "get_memories"}, {"count", 2}}}}}));
  EXPECT_EQ(arguments_of(trace, "Other")["count"], 4) << "github, the bare mcp call and both skill calls";
}

TEST_F(DevinWalkTest, WritesKeepTheLatestChangePerPathUpToTwoHundredPaths) {
  store_->add_session("s1", repo_);
  const stdfs::path existing = stdfs::path(repo_) / "kept.txt";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // walk. The other paths never exist, and their change reads "deleted" whichever tool wrote them.
  std::ofstream(existing) << "x";
  std::vector<Json> calls{
      ds::tool_call("w1", "write", {{"file_path", existing.string()}}),
      ds::tool_call("w2", "write", {{"file_path", ""}, {"notebook_path", "/r/nb.ipynb"}}),
      ds::tool_call("w3", "edit", {{"file_path", existing.string()}}),
      ds::tool_call("w4", "write", {{"file_path", "/r/gone.txt"}}),
      ds::tool_call("w5", "edit", {{"content", "no path"}}),
  };
  for (int i = 0; i < 198; ++i) {
    // Three paths are already held, as w5 names none and w3 repeats the first. So n0 to n196 fill
    // the list to 200, and n197 is the first path turned away.
    calls.push_back(ds::tool_call("f" + std::to_string(i), "notebook_edit", {{"notebook_path", "/r/n" + std::to_string(i)}}));
  }
  calls.push_back(ds::tool_call("over", "edit", {{"file_path", "/r/201st.txt"}}));
  // Arrives when the list is full, but its path is already held, so it updates that entry in place
  // and /r/gone.txt stays at index 2.
  calls.push_back(ds::tool_call("again", "write", {{"file_path", "/r/gone.txt"}}));
  store_->add_row("s1", ds::assistant_message("a", "r1", std::nullopt, calls), 1);

  const auto w = walk("s1");
  ASSERT_EQ(w.written.size(), 200u);
  EXPECT_EQ(w.written[0], (Json{{"path", existing.string()}, {"change", "modified"}})) << "the later edit";
  EXPECT_EQ(w.written[1], (Json{{"path", "/r/nb.ipynb"}, {"change", "deleted"}}));
  EXPECT_EQ(w.written[2], (Json{{"path", "/r/gone.txt"}, {"change", "deleted"}}));
  for (const auto& entry : w.written) EXPECT_NE(entry["path"], "/r/201st.txt");
}

TEST_F(DevinWalkTest, ShellCallsBecomeMilestonesWhoseExitCodeComesFromTheToolResult) {
  store_->add_session("s1", repo_);
  // t2 has no command, so it counts as a plain exec and makes no milestone. The command of t1 is
  // trimmed before it is read, and the exit code is found in the middle of the output, with or
  // without a space after the colon.
  ds::Chain chain(*store_, "s1");
  chain.user("run the tests")
      .request("r1", std::nullopt,
               {ds::tool_call("t1", "exec", {{"command", "  npm test  "}}), ds::tool_call("t2", "exec", {{"cwd", "/r"}})})
      .tool_result("t1", "...\nExit code: 1\n")
      .request("r2", std::nullopt, {ds::tool_call("t3", "shell_command", {{"command", "git commit -m x"}})})
      .tool_result("t3", "Exit code:0")
      .rerecord();
  const auto w = walk("s1");
  EXPECT_EQ(w.milestones.summary["test"]["count"], 1);
  EXPECT_EQ(w.milestones.summary["test"]["last_failed"], true);
  EXPECT_EQ(w.milestones.summary["commit"]["last_failed"], false);
  EXPECT_EQ(w.histogram.result().tool_breakdown, (Json{{"sh:npm", 1}, {"exec", 1}, {"sh:git", 1}}))
      << w.histogram.result().tool_breakdown->dump();
}

}  // namespace
}  // namespace vorbix::testing
