// The one decision a commit's record takes, whatever road brought the
// commit: made here, a copy of a recorded commit or new work, whose, with
// which statement and which totals, applied in that order.
#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;
namespace registry = vorbix::agents::registry;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::optional<std::string> sha_in(std::string_view text_) {
  const std::string word = text::strip(std::string(text_));
  return records::is_valid_commit_hash(word) ? std::optional<std::string>(word) : std::nullopt;
}

// How much of HEAD's log is read back for the commits git made lately.
constexpr std::uintmax_t kReflogWindow = 64 * 1024;

// HEAD's recent log, for questions about `sha`: the last few entries where
// they hold its creation (a fresh commit's), else a wider window.
std::vector<platform::git::ReflogEntry> recent_head_log(const platform::git::GitDirs& dirs, const std::string& sha) {
  std::vector<platform::git::ReflogEntry> entries;
  for (const std::uintmax_t window : {std::uintmax_t{4096}, kReflogWindow}) {
    entries.clear();
    bool created = false;
    platform::git::read_reflog_tail(dirs.git_dir / "logs" / "HEAD", window,
                                    [&](const platform::git::ReflogEntry& entry) {
                                      created = created ||
                                                (entry.new_sha == sha && platform::git::creates_commit(entry.message));
                                      entries.push_back(entry);
                                    });
    if (created) break;
  }
  return entries;
}

// The entry of HEAD's log that created `sha`, the newest one; none when the
// recent log holds none.
std::optional<platform::git::ReflogEntry> creation_of(const platform::git::GitDirs& dirs, const std::string& sha) {
  std::optional<platform::git::ReflogEntry> found;
  for (const platform::git::ReflogEntry& entry : recent_head_log(dirs, sha))
    if (entry.new_sha == sha && platform::git::creates_commit(entry.message)) found = entry;
  return found;
}

// The commit a pick copies, as git names it while the pick's hooks run.
std::optional<std::string> picked_commit(const platform::git::GitDirs& dirs) {
  const auto text_ = fs::read_text_lossy(dirs.git_dir / "CHERRY_PICK_HEAD");
  return text_ ? sha_in(text_->substr(0, text_->find('\n'))) : std::nullopt;
}

// The "(cherry picked from commit <sha>)" line `git cherry-pick -x` adds,
// read from the loose object a fresh commit is.
std::optional<std::string> trailer_origin(const platform::git::GitDirs& dirs, const std::string& sha) {
  const std::optional<std::string> body = platform::git::read_loose_object(dirs, sha, "commit");
  if (!body) return std::nullopt;
  constexpr std::string_view kTrailer = "(cherry picked from commit ";
  const std::size_t at = body->rfind(kTrailer);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + kTrailer.size();
  const std::size_t end = body->find(')', start);
  return end == std::string::npos ? std::nullopt : sha_in(std::string_view(*body).substr(start, end - start));
}

// The action of a reflog message ("commit (amend)", "rebase (squash)").
std::string_view action_of(std::string_view message) { return message.substr(0, message.find(": ")); }

bool squash_action(std::string_view action) {
  return action.find("rebase") != std::string_view::npos &&
         (action.ends_with("(squash)") || action.ends_with("(fixup)"));
}

// Whether the next step of the interactive rebase in progress folds more
// into HEAD (a squash or fixup line comes next).
bool squash_comes_next(const platform::git::GitDirs& dirs) {
  const std::optional<std::string> todo = fs::read_text_lossy(dirs.git_dir / "rebase-merge" / "git-rebase-todo");
  if (!todo) return false;
  for (const std::string& line : text::splitlines(*todo)) {
    const std::vector<std::string> words = text::split_whitespace(line);
    if (words.empty() || words.front().front() == '#') continue;
    const std::string& verb = words.front();
    return verb == "s" || verb == "squash" || verb == "f" || verb == "fixup";
  }
  return false;
}

// A commit with a record here: its archived record and its log line.
struct Original {
  std::string sha;
  Json record;
  Json line;
  bool attested() const { return !line.contains("event"); }
};

