// The session list of the current store and the token telemetry of the
// legacy store, whose table and column names are probed before use.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <set>
#include <variant>

// Complete, so that a Json argument is never tried as a parsed record by safe_int.
#include <simdjson.h>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/opencode/internal.hpp"
#include "vorbix/platform/errors.hpp"

namespace vorbix::agents::opencode {

namespace sqlite = platform::sqlite;
using internal::logger;

namespace {

// The first candidate that is present; only these fixed names ever reach
// the statement text.
template <std::size_t N>
std::optional<std::string> first_present(const std::array<const char*, N>& candidates,
                                         const std::vector<std::string>& present) {
  // The order of the candidates decides, not that of the database: with {"messages", "message"}
  // and both tables present, "messages" is chosen.
  for (const char* name : candidates) {
    if (std::find(present.begin(), present.end(), name) != present.end()) return std::string(name);
  }
  return std::nullopt;
}

// Matches on the kind string of the project's own Error; an exception of another type gives false,
// which makes _query_token_usage rethrow it.
bool is_operational(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error && error->kind() == "OperationalError";
}

// Running sums over the legacy message rows, fed one row at a time by _query_token_usage.
struct Totals {
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, api_calls = 0;

  void add(const sqlite::Row& row) {
    // front() needs a row with at least one value, which the caller checks first. The statement
    // selects the token column alone, so it is the first value; a NULL or non-text value is
    // skipped.
    const auto* text = std::get_if<std::string>(&row.values.front());
    if (!text) return;
    const auto value = platform::json::try_loads(*text);
    if (!value || !value->is_object()) return;
    using platform::json::member;
    input += base::safe_int(member(*value, "input"));
    output += base::safe_int(member(*value, "output"));
    const Json& cache = member(*value, "cache");
    // Cache counts come in two shapes: nested, as in {"cache": {"read": 5}}, or flat, as in
    // {"cache.read": 5}. The flat keys are read only when `cache` is not an object, so a row
    // holding both shapes is not counted twice.
    if (cache.is_object()) {
      cache_read += base::safe_int(member(cache, "read"));
      cache_write += base::safe_int(member(cache, "write"));
    } else {
      cache_read += base::safe_int(member(*value, "cache.read"));
      cache_write += base::safe_int(member(*value, "cache.write"));
    }
    // Counts each row whose text parsed to a JSON object, even when its token counts are zero or
    // absent; rows rejected above leave the counter alone.
    ++api_calls;
  }
};

}  // namespace

// Sessions come newest first by time_updated. A missing store or missing columns give an empty
// list, the same as a repository without sessions.
std::vector<Json> OpenCodeAdapter::list_sessions(const Path& repo_root) const {
  const auto current = _current_db();
  if (!current) return {};
  std::vector<Json> sessions;
  try {
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", {"id", "directory", "title", "time_updated"})) return {};
    const auto filter = internal::repository_filter(repo_root);
    conn.query("SELECT id,title,time_updated,directory FROM session WHERE " + filter.sql +
                   " ORDER BY time_updated DESC",
               filter.params, [&](const sqlite::Row& row) {
                 if (!filter.holds(row.text("directory").value_or(""))) return true;
                 const auto id = row.text("id");
                 // An id of "0" is treated like an empty one: the row is dropped and the scan goes
                 // on.
                 if (!id || id->empty() || *id == "0") return true;
                 sessions.push_back(Json{{"id", *id},
                                         {"title", row.text("title").value_or("")},
                                         {"updated_at", row.integer("time_updated").value_or(0)}});
                 return true;
               });
  } catch (const std::exception&) {
    // Rows gathered before the failure are discarded, so a caller gets the full list or an empty
    // one.
    return {};
  }
  return sessions;
}

// Keeps the newest-first order of list_sessions, and can read `id` as a string unchecked because
// that method stores one in each entry.
std::vector<std::string> OpenCodeAdapter::list_session_ids(const Path& repo_root) const {
  std::vector<std::string> ids;
  for (const Json& session : list_sessions(repo_root)) ids.push_back(session["id"].get<std::string>());
  return ids;
}

// Stops exceptions here: _query_token_usage rethrows what is not an operational error, and this
// turns it into a logged "no telemetry".
std::optional<base::AgentTelemetry> OpenCodeAdapter::get_telemetry_for_session(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _extract_opencode_telemetry(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("OpenCode telemetry extraction failed: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// The session's telemetry from the current store: its token aggregate, the
// step-finish part of each response, the model and the tool parts; none
// when the store holds no usage of the session.
std::optional<base::AgentTelemetry> current_store_telemetry(const Path& repo_root, const std::string& session_id,
                                                            bool named) {
  const auto current = OpenCodeAdapter::_current_db();
  if (!current) return std::nullopt;
  std::optional<internal::SessionRead> read;
  try {
    const auto conn = internal::open_store(*current);
    // `named` becomes read_session's `anywhere`, which lifts the repository check for a session
    // the caller named.
    read = internal::read_session(conn, repo_root, session_id, internal::ReadView::telemetry,
                                  tool_histogram::governed_memory_keys(repo_root), named);
  } catch (const std::exception& e) {
    // An unreadable current store holds no session to read: the legacy one may.
    logger().debug("OpenCode current store unreadable: {}", e.what());
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  // The sum is taken before the comparison, so a single non-zero count is enough: 0 input, 0
  // output and 12 cache reads still count as spent.
  const bool spent = read->input + read->output + read->reasoning + read->cache_read + read->cache_write > 0;
  // Either sign of use suffices: a session with step-finish parts but zero tokens is reported.
  // With neither, returning none lets the caller go on to the legacy store.
  if (read->responses == 0 && !spent) return std::nullopt;
  base::AgentTelemetry telemetry;
  telemetry.tokens = read->token_record();
  telemetry.model = read->model;
  telemetry.api_call_count = read->responses;
  telemetry.completeness = "complete";
  auto [breakdown, usage] = read->histogram.result();
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.vorbix_tool_usage = std::move(usage);
  return telemetry;
}

}  // namespace

// Tries the current store first and the legacy store only when that yields nothing, so the counts
// of the two are never added together.
std::optional<base::AgentTelemetry> OpenCodeAdapter::_extract_opencode_telemetry(
    const Path& repo_root, const std::optional<std::string>& session_id) {
  // A session the caller names carries its tokens to whichever repository
  // its commit went; one only guessed for this repository must have run in it.
  const bool named = session_id && !session_id->empty();
  // May still be empty when no id was given and none could be read for the repository; the current
  // store is then skipped, and the legacy query picks a session itself.
  const auto chosen = named ? session_id : _read_session_id(repo_root);
  if (chosen) {
    if (auto telemetry = current_store_telemetry(repo_root, *chosen, named)) return telemetry;
  }
  const auto legacy = _find_db_for_repo(repo_root);
  if (!legacy) return std::nullopt;
  std::optional<sqlite::Database> conn;
  try {
    conn.emplace(internal::open_store(*legacy));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return _query_token_usage(*conn, chosen);
}

// Finds the table and columns by probing, then sums the token JSON of the selected rows. A schema
// without a known message table or token column gives none.
std::optional<base::AgentTelemetry> OpenCodeAdapter::_query_token_usage(const sqlite::Database& conn,
                                                                        const std::optional<std::string>& session_id) {
  try {
    std::vector<std::string> tables;
    conn.query("SELECT name FROM sqlite_master WHERE type='table'", {}, [&tables](const sqlite::Row& row) {
      tables.push_back(row.text("name").value_or(""));
      return true;
    });
    const auto table = first_present(std::array{"messages", "message"}, tables);
    if (!table) return std::nullopt;
    const auto columns = conn.columns(*table);
    const auto token_col = first_present(std::array{"tokens", "usage", "token_usage"}, columns);
    if (!token_col) return std::nullopt;
    // Optional, unlike the token column: without it the statement gets no WHERE clause and the
    // sums cover the whole table.
    const auto session_col = first_present(std::array{"session_id", "sessionID"}, columns);

    // Identifiers cannot be bound as parameters, so they are joined into the text; the session id
    // is a value and is bound below.
    std::string sql = "SELECT " + *token_col + " FROM " + *table;
    std::vector<sqlite::Value> params;
    if (session_col && session_id && !session_id->empty()) {
      sql += " WHERE " + *session_col + " = ?";
      params.emplace_back(*session_id);
    } else if (session_col) {
      // With no id given, the session owning the row of highest rowid is taken, and all of its
      // rows are summed, not just that last one.
      sql += " WHERE " + *session_col + " = (SELECT " + *session_col + " FROM " + *table +
             " ORDER BY rowid DESC LIMIT 1)";
    }
    Totals totals;
    conn.query(sql, params, [&totals](const sqlite::Row& row) {
      if (!row.values.empty()) totals.add(row);
      return true;
    });
    // No usable row means no telemetry, which keeps an empty session distinct from one whose
    // recorded counts are zero.
    if (totals.api_calls == 0) return std::nullopt;
    base::AgentTelemetry telemetry;
    // The model and tool fields stay at their defaults here, since only the token column was read.
    telemetry.tokens = token_record(totals.input, totals.output, totals.cache_read, totals.cache_write);
    telemetry.api_call_count = totals.api_calls;
    telemetry.completeness = "complete";
    return telemetry;
  } catch (const std::exception& e) {
    // An operational error from the database counts as "no usage here"; anything else is rethrown
    // unchanged for get_telemetry_for_session to log.
    if (is_operational(e)) return std::nullopt;
    throw;
  }
}

}  // namespace vorbix::agents::opencode
