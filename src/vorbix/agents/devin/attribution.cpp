// Which of the repository's Devin sessions mention a batch of commits, and
// the `git commit` messages of its sessions.
#include <algorithm>
#include <cmath>
#include <set>

#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/devin/internal.hpp"

namespace vorbix::agents::devin {

namespace sqlite = platform::sqlite;

namespace {

// Appends each session once per sha, in the order of the first row that
// linked them.
class Linker {
 public:
  explicit Linker(base::ShaSessions& out) : out_(out) {}
  void link(const std::string& sha, const std::string& session) {
    if (seen_.emplace(sha, session).second) out_[sha].push_back(session);
  }

 private:
  base::ShaSessions& out_;
  std::set<std::pair<std::string, std::string>> seen_;
};

// The sessions in slices that, with `reserved` further parameters, stay
// within the statement's parameter limit. A store with tens of thousands of
// sessions would otherwise fail the statement and lose every finding.
template <typename Fn>
void for_each_slice(const std::vector<std::string>& sessions, std::size_t reserved, int limit, Fn&& fn) {
  const std::size_t room = limit > 0 && static_cast<std::size_t>(limit) > reserved ? limit - reserved : 1;
  for (std::size_t begin = 0; begin < sessions.size(); begin += room) {
    const std::size_t end = std::min(sessions.size(), begin + room);
    std::string marks;
    std::vector<sqlite::Value> params;
    for (std::size_t i = begin; i < end; ++i) {
      marks += i == begin ? "?" : ",?";
      params.emplace_back(sessions[i]);
    }
    fn(marks, std::move(params));
  }
}

std::optional<double> number(const sqlite::Value* value) {
  if (!value) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(value)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(value)) return *d;
  return std::nullopt;
}

// Where the first `git commit` that a message's tool calls run makes its
// commit; none when they run none.
std::optional<std::string> commit_directory_of(const std::string& message, const std::string& cwd) {
  const auto parsed = platform::json::try_loads(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& calls = platform::json::member(*parsed, "tool_calls");
  if (!calls.is_array()) return std::nullopt;
  for (const Json& call : calls) {
    const Json& command = platform::json::member(platform::json::member(call, "arguments"), "command");
    if (!command.is_string()) continue;
    if (auto directory = base::commit_directory(command.get_ref<const std::string&>(), cwd)) return directory;
  }
  return std::nullopt;
}

}  // namespace

// Mentions only: which call made a commit is the producer rule's to decide
// (agents/producer), from commit_calls.
base::ShaSessions DevinAdapter::sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                                    std::optional<double> /*since*/,
                                                    const std::optional<std::map<std::string, double>>& /*commit_times*/)
    const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    const auto sessions = _query_repo_sessions(repo_root);
    if (sessions.empty()) return {};
    const auto db_path = _session_db_path();
    if (!db_path) return {};
    const auto conn = _connect(*db_path);
    if (!conn) return {};

    const auto& prefixes = matcher.prefixes();
    std::string likes;
    std::vector<sqlite::Value> like_params;
    for (const auto& prefix : prefixes) {
      likes += likes.empty() ? "chat_message LIKE ?" : " OR chat_message LIKE ?";
      like_params.emplace_back("%" + prefix + "%");
    }
    base::ShaSessions found;
    Linker linker(found);
    for_each_slice(sessions, like_params.size(), conn->max_parameters(),
                   [&](const std::string& marks, std::vector<sqlite::Value> params) {
                     params.insert(params.end(), like_params.begin(), like_params.end());
                     conn->query("SELECT session_id, chat_message FROM message_nodes WHERE session_id IN (" + marks +
                                     ") AND (" + likes + ")",
                                 params, [&](const sqlite::Row& row) {
                                   const auto* session = std::get_if<std::string>(row.get("session_id"));
                                   const auto* message = std::get_if<std::string>(row.get("chat_message"));
                                   if (!session || !message) return true;
                                   for (const auto& sha : matcher.found_in(*message)) linker.link(sha, *session);
                                   return true;
                                 });
                   });
    return found;
  } catch (const std::exception& e) {
    internal::logger().debug("Devin session scan failed: {}", e.what());
    return {};
  }
}

std::vector<base::CommitCall> DevinAdapter::commit_calls(const Path& repo_root, double since) const {
  std::vector<base::CommitCall> calls;
  try {
    const auto sessions = _query_repo_sessions(repo_root);
    if (sessions.empty()) return {};
    const auto db_path = _session_db_path();
    if (!db_path) return {};
    const auto conn = _connect(*db_path);
    if (!conn) return {};
    // The store keeps a message's time, not the command's end: each call is
    // its session's message, in the repository its session belongs to.
    const sqlite::Value low = static_cast<std::int64_t>(std::floor(since));
    for_each_slice(sessions, 1, conn->max_parameters(), [&](const std::string& marks, std::vector<sqlite::Value> params) {
      params.push_back(low);
      // LIKE is only a prefilter: the shell-aware reading of each tool
      // call's command decides.
      conn->query("SELECT session_id, created_at, chat_message FROM message_nodes WHERE session_id IN (" + marks +
                      ") AND chat_message LIKE '%commit%' AND created_at >= ?",
                  params, [&](const sqlite::Row& row) {
                    const auto* session = std::get_if<std::string>(row.get("session_id"));
                    const auto* message = std::get_if<std::string>(row.get("chat_message"));
                    const auto created = number(row.get("created_at"));
                    if (!session || !message || !created || *created < since) return true;
                    if (const auto directory = commit_directory_of(*message, repo_root.string()))
                      calls.push_back({*session, *directory, *created, std::nullopt});
                    return true;
                  });
    });
  } catch (const std::exception& e) {
    internal::logger().debug("Devin commit call scan failed (best-effort): {}", e.what());
  }
  return calls;
}

}  // namespace vorbix::agents::devin
