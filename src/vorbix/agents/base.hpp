#pragma once
// The base every agent adapter derives from, with the defaults of the members
// an adapter leaves out, and the helpers the adapters share: telemetry record,
// commit-sha matching, tolerant integers and ISO times.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::agents::session_facts {
struct SessionFacts;  // the local-only facts of one session (session analysis)
}
namespace simdjson::dom {
class element;
}

namespace vorbix::agents::base {

using Path = std::filesystem::path;
using session_facts::SessionFacts;

// A session produced a commit when its `git commit` call lies at most this
// many seconds before the commit's time (1 s after it is tolerated, as git
// keeps whole seconds). Five minutes leave room for slow pre-commit hooks.
inline constexpr double PRODUCER_WINDOW_SECONDS = 300.0;

// Which parts of the local session facts an adapter fills.
struct SessionContextCapabilities {
  bool tokens = false;
  bool trace = false;
  bool writes = false;
  bool steps = false;
  bool makeup = false;
  Json to_json() const;  // {"tokens", "trace", "writes", "steps", "makeup"} in that order
};

// One session's uploaded telemetry. Every field is optional; to_dict() writes
// the fields that are set, in declaration order.
struct AgentTelemetry {
  std::optional<Json> tokens;  // token record
  std::optional<std::string> model;
  std::optional<std::int64_t> api_call_count;
  std::optional<std::string> completeness;      // "complete", "partial"
  std::optional<std::string> session_id_match;  // "explicit", "heuristic"
  std::optional<Json> tool_breakdown;
  std::optional<Json> vorbix_tool_usage;
  std::optional<Json> skill_calls;
  std::optional<Json> memory_reads;
  std::optional<Json> subagent_tokens;
  std::optional<Json> context_makeup;
  std::optional<Json> skills_used;

  Json to_dict() const;
};

// The commits of one scan: shas given once, matched by whole hex tokens.
class ShaMatcher {
 public:
  // Values that are not hex text of at least 7 digits are ignored; case is
  // folded to lower.
  explicit ShaMatcher(const std::vector<std::string>& shas);

  // False when there is nothing to match.
  explicit operator bool() const { return !shas_.empty(); }
  const std::vector<std::string>& shas() const { return shas_; }

  // The distinct 7-digit prefixes of the shas, in order, for SQL LIKE
  // prefilters; the same sequence on every call.
  const std::vector<std::string>& prefixes() const { return prefixes_; }

  // The shas that `text` names: a mention is a whole token of 7 to 64
  // lowercase hex digits (not inside a longer run of letters, digits or "_")
  // that is a prefix of a wanted sha. In order of first mention.
  std::vector<std::string> found_in(std::string_view text) const;

  struct Scan {
    std::vector<std::string> mentioned;
    std::vector<std::string> produced;
  };
  // The epoch seconds of a `git commit` call on one transcript line, or none.
  using CallTime = std::function<std::optional<double>(std::string_view line)>;
  // Reads the transcript once, line by line. A sha is produced when some
  // line's call time t satisfies commit_time - PRODUCER_WINDOW_SECONDS <= t
  // <= commit_time + 1. A missing or unreadable file gives an empty scan.
  Scan scan_transcript(const Path& transcript, const std::map<std::string, double>& commit_times,
                       const CallTime& call_time) const;

