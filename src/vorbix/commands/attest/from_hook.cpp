// After an agent's shell call: the commit a completed `git commit` made in
// the set-up repository the command ran in is recorded for the call's
// session, uploaded within a hard budget, and answered with one nudge when
// it carries no attestation. The cheap payload tests come before any file
// or git work.
#include <algorithm>
#include <cstdio>
#include <csignal>
#include <system_error>

#include "vorbix/commands/attest.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/commit_command.hpp"
#include "vorbix/commands/check.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/_hook_output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/session_context.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/utils/best_effort.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::attest {

namespace stdfs = std::filesystem;
namespace svc = vorbix::services::sync_service;
using platform::json::member;

namespace detail {

bool _is_git_commit(const std::string& command) {
  return !agents::commit_command::git_commits(command, "/").empty();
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

std::string _mismatch_nudge_text(const std::string& sha) {
  const std::string short_sha = sha.substr(0, 7);
  return "vorbix recorded commit " + short_sha +
         " without an attestation: the pending attestation's hash is not the hash of the change this commit "
         "holds. Write .vorbix/.commit-attestation.yaml for the commit's own change (format: `vorbix attest "
         "--example`), then run `vorbix attest add --commit " +
         short_sha + "` to attach it.";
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
        const auto session = shared_services::session_context::resolve_session(false, repo_root);
        if (!session.connected()) return;
        svc::upload_attestations(session.api_key.value_or(""), session.api_url, repo_root,
                                 paths::attestations_dir(repo_root), session.project_id);
        commands::sync::detail::_spawn_fold(repo_root);
      },
      false);
}

// The harness a row speaks for: its shell tool's name and the event its
// answer names.
struct Harness {
  std::string agent, tool, event;
};

// An agent with an after-shell capture row of its own is answered as itself;
// any other as Claude Code.
Harness harness_of(const std::optional<std::string>& agent) {
  const auto* row = agent ? agents::catalogue::by_name(*agent) : nullptr;
  if (!row || row->capture_event.empty()) row = agents::catalogue::by_name("claude-code");
  return {std::string(row->name), std::string(row->shell_tool), std::string(row->capture_event)};
}

