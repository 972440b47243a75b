#include "vorbix/commands/check.hpp"

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/commit_command.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::check {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;
namespace shared = vorbix::shared_services::shared;
namespace text = vorbix::platform::text;
using platform::json::member;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.commands.check"); }

bool env_is_one(const char* name) { return platform::process::getenv(name).value_or("") == "1"; }

// The whole attestation as UTF-8 text, read as data; throws for an
// unreadable or undecodable one.
std::string read_utf8(const Path& path) {
  std::string bytes = records::read_record_file(path);
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError(path.string() + " is not UTF-8 text");
  return bytes;
}

// The refusals are the pre-commit's own words: `vorbix check` is the same gate.
void print_gate_text(const std::string& text) { out::console().print_plain(text::rstrip(text)); }

void print_required(const std::string& current) { print_gate_text(hooks::scripts::required_text(current)); }

void print_nothing_staged() { print_gate_text(hooks::scripts::nothing_staged_text()); }

// The hash the pending attestation names ("diff_hash" is its older name);
// "" when the file cannot be read as text, which never passes.
std::string attested_hash(const Path& attestation_path) {
  try {
    const auto fields = _parse_attestation(attestation_path);
    if (auto it = fields.find("staged_diff_hash"); it != fields.end()) return it->second;
    if (auto alias = fields.find("diff_hash"); alias != fields.end()) return alias->second;
  } catch (const std::exception&) {
  }
  return "";
}

void print_stale(const std::string& attested, const std::string& current) {
  print_gate_text(hooks::scripts::stale_text(attested, current));
}

std::string current_hash(const Path& repo_root) {
  try {
    return shared::hash_and_note_staged_diff(repo_root);
  } catch (const std::exception& e) {
    out::error("Cannot hash the staged changes: " + out::escape(e.what()));
    throw CommandExit{1};
  }
}

// Validation of the typed fields; false when errors were reported.
bool fields_valid(const Path& repo_root, const Path& attestation_path) {
  Json data;
  try {
    data = platform::yaml::load(records::strip_yaml_delimiters(read_utf8(attestation_path)));
  } catch (const std::exception& e) {
    logger().debug("Attestation unreadable; field validation skipped: {}", e.what());
    out::warning("attestation could not be parsed — field validation skipped");
    return true;
  }
  if (!data.is_object()) return true;
  const records::FieldReport report = records::validate_attestation_fields(data, repo_root);
  for (const auto& w : report.warnings) out::warning(out::escape(w));
  if (report.errors.empty()) return true;
  for (const auto& e : report.errors) out::error(out::escape(e));
  out::console().print("  [dim]Skip validation: VORBIX_NO_VERIFY=1 git commit ...[/dim]");
  return false;
}

void warn_if_context_stale(const Path& repo_root) {
  try {
    const Json config = shared::load_local_config(repo_root);
    if (services::context_cache::_is_cache_stale(config) != std::optional<bool>(true)) return;
    const Json& last = member(member(config, "cache"), "last_synced");
    if (!last.is_string()) return;
    const std::string stamp = text::replace_all(last.get<std::string>(), "Z", "+00:00");
    // A time without its zone is not read as UTC here.
    if (stamp.size() <= 11 || stamp.find_first_of("+-", 11) == std::string::npos) return;
    const auto synced = platform::time::parse_iso(stamp);
    if (!synced) return;
    const auto age = platform::time::now() - *synced;
    const long long days = std::chrono::floor<std::chrono::hours>(age).count() / 24;
    out::warning("Project context is " + std::to_string(days) + " day(s) old [dim]" + out::GLINT + " vorbix sync[/dim]");
  } catch (const std::exception&) {
  }
}

}  // namespace

