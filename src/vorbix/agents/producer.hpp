#pragma once
// Which agent session produced a commit, from the `git commit` calls the
// agents' stores show: the one rule above every adapter's producer scan.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/registry.hpp"

namespace vorbix::agents::producer {

using Path = std::filesystem::path;

// How long before the commit's time a call whose end is stored may have
// ended and still have made it: git's whole seconds and the stores' clocks.
inline constexpr double END_SLACK_SECONDS = 2.0;

// A `git commit` call and the agent whose store holds it.
struct AgentCall {
  registry::AdapterPtr adapter;
  base::CommitCall call;
  bool same_session(const AgentCall& other) const;
};

// True when `directory` lies in a work tree of the repository: `repo_root`
// or another work tree sharing its common git directory, at a level that
// crosses no checkout of its own (a submodule, a nested clone).
bool lies_inside(const std::string& directory, const Path& repo_root);

// The calls of `adapters` (every adapter when none are given) that began at
// or after `since` in a directory inside `repo_root`. Never throws.
std::vector<AgentCall> calls_in_repository(const Path& repo_root, double since,
                                           const std::vector<registry::AdapterPtr>& adapters = {}) noexcept;

// What the calls say of one commit.
struct Verdict {
  std::optional<AgentCall> producer;  // the one session left, with its call
  bool contested = false;             // more than one session was left
};

// Of `calls`, the producer of a commit made at `commit_time` (epoch seconds,
// whole as git keeps them). A call whose stored result shows it made no
// commit never counts. A call counts when it began before the commit
// (and within PRODUCER_WINDOW_SECONDS), `spent` does not say an earlier
// commit has it as producer, and either its stored end is no earlier than
// the commit's time minus END_SLACK_SECONDS or, with no end stored, it is
// its session's last call before the commit. Calls still running at the
// commit's time win over calls that had ended. Exactly one session left is
// the producer; none or several give none.
Verdict producer_of(const std::vector<AgentCall>& calls, double commit_time,
                    const std::function<bool(const AgentCall&)>& spent = {});

}  // namespace vorbix::agents::producer
