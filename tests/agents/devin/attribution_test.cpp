// Commit attribution over the repository's own sessions: mentions by whole
// sha tokens, producers by a "git commit" row inside the window before the
// commit, a store too large for one statement, and stores that lack what
// the scans read.
#include <gtest/gtest.h>
#include "agents/devin/devin_fixture.hpp"

namespace vorbix::testing {
namespace {

// Runs the adapter's two attribution scans against a temporary store filled by the tests.
// `sessions_mentioning` maps a full sha to the sessions whose messages name it, and `commit_calls`
// returns the times at which sessions ran `git commit`. Both first narrow the store to the
// repository's sessions, so the tests add the session before its rows and then ask for the scan.
// The last two tests cover a session list too long for one query and tables with a column or the
// whole table gone.
class DevinAttributionTest : public DevinTest {
 protected:
  const std::string sha1 = "1a2b3c4d5e6f77889900aabbccddeeff00112233";
  const std::string sha2 = "ffeeddccbbaa99887766554433221100aabbccdd";
  static Json says(const std::string& id, const std::string& text) {
    return ds::assistant_message(id, "r-" + id, std::nullopt, {}, text);
  }
};

TEST_F(DevinAttributionTest, MentionsAreWholeShaTokensOfTheRepositorysSessions) {
  store_->add_session("a", repo_, "m", 300);
  store_->add_session("b", repo_, "m", 200);
  store_->add_session("theirs", repo_ + "-other", "m", 100);
  // One session names the sha three times by its first twelve characters. It must still be listed
  // once, which is why sha1 ends with two sessions, not four.
  for (int i = 0; i < 3; ++i) store_->add_row("a", says("a1", "pushed " + sha1.substr(0, 12)), 1);
  store_->add_row("b", says("b1", "both " + sha1 + " and " + sha2.substr(0, 7)), 2);
  // The leading x makes a token that is not a sha, so this row gives no match. Session b is found
  // for sha2 through the seven-character prefix in b1.
  store_->add_row("b", says("b2", "inside a longer token x" + sha2), 3);
  store_->add_row("theirs", says("t1", sha1), 4);

  const auto found = adapter_.sessions_mentioning(repo_, {sha1, sha2});
  EXPECT_EQ(found.at(sha1).size(), 2u);
  EXPECT_EQ(found.at(sha2), (std::vector<std::string>{"b"}));
  // The bound 9e9 lies far after the row times 1 to 4, yet the result is the same.
  EXPECT_EQ(adapter_.sessions_mentioning(repo_, {sha1, sha2}, 9e9), found) << "since plays no part";
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {}).empty());
}

TEST_F(DevinAttributionTest, GitCommitRowsOfTheRepositorysSessionsAreItsCalls) {
  const double T = 1.75e9;
  // Each session's one "git commit" row.
  const std::vector<std::pair<std::string, double>> rows = {{"early", T - 301}, {"recent", T - 30}, {"at", T}};
  // With the window starting at T - 300, the row at T - 301 is one second too old, while those at
  // T - 30 and T count.
  for (const auto& [session, t] : rows) {
    store_->add_session(session, repo_);
    store_->add_row(session, ds::assistant_message(session + "-m", "r", std::nullopt,
                                                   {ds::tool_call(session + "-c", "exec", {{"command", "git commit -m x"}})}),
                    t);
  }
  store_->add_session("mentions", repo_);
  store_->add_row("mentions", says("m1", "see " + sha1), T - 5);
  // These rows hold the searched text but have a word or NULL as their time. They must neither
  // become calls nor make the scan fail.
  store_->add_raw_row("mentions", "'git commit'", "'yesterday'");
  store_->add_raw_row("mentions", "'git commit'", "NULL");

  auto calls = adapter_.commit_calls(repo_, T - 300);
  // Sorting by start keeps the comparison independent of the order in which the scan returns its
  // calls.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(calls, (std::vector<agents::base::CommitCall>{{"recent", repo_, T - 30, std::nullopt},
                                                          {"at", repo_, T, std::nullopt}}));
  EXPECT_EQ(adapter_.sessions_mentioning(repo_, {sha1}), (agents::base::ShaSessions{{sha1, {"mentions"}}}));
}

TEST_F(DevinAttributionTest, AMentionInTheLastOfThirtyThreeThousandSessionsIsFound) {
  store_->exec("BEGIN");
  // Activity times fall from 33000 to 1, so s32999 is the oldest and comes last in a newest-first
  // list. The count is above SQLite's default limit of 32766 bound parameters, so a scan that
  // stopped after one batch would miss it.
  for (int i = 0; i < 33000; ++i) store_->add_session("s" + std::to_string(i), repo_, "m", 33000 - i);
  store_->exec("COMMIT");
  store_->add_row("s32999", says("x", "committed " + sha1), 1.75e9);
  const auto found = adapter_.sessions_mentioning(repo_, {sha1});
  EXPECT_EQ(found, (agents::base::ShaSessions{{sha1, {"s32999"}}}));
  store_->add_row("s32999",
                  ds::assistant_message("y", "r", std::nullopt, {ds::tool_call("y-c", "exec", {{"command", "git commit -m x"}})}),
                  1.75e9);
  EXPECT_EQ(adapter_.commit_calls(repo_, 1.7e9).size(), 1u);
  EXPECT_FALSE(logged("Devin commit call scan failed (best-effort)"));
}

TEST_F(DevinAttributionTest, StoresLackingWhatTheScansReadFailSoft) {
  // The rebuilt table has no time column. The mention scan does not need one and still finds the
  // sha, even in text that is not JSON, while the commit scan logs its failure and returns
  // nothing.
  store_->exec("CREATE TABLE message_nodes_new(row_id INTEGER PRIMARY KEY, session_id TEXT, chat_message TEXT)");
  store_->add_session("a", repo_);
  store_->exec("DROP TABLE message_nodes");
  store_->exec("ALTER TABLE message_nodes_new RENAME TO message_nodes");
  store_->exec("INSERT INTO message_nodes(session_id, chat_message) VALUES ('a', 'git commit " + sha1 + "')");
  EXPECT_EQ(adapter_.sessions_mentioning(repo_, {sha1}), (agents::base::ShaSessions{{sha1, {"a"}}}));
  EXPECT_TRUE(adapter_.commit_calls(repo_, 0).empty());
  EXPECT_TRUE(logged("Devin commit call scan failed (best-effort)"));

  store_->exec("DROP TABLE message_nodes");
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {sha1}).empty());
  EXPECT_TRUE(logged("Devin session scan failed"));
}

}  // namespace
}  // namespace vorbix::testing