std::optional<Original> recorded_original(const Path& repo_root, const std::string& sha) {
  std::optional<Json> line = records::logged_line(paths::log_jsonl(repo_root), sha);
  if (!line) return std::nullopt;
  std::optional<Json> record = detail::_archived_record(repo_root, sha);
  if (!record || record->empty()) return std::nullopt;
  return Original{sha, std::move(*record), std::move(*line)};
}

Json rewritten_value(const std::vector<std::string>& from) {
  return from.size() == 1 ? Json(from.front()) : Json(from);
}

// The record of `full` as a copy of `original`: what the original's record
// says of its making kept (statement or waiver, agent, session), the copy's
// own facts from git, the commits it was made from, no telemetry (the
// session's totals stand on the record of its own work).
BackfillResult write_copy(const Path& repo_root, const std::string& full, const Original& original,
                          const std::array<std::string, 4>& facts, const std::vector<std::string>& from,
                          const CaptureOptions& evidence, const std::optional<std::string>& branch, bool replacing) {
  const auto& [author_date, author_name, author_email, subject] = facts;
  Json record = original.record;
  record["timestamp"] = author_date;
  if (std::optional<Json> developer = detail::_developer_of(author_name, author_email)) {
    record["developer"] = std::move(*developer);
  } else {
    record.erase("developer");
  }
  // Without a statement the summary is the commit's own subject.
  if (!original.attested()) record["summary"] = subject;
  if (record.contains("source")) record["source"] = evidence.source;
  record.erase("telemetry");
  record["rewritten_from"] = rewritten_value(from);
  detail::LogAttestationOptions options{.commit_override = full,
                                        .repo_root = repo_root,
                                        .archive_ledger = false,
                                        .replace_existing = replacing,
                                        .current_branch = branch,
                                        .log_hold = evidence.log_hold};
  if (const auto event = original.line.find("event"); event != original.line.end() && event->is_string())
    options.event = event->get<std::string>();
  detail::_log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), record, options);
  BackfillResult result{full, true};
  result.attested = original.attested();
  return result;
}

// A squash or fixup: one commit for several. It keeps the first one's
// statement when every one of them was attested, else it is unattested and
// the first recorded one's maker; no telemetry either way.
std::optional<BackfillResult> write_squash(const Path& repo_root, const std::string& full,
                                           const std::array<std::string, 4>& facts, const CaptureOptions& evidence,
                                           const std::optional<std::string>& branch) {
  std::vector<Original> originals;
  bool all_attested = true;
  for (const std::string& sha : evidence.rewritten_from) {
    std::optional<Original> original = recorded_original(repo_root, sha);
    all_attested = all_attested && original && original->attested();
    if (original) originals.push_back(std::move(*original));
  }
  if (originals.empty()) return std::nullopt;
  const bool replacing = records::is_logged(paths::log_jsonl(repo_root), full);
  if (all_attested)
    return write_copy(repo_root, full, originals.front(), facts, evidence.rewritten_from, evidence, branch, replacing);
  const Original& first = originals.front();
  detail::CommitRecordArgs args;
  args.source = evidence.source;
  args.agent_name = first.record.value("agent", "unknown");
  if (const auto provider = first.record.find("agent_provider"); provider != first.record.end() && provider->is_string())
    args.agent_provider = provider->get<std::string>();
  if (const auto session = first.record.find("agent_session_id"); session != first.record.end() && session->is_string())
    args.session_id = session->get<std::string>();
  args.branch = branch;
  args.facts = facts;
  args.event = std::string(records::EVENT_UNATTESTED);
  args.rewritten_from = evidence.rewritten_from;
  args.replace_existing = replacing;
  args.log_hold = evidence.log_hold;
  return detail::_write_commit_record(repo_root, full, args);
}

// Whether a rebase is still under way (its steps' hooks run meanwhile).
bool rebase_in_progress(const platform::git::GitDirs& dirs) {
  return fs::exists_no_follow(dirs.git_dir / "rebase-merge") || fs::exists_no_follow(dirs.git_dir / "rebase-apply");
}