void check(bool no_verify) {
  const Path repo_root = shared::get_repo_root();
  if (!shared::local_config_exists(repo_root)) {
    std::error_code ec;
    if (!stdfs::is_regular_file(paths::legacy_dir(repo_root), ec)) return;
  }
  if (env_is_one("SKIP_ATTESTATION")) {
    logger().warning("Attestation governance bypassed via SKIP_ATTESTATION=1");
    out::success("Attestation skipped [dim](SKIP_ATTESTATION=1)[/dim]");
    try {
      // The marker names the waived change, so that only its commit is
      // recorded as skipped: the staged diff's hash, else the gate's time.
      std::string waived;
      try {
        waived = shared::hash_and_note_staged_diff(repo_root);
      } catch (const std::exception&) {
        waived = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
      }
      const Path marker = paths::skip_marker(repo_root);
      platform::fs::make_dirs(marker.parent_path());
      platform::fs::write_atomic(marker, waived + "\n");
    } catch (const std::exception&) {
    }
    return;
  }
  const Path attestation_path = paths::commit_attestation(repo_root);
  const std::string current = current_hash(repo_root);
  logger().debug("Staged changes of {} hash to {}", repo_root.string(), current);
  if (current == records::EMPTY_DIFF_HASH) {
    // As the pre-commit: a reword of a recorded HEAD keeps its change.
    if (_rewords_recorded_head(repo_root)) {
      print_gate_text("[vorbix] " + std::string(records::HEAD_CHANGE_RECORDED));
      return;
    }
    print_nothing_staged();
    throw CommandExit{1};
  }
  if (!records::pending_attestation_present(repo_root)) {
    if (platform::fs::exists_no_follow(attestation_path))
      std::fprintf(stderr, "%s\n", std::string(records::TRACKED_ATTESTATION_LINE).c_str());
    print_required(current);
    throw CommandExit{1};
  }
  const std::string attested = attested_hash(attestation_path);
  if (attested != current) {
    print_stale(attested, current);
    throw CommandExit{1};
  }
  out::success("Attestation verified [dim]" + std::string(out::GLINT) + " " + current.substr(0, 8) + "[/dim]");
  _inject_process_section(repo_root, attestation_path);
  if (!no_verify && !env_is_one("VORBIX_NO_VERIFY") && !fields_valid(repo_root, attestation_path)) throw CommandExit{1};
  warn_if_context_stale(repo_root);
}

ShellCall _shell_call(const Json& payload) {
  ShellCall call;
  const Json& cwd = member(payload, "cwd");
  std::error_code ec;
  call.start = cwd.is_string() && !cwd.get<std::string>().empty() ? Path(cwd.get<std::string>())
                                                                  : stdfs::current_path(ec);
  const Json& input = member(payload, "tool_input");
  const Json& dir = member(input, "dir_path");
  std::string dir_text = dir.is_string() ? dir.get<std::string>() : "";
  if (!dir_text.empty()) call.start = (call.start / dir_text).lexically_normal();
  const Json& session = member(payload, "session_id");
  if (session.is_string() && !session.get<std::string>().empty()) {
    call.session = session.get<std::string>();
  } else {
    call.session = platform::process::getenv("GEMINI_SESSION_ID").value_or("");
  }
  const Json& command = member(input, "command");
  const std::string line = command.is_string() ? command.get<std::string>() : "";
  call.key = platform::crypto::sha256_hex(call.session + "\n" + line + "\n" + dir_text).substr(0, 32);
  return call;
}

std::optional<Path> _run_repository(const agents::commit_command::GitCommitRun& run) {
  const std::optional<Path> top = agents::commit_command::work_tree_of(run);
  if (!top || (!run.git_dir && !run.work_tree)) return top;
  // A git dir and work tree that git finds from the work tree alone need no
  // variable, which would stay set for every repository the hook reads next.
  std::error_code ec;
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(*top);
  const bool found_anyway = dirs && (!run.git_dir || stdfs::equivalent(*run.git_dir, dirs->git_dir, ec)) &&
                            (!run.work_tree || stdfs::equivalent(*run.work_tree, *top, ec));
  if (found_anyway) return top;
  if (run.git_dir) ::setenv("GIT_DIR", run.git_dir->c_str(), 1);
  if (run.work_tree) ::setenv("GIT_WORK_TREE", run.work_tree->c_str(), 1);
  return top;
}

std::vector<Path> _call_repositories(const std::string& line, const ShellCall& call) {
  std::vector<Path> roots;
  for (const Path& dir : agents::commit_command::named_directories(line, call.start)) {
    const std::optional<Path> root = platform::git::enclosing_work_tree(dir);
    if (!root || std::find(roots.begin(), roots.end(), *root) != roots.end()) continue;
    if (shared::local_config_exists(*root)) roots.push_back(*root);
  }
  return roots;
}

