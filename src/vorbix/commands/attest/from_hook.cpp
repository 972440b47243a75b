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
  // Gemini CLI's shell tool answers a failed call with an error.
  if (const Json& error = member(response, "error"); !error.is_null() && !(error.is_string() && error.empty()) &&
                                                     !(error.is_boolean() && !error.get<bool>()))
    return true;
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

// The harness a row speaks for: its shell tool's name and the event its
// answer names.
struct Harness {
  std::string agent, tool, event;
};

Harness harness_of(const std::optional<std::string>& agent) {
  if (agent == std::optional<std::string>("gemini-cli")) return {"gemini-cli", "run_shell_command", "AfterTool"};
  return {"claude-code", "Bash", "PostToolUse"};
}

// The hook's one JSON answer: the nudge for an unattested commit. Gemini CLI
// reads a hook's stderr when its stdout is empty, so it always gets an
// object.
void answer(const Harness& harness, const std::optional<std::string>& unattested_sha) {
  std::optional<Json> payload;
  if (unattested_sha)
    payload = commands::_hook_output::render_hook_context(harness.agent, harness.event, detail::_nudge_text(*unattested_sha));
  if (!payload && harness.agent == "gemini-cli") payload = Json::object();
  if (!payload) return;
  const std::string line = platform::json::dumps(*payload) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> run(const Harness& harness, const std::optional<std::string>& agent) {
  const Json payload = services::shared::read_hook_payload();
  if (!payload.is_object()) return std::nullopt;
  if (member(payload, "tool_name") != Json(harness.tool)) return std::nullopt;
  const Json& command = member(member(payload, "tool_input"), "command");
  if (!command.is_string() || !detail::_is_git_commit(command.get<std::string>())) return std::nullopt;
  if (detail::_tool_failed(payload)) return std::nullopt;

  const Json& cwd = member(payload, "cwd");
  const Path start = (cwd.is_string() && !cwd.get<std::string>().empty()) ? Path(cwd.get<std::string>())
                                                                            : stdfs::current_path();
  const auto repo_root = detail::_repo_root_for(start);
  if (!repo_root || !services::shared::local_config_exists(*repo_root)) return std::nullopt;
  if (!detail::_head_is_fresh(*repo_root)) return std::nullopt;

  svc::CaptureOptions capture;
  const Json& session_id = member(payload, "session_id");
  if (session_id.is_string()) capture.session_id = session_id.get<std::string>();
  capture.agent = agent;
  // Where git ran no hooks (Gemini CLI switches them off), the gate's skip
  // marker is settled here, as the post-commit run would have.
  if (harness.agent == "gemini-cli") {
    if (const auto road = svc::settle_skip_marker(*repo_root); road == svc::CommitRoad::skipped) {
      capture.event = std::string(svc::EVENT_SKIPPED);
      capture.consume_pending = false;
    }
  }
  const svc::BackfillResult result = svc::capture_commit(*repo_root, "HEAD", capture);
  if (!result.written) return std::nullopt;
  try {
    upload_best_effort(*repo_root);
  } catch (const std::exception&) {
  }
  if (result.attested || capture.event == svc::EVENT_SKIPPED) return std::nullopt;
  return result.commit;
}

}  // namespace

void _add_from_hook(const std::optional<std::string>& agent) {
  std::signal(SIGPIPE, SIG_IGN);
  const Harness harness = harness_of(agent);
  std::optional<std::string> unattested;
  try {
    unattested = run(harness, agent);
  } catch (const std::exception&) {
  } catch (const CommandExit&) {
  }
  try {
    answer(harness, unattested);
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::commands::attest