// The diff options every patch id here is taken with: git's defaults,
// whatever the user's settings, so that the same change gives the same id.
const std::vector<std::string>& patch_id_diff_options() {
  static const std::vector<std::string> options{"--no-color", "--no-ext-diff", "--no-textconv", "--no-renames"};
  return options;
}

// git's stable patch id of a diff text; none when git gives none.
std::optional<std::string> patch_id_of(const Path& repo_root, const std::string& diff) {
  platform::git::RunOptions options;
  options.stdin_data = diff;
  const auto r = platform::git::run_git({"patch-id", "--stable"}, repo_root, options);
  if (!r.ok()) return std::nullopt;
  const std::vector<std::string> words = text::split_whitespace(r.out.substr(0, r.out.find('\n')));
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The most chains of recorded commits whose combined change is compared
// with a squash's, and the longest chain.
constexpr std::size_t kMostSquashChains = 8;
constexpr std::size_t kLongestSquashChain = 16;

// The commits a squash or fixup that git made with no hook to name them
// (its rebase over, no rewrite map) replaced: among the newest records, a
// chain O1..Ok (each the parent of the next, k > 1) whose combined change
// (`git diff O1^ Ok`) has the patch id of `full`'s own change. A chain
// starts at a recorded commit on `full`'s parent, or with `full`'s subject
// (a squash keeps its first commit's). Oldest first; empty when none
// matches. A bounded number of git runs, each with git's time limit.
std::vector<std::string> squashed_chain(const Path& repo_root, const std::string& full) {
  try {
    std::vector<std::string> recent = records::newest_logged(paths::log_jsonl(repo_root), DIFF_MATCH_WINDOW);
    std::erase(recent, full);
    if (recent.size() < 2) return {};
    std::vector<std::string> args{"log", "--no-walk=unsorted", "--ignore-missing", "--format=%H%x09%P%x09%s", full};
    args.insert(args.end(), recent.begin(), recent.end());
    args.emplace_back("--");
    const auto shown = platform::git::run_git(args, repo_root);
    if (!shown.ok()) return {};
    struct Shown {
      std::string parent;  // "" for a root commit or a merge
      std::string subject;
    };
    std::map<std::string, Shown> commits;
    for (const std::string& line : text::splitlines(shown.out)) {
      const std::size_t tab = line.find('\t');
      const std::size_t tab2 = tab == std::string::npos ? std::string::npos : line.find('\t', tab + 1);
      if (tab2 == std::string::npos) continue;
      const std::vector<std::string> parents = text::split_whitespace(line.substr(tab + 1, tab2 - tab - 1));
      commits[line.substr(0, tab)] = Shown{parents.size() == 1 ? parents.front() : "", line.substr(tab2 + 1)};
    }
    const auto own = commits.find(full);
    if (own == commits.end() || own->second.parent.empty()) return {};
    // Each recorded commit's one recorded child, where it has exactly one.
    std::map<std::string, std::vector<std::string>> children;
    for (const std::string& sha : recent)
      if (const auto it = commits.find(sha); it != commits.end() && !it->second.parent.empty())
        children[it->second.parent].push_back(sha);
    std::vector<std::string> starts;
    for (const std::string& sha : recent) {
      const auto it = commits.find(sha);
      if (it == commits.end() || it->second.parent.empty()) continue;
      if (it->second.parent == own->second.parent || it->second.subject == own->second.subject) starts.push_back(sha);
    }
    std::vector<std::vector<std::string>> chains;
    for (const std::string& start : starts) {
      std::vector<std::string> chain{start};
      while (chain.size() < kLongestSquashChain && chains.size() < kMostSquashChains) {
        const auto next = children.find(chain.back());
        if (next == children.end() || next->second.size() != 1) break;
        chain.push_back(next->second.front());
        chains.push_back(chain);
      }
      if (chains.size() >= kMostSquashChains) break;
    }
    if (chains.empty()) return {};
    const std::map<std::string, std::string> ids = detail::_patch_ids(repo_root, {full});
    const auto wanted = ids.find(full);
    if (wanted == ids.end()) return {};
    for (const std::vector<std::string>& chain : chains) {
      std::vector<std::string> diff{"-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false", "diff"};
      diff.insert(diff.end(), patch_id_diff_options().begin(), patch_id_diff_options().end());
      diff.insert(diff.end(), {commits[chain.front()].parent, chain.back(), "--"});
      const auto combined = platform::git::run_git(diff, repo_root);
      if (!combined.ok() || combined.out.empty()) continue;
      if (patch_id_of(repo_root, combined.out) == wanted->second) return chain;
    }
  } catch (const std::exception& e) {
    logger().debug("The commits a squash replaced were not found: {}", e.what());
  }
  return {};
}

// A copy keeps its original's record; a pending attestation written for
// this very change (as a pick that stopped for its conflicts asks) goes
// with it, or it would wait for a commit that never comes.
void retire_held_attestation(const Path& repo_root, const std::string& full, const CaptureOptions& evidence) {
  try {
    if (!evidence.consume_pending || !records::pending_attestation_present(repo_root)) return;
    const std::string wanted = detail::_pending_diff_hash(repo_root);
    if (wanted.empty() || !holds_attested_change(repo_root, full, wanted, evidence.head_before)) return;
    records::retire_pending_attestation(repo_root);
    logger().debug("The pending attestation of commit {}'s change went with the record it keeps as a copy",
                   full.substr(0, 12));
  } catch (const std::exception& e) {
    logger().debug("The pending attestation of a copy was not retired: {}", e.what());
  }
}

// The FETCH_HEAD of the work tree and of the repository: the commits a
// fetch by URL brought, which no remote-tracking ref names.
std::vector<std::string> fetched_heads(const Path& repo_root) {
  std::vector<std::string> shas;
  const std::optional<platform::git::RepoLayout> layout = platform::git::repo_layout(repo_root);
  if (!layout) return shas;
  for (const Path& dir : {layout->git_dir, layout->common_dir}) {
    const std::optional<std::string> bytes = fs::read_text_lossy(dir / "FETCH_HEAD");
    if (!bytes) continue;
    for (const std::string& line : text::splitlines(bytes->substr(0, 64 * 1024))) {
      const std::optional<std::string> sha = sha_in(line.substr(0, line.find('\t')));
      if (sha && std::find(shas.begin(), shas.end(), *sha) == shas.end()) shas.push_back(*sha);
    }
  }
  return shas;
}

}  // namespace

