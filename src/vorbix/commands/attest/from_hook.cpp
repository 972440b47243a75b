// After an agent's shell call: a completed `git commit` in a set-up
// repository whose HEAD is fresh is recorded for the payload's session,
// uploaded within a hard budget, and answered with one nudge when it carries
// no attestation. The cheap payload tests come before any file or git work.
#include <cstdio>
#include <csignal>
#include <system_error>

#include "vorbix/commands/attest.hpp"
#include "vorbix/commands/_hook_output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/session_context.hpp"
#include "vorbix/services/shared.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/utils/best_effort.hpp"

namespace vorbix::commands::attest {

namespace stdfs = std::filesystem;
namespace svc = vorbix::services::sync_service;
using platform::json::member;

namespace detail {

bool _is_git_commit(const std::string& command) {
  static const platform::regex::Regex re("\\bgit\\b.*\\bcommit\\b");
  return re.search(command).has_value();
}

bool _tool_failed(const Json& payload) {
  const Json& response = member(payload, "tool_response");
  if (!response.is_object()) return false;
  if (member(response, "interrupted") == Json(true)) return true;
  for (const char* key : {"exit_code", "exitCode"}) {
    const Json& code = member(response, key);
    if (code.is_number_integer() && code.get<long long>() != 0) return true;
  }
  return false;
}

bool _head_is_fresh(const Path& repo_root) {
  const std::string text = platform::text::strip(svc::_git({"log", "-1", "--format=%ct", "HEAD"}, repo_root));
  if (text.empty() || !platform::text::isdigit_ascii(text.front() == '-' ? text.substr(1) : text)) return false;
  long long committed = 0;
  try {
    committed = std::stoll(text);
  } catch (const std::exception&) {
    return false;
  }
  const double age = platform::time::now_seconds() - static_cast<double>(committed);
  return age >= 0 && age <= _FRESH_HEAD_SECONDS;
}

std::optional<Path> _repo_root_for(const Path& start) {
  for (Path dir = start;; dir = dir.parent_path()) {
    std::error_code ec;
    if (stdfs::symlink_status(dir / ".git", ec).type() != stdfs::file_type::not_found && !ec) return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

std::string _nudge_text(const std::string& sha) {
  const std::string short_sha = sha.substr(0, 7);
  return "vorbix recorded commit " + short_sha +
         " without an attestation. Write .vorbix/.commit-attestation.yaml for it (format: `vorbix attest "
         "--example`), then run `vorbix attest add --commit " +
         short_sha + "` to attach it. Skip if this commit was intentionally unattested.";
}

}  // namespace detail

namespace {

void upload_best_effort(const Path& repo_root) {
  utils::best_effort::best_effort(
      "attestation upload from the commit hook",
      [&] {
        protocol::http_client::network_budget budget(detail::_HOOK_UPLOAD_BUDGET);
        const auto session = services::session_context::resolve_session(false, repo_root);
        if (!session.connected()) return;
        svc::upload_attestations(session.api_key.value_or(""), session.api_url, repo_root,
                                 paths::attestations_dir(repo_root), session.project_id);
      },
      false);
}

void nudge(const std::string& sha) {
  const auto payload = commands::_hook_output::render_hook_context("claude-code", "PostToolUse", detail::_nudge_text(sha));
  if (!payload) return;
  const std::string line = platform::json::dumps(*payload) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void run(const std::optional<std::string>& agent) {
  const Json payload = services::shared::read_hook_payload();
  if (!payload.is_object()) return;
  if (member(payload, "tool_name") != Json("Bash")) return;
  const Json& command = member(member(payload, "tool_input"), "command");
  if (!command.is_string() || !detail::_is_git_commit(command.get<std::string>())) return;
  if (detail::_tool_failed(payload)) return;

  const Json& cwd = member(payload, "cwd");
  const Path start = (cwd.is_string() && !cwd.get<std::string>().empty()) ? Path(cwd.get<std::string>())
                                                                            : stdfs::current_path();
  const auto repo_root = detail::_repo_root_for(start);
  if (!repo_root || !services::shared::local_config_exists(*repo_root)) return;
  if (!detail::_head_is_fresh(*repo_root)) return;

  svc::CaptureOptions capture;
  const Json& session_id = member(payload, "session_id");
  if (session_id.is_string()) capture.session_id = session_id.get<std::string>();
  capture.agent = agent;
  const svc::BackfillResult result = svc::capture_commit(*repo_root, "HEAD", capture);
  if (!result.written) return;
  try {
    upload_best_effort(*repo_root);
  } catch (const std::exception&) {
  }
  if (!result.attested) nudge(result.commit);
}

}  // namespace

void _add_from_hook(const std::optional<std::string>& agent) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    run(agent);
  } catch (const std::exception&) {
  } catch (const CommandExit&) {
  }
}

}  // namespace vorbix::commands::attest