// The hook's one JSON answer: the nudge for an unattested commit. Gemini CLI
// reads a hook's stderr when its stdout is empty, so it always gets an
// object.
void answer(const Harness& harness, const std::optional<std::string>& unattested_sha, bool mismatched) {
  std::optional<Json> payload;
  if (unattested_sha)
    payload = commands::_hook_output::render_hook_context(
        harness.agent, harness.event,
        mismatched ? detail::_mismatch_nudge_text(*unattested_sha) : detail::_nudge_text(*unattested_sha));
  if (!payload && harness.agent == "gemini-cli") payload = Json::object();
  if (!payload) return;
  const std::string line = platform::json::dumps(*payload) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The commits a call made in `repo_root`: those reachable from a branch tip
// (or HEAD) that moved during the call and from none the call found, oldest
// first. What the before-tool row noted for this call is taken; a call it
// never saw made none that can be told.
struct CallCommits {
  std::string head_before;
  std::vector<std::string> made;
};

std::optional<CallCommits> made_by_call(const Path& repo_root, const check::ShellCall& call) {
  const std::optional<check::CallNote> before = check::_take_call_note(repo_root, call);
  if (!before) return std::nullopt;
  std::vector<std::string> moved;
  const std::optional<std::string> head = check::_head_sha(repo_root);
  if (head && !head->empty() && *head != before->head) moved.push_back(*head);
  for (const auto& [ref, tip] : check::_branch_tips(repo_root)) {
    const auto was = before->tips.find(ref);
    if ((was == before->tips.end() || was->second != tip) &&
        std::find(moved.begin(), moved.end(), tip) == moved.end())
      moved.push_back(tip);
  }
  CallCommits commits{before->head, {}};
  if (moved.empty()) return commits;
  std::vector<std::string> args{"rev-list", "--reverse", "-n", std::to_string(svc::CATCH_UP_LIMIT)};
  args.insert(args.end(), moved.begin(), moved.end());
  args.emplace_back("--not");
  if (!before->head.empty()) args.push_back(before->head);
  for (const auto& [ref, tip] : before->tips) args.push_back(tip);
  args.emplace_back("--");
  for (const std::string& sha : platform::text::splitlines(svc::_git(args, repo_root)))
    if (records::is_valid_commit_hash(sha)) commits.made.push_back(sha);
  return commits;
}

// The repositories a call may have committed in: where each `git commit` of
// its line runs, then where it started. A commit is recorded in the first
// that shows it, so the work tree the line commits in (whose pending
// attestation is the commit's) comes before another work tree of the same
// repository.
std::vector<Path> call_repositories(const std::vector<agents::commit_command::GitCommitRun>& runs,
                                    const check::ShellCall& call) {
  std::vector<Path> roots;
  const auto add = [&roots](const std::optional<Path>& root) {
    if (root && std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
  };
  for (const auto& commit_run : runs) add(check::_run_repository(commit_run));
  add(platform::git::enclosing_work_tree(call.start));
  return roots;
}

// Records, as the call's session's, every commit the call made in each of
// its repositories; the newest one recorded unattested is owed the nudge.
std::optional<std::string> record_call_commits(const std::vector<agents::commit_command::GitCommitRun>& runs,
                                               const check::ShellCall& call, const std::optional<std::string>& agent,
                                               bool& mismatched) {
  std::optional<std::string> unattested;
  for (const Path& repo_root : call_repositories(runs, call)) {
    if (!shared_services::shared::local_config_exists(repo_root)) continue;
    const std::optional<CallCommits> commits = made_by_call(repo_root, call);
    if (!commits || commits->made.empty()) continue;
    bool recorded = false;
    for (const std::string& sha : commits->made) {
      svc::CaptureOptions capture;
      if (!call.session.empty()) capture.session_id = call.session;
      capture.agent = agent;
      capture.head_before = commits->head_before;
      // What the call fetched or pulled moved the tips too.
      capture.check_made_here = true;
      // Where git ran no hooks, the gate's skip marker is settled here, as
      // the post-commit run would have (for the commit at HEAD).
      if (sha == commits->made.back()) {
        if (const auto road = svc::settle_skip_marker(repo_root); road == svc::CommitRoad::skipped) {
          capture.event = std::string(records::EVENT_SKIPPED);
          capture.consume_pending = false;
        }
      }
      const svc::BackfillResult result = svc::capture_commit(repo_root, sha, capture);
      if (!result.written) continue;
      recorded = true;
      if (!result.attested && capture.event != records::EVENT_SKIPPED) {
        unattested = result.commit;
        mismatched = result.mismatched;
      }
    }
    if (recorded) {
      try {
        upload_best_effort(repo_root);
      } catch (const std::exception&) {
      }
    }
  }
  return unattested;
}

// The unattested commit's nudge, if one is owed.
std::optional<std::string> run(const Harness& harness, const std::optional<std::string>& agent, bool& mismatched) {
  const Json payload = shared_services::shared::read_hook_payload();
  if (!payload.is_object()) return std::nullopt;
  if (member(payload, "tool_name") != Json(harness.tool)) return std::nullopt;
  const Json& command = member(member(payload, "tool_input"), "command");
  if (!command.is_string()) return std::nullopt;
  const check::ShellCall call = check::_shell_call(payload);
  const auto runs = agents::commit_command::git_commits(command.get<std::string>(), call.start);
  // Gemini CLI's shell runs no git hooks: every call's commits are recorded
  // here, whatever its line shows, and its answer does not say whether the
  // call failed; the branches that moved during it do.
  if (harness.agent == "gemini-cli") return record_call_commits(runs, call, agent, mismatched);
  if (runs.empty() || detail::_tool_failed(payload)) return std::nullopt;

  std::optional<Path> repo_root = check::_run_repository(runs.front());
  if (repo_root && (!shared_services::shared::local_config_exists(*repo_root) || !detail::_head_is_fresh(*repo_root)))
    repo_root.reset();
  if (!repo_root) return std::nullopt;

  svc::CaptureOptions capture;
  if (!call.session.empty()) capture.session_id = call.session;
  capture.agent = agent;
  capture.check_made_here = true;
  const svc::BackfillResult result = svc::capture_commit(*repo_root, "HEAD", capture);
  if (!result.written) return std::nullopt;
  try {
    upload_best_effort(*repo_root);
  } catch (const std::exception&) {
  }
  if (result.attested || capture.event == records::EVENT_SKIPPED) return std::nullopt;
  mismatched = result.mismatched;
  return result.commit;
}

}  // namespace

void _add_from_hook(const std::optional<std::string>& agent) {
  std::signal(SIGPIPE, SIG_IGN);
  const Harness harness = harness_of(agent);
  std::optional<std::string> unattested;
  bool mismatched = false;
  try {
    unattested = run(harness, agent, mismatched);
  } catch (const std::exception&) {
  } catch (const CommandExit&) {
  }
  try {
    answer(harness, unattested, mismatched);
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::commands::attest