namespace detail {

std::optional<Json> _developer_of(const std::string& author_name, const std::string& author_email) {
  Json developer = Json::object();
  if (!author_name.empty()) developer["git_author_name"] = author_name;
  if (!author_email.empty()) developer["git_author_email"] = author_email;
  if (developer.empty()) return std::nullopt;
  return developer;
}

std::map<std::string, std::string> _patch_ids(const Path& repo_root, const std::vector<std::string>& shas) {
  std::map<std::string, std::string> ids;
  try {
    std::vector<std::string> asked;
    for (const std::string& sha : shas)
      if (records::is_valid_commit_hash(sha) && std::find(asked.begin(), asked.end(), sha) == asked.end())
        asked.push_back(sha);
    if (asked.empty()) return ids;
    // The diff as git's defaults show it, whatever the user's settings: the
    // same change gives the same id on every road.
    // A merge shows no patch here, so it has no id.
    std::vector<std::string> args{"-c",         "diff.noprefix=false", "-c",           "diff.mnemonicPrefix=false",
                                  "log",        "--no-walk=unsorted",  "-p",           "--no-color",
                                  "--no-ext-diff", "--no-textconv",    "--no-renames", "--format=commit %H"};
    args.insert(args.end(), asked.begin(), asked.end());
    args.emplace_back("--");
    const auto log = platform::git::run_git(args, repo_root);
    if (!log.ok()) return ids;
    platform::git::RunOptions options;
    options.stdin_data = log.out;
    const auto patch = platform::git::run_git({"patch-id", "--stable"}, repo_root, options);
    if (!patch.ok()) return ids;
    for (const std::string& line : text::splitlines(patch.out)) {
      const std::vector<std::string> words = text::split_whitespace(line);
      if (words.size() == 2 && records::is_valid_commit_hash(words[1])) ids[words[1]] = words[0];
    }
  } catch (const std::exception& e) {
    logger().debug("Patch ids not read: {}", e.what());
  }
  return ids;
}

std::optional<std::string> _amended_from(const Path& repo_root, const std::string& full) {
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  if (!dirs) return std::nullopt;
  const std::optional<platform::git::ReflogEntry> created = creation_of(*dirs, full);
  if (!created || action_of(created->message) != "commit (amend)" || !records::is_valid_commit_hash(created->old_sha))
    return std::nullopt;
  return created->old_sha;
}

std::unordered_set<std::string> _reached_from_elsewhere(const Path& repo_root, const std::vector<std::string>& shas) {
  std::unordered_set<std::string> reached;
  if (shas.empty()) return reached;
  const std::vector<std::string> fetched = fetched_heads(repo_root);
  const bool remotes =
      !_git({"for-each-ref", "--count=1", "--format=%(objectname)", "refs/remotes/"}, repo_root).empty();
  if (!remotes && fetched.empty()) return reached;
  std::vector<std::string> args{"rev-list"};
  args.insert(args.end(), shas.begin(), shas.end());
  args.emplace_back("--not");
  if (remotes) args.emplace_back("--remotes");
  // A fetched commit this clone no longer has names nothing.
  for (const std::string& sha : fetched)
    if (!_git({"cat-file", "-t", sha}, repo_root).empty()) args.push_back(sha);
  args.emplace_back("--");
  const auto r = platform::git::run_git(args, repo_root);
  if (!r.ok()) return reached;  // git cannot tell: nothing is taken as reached
  std::unordered_set<std::string> above;
  for (const std::string& line : text::splitlines(r.out)) above.insert(text::strip(line));
  for (const auto& sha : shas)
    if (!above.count(sha)) reached.insert(sha);
  return reached;
}

bool _made_here(const Path& repo_root, const std::string& sha) {
  try {
    // A fresh commit's creation is among HEAD's last entries.
    if (const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root)) {
      bool created = false;
      platform::git::read_reflog_tail(dirs->git_dir / "logs" / "HEAD", 4096, [&](const platform::git::ReflogEntry& entry) {
        created = created || (entry.new_sha == sha && platform::git::creates_commit(entry.message));
      });
      if (created) return true;
    }
    const std::optional<platform::git::RepoLayout> layout = platform::git::repo_layout(repo_root);
    if (!layout) return false;
    if (platform::git::commits_made_here(*layout).made.count(sha) > 0) return true;
    // A fetch or pull leaves what it brought on a remote-tracking ref or in
    // FETCH_HEAD; a commit git's plumbing wrote here (commit-tree and
    // update-ref) is on neither.
    return _reached_from_elsewhere(repo_root, {sha}).count(sha) == 0;
  } catch (const std::exception& e) {
    logger().debug("Whether {} was made here is not known: {}", sha, e.what());
    return false;
  }
}

