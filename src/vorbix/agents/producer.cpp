#include "vorbix/agents/producer.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::producer {

namespace stdfs = std::filesystem;

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.producer"); }

std::optional<std::string> resolved(const Path& p) {
  std::error_code ec;
  const Path absolute = stdfs::absolute(p, ec);
  if (ec) return std::nullopt;
  const Path out = stdfs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Began before the commit, as git keeps whole seconds, and not so long
// before it that the call belongs to other work.
bool began_in_time(const base::CommitCall& call, double commit_time) {
  return call.start < commit_time + 1.0 && call.start >= commit_time - base::PRODUCER_WINDOW_SECONDS;
}

bool running_at(const base::CommitCall& call, double commit_time) {
  return !call.end || *call.end >= commit_time;
}

}  // namespace

bool AgentCall::same_session(const AgentCall& other) const {
  return adapter && other.adapter && adapter->name() == other.adapter->name() &&
         call.session_id == other.call.session_id;
}

namespace {

// The git directory that the checkout at `root` shares with its other work
// trees, resolved, so that two paths to one directory compare equal.
std::optional<std::string> common_git_dir(const Path& root) {
  const std::optional<Path> common = platform::git::checkout_common_dir(root);
  if (!common) return std::nullopt;
  return resolved(*common);
}

}  // namespace

bool lies_inside(const std::string& directory, const Path& repo_root) {
  if (directory.empty()) return false;
  const auto real_repo = resolved(repo_root);
  const auto real_dir = resolved(Path(directory));
  if (!real_repo || !real_dir) return false;
  if (*real_dir == *real_repo) return true;
  if (platform::text::starts_with(*real_dir, *real_repo + "/")) {
    if (!platform::git::checkout_between(Path(*real_dir), Path(*real_repo))) return true;
  }
  // Another work tree of the same repository (`git worktree add`): one
  // common git directory.
  const auto checkout = platform::git::enclosing_work_tree(Path(*real_dir));
  if (!checkout || checkout->string() == *real_repo) return false;
  const auto theirs = common_git_dir(*checkout);
  if (!theirs) return false;
  const auto ours = common_git_dir(Path(*real_repo));
  return ours && *ours == *theirs;
}

std::vector<AgentCall> calls_in_repository(const Path& repo_root, double since,
                                           const std::vector<registry::AdapterPtr>& adapters) noexcept {
  std::vector<AgentCall> found;
  try {
    const std::vector<registry::AdapterPtr> asked = adapters.empty() ? registry::iter_adapters() : adapters;
    // One directory is usually named by every call of a session.
    std::map<std::string, bool> inside;
    for (const auto& adapter : asked) {
      if (!adapter) continue;
      try {
        const auto* source = dynamic_cast<const base::CallSource*>(adapter.get());
        if (!source) continue;
        for (base::CommitCall& call : source->commit_calls(repo_root, since)) {
          if (call.start < since || call.session_id.empty()) continue;
          auto [it, fresh] = inside.try_emplace(call.directory, false);
          if (fresh) it->second = lies_inside(call.directory, repo_root);
          if (it->second) found.push_back({adapter, std::move(call)});
        }
      } catch (const std::exception& e) {
        logger().debug("{} commit call scan failed (best-effort): {}", adapter->name(), e.what());
      }
    }
  } catch (const std::exception& e) {
    logger().debug("Commit call scan failed (best-effort): {}", e.what());
  }
  return found;
}

Verdict producer_of(const std::vector<AgentCall>& calls, double commit_time,
                    const std::function<bool(const AgentCall&)>& spent) {
  // A call with no end stored counts only as its session's last call before
  // the commit: an older one without an end was cut off, not still running.
  auto is_last = [&](const AgentCall& c) {
    for (const AgentCall& other : calls) {
      if (other.same_session(c) && other.call.start > c.call.start && other.call.start < commit_time + 1.0)
        return false;
    }
    return true;
  };
  std::vector<const AgentCall*> left;
  for (const AgentCall& c : calls) {
    if (!c.adapter || c.call.made_no_commit || !began_in_time(c.call, commit_time)) continue;
    if (c.call.end ? *c.call.end < commit_time - END_SLACK_SECONDS : !is_last(c)) continue;
    if (spent && spent(c)) continue;
    left.push_back(&c);
  }
  const bool any_running =
      std::any_of(left.begin(), left.end(), [&](const AgentCall* c) { return running_at(c->call, commit_time); });
  if (any_running) {
    std::erase_if(left, [&](const AgentCall* c) { return !running_at(c->call, commit_time); });
  }
  Verdict verdict;
  for (const AgentCall* c : left) {
    if (!verdict.producer) {
      verdict.producer = *c;
    } else if (!verdict.producer->same_session(*c)) {
      verdict.producer.reset();
      verdict.contested = true;
      return verdict;
    } else if (c->call.start > verdict.producer->call.start) {
      verdict.producer = *c;  // the session's latest call is the one spent
    }
  }
  return verdict;
}

}  // namespace vorbix::agents::producer
