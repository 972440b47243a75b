// Which OpenCode sessions on this machine produced or mention a batch of
// commits, from the tool parts of the current store. OpenCode keeps its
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

std::optional<double> OpenCodeAdapter::_commit_call_time(const std::string& data,
                                                         std::optional<std::int64_t> part_created_ms) {
  if (!contains(data, "git commit")) return std::nullopt;
  const auto part = platform::json::try_loads(data);
  if (!part || !part->is_object() || platform::json::member(*part, "type") != "tool") return std::nullopt;
  if (platform::json::member(*part, "tool") != "bash") return std::nullopt;
  const Json& state = platform::json::member(*part, "state");
  const Json& command = platform::json::member(platform::json::member(state, "input"), "command");
  if (!command.is_string() || !contains(command.get_ref<const std::string&>(), "git commit")) return std::nullopt;
  // The call's own start, else the moment the part was written.
  if (auto started = number(platform::json::member(platform::json::member(state, "time"), "start"))) {
    return *started / 1000.0;
  }
  if (part_created_ms) return static_cast<double>(*part_created_ms) / 1000.0;
  return std::nullopt;
}

base::ShaSessions OpenCodeAdapter::sessions_mentioning(const Path& /*repo_root*/, const std::vector<std::string>& shas,
                                                       std::optional<double> since,
                                                       const std::optional<std::map<std::string, double>>& commit_times)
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
    // read. A prefix of a wanted sha or a commit call is all a part can offer.
    std::string sql =
        "SELECT part.session_id AS session_id, part.time_created AS time_created, part.data AS data FROM part "
        "JOIN session ON session.id = part.session_id WHERE (part.data LIKE '%git commit%'";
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
    base::ShaSessions producers;
    auto add = [](base::ShaSessions& into, const std::string& sha, const std::string& session) {
      auto& ids = into[sha];
      if (std::find(ids.begin(), ids.end(), session) == ids.end()) ids.push_back(session);
    };
    conn.query(sql, params, [&](const sqlite::Row& row) {
      const auto session = row.text("session_id");
      const auto data = row.text("data");
      if (!session || session->empty() || !data) return true;
      for (const auto& sha : matcher.found_in(*data)) add(found, sha, *session);
      if (!commit_times) return true;
      const auto t = _commit_call_time(*data, row.integer("time_created"));
      if (!t) return true;
      for (const auto& [sha, committed] : *commit_times) {
        if (*t >= committed - base::PRODUCER_WINDOW_SECONDS && *t <= committed + 1.0) add(producers, sha, *session);
      }
      return true;
    });
    return base::merge_scan(found, producers);
  } catch (const std::exception& e) {
    logger().debug("OpenCode session scan failed: {}", e.what());
    return {};
  }
}

}  // namespace vorbix::agents::opencode