BackfillResult _record_decision(const Path& repo_root, const std::string& full, const std::array<std::string, 4>& facts,
                                const CaptureOptions& evidence, bool replacing) {
  // Made here: a commit a call fetched or pulled is its maker's, recorded in
  // the clone that made it.
  if (evidence.check_made_here && !_made_here(repo_root, full))
    return BackfillResult{full, false, "not made in this clone"};

  std::optional<std::string> branch;
  if (evidence.attribute_ambient) {
    std::optional<std::string> named = records::head_from_files(repo_root).branch;
    branch = named ? *named : _git_rev_parse({"--abbrev-ref", "HEAD"}, repo_root);
    if (*branch == "HEAD") {
      if (std::optional<std::string> rebased = rebase_branch(repo_root)) branch = rebased;
    }
  }

  // Copy or new work. What git says it made the commit from: the rewrite's
  // map, the commit an amend replaced, the pick in progress, a -x trailer.
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  std::optional<platform::git::ReflogEntry> created;
  if (dirs) created = creation_of(*dirs, full);
  const std::string action = created ? std::string(action_of(created->message)) : std::string();
  // A statement given for this very commit (attest add) is its own: what it
  // was made from is kept, and no original's record stands in for it.
  const bool stated = evidence.statement_given;
  if (!stated && evidence.rewritten_from.empty() && dirs && created) {
    // A squash or fixup step of a rebase in progress is one of several; the
    // rewrite's run records the commit they end with.
    if (rebase_in_progress(*dirs) &&
        (squash_action(action) || (action.find("rebase") != std::string::npos && squash_comes_next(*dirs))))
      return BackfillResult{full, false, std::string(LEFT_TO_REWRITE)};
    // The rebase is over and no hook named what the squash replaced (git's
    // hooks off): the chain of recorded commits it holds.
    if (squash_action(action)) {
      CaptureOptions squashed = evidence;
      squashed.rewritten_from = squashed_chain(repo_root, full);
      if (squashed.rewritten_from.size() > 1)
        if (std::optional<BackfillResult> squash = write_squash(repo_root, full, facts, squashed, branch)) {
          retire_held_attestation(repo_root, full, evidence);
          return *squash;
        }
    }
  }
  if (!stated && evidence.rewritten_from.size() > 1)
    if (std::optional<BackfillResult> squash = write_squash(repo_root, full, facts, evidence, branch)) {
      retire_held_attestation(repo_root, full, evidence);
      return *squash;
    }

  std::vector<std::string> replaced = evidence.rewritten_from;
  if (replaced.empty() && created && action == "commit (amend)" && records::is_valid_commit_hash(created->old_sha))
    replaced.push_back(created->old_sha);
  std::vector<std::string> origins = replaced;
  if (dirs) {
    if (std::optional<std::string> picked = picked_commit(*dirs)) origins.push_back(*picked);
    if (std::optional<std::string> named = trailer_origin(*dirs, full)) origins.push_back(*named);
  }
  std::erase(origins, full);
  if (stated) origins.clear();
  std::vector<Original> recorded;
  for (const std::string& origin : origins)
    if (std::optional<Original> original = recorded_original(repo_root, origin)) recorded.push_back(std::move(*original));
  // git made it again where nothing names its origin (hooks off, a rebase
  // step before its map): the same change among the newest records.
  const bool remade = !stated && created && platform::git::remakes_commit(created->message);
  std::vector<std::string> recent;
  if (remade && recorded.empty()) {
    recent = records::newest_logged(paths::log_jsonl(repo_root), DIFF_MATCH_WINDOW);
    std::erase(recent, full);
  }
  if (!recorded.empty() || !recent.empty()) {
    std::vector<std::string> asked{full};
    for (const Original& original : recorded) asked.push_back(original.sha);
    asked.insert(asked.end(), recent.begin(), recent.end());
    const std::map<std::string, std::string> ids = _patch_ids(repo_root, asked);
    const auto own = ids.find(full);
    if (own != ids.end()) {
      const auto same = [&](const std::string& sha) {
        const auto it = ids.find(sha);
        return it != ids.end() && it->second == own->second;
      };
      const auto copied = [&](const Original& original) {
        BackfillResult copy = write_copy(repo_root, full, original, facts, {original.sha}, evidence, branch, replacing);
        retire_held_attestation(repo_root, full, evidence);
        return copy;
      };
      for (const Original& original : recorded)
        if (same(original.sha)) return copied(original);
      for (const std::string& sha : recent)
        if (same(sha))
          if (std::optional<Original> original = recorded_original(repo_root, sha)) return copied(*original);
    }
  }

  // New work. Its statement: the pending attestation, where it was written
  // for the change this commit holds; one written for other staged changes
  // (more was staged in the same call, or a hand-edited hash) never passes
  // for attested.
  bool mismatched = false;
  const bool pending = evidence.consume_pending && records::pending_attestation_present(repo_root);
  if (pending) {
    const std::string wanted = _pending_diff_hash(repo_root);
    if (!wanted.empty()) mismatched = !holds_attested_change(repo_root, full, wanted, evidence.head_before);
    // An attestation of an earlier commit's change still goes to that commit.
    if (mismatched && _find_commit_by_diff_hash(repo_root, wanted)) mismatched = false;
    if (mismatched)
      logger().warning("The pending attestation does not match the change of commit {}: recorded unattested",
                       full.substr(0, 12));
  }
  if (pending && !mismatched) {
    // A statement given for this commit is filed under it alone.
    const bool in_place = replacing || stated;
    const AttestationResult processed = process_pending_attestation(repo_root, full, in_place, evidence.agent,
                                                                    evidence.session_id, replaced);
    if (processed.error && !processed.error->empty()) return BackfillResult{full, false, *processed.error};
    if (in_place ? processed.matched_commit == full : _already_recorded(repo_root, full)) {
      BackfillResult result{full, true};
      result.attested = true;
      return result;
    }
    // The attestation went to the older commit its diff matched; this
    // commit still gets its own record.
  }
  // A statement given for this commit that could not be filed leaves the
  // commit as it is.
  if (stated) return BackfillResult{full, false, "the attestation could not be attached"};

  // Whose: at the commit only evidence of this commit counts; the catch-up
  // walks commits after the fact and brings its own match.
  CommitAgent who;
  if (evidence.attribute_ambient) {
    who = _attribute_at_commit(repo_root, full, evidence.agent, evidence.session_id, evidence.source, facts[0]);
  } else if (non_empty(evidence.session_id)) {
    registry::AdapterPtr hinted;
    if (non_empty(evidence.agent)) hinted = registry::get_adapter_by_name(*evidence.agent);
    who = _attribute_session(repo_root, *evidence.session_id, hinted, evidence.source);
  }

  // Which totals: the session's running totals at this commit, the newest.
  CommitRecordArgs args;
  args.source = evidence.source;
  args.agent_name = who.adapter ? who.adapter->name() : "unknown";
  if (who.adapter) args.agent_provider = who.adapter->provider();
  if (who.adapter) args.session_id = who.session_id;
  if (who.adapter) args.agent_call_start = evidence.attribute_ambient ? who.call_start : evidence.agent_call_start;
  args.telemetry = who.telemetry;
  args.task_type = evidence.task_type;
  args.branch = branch;
  args.facts = facts;
  // A backfilled record names no event.
  if (!evidence.event.empty()) args.event = evidence.event;
  args.rewritten_from = replaced;
  args.archive_ledger = evidence.archive_ledger;
  args.log_hold = evidence.log_hold;
  BackfillResult written = _write_commit_record(repo_root, full, args);
  written.mismatched = mismatched;
  return written;
}

}  // namespace detail