std::optional<std::string> _head_sha(const Path& repo_root) {
  // The files answer where they answer as git would: a shell call that
  // commits nothing starts no git.
  if (const platform::git::Head head = platform::git::read_head(repo_root); head.known)
    return head.commit.value_or("");
  const auto r = platform::git::run_git({"rev-parse", "-q", "--verify", "HEAD^{commit}"}, repo_root);
  if (!r.started || r.timed_out) return std::nullopt;
  if (r.exit_code != 0) {
    // An unborn branch: git knows the repository, HEAD names no commit yet.
    const auto top = platform::git::run_git({"rev-parse", "--git-dir"}, repo_root);
    return top.ok() ? std::optional<std::string>("") : std::nullopt;
  }
  return text::strip(r.out);
}

namespace {

Path call_note(const Path& repo_root, const ShellCall& call) {
  return services::sync_service::call_notes_dir(repo_root) / call.key;
}

}  // namespace

namespace {

// Every local branch's tip, "<sha> <ref>" a line: a call that makes commits
// where the line does not show it still moves one of them.
std::string branch_tips(const Path& repo_root) {
  std::string lines;
  for (const auto& [ref, tip] : _branch_tips(repo_root)) lines += tip + " " + ref + "\n";
  return lines;
}

}  // namespace

void _note_call_head(const Path& repo_root, const ShellCall& call) {
  try {
    const std::optional<std::string> head = _head_sha(repo_root);
    if (!head) return;
    const Path note = call_note(repo_root, call);
    platform::fs::make_dirs(note.parent_path());
    // Calls whose after-row never came (a denied call, a killed session)
    // leave their notes; a day on, none of them can still be running.
    std::error_code ec;
    const auto now = stdfs::file_time_type::clock::now();
    for (const auto& entry : stdfs::directory_iterator(note.parent_path(), ec)) {
      std::error_code ec2;
      const auto when = entry.last_write_time(ec2);
      if (!ec2 && now - when > std::chrono::hours(24) && !shared::is_tracked_record(entry.path()))
        platform::fs::remove_no_follow(entry.path());
    }
    // What git tracks is the team's: never written over.
    if (shared::is_tracked_record(note)) return;
    platform::fs::WriteOptions write;
    write.replace_odd = true;
    // The note lives for one call and is read only while that call runs:
    // after a crash its call is gone, so it needs no flush to the disk.
    write.durable = false;
    write.replace_link = shared::untracked_record;
    platform::fs::write_atomic(note, *head + "\n" + branch_tips(repo_root) + services::sync_service::call_owner_line(),
                               write);
  } catch (const std::exception& e) {
    logger().debug("HEAD before the call not noted: {}", e.what());
  }
}

namespace {

void mark_call_denied(const Path& repo_root, const ShellCall& call) noexcept {
  try {
    const Path note = call_note(repo_root, call);
    if (shared::is_tracked_record(note)) return;
    const std::optional<std::string> bytes = services::sync_service::read_call_note(note);
    if (bytes && bytes->find(services::sync_service::CALL_DENIED) == std::string::npos)
      platform::fs::write_atomic(note, *bytes + std::string(services::sync_service::CALL_DENIED) + "\n",
                                 {.replace_odd = true, .replace_link = shared::untracked_record});
  } catch (const std::exception& e) {
    logger().debug("Denied call not marked: {}", e.what());
  }
}

}  // namespace

std::optional<CallNote> _take_call_note(const Path& repo_root, const ShellCall& call) {
  try {
    const Path note = call_note(repo_root, call);
    if (!platform::fs::exists_no_follow(note) || shared::is_tracked_record(note)) return std::nullopt;
    const std::optional<std::string> read = services::sync_service::read_call_note(note);
    platform::fs::remove_no_follow(note);
    // Every note holds at least its HEAD line: an empty one (a crash cut
    // it off before its bytes reached the disk) tells nothing to count from.
    if (!read || read->empty()) return std::nullopt;
    const std::string& bytes = *read;
    services::sync_service::CallNote parsed = services::sync_service::parse_call_note(bytes);
    return CallNote{std::move(parsed.head), std::move(parsed.tips)};
  } catch (const std::exception& e) {
    logger().debug("HEAD before the call not read: {}", e.what());
    return std::nullopt;
  }
}

