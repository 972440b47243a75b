// The producer rule: which session's `git commit` call made a commit, from
// the calls of every agent's store.
#include "vorbix/agents/producer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dirs.hpp"

namespace vorbix::agents::producer {
namespace {

namespace stdfs = std::filesystem;
using base::CommitCall;

// Sets only the inherited name_, as these tests need no more from an agent than which adapter a
// call belongs to.
class NamedAdapter : public base::AgentAdapter {
 public:
  explicit NamedAdapter(std::string name) { name_ = std::move(name); }
};

// Built once and shared, because the spent-call test compares adapter pointers: a second adapter
// of the same name would not equal kOpen.
const registry::AdapterPtr kClaude = std::make_shared<NamedAdapter>("claude-code");
const registry::AdapterPtr kOpen = std::make_shared<NamedAdapter>("opencode");

constexpr double T = 1.75e9;  // the commit's time

// Leaving out end stands for a call with no recorded end, which counts as still running if it is
// its session's last call.
AgentCall call(const registry::AdapterPtr& agent, const std::string& session, double start,
               std::optional<double> end = std::nullopt) {
  return {agent, CommitCall{session, "/r", start, end}};
}

AgentCall failed(AgentCall c) {
  c.call.made_no_commit = true;
  return c;
}

TEST(ProducerOf, TheOneSessionWhoseCallRanAtTheCommit) {
  struct Case {
    const char* what;
    std::vector<AgentCall> calls;
    std::optional<std::string> producer;
    // True only where two sessions were running at the commit, which tells a tie from a commit
    // that no call fits; both leave the producer empty.
    bool contested = false;
  };
  // Times are offsets from T in seconds. A start at T + 0.6 still counts, as a commit time holds
  // whole seconds, while T + 2 is too late. The open call from T - 40 loses its claim once the
  // same session begins another at T - 20, and that one ended 15 s before the commit, so neither
  // is taken.
  const std::vector<Case> cases = {
      {"no calls", {}, std::nullopt},
      {"a call still running", {call(kClaude, "a", T - 3)}, "a"},
      {"a call ended just after the commit", {call(kClaude, "a", T - 3, T + 1)}, "a"},
      {"a call ended within the slack before", {call(kClaude, "a", T - 3, T - END_SLACK_SECONDS)}, "a"},
      {"a call ended long before", {call(kClaude, "a", T - 30, T - 20)}, std::nullopt},
      {"a call begun after the commit", {call(kClaude, "a", T + 2)}, std::nullopt},
      {"a call begun in the commit's second", {call(kClaude, "a", T + 0.6)}, "a"},
      {"a call begun before the window", {call(kClaude, "a", T - base::PRODUCER_WINDOW_SECONDS - 1)}, std::nullopt},
      {"no end, and not the session's last call", {call(kClaude, "a", T - 40), call(kClaude, "a", T - 20, T - 15)},
       std::nullopt},
      {"the running call wins over one that had just ended",
       {call(kOpen, "early", T - 16, T - 1), call(kOpen, "late", T - 1)}, "late"},
      {"the later of two sessions 16 s apart, the earlier's call ended",
       {call(kOpen, "first", T - 17, T - 15), call(kOpen, "second", T - 1)}, "second"},
      {"two sessions running at once", {call(kClaude, "a", T - 3), call(kOpen, "b", T - 2)}, std::nullopt, true},
      {"one id under two agents is two sessions", {call(kClaude, "s", T - 3), call(kOpen, "s", T - 2)}, std::nullopt,
       true},
      {"one session's two running calls", {call(kClaude, "a", T - 5, T + 1), call(kClaude, "a", T - 3)}, "a"},
      {"a call that made no commit", {failed(call(kClaude, "a", T - 1, T - 0.5))}, std::nullopt},
      {"a failed call beside another session's", {failed(call(kClaude, "a", T - 1)), call(kOpen, "b", T - 2)}, "b"},
  };
  for (const auto& c : cases) {
    const Verdict v = producer_of(c.calls, T);
    EXPECT_EQ(v.producer ? std::optional<std::string>(v.producer->call.session_id) : std::nullopt, c.producer)
        << c.what;
    EXPECT_EQ(v.contested, c.contested) << c.what;
  }
}

TEST(ProducerOf, ASpentCallProducesNothingAndTheSessionsLatestCallIsTheOneTaken) {
  // Two calls of session a fit, and b, open since T - 4, would contest the commit if it were not
  // spent.
  const std::vector<AgentCall> calls = {call(kClaude, "a", T - 5, T + 1), call(kClaude, "a", T - 3),
                                        call(kOpen, "b", T - 4)};
  // Marking b's call as spent leaves session a alone. Of its two calls the one begun at T - 3 is
  // taken over the one from T - 5, although that one spans the commit too.
  const Verdict v = producer_of(calls, T, [](const AgentCall& c) { return c.adapter == kOpen; });
  ASSERT_TRUE(v.producer);
  EXPECT_EQ(v.producer->call.start, T - 3);
  EXPECT_FALSE(producer_of(calls, T, [](const AgentCall&) { return true; }).producer);
}

TEST(LiesInside, TheWorkTreeAndItsOwnDirectoriesOnly) {
  testing::TempDir dir;
  // The temporary directory may itself be reached through a link, so the root is resolved before
  // it is compared.
  const stdfs::path repo = stdfs::canonical(dir.path()) / "repo";
  stdfs::create_directories(repo / "src" / "deep");
  stdfs::create_directories(repo / "vendor" / "lib");
  // A .git file in place of a directory marks a work tree whose git directory lies elsewhere, here
  // under the outer repository's .git/modules.
  std::ofstream(repo / "vendor" / "lib" / ".git") << "gitdir: ../../.git/modules/lib\n";
  // This path begins with the text of the repository's path, so a plain string prefix check would
  // accept it.
  stdfs::create_directories(dir.path() / "repo-two");
  stdfs::create_symlink(repo, dir.path() / "link");
  struct Case {
    std::string directory;
    bool inside;
  } cases[] = {
      {repo.string(), true},
      {(repo / "src" / "deep").string(), true},
      {repo.string() + "/src/../src", true},
      {(dir.path() / "link" / "src").string(), true},
      {(repo / "vendor" / "lib").string(), false},  // a submodule is a repository of its own
      {(dir.path() / "repo-two").string(), false},
      {dir.path().string(), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.directory, repo), c.inside) << c.directory;
}

// A linked work tree shares the main tree's common git directory: a session
// of either tree is of the repository whichever tree commits.
TEST(LiesInside, EveryWorkTreeOfOneRepository) {
  testing::TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  const stdfs::path main = base / "main", linked = base / "wt", other = base / "other";
  stdfs::create_directories(main / ".git" / "worktrees" / "wt");
  stdfs::create_directories(main / "src");
  // The path is relative to the file's own directory: ../.. from main/.git/worktrees/wt gives
  // main/.git, the directory both trees share.
  std::ofstream(main / ".git" / "worktrees" / "wt" / "commondir") << "../..\n";
  stdfs::create_directories(linked / "src");
  std::ofstream(linked / ".git") << "gitdir: " << (main / ".git" / "worktrees" / "wt").string() << "\n";
  // A .git of its own makes this a separate repository, though it sits beside the other two.
  stdfs::create_directories(other / ".git");
  struct Case {
    stdfs::path directory;
    stdfs::path repo;
    bool inside;
  } cases[] = {
      {main, linked, true},
      {main / "src", linked, true},
      {linked / "src", main, true},
      {linked, linked, true},
      {other, linked, false},
      {other, main, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lies_inside(c.directory.string(), c.repo), c.inside) << c.directory << " of " << c.repo;
}

}  // namespace
}  // namespace vorbix::agents::producer
