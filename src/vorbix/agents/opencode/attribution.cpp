// Which OpenCode sessions on this machine mention a batch of commits, and
// the `git commit` calls of the current store's tool parts. OpenCode keeps its
// times in milliseconds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/opencode/internal.hpp"

namespace vorbix::agents::opencode {

namespace sqlite = platform::sqlite;
using internal::logger;

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

std::optional<double> number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

std::optional<base::CommitCall> OpenCodeAdapter::_commit_call(const std::string& data,
                                                              std::optional<std::int64_t> part_created_ms,
                                                              const std::string& session_directory) {
  if (!contains(data, "commit")) return std::nullopt;
  const auto part = platform::json::try_loads(data);
  if (!part || !part->is_object() || platform::json::member(*part, "type") != "tool") return std::nullopt;
  if (platform::json::member(*part, "tool") != "bash") return std::nullopt;
  const Json& state = platform::json::member(*part, "state");
  const Json& command = platform::json::member(platform::json::member(state, "input"), "command");
  if (!command.is_string()) return std::nullopt;
  // The call's own workdir, else the session's directory, is where the line starts.
  const Json& workdir = platform::json::member(platform::json::member(state, "input"), "workdir");
  const std::string start_dir = workdir.is_string() && !workdir.get_ref<const std::string&>().empty()
                                    ? workdir.get<std::string>()
                                    : session_directory;
  const auto directory = base::commit_directory(command.get_ref<const std::string&>(), start_dir);
  if (!directory) return std::nullopt;
  // The call's own start, else the moment the part was written; a part
  // still running has no end.
  const Json& time = platform::json::member(state, "time");
  base::CommitCall call;
  call.directory = *directory;
  if (auto started = number(platform::json::member(time, "start"))) {
    call.start = *started / 1000.0;
  } else if (part_created_ms) {
    call.start = static_cast<double>(*part_created_ms) / 1000.0;
  } else {
    return std::nullopt;
  }
  if (auto ended = number(platform::json::member(time, "end"))) call.end = *ended / 1000.0;
  // A command that exited non-zero (a refused commit does), a call that
  // errored or was denied, made no commit.
  const Json& exit = platform::json::member(platform::json::member(state, "metadata"), "exit");
  const Json& output = platform::json::member(state, "output");
  call.made_no_commit = platform::json::member(state, "status") == "error" ||
                        (exit.is_number() && exit.get<double>() != 0) ||
                        (output.is_string() && base::refused_commit_output(output.get_ref<const std::string&>()));
  return call;
}

// Mentions only: which call made a commit is the producer rule's to decide
// (agents/producer), from commit_calls.
base::ShaSessions OpenCodeAdapter::sessions_mentioning(const Path& /*repo_root*/, const std::vector<std::string>& shas,
                                                       std::optional<double> since,
                                                       const std::optional<std::map<std::string, double>>& /*commit_times*/)
    const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    const auto current = _current_db();
    if (!current) return {};
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", {"id", "time_updated"}) ||
        !_has_columns(conn, "part", {"session_id", "time_created", "data"})) {
      return {};
    }
    // Only sessions and parts written since `since`: old history is never
    // read. A prefix of a wanted sha is all a part can offer.
    std::string sql =
        "SELECT part.session_id AS session_id, part.data AS data FROM part "
        "JOIN session ON session.id = part.session_id WHERE (0";
    std::vector<sqlite::Value> params;
    for (const auto& prefix : matcher.prefixes()) {
      sql += " OR part.data LIKE ?";
      params.emplace_back("%" + prefix + "%");
    }
    sql += ")";
    if (since) {
      const auto since_ms = static_cast<std::int64_t>(std::floor(*since * 1000.0));
      sql += " AND session.time_updated >= ? AND part.time_created >= ?";
      params.emplace_back(since_ms);
      params.emplace_back(since_ms);
    }
    base::ShaSessions found;
    conn.query(sql, params, [&](const sqlite::Row& row) {
      const auto session = row.text("session_id");
      const auto data = row.text("data");
      if (!session || session->empty() || !data) return true;
      for (const auto& sha : matcher.found_in(*data)) {
        auto& ids = found[sha];
        if (std::find(ids.begin(), ids.end(), *session) == ids.end()) ids.push_back(*session);
      }
      return true;
    });
    return found;
  } catch (const std::exception& e) {
    logger().debug("OpenCode session scan failed: {}", e.what());
    return {};
  }
}

std::vector<base::CommitCall> OpenCodeAdapter::commit_calls(const Path& /*repo_root*/, double since) const {
  std::vector<base::CommitCall> calls;
  try {
    const auto current = _current_db();
    if (!current) return {};
    const auto conn = internal::open_store(*current);
    if (!_has_columns(conn, "session", {"id", "time_updated", "directory"}) ||
        !_has_columns(conn, "part", {"session_id", "time_created", "data"})) {
      return {};
    }
    // A part is written when its call starts and rewritten when it ends, so
    // its creation time bounds the call's start. LIKE is only a prefilter:
    // the shell-aware reading decides which commands run `git commit`.
    const auto since_ms = static_cast<std::int64_t>(std::floor(since * 1000.0));
    conn.query(
        "SELECT part.session_id AS session_id, session.directory AS directory, part.time_created AS time_created, "
        "part.data AS data FROM part JOIN session ON session.id = part.session_id "
        "WHERE part.data LIKE '%commit%' AND session.time_updated >= ? AND part.time_created >= ?",
        {sqlite::Value(since_ms), sqlite::Value(since_ms)}, [&](const sqlite::Row& row) {
          const auto session = row.text("session_id");
          const auto data = row.text("data");
          if (!session || session->empty() || !data) return true;
          auto call = _commit_call(*data, row.integer("time_created"), row.text("directory").value_or(""));
          if (!call || call->start < since) return true;
          call->session_id = *session;
          calls.push_back(std::move(*call));
          return true;
        });
  } catch (const std::exception& e) {
    logger().debug("OpenCode commit call scan failed: {}", e.what());
  }
  return calls;
}

}  // namespace vorbix::agents::opencode
