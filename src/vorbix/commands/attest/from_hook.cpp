// After an agent's shell call: the commit a completed `git commit` made in
// the set-up repository the command ran in is recorded for the call's
// session, uploaded within a hard budget, and answered with one nudge when
// it carries no attestation. The cheap payload tests come before any file
// or git work.
#include <algorithm>
#include <array>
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
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/terminal.hpp"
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

std::string _attest_commit_command(const std::string& sha) {
  return "vorbix attest add --commit " + platform::terminal::strip_controls(sha) + " --model '" +
         std::string(records::MODEL_PLACEHOLDER) + "' --task-type feature --summary '" +
         std::string(records::SUMMARY_PLACEHOLDER) +
         "' --provenance '{\"type\": \"ad-hoc\"}' --rules '{\"checked\": true, \"applicable\": []}'"
         " --arch-changes '{\"architecture\": {\"elements\": []}}'";
}

std::string _nudge_text(const std::vector<std::string>& shas, const std::optional<std::string>& mismatched) {
  const auto short_of = [](const std::string& sha) { return platform::terminal::strip_controls(sha.substr(0, 7)); };
  const bool one = shas.size() == 1;
  std::string text = "vorbix recorded ";
  if (one) {
    text += "commit " + short_of(shas.front());
  } else {
    std::vector<std::string> names;
    for (const std::string& sha : shas) names.push_back(short_of(sha));
    text += std::to_string(shas.size()) + " commits (" + platform::text::join(names, ", ") + ")";
  }
  text += " without an attestation";
  if (mismatched) {
    text += one ? ": the pending attestation's hash is not the hash of the change this commit holds"
                : ": the pending attestation's hash is not the hash of the change " + short_of(*mismatched) +
                      " holds";
  }
  text += std::string(one ? ". Attest it" : ". Attest each") +
          " with a statement of its own, your model and summary in place of <…> (the task type one of " +
          platform::text::join(records::VALID_TASK_TYPES, ", ") + "):";
  for (const std::string& sha : shas) text += "\n  " + _attest_commit_command(sha);
  text += one ? "\nSkip if this commit was intentionally unattested."
              : "\nSkip those that were intentionally unattested.";
  return text;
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

// The commits a call left recorded without an attestation, oldest first,
// and the one the pending attestation did not match.
struct Unattested {
  std::vector<std::string> shas;
  std::optional<std::string> mismatched;
  void add(const svc::BackfillResult& result) {
    if (std::find(shas.begin(), shas.end(), result.commit) != shas.end()) return;
    shas.push_back(result.commit);
    if (result.mismatched) mismatched = result.commit;
  }
};

// The hook's one JSON answer: the nudge for the unattested commits. Gemini CLI
// reads a hook's stderr when its stdout is empty, so it always gets an
// object.
void answer(const Harness& harness, const Unattested& unattested) {
  std::optional<Json> payload;
  if (!unattested.shas.empty())
    payload = commands::_hook_output::render_hook_context(harness.agent, harness.event,
                                                          detail::_nudge_text(unattested.shas, unattested.mismatched));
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

// git's repository variables as the hook found them, put back after a
// repository that needed its own.
class GitVariables {
 public:
  GitVariables() {
    for (std::size_t i = 0; i < kNames.size(); ++i) saved_[i] = platform::process::getenv(kNames[i]);
  }
  void restore() const {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr std::array<const char*, 2> kNames{"GIT_DIR", "GIT_WORK_TREE"};
  std::array<std::optional<std::string>, 2> saved_;
};

// A repository a call may have committed in, and the `git commit` run whose
// git dir or work tree reach it (set for git while it is read).
struct CallRepository {
  Path root;
  std::optional<agents::commit_command::GitCommitRun> run;
};

// The repositories a call may have committed in: where each `git commit` of
// its line runs, then every set-up repository the line names (where it
// starts, `cd`, `-C`, `make -C`, GIT_DIR). A commit is recorded in the first
// that shows it, so the work tree the line commits in (whose pending
// attestation is the commit's) comes before another work tree of the same
// repository.
std::vector<CallRepository> call_repositories(const std::vector<agents::commit_command::GitCommitRun>& runs,
                                              const std::string& line, const check::ShellCall& call,
                                              const GitVariables& variables) {
  std::vector<CallRepository> roots;
  const auto known = [&roots](const Path& root) {
    return std::any_of(roots.begin(), roots.end(), [&](const CallRepository& r) { return r.root == root; });
  };
  for (const auto& commit_run : runs) {
    const std::optional<Path> root = check::_run_repository(commit_run);
    variables.restore();
    if (root && !known(*root)) roots.push_back({*root, commit_run});
  }
  for (const Path& root : check::_call_repositories(line, call))
    if (!known(root)) roots.push_back({root, std::nullopt});
  return roots;
}

// Records, as the call's session's, every commit the call made in each of
// its repositories; those recorded unattested are owed the nudge.
Unattested record_call_commits(const std::vector<agents::commit_command::GitCommitRun>& runs, const std::string& line,
                               const check::ShellCall& call, const std::optional<std::string>& agent) {
  Unattested unattested;
  const GitVariables variables;
  for (const CallRepository& repository : call_repositories(runs, line, call, variables)) {
    const Path& repo_root = repository.root;
    if (repository.run) check::_run_repository(*repository.run);
    struct Restore {
      const GitVariables& variables;
      ~Restore() { variables.restore(); }
    } restore{variables};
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
        if (const auto road = svc::settle_skip_marker(repo_root, commits->head_before);
            road == svc::CommitRoad::skipped) {
          capture.event = std::string(records::EVENT_SKIPPED);
          capture.consume_pending = false;
        }
      }
      const svc::BackfillResult result = svc::capture_commit(repo_root, sha, capture);
      if (!result.written) continue;
      recorded = true;
      if (!result.attested && capture.event != records::EVENT_SKIPPED) unattested.add(result);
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

// The unattested commits owed the nudge.
Unattested run(const Harness& harness, const std::optional<std::string>& agent) {
  const Json payload = shared_services::shared::read_hook_payload();
  if (!payload.is_object()) return {};
  if (member(payload, "tool_name") != Json(harness.tool)) return {};
  const Json& command = member(member(payload, "tool_input"), "command");
  if (!command.is_string()) return {};
  const check::ShellCall call = check::_shell_call(payload);
  const auto runs = agents::commit_command::git_commits(command.get<std::string>(), call.start);
  // Gemini CLI's shell runs no git hooks: every call's commits are recorded
  // here, whatever its line shows, and its answer does not say whether the
  // call failed; the branches that moved during it do.
  if (harness.agent == "gemini-cli") return record_call_commits(runs, command.get<std::string>(), call, agent);
  if (runs.empty() || detail::_tool_failed(payload)) return {};

  std::optional<Path> repo_root = check::_run_repository(runs.front());
  if (repo_root && (!shared_services::shared::local_config_exists(*repo_root) || !detail::_head_is_fresh(*repo_root)))
    repo_root.reset();
  if (!repo_root) return {};

  svc::CaptureOptions capture;
  if (!call.session.empty()) capture.session_id = call.session;
  capture.agent = agent;
  capture.check_made_here = true;
  const svc::BackfillResult result = svc::capture_commit(*repo_root, "HEAD", capture);
  if (!result.written) return {};
  try {
    upload_best_effort(*repo_root);
  } catch (const std::exception&) {
  }
  Unattested unattested;
  if (!result.attested && capture.event != records::EVENT_SKIPPED) unattested.add(result);
  return unattested;
}

}  // namespace

void _add_from_hook(const std::optional<std::string>& agent) {
  std::signal(SIGPIPE, SIG_IGN);
  const Harness harness = harness_of(agent);
  Unattested unattested;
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
