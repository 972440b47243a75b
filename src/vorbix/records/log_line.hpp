#pragma once
// One line of the attestation log: its members, its two shapes, its one
// writer and its one reader. The post-commit script composes its own lines
// (and its "is it logged" test) from the constants here.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::records {

// The reason a commit carried no attestation (the word the post-commit
// script passes) and the `event` its log line gets; the only two events.
inline constexpr std::string_view EVENT_SKIPPED = "attestation_skipped";
inline constexpr std::string_view EVENT_UNATTESTED = "commit_unattested";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RECORD_REASON_EVENTS{{
    {"skipped", EVENT_SKIPPED},
    {"unattested", EVENT_UNATTESTED},
}};

// A full commit sha: 40 lowercase hex digits (SHA-1) or 64 (SHA-256).
inline constexpr std::string_view GIT_HASH_RE = "^[0-9a-f]{40}([0-9a-f]{24})?$";
bool is_valid_commit_hash(std::string_view value);

// The member that keeps the start of the stored agent call that made the
// commit (epoch seconds): the call is spent by that commit. Local only:
// never uploaded.
inline constexpr const char* AGENT_CALL_START_KEY = "agent_call_start";

// Which writer a line came from. The tool writes `full` lines; the
// post-commit script, without the tool, writes `reduced` ones, which a
// later run completes into full ones. A shape is told by the line's
// members, never by its spacing (a rewrite by an older version re-spaced
// the script's lines): a reduced line holds only members of one of the
// script's two forms, its summary empty.
enum class LineShape { full, reduced };

// What a commit's full line starts with (the script's "is it logged" test).
inline constexpr std::string_view FULL_COMMIT_OPENING = "{\"commit\": \"";

// The reduced line's members in order: with an event (a commit without an
// attestation) and without (an attestation archived as it is).
inline constexpr std::array<std::string_view, 5> REDUCED_EVENT_MEMBERS{"event", "commit", "branch", "timestamp",
                                                                       "synced"};
inline constexpr std::array<std::string_view, 6> REDUCED_ATTESTED_MEMBERS{"commit",  "branch",  "timestamp",
                                                                          "agent",   "summary", "synced"};

// The lines of the text split at LF, CR LF and CR, endings dropped; the
// empty piece after a final line end is not a line. Other bytes, even odd
// ones, stay in their line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Python's truthiness of a loaded value: present and not null, false, 0,
// "" or an empty list or map.
bool is_set(const Json* value) noexcept;
bool is_set(const Json& object, std::string_view key) noexcept;

// A decoded line: its members (an object) and the shape it was written in.
struct LogLine {
  Json value;
  LineShape shape = LineShape::full;
};
// The shape of a decoded line, and of a raw one (full when it does not
// decode).
LineShape shape_of_members(const Json& value);
LineShape shape_of(std::string_view raw);
// The line decoded; none for a blank line or one that is no JSON object.
std::optional<LogLine> decode_line(std::string_view raw);

// The bytes of a full line: ", " and ": " separators, key order kept,
// every character outside ASCII escaped.
std::string encode_line(const Json& entry);

// The full line of an archived record: its commit, branch, time, agent
// ("unknown" for none), summary, unsynced, the event when given, and the
// record's optional members that are set; the call start only with a
// session.
Json full_line(const Json& record, const std::string& commit, const std::string& branch,
               const std::optional<std::string>& event, std::optional<double> call_start);

// The reduced line with each text member's value (event, commit, branch,
// timestamp, agent) as `value_text(key)` writes it: JSON text, or the
// shell's expression that makes it. The one composition of both of the
// script's lines and of the tool's copy of them.
std::string compose_reduced(bool with_event, const std::function<std::string(std::string_view key)>& value_text);

// What a reduced line holds.
struct ReducedFacts {
  std::optional<std::string> event;  // set: the event line; unset: the archived attestation's
  std::string commit;
  std::string branch;
  std::string timestamp;
  std::string agent;  // only without an event
};
std::string reduced_line(const ReducedFacts& facts);

// The bytes a commit's full line starts with.
std::string logged_pattern(std::string_view commit);

}  // namespace vorbix::records
