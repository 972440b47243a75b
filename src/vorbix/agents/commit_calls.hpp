#pragma once
// The `git commit` calls an agent's store shows, for the producer rule
// (agents/producer): what an adapter whose store keeps them offers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::agents::base {

// One `git commit` call in an agent's store: the session that made it, the
// directory it ran in (the call's cwd, else the session's own), when it
// began and, once the store holds its result, when it ended (epoch seconds).
// `made_no_commit` is set when the stored result shows the call failed or was
// refused, so that it can never be taken for the producer of a later commit.
struct CommitCall {
  std::string session_id;
  std::string directory;
  double start = 0;
  std::optional<double> end;
  bool made_no_commit = false;
  bool operator==(const CommitCall&) const = default;
};

// Where the first `git commit` that the shell `line` runs (started in `cwd`)
// makes its commit: git's work tree when the line names one, else the
// directory git runs in. None when the line runs no `git commit`
// (agents/commit_command reads it). Never throws.
std::optional<std::string> commit_directory(std::string_view line, const std::string& cwd) noexcept;

// True when a call's output carries the refusal of the commit gate or of an
// enforcement row: the commit it asked for was never made.
bool refused_commit_output(std::string_view output);

// An adapter whose store shows its sessions' `git commit` calls.
class CallSource {
 public:
  virtual ~CallSource() = default;
  // The calls that began at or after `since` (epoch seconds), of sessions on
  // this machine; an adapter may leave out those it knows to lie outside
  // `repo_root`. Stores last changed before `since` are skipped unread.
  // Never throws.
  virtual std::vector<CommitCall> commit_calls(const std::filesystem::path& repo_root, double since) const = 0;
};

// Calls `visit` with every line of the file as LineReader splits it (a small
// file is read whole); a missing or unreadable file gives what was read.
void visit_lines(const std::filesystem::path& file, const std::function<void(std::string_view line)>& visit);
// visit_lines over the file's first line (where a store names its session)
// and the lines that start in its newest `most` bytes only: a commit's own
// call is among a store's last lines, and a session's whole history is no
// cost of its commit.
void visit_newest_lines(const std::filesystem::path& file, std::uint64_t most,
                        const std::function<void(std::string_view line)>& visit);

}  // namespace vorbix::agents::base