std::map<std::string, std::string> _branch_tips(const Path& repo_root) {
  if (const auto dirs = platform::git::locate(repo_root))
    if (auto tips = platform::git::read_branch_tips(*dirs)) return std::move(*tips);
  std::map<std::string, std::string> tips;
  const auto r = platform::git::run_git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"}, repo_root);
  for (const std::string& line : text::splitlines(r.ok() ? r.out : std::string())) {
    const std::vector<std::string> words = text::split_whitespace(line);
    if (words.size() == 2) tips[words[1]] = words[0];
  }
  return tips;
}

std::optional<CommitCall> _commit_call(const std::string& command) {
  const auto runs = agents::commit_command::git_commits(command, Path("/"));
  if (runs.empty()) return std::nullopt;
  return CommitCall{runs.front().waived};
}

namespace {

std::string hook_answer(const std::optional<std::string>& deny_reason) {
  Json answer = Json::object();
  if (deny_reason) {
    answer["decision"] = "deny";
    answer["reason"] = *deny_reason;
  }
  return platform::json::dumps(answer) + "\n";
}

std::string required_text(const std::string& hash) {
  return "vorbix: attestation required before this commit.\n"
         "hash: " + hash + "\n"
         "Agent: write .vorbix/.commit-attestation.yaml (see: vorbix attest --example), or run\n"
         "  " + hooks::scripts::attest_command(hash) + "\n"
         "Human: the same command, with the model and summary in place of <…> (or SKIP_ATTESTATION=1 git commit "
         "...)\n";
}

std::string nothing_staged_text() {
  return "vorbix: " + std::string(records::NOTHING_STAGED) + "\n";
}

// The way through for a commit whose change cannot be hashed before the
// line has run: stage it in a call of its own, then commit alone.
constexpr std::string_view kStageAlone =
    "Stage exactly what it should hold in its own call (git add ...; git restore --staged ... keeps back what "
    "waits), then run git commit alone: its refusal gives the hash of exactly what it will commit.\n";

// The line stages and commits in one go: the gate cannot hash what the
// commit will hold before the line has run.
std::string stages_text() {
  return "vorbix: this command stages changes and commits them in one call, so its commit cannot be checked "
         "against an attestation. " + std::string(kStageAlone);
}

// A commit that stages its own paths whose index could not be built ahead.
std::string unhashed_text(const std::string& why) {
  return "vorbix: what this commit would take cannot be hashed before it runs (" +
         platform::terminal::strip_controls(why) + "). " + std::string(kStageAlone);
}

// -a with paths or --only, which git refuses before any hook runs.
std::string refused_by_git_text() {
  return "vorbix: git refuses git commit -a with paths or --only: name the paths alone (git commit -- <paths>), "
         "or run git commit -a alone.\n";
}

// The line with each git alias it may use spelled out: those `-c alias.X=`
// sets on it, and the repository's own (its shell reads no other
// configuration). An alias that runs a shell command ("!…") is left as it is.
std::string with_aliases(const std::string& line, const std::optional<Path>& repo_root) {
  std::vector<std::pair<std::string, std::string>> aliases;
  // Compiled only for a line that can set one: most lines cannot.
  if (line.find("alias.") != std::string::npos) {
    static const auto& on_line = platform::regex::cached(R"(-c\s+['"]?alias\.([A-Za-z0-9-]+)=([^'"\s]+))");
    for (std::size_t at = 0; at < line.size();) {
      const auto m = on_line.search(line, at);
      if (!m || m->end <= at) break;
      aliases.emplace_back(m->str(1), m->str(2));
      at = m->end;
    }
  }
  if (repo_root) {
    if (auto local = platform::git::read_local_aliases(*repo_root)) {
      aliases.insert(aliases.end(), local->begin(), local->end());
    } else {
      const auto r = platform::git::run_git({"config", "--local", "--get-regexp", "^alias\\."}, *repo_root);
      for (const std::string& entry : text::splitlines(r.ok() ? r.out : std::string())) {
        const std::size_t space = entry.find(' ');
        if (space == std::string::npos || entry.compare(0, 6, "alias.") != 0) continue;
        aliases.emplace_back(entry.substr(6, space - 6), text::strip(entry.substr(space + 1)));
      }
    }
  }
  std::string out = line;
  for (const auto& [name, expansion] : aliases) {
    if (name.empty() || expansion.empty() || expansion.front() == '!') continue;
    for (const char* after : {" ", "\n", ";", "&", "|", ")"})
      out = text::replace_all(out, " " + name + after, " " + expansion + after);
    if (text::ends_with(out, " " + name)) out = out.substr(0, out.size() - name.size()) + expansion;
  }
  return out;
}

// `git merge` and `git am` make commits whose change exists only once they
// ran: the way through is a commit the gate can hash first.
std::string makes_commit_text(agents::commit_command::Road road) {
  if (road == agents::commit_command::Road::merge)
    return "vorbix: attestation required before this merge. Run git merge --no-commit ... first, then git commit "
           "alone: its refusal gives the hash of exactly what the merge commit will hold.\n";
  return "vorbix: attestation required before git am. Apply the patch with git apply --index ... first, then git "
         "commit alone: its refusal gives the hash of exactly what the commit will hold.\n";
}

// The gate's verdict for the change of `repo_root` a commit takes: the
// staged changes, or `own_hash`, the hash of the index a commit that
// stages its own paths builds for itself; none when the commit may go
// ahead, else the text that refuses it. `amend` is what the line says of
// --amend (none where it cannot tell).
std::optional<std::string> hook_gate(const Path& repo_root, bool waived, const std::optional<std::string>& own_hash,
                                     std::optional<bool> amend) {
  if (waived) {
    logger().debug("Attestation governance bypassed via SKIP_ATTESTATION=1");
    std::string hash;
    try {
      hash = own_hash ? *own_hash : shared::hash_and_note_staged_diff(repo_root);
    } catch (const std::exception&) {
      hash = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    }
    try {
      const Path marker = paths::skip_marker(repo_root);
      stdfs::create_directories(marker.parent_path());
      platform::fs::write_atomic(marker, hash + "\n");
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  std::string current;
  try {
    current = own_hash ? *own_hash : shared::hash_and_note_staged_diff(repo_root);
  } catch (const std::exception& e) {
    return "vorbix: Cannot hash the staged changes: " + platform::terminal::strip_controls(e.what()) + "\n";
  }
  // A reword of a recorded HEAD (--amend, nothing new staged) keeps its
  // change; an empty commit of its own (--allow-empty) is no reword.
  if (current == records::EMPTY_DIFF_HASH)
    return amend != false && records::head_recorded(repo_root) ? std::nullopt
                                                              : std::optional<std::string>(nothing_staged_text());
  const Path attestation_path = paths::commit_attestation(repo_root);
  if (!records::pending_attestation_present(repo_root))
    return platform::fs::exists_no_follow(attestation_path)
               ? std::string(records::TRACKED_ATTESTATION_LINE) + "\n" + required_text(current)
               : required_text(current);
  const std::string attested = attested_hash(attestation_path);
  if (attested != current) {
    return "vorbix: attestation stale, the staged changes differ from the attested hash.\n"
           "expected: " + platform::terminal::strip_controls(attested) + "\n"
           "current:  " + current + "\n"
           "hash: " + current + "\n"
           "Update the attestation with the current hash:\n"
           "  " + hooks::scripts::attest_command(current) + "\n";
  }
  if (std::FILE* sink = std::fopen("/dev/null", "w")) {
    // The process section's line goes nowhere: the hook prints only JSON.
    {
      out::ConsoleScope quiet{out::Console(sink, false)};
      _inject_process_section(repo_root, attestation_path);
    }
    std::fclose(sink);
  }
  if (env_is_one("VORBIX_NO_VERIFY")) return std::nullopt;
  try {
    const Json data = platform::yaml::load(records::strip_yaml_delimiters(read_utf8(attestation_path)));
    if (!data.is_object()) return std::nullopt;
    const records::FieldReport report = records::validate_attestation_fields(data, repo_root);
    if (report.errors.empty()) return std::nullopt;
    std::string reason = "vorbix: attestation fields invalid.\n";
    for (const auto& e : report.errors) reason += "- " + platform::terminal::strip_controls(e) + "\n";
    return reason + "Fix .vorbix/.commit-attestation.yaml (see: vorbix attest --example).\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The gate's verdict for one `git commit` the line runs: a commit that
// stages its own paths (-a, a pathspec, --only) is checked on the index git
// will build for it, as git's own gate checks it inside the commit.
std::optional<std::string> run_gate(const Path& repo_root, const agents::commit_command::GitCommitRun& run,
                                    bool waived) {
  using agents::commit_command::Takes;
  if (run.takes == Takes::refused) return waived ? std::nullopt : std::optional<std::string>(refused_by_git_text());
  if (run.takes == Takes::all || run.takes == Takes::paths) {
    const shared::OwnIndexHash own =
        shared::own_index_diff_hash(repo_root, {run.takes == Takes::all, run.pathspecs, run.directory});
    if (own.hash) return hook_gate(repo_root, waived, own.hash, run.amend);
    logger().debug("The commit's own index was not hashed: {}", own.why_not);
    if (waived) return hook_gate(repo_root, true, std::nullopt, run.amend);
    if (own.git_refuses)
      return "vorbix: git refuses this commit: " + platform::terminal::strip_controls(own.why_not) + "\n";
    return unhashed_text(own.why_not);
  }
  if (run.stages && !waived) return stages_text();
  return hook_gate(repo_root, waived, std::nullopt, run.amend);
}

}  // namespace

bool _rewords_recorded_head(const Path& repo_root) {
  return records::head_recorded(repo_root) && agents::commit_command::hooked_commit_amends() != false;
}

void check_from_hook(const std::optional<std::string>& agent) {
  std::optional<std::string> deny;
  try {
    const Json payload = shared::read_hook_payload();
    const auto* row = agents::catalogue::by_name(agent.value_or("gemini-cli"));
    const std::string tool(row && row->gate == agents::catalogue::Gate::own_rows ? row->shell_tool : "");
    const Json& command = member(member(payload, "tool_input"), "command");
    if (payload.is_object() && member(payload, "tool_name") == Json(tool) && command.is_string()) {
      const ShellCall call = _shell_call(payload);
      // Every call is noted where it starts and in every set-up repository
      // its line names: a commit the line does not show (a script, a make
      // target, an alias) still moves a branch there.
      std::vector<Path> noted = _call_repositories(command.get<std::string>(), call);
      for (const Path& root : noted) _note_call_head(root, call);
      const std::optional<Path> start_root = platform::git::enclosing_work_tree(call.start);
      const std::string line = with_aliases(command.get<std::string>(), start_root);
      for (const auto& run : agents::commit_command::git_commits(line, call.start)) {
        const std::optional<Path> repo_root = _run_repository(run);
        if (!repo_root || !shared::local_config_exists(*repo_root)) continue;
        // Noted whatever the verdict: the after-call row records the commits
        // that appeared during this call.
        if (std::find(noted.begin(), noted.end(), *repo_root) == noted.end()) {
          _note_call_head(*repo_root, call);
          noted.push_back(*repo_root);
        }
        const bool waived = run.waived || env_is_one("SKIP_ATTESTATION");
        if (run.road != agents::commit_command::Road::commit) {
          if (!waived && !records::pending_attestation_present(*repo_root))
            deny = makes_commit_text(run.road);
        } else {
          deny = run_gate(*repo_root, run, waived);
        }
        if (deny) break;
      }
      // A denied call should not run: its note holds no commit back from
      // other captures, though its after-row still records what it made.
      if (deny)
        for (const Path& root : noted) mark_call_denied(root, call);
    }
  } catch (const std::exception& e) {
    logger().debug("Commit gate from the hook skipped: {}", e.what());
  } catch (const CommandExit&) {
  }
  const std::string answer = hook_answer(deny);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
}

std::map<std::string, std::string> _parse_attestation(const Path& path) {
  const std::string content = records::strip_yaml_delimiters(read_utf8(path));
  Json document;
  try {
    platform::yaml::LoadOptions options;
    options.failsafe = true;
    document = platform::yaml::load(content, options);
  } catch (const std::exception&) {
    return {};
  }
  std::map<std::string, std::string> fields;
  if (!document.is_object()) return fields;
  for (const auto& [key, value] : document.items()) {
    if ((value.is_string() && value.get_ref<const std::string&>().empty()) ||
        ((value.is_array() || value.is_object()) && value.empty()) || value.is_null())
      continue;
    fields[text::replace_all(key, " ", "_")] =
        value.is_string() ? value.get<std::string>() : platform::json::dumps(value);
  }
  return fields;
}

std::pair<std::optional<std::string>, std::optional<std::string>> _attestation_slug_and_provenance(const Json& data) {
  std::optional<std::string> slug;
  const auto slugs = records::extract_change_spec_slugs(data);
  if (!slugs.empty()) slug = slugs.front();
  if (!slug && member(data, "slug").is_string()) slug = member(data, "slug").get<std::string>();
  std::optional<std::string> type;
  const Json& provenance = member(data, "provenance");
  if (provenance.is_object() && member(provenance, "type").is_string())
    type = member(provenance, "type").get<std::string>();
  return {slug, type};
}

namespace {

// Whether git lists a staged path ending in ".commit-attestation.yaml";
// none when git cannot be run.
std::optional<bool> attestation_staged(const Path& repo_root) {
  // -z: a name git would quote still ends in the suffix it has on disk.
  const auto r = platform::git::run_git({"diff", "--cached", "--name-only", "-z"}, repo_root);
  if (!r.started || r.timed_out) return std::nullopt;
  for (const std::string& name : text::split(r.out, std::string_view("\0", 1)))
    if (text::ends_with(name, ".commit-attestation.yaml")) return true;
  return false;
}

void inject(const Path& repo_root, const Path& attestation_path, const std::optional<std::vector<std::string>>& overlap) {
  Json data = platform::yaml::load(records::strip_yaml_delimiters(read_utf8(attestation_path)));
  if (!data.is_object()) return;
  std::optional<std::string> slug = _attestation_slug_and_provenance(data).first;
  if (!slug) {
    services::ledger_service::SlugArgs args;
    args.allow_mint = false;
    slug = services::ledger_service::resolve_slug(repo_root, args);
  }
  if (!slug) return;
  std::optional<Json> section = services::ledger_service::derive_process_section(repo_root, *slug);
  if (!section) return;
  if (overlap && !overlap->empty()) (*section)["overlap"] = *overlap;
  // ordered_json compares maps by order too; compare as plain JSON.
  if (data.contains("process") && nlohmann::json(data["process"]) == nlohmann::json(*section)) return;
  const auto staged = attestation_staged(repo_root);
  if (!staged) return;
  if (*staged) {
    out::warning("attestation file is staged — process section not written (unstage it)");
    return;
  }
  data["process"] = *section;
  platform::fs::WriteOptions write;
  write.mode = stdfs::perms::owner_read | stdfs::perms::owner_write;
  write.force_mode = true;
  platform::fs::write_atomic(attestation_path, platform::yaml::dump(data), write);

  const Json& ledger = member(*section, "ledger");
  const std::string records = platform::value_text::str(member(ledger, "records"));
  const std::string note = member(ledger, "chain_verified") == Json(true) ? "" : " [red](chain NOT verified)[/red]";
  out::console().print("  [dim]" + std::string(out::GLINT) + " process section derived from ledger " +
                       out::escape("[" + *slug + "]") + " — " + records + " records" + note + "[/dim]");
}

}  // namespace

void _inject_process_section(const Path& repo_root, const Path& attestation_path,
                             const std::optional<std::vector<std::string>>& overlap) {
  try {
    inject(repo_root, attestation_path, overlap);
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::commands::check

namespace vorbix::cli {

void attach_check(CLI::App& root) {
  auto no_verify = std::make_shared<bool>(false);
  auto from_hook = std::make_shared<bool>(false);
  auto agent = std::make_shared<std::optional<std::string>>();
  CLI::App* command = add_command(root, "check",
                                  "Validate commit attestation.\n\n"
                                  "Checks that .vorbix/.commit-attestation.yaml exists and its staged_diff_hash "
                                  "matches the current staged changes. Used by the pre-commit hook, also usable "
                                  "standalone.\n\n"
                                  "Exit codes:\n"
                                  "    0 - Attestation valid (or no .vorbix config)\n"
                                  "    1 - Attestation missing or stale",
                                  [no_verify, from_hook, agent] {
                                    if (*from_hook) {
                                      commands::check::check_from_hook(*agent);
                                    } else {
                                      commands::check::check(*no_verify);
                                    }
                                  });
  command->add_flag("--no-verify", *no_verify, "Skip field validation (hash check still runs).");
  command->add_flag("--from-hook", *from_hook,
                    "Run as an agent's before-tool hook: read the tool payload from stdin, answer JSON.");
  command->add_option_function<std::string>(
      "--agent", [agent](const std::string& v) { *agent = v; }, "With --from-hook: the harness of the row.");
}

}  // namespace vorbix::cli