 private:
  std::vector<std::string> shas_;
  std::vector<std::string> prefixes_;
  std::multimap<std::string, std::size_t, std::less<>> by_prefix_;
  // A bit per hash slot of the wanted prefixes: most hex tokens are turned
  // away here without a look-up.
  static constexpr std::size_t kPrefixFilterWords = 1024;
  std::vector<std::uint64_t> prefix_filter_;
  void index_prefix(std::string_view prefix);
};

// sha -> session ids.
using ShaSessions = std::map<std::string, std::vector<std::string>>;

// Per sha, the producing sessions when there are any, else the mentioning
// ones, each id once (first-seen order); shas with neither are left out.
ShaSessions merge_scan(const ShaSessions& found, const ShaSessions& producers);

// An integer for any JSON value or text: integers as they are, floats
// truncated, booleans 0/1, decimal text (blanks around allowed); 0 for null
// and anything else. Never throws.
std::int64_t safe_int(const Json& value) noexcept;
std::int64_t safe_int(std::string_view text) noexcept;
// The same for a value of a parsed JSON Lines record (its own name: an
// overload would make every safe_int(Json) call weigh a conversion to it).
std::int64_t safe_int_value(const simdjson::dom::element& value) noexcept;

// Epoch seconds of an ISO 8601 text, under the name the adapters use.
using platform::time::parse_iso_time;

// What the session commands receive: the facts, or the reason there are none.
struct SessionFactsResult {
  std::shared_ptr<SessionFacts> facts;
  std::optional<std::string> reason;  // "store-missing", "session-missing", "parse-error"
};

// An agent adapter. Subclasses set the identity in their constructor and
// override what they support; every default here is safe to call and never
// throws. Adapters keep no state between calls.
class AgentAdapter {
 public:
  AgentAdapter() = default;
  virtual ~AgentAdapter() = default;
  AgentAdapter(const AgentAdapter&) = delete;
  AgentAdapter& operator=(const AgentAdapter&) = delete;

  // Canonical agent name ("claude-code", "codex-cli" ...).
  const std::string& name() const { return name_; }
  const std::string& provider() const { return provider_; }
  // Environment variables carrying the agent's own session id, in order.
  const std::vector<std::string>& session_id_env_vars() const { return session_id_env_vars_; }
  const SessionContextCapabilities& session_context_capabilities() const { return capabilities_; }
  // What callers read when no adapter resolves: nothing is supported.
  static SessionContextCapabilities default_session_context_capabilities() { return {}; }

  // True when the agent is active in this process's environment. [false]
  virtual bool detect() const { return false; }
  // The repository's current session id from the agent's store. [none]
  virtual std::optional<std::string> get_session_id(const Path& repo_root) const;
  // Telemetry of a session (none: the newest for the repository). [none]
  virtual std::optional<AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
  // sha -> ids of sessions that produced or mention it; transcripts last
  // changed before `since` (epoch seconds) are skipped unread. [empty]
  virtual ShaSessions sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                          std::optional<double> since = std::nullopt,
                                          const std::optional<std::map<std::string, double>>& commit_times =
                                              std::nullopt) const;
  // Local-only facts of a session. [none]
  virtual std::shared_ptr<SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
  // Why get_session_facts gave none; may throw. [none]
  virtual std::optional<std::string> session_facts_failure_reason(
      const Path& repo_root, const std::optional<std::string>& session_id) const;
  // Session ids, most recently active first. [empty]
  virtual std::vector<std::string> list_session_ids(const Path& repo_root) const;
  // Maps with "id" each. [one {"id"} per list_session_ids entry]
  virtual std::vector<Json> list_sessions(const Path& repo_root) const;
  // Hook rows (maps with type, event, matcher, if, command, phase,
  // user_level) for the hook installer. [empty]
  virtual std::vector<Json> get_hook_configs() const { return {}; }
  // The session-start row. [none]
  virtual std::optional<Json> get_session_start_config() const { return std::nullopt; }
  // {"kind": "permission"|"question", "text"} from an attention hook payload.
  // [none]
  virtual std::optional<Json> map_attention_event(const Json& payload) const;
  // True when the npx skills package already placed the platform skills for
  // this agent. [false]
  virtual bool npx_covers_skills(const Path& repo_root) const { return false; }
  // Writes skill maps in the agent's layout. [nothing]
  virtual void write_skills(const Path& repo_root, const std::vector<Json>& skills) const {}

  // The facts, or when there are none the adapter's reason for it:
  // "parse-error" when building the facts threw, none when asking for the
  // reason did. Not meant to be overridden; never throws.
  SessionFactsResult get_session_facts_result(const Path& cwd,
                                              const std::optional<std::string>& session_id = std::nullopt) const;

 protected:
  std::string name_;
  std::string provider_;
  std::vector<std::string> session_id_env_vars_;
  SessionContextCapabilities capabilities_;
};

}  // namespace vorbix::agents::base
