// The local-only facts of one OpenCode session, from its session row's token
// aggregate and the tool calls among its parts.

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/opencode/internal.hpp"
#include "vorbix/agents/session_facts.hpp"

namespace vorbix::agents::opencode {

namespace sqlite = platform::sqlite;
namespace sf = session_facts;
using internal::logger;

// A missing store, a missing or empty id and an unreadable session all give null; a store that
// throws is logged at debug level and gives null too, so callers test one value.
std::shared_ptr<base::SessionFacts> OpenCodeAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto current = _current_db();
  if (!current || !session_id || session_id->empty()) return nullptr;
  try {
    const auto conn = internal::open_store(*current);
    // The `anywhere` argument keeps its default of false, so a session from outside the repository
    // gives none, as does a session table lacking the token columns. The facts view fills the
    // trace, written files and commands and leaves the histogram untouched.
    auto walk = internal::read_session(conn, repo_root, *session_id, internal::ReadView::facts);
    if (!walk) return nullptr;
    auto facts = std::make_shared<base::SessionFacts>();
    facts->session_id = session_id;
    facts->context_window = Json{{"used", nullptr}, {"window", nullptr}};
    facts->trace = walk->trace.finalize();
    // Counts tool parts that have a string name and an object input; a session of text parts alone
    // reports false.
    facts->trace_supported = walk->tools > 0;
    facts->written_files = walk->written;
    facts->writes_in_trace = true;
    // Reads the trace and written files out of `facts`, so both must be assigned before this call.
    facts->steps = sf::derive_activity_steps(facts->trace, facts->written_files, walk->commands);
    facts->tokens = walk->token_record();
    return facts;
  } catch (const std::exception& e) {
    logger().debug("OpenCode session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

// Repeats the early checks of get_session_facts in the same order, then looks at the session row
// alone to tell an absent session from an unreadable one.
std::optional<std::string> OpenCodeAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto current = _current_db();
  if (!current) return "store-missing";
  if (!session_id || session_id->empty()) return "session-missing";
  try {
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", {"id", "directory"})) return "parse-error";
    const auto filter = internal::repository_filter(repo_root);
    bool found = false;
    conn.query("SELECT directory FROM session WHERE id = ? LIMIT 1", {*session_id}, [&](const sqlite::Row& row) {
      found = filter.holds(row.text("directory").value_or(""));
      return false;
    });
    // A row that belongs to the repository shows the session exists, so the failure lay in reading
    // it.
    return found ? "parse-error" : "session-missing";
  } catch (const std::exception&) {
    return "parse-error";
  }
}

}  // namespace vorbix::agents::opencode