AttestationResult record_pending_commit(const Path& repo_root) {
  AttestationResult placed = locate_pending_attestation(repo_root);
  if (!placed.owner_unrecorded || !placed.matched_commit) return placed;
  const std::string owner = *placed.matched_commit;
  // Its commit, recorded as any road records one: the attestation is the
  // statement of new work that holds its change, never of a commit this
  // clone did not make, and a copy keeps its original's record.
  CaptureOptions evidence;
  evidence.check_made_here = true;
  const BackfillResult recorded = capture_commit(repo_root, owner, evidence);
  AttestationResult result{true};
  // Not filed: why, or it waits for its commit.
  const bool benign = recorded.reason == "not made in this clone" || recorded.reason == LEFT_TO_REWRITE;
  if (!settled(recorded) && !benign) {
    result.error = recorded.reason.empty() ? std::string("the record could not be written") : recorded.reason;
    return result;
  }
  if (records::pending_attestation_present(repo_root)) {
    // Filed already (the record a killed run archived, whose line the
    // capture wrote): taken away now; else it waits for its commit.
    AttestationResult again = locate_pending_attestation(repo_root);
    if (!again.owner_unrecorded) return again;
    result.waiting = true;
    return result;
  }
  result.matched_commit = owner;
  if (std::optional<Json> record = detail::_archived_record(repo_root, owner))
    result.change_spec_slugs = records::extract_change_spec_slugs(*record);
  return result;
}

}  // namespace vorbix::services::sync_service
