#pragma once
// The log's side state: what a whole read of the log would count, kept for
// the part of the log it covers, and the delivery marks not yet folded into
// the log's lines. The log stays the one truth: the state is rebuilt from it
// whenever it is missing, stale or inconsistent.
// This header is the face of three sources: log_state.cpp (the counts and
// places), log_filter.cpp (the commit filter) and log_marks.cpp (the marks).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/records/log.hpp"

namespace vorbix::records::log_index {

// `<log>.index`: the counts and the pending lines' places (with
// `<log>.index.shas`, a filter of the commits); `<log>.synced`: one mark
// per delivered commit, appended, until a compaction folds them in.
Path state_path(const Path& log);
Path marks_path(const Path& log);

// The snapshot read_log answers, from the state and the log's
// lines after it. Takes no lock unless the state is worth writing back, and
// then only when the lock is free at once; `hold` says the caller has it.
AttestationLog read(const Path& log, const utils::filelock::Locked* hold = nullptr);

// The questions below answer from the saved state. A state that no longer
// describes the log (missing, older than it, inconsistent) is first rebuilt
// from the log and saved, as `read` saves it, so that only one run pays for
// reading the whole log; `hold` says the caller has the log's lock.

// Those of `commits` the log may hold a line for: every one that the state's
// filter of its commits or the lines after it do not rule out; none when
// the state cannot tell, and the caller reads the log.
std::optional<std::vector<std::string>> maybe_logged(const Path& log, const std::vector<std::string>& commits,
                                                     const utils::filelock::Locked* hold = nullptr);

// The log's lines after the part the state covers, when its filter rules
// out every covered line naming `commit`: all of that commit's lines are
// there. None when the filter may hold it, or the state cannot tell.
std::optional<std::string> lines_past_covered_for(const Path& log, std::string_view commit,
                                                  const utils::filelock::Locked* hold = nullptr);

// Whether the log holds a line the post-commit script wrote in its compact
// form, from the state and the lines after it; none when the state cannot
// tell (missing or out of step), and the caller reads the log.
std::optional<bool> has_reduced_lines(const Path& log, const utils::filelock::Locked* hold = nullptr);

// The log's lines after the part the state covers, when its filter rules
// out every covered line that records a commit of one of `agents` under one
// of `sessions` or under no session; none when it cannot, or the state
// cannot tell, and the caller reads the log.
std::optional<std::vector<std::string>> lines_past_records_of(const Path& log, const std::vector<std::string>& sessions,
                                                              const std::vector<std::string>& agents,
                                                              const utils::filelock::Locked* hold = nullptr);

// When the part of the log the saved state covers was last written, in
// seconds: a line there records a commit made before it. None when no
// state describes the log.
std::optional<double> covered_until(const Path& log);

// Marks every line of `commits` now in the log delivered, by appending
// marks; never folds them in. True when the marks have grown enough that a
// fold is due. The caller holds the log's lock. Throws OSError.
bool mark_delivered(const Path& log, const std::set<std::string, std::less<>>& commits);
// Whether the marks have grown enough to be folded into the log.
bool fold_due(const Path& log) noexcept;
// Drops the marks of `commit`, whose line was just rewritten: new bytes
// that repeat the delivered line's are still to be sent. The caller holds
// the log's lock. Throws OSError.
void forget_marks_of(const Path& log, std::string_view commit);

// Folds the marks into the log's lines (the delivered lines rewritten with
// `synced` true, every other byte kept) and resets them; true when the log
// was rewritten. Reads and writes the bulk without the lock, and takes it
// only to carry over what was appended meanwhile and rename. Never on the
// commit road: it reads the whole log. Throws OSError.
bool fold_marks(const Path& log);
// The fold when it is due and no other one runs; true when it folded.
// Throws OSError.
bool fold_if_due(const Path& log);
// Whether a fold runs now.
bool fold_running(const Path& log);

}  // namespace vorbix::records::log_index
