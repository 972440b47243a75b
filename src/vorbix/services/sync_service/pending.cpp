// The pending attestation becomes the commit's permanent record: matched to
// its commit by diff hash, enriched from the environment, archived, deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/services/sync_service/rules_cache.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace registry = vorbix::agents::registry;
using utils::filelock::Locked;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

// Runs one enrichment step; a failure is a debug line and the step is
// skipped.
template <typename Fn>
void guarded(const char* failure_message, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger().debug("{}: {}", failure_message, e.what());
  }
}

std::optional<std::string> text_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}



// The empty tree in the repository's own object format (SHA-1 or SHA-256).
std::string empty_tree(const Path& repo_root) {
  platform::git::RunOptions options;
  options.stdin_data = "";
  const auto r = platform::git::run_git({"hash-object", "-t", "tree", "--stdin"}, repo_root, options);
  const std::string id = r.ok() ? platform::text::strip(r.out) : std::string();
  return records::is_valid_commit_hash(id) ? id : std::string(_GIT_EMPTY_TREE_SHA);
}

// The side a (non-merge) commit's patch is taken against: its parent, or
// the empty tree for a parentless commit. `tree` caches the empty tree's id.
std::string patch_base(const Path& repo_root, const std::vector<std::string>& ids, std::optional<std::string>& tree) {
  if (ids.size() == 2) return ids[1];
  if (!tree) tree = empty_tree(repo_root);
  return *tree;
}

// The commit's author as git recorded it; none while no commit is known.
std::optional<Json> author_of(const Path& repo_root, const std::optional<std::string>& commit) {
  if (!commit || commit->empty()) return std::nullopt;
  std::optional<records::ShownCommit> shown = records::shown_commit(repo_root, *commit);
  if (!shown) shown = records::show_commit(repo_root, *commit, /*with_patch=*/false);
  const std::array<std::string, 4> facts = shown ? shown->facts : detail::_commit_facts(repo_root, *commit);
  return detail::_developer_of(facts[1], facts[2]);
}

// The older log is a log: read as data, and no larger than this.
constexpr std::size_t kMostLegacyLogBytes = 64 << 20;

// Appends the legacy log's text to the log under its lock; a log left
// without a final line end (torn write) gets one first, so the two texts
// never run into one line.
void merge_legacy_log(const Path& legacy, const Path& log) {
  const std::string text = fs::read_data(legacy, kMostLegacyLogBytes);
  {
    Locked guard(log);
    fs::make_dirs(log.parent_path());
    const int fd = fs::open_file(log, O_RDWR | O_APPEND | O_CREAT, 0644);
    if (fd < 0) throw OSError("cannot append to " + log.string() + ": " + std::strerror(errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = 0;
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && last != '\r') out += '\n';
    }
    out += text;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        throw OSError("cannot append to " + log.string() + ": " + std::strerror(err));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  fs::remove_no_follow(legacy);
}

// The process section follows the change's ledger; the file's own section
// (`written`, the gate's) names the change where the statement does not, and
// survives only when the change's ledger is gone and its segment was
// archived. A section naming no change is no section of vorbix's.
void derive_process(Json& parsed, const Json& written, const Path& repo_root,
                    const std::optional<std::string>& matched_commit) {
  try {
    std::string slug;
    const auto slugs = records::extract_change_spec_slugs(parsed);
    if (!slugs.empty()) {
      slug = slugs.front();
    } else if (written.is_object()) {
      slug = text_member(written, "slug").value_or("");
    }
    if (slug.empty()) return;
    if (auto section = ledger_service::derive_process_section(repo_root, slug)) {
      parsed["process"] = std::move(*section);
      return;
    }
    const std::string name = matched_commit.value_or("HEAD");
    if (written.is_object() && fs::exists_no_follow(paths::archived_ledger(repo_root, name))) parsed["process"] = written;
  } catch (const std::exception& e) {
    logger().debug("Process section derivation skipped (best-effort): {}", e.what());
  }
}

// The staged-diff hash of the record a commit already has; "" when it has
// none that can be read.
std::string recorded_diff_hash(const Path& repo_root, const std::string& sha) {
  const std::optional<Json> record = detail::_archived_record(repo_root, sha);
  return record ? detail::_attested_diff_hash(*record) : "";
}

// Where the pending attestation goes. It belongs to the commit whose change
// hashes to it, and waits until that commit exists: a commit that already
// has a record keeps it (an attestation of its own is merely filed
// already), and a change still staged is not committed yet, however many
// syncs run meanwhile. Only a capture names the commit it was called for.
struct Filing {
  std::optional<std::string> commit;  // file under it
  bool waiting = false;
  bool already_filed = false;
};

Filing place_attestation(const Path& repo_root, const std::string& diff_hash,
                         const std::optional<std::string>& commit_override) {
  Filing filing;
  if (std::optional<std::string> matched = detail::_find_commit_by_diff_hash(repo_root, diff_hash)) {
    // A commit this clone did not make (a pull brought it) is not the one
    // an attestation here was written for.
    if (matched != commit_override && !detail::_made_here(repo_root, *matched)) {
      filing.waiting = true;
      return filing;
    }
    // A call still running made it: its own capture files the attestation
    // with the call's session.
    if (matched != commit_override && matched != detail::_head_sha(repo_root) &&
        commits_of_open_calls(repo_root).count(*matched) > 0) {
      filing.waiting = true;
      return filing;
    }
    if (!records::is_recorded(repo_root, *matched)) {
      filing.commit = std::move(matched);
    } else if (recorded_diff_hash(repo_root, *matched) == diff_hash) {
      filing.commit = std::move(matched);
      filing.already_filed = true;
    } else {
      filing.waiting = true;
    }
    return filing;
  }
  if (!diff_hash.empty() && shared_services::shared::find_staged_diff_hash(repo_root) == diff_hash) {
    filing.waiting = true;
    return filing;
  }
  if (commit_override) {
    filing.commit = commit_override;
  } else {
    filing.waiting = true;
  }
  return filing;
}

AttestationResult failed(const std::string& message, const std::string& error,
                         std::vector<std::string> slugs = {}) {
  logger().warning(fmt::runtime(message), error);
  return AttestationResult{true, std::nullopt, error, std::move(slugs)};
}

}  // namespace

namespace detail {

std::string _attested_diff_hash(const Json& parsed) {
  const char* key = records::is_set(parsed, "staged_diff_hash") ? "staged_diff_hash" : "diff_hash";
  auto it = parsed.find(key);
  if (it == parsed.end() || !records::is_set(&*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return platform::json::dumps(*it);
  return "";
}

std::optional<Json> _archived_record(const Path& repo_root, const std::string& sha) {
  try {
    const Path file = records::archived_record_path(paths::attestations_dir(repo_root), sha);
    if (shared_services::shared::is_tracked_record(file)) return std::nullopt;
    const std::string bytes = records::read_record_file(file);
    if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
    Json record = records::parse_record(bytes);
    if (!record.is_object()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> _find_commit_by_diff_hash(const Path& repo_root, const std::string& diff_hash,
                                                     int max_commits) {
  if (diff_hash.empty()) return std::nullopt;
  // In a post-commit run HEAD is the commit the attestation was written for,
  // and the capture reads it with this same git process.
  // What the gate noted names HEAD without a patch; an amend's patch is
  // not the change the gate saw.
  if (const std::optional<std::string> sha = _head_sha(repo_root); sha && _holds_noted_change(repo_root, *sha, diff_hash))
    return sha;
  const std::optional<records::ShownCommit> head = records::show_commit(repo_root, "HEAD", true);
  if (head && head->patch_hash == diff_hash) return head->sha;
  // Each line names a commit and its parents: a merge has no single diff
  // and is skipped.
  const auto log = platform::git::run_git({"log", "--format=%H %P", "-" + std::to_string(max_commits)}, repo_root);
  if (!log.ok()) return std::nullopt;
  std::optional<std::string> tree;
  for (const std::string& line : platform::text::splitlines(platform::text::strip(platform::text::decode_lossy(log.out)))) {
    const std::vector<std::string> ids = platform::text::split_whitespace(line);
    if (ids.empty() || ids.size() > 2) continue;
    const std::string base = patch_base(repo_root, ids, tree);
    // Only HEAD's change may have been hashed before a gc made ids longer:
    // older commits are matched as git prints them now, one git run each.
    const bool matches = head && ids.front() == head->sha
                             ? shared_services::shared::commit_diff_matches(repo_root, base, ids.front(), diff_hash)
                             : shared_services::shared::commit_diff_hash(repo_root, base, ids.front()) == diff_hash;
    if (matches) return ids.front();
  }
  return std::nullopt;
}

// The commit's parent (or the empty tree) and the commit, as `git rev-list
// --parents` names them; none for a merge or an unknown revision.
static std::optional<std::pair<std::string, std::string>> patch_ends(const Path& repo_root, const std::string& sha) {
  const auto r = platform::git::run_git({"rev-list", "--parents", "-n", "1", sha, "--"}, repo_root);
  if (!r.ok()) return std::nullopt;
  const std::vector<std::string> ids = platform::text::split_whitespace(platform::text::decode_lossy(r.out));
  if (ids.empty() || ids.size() > 2) return std::nullopt;
  std::optional<std::string> tree;
  return std::make_pair(patch_base(repo_root, ids, tree), ids.front());
}

std::optional<std::string> _commit_diff_hash(const Path& repo_root, const std::string& sha) {
  const auto ends = patch_ends(repo_root, sha);
  if (!ends) return std::nullopt;
  return shared_services::shared::commit_diff_hash(repo_root, ends->first, ends->second);
}

bool _commit_diff_matches(const Path& repo_root, const std::string& sha, const std::string& wanted) {
  const auto ends = patch_ends(repo_root, sha);
  return ends && shared_services::shared::commit_diff_matches(repo_root, ends->first, ends->second, wanted);
}

std::string _pending_diff_hash(const Path& repo_root) {
  try {
    if (!records::pending_attestation_present(repo_root)) return "";
    const std::string content = records::read_record_file(paths::commit_attestation(repo_root));
    if (!platform::text::is_valid_utf8(content)) return "";
    const Json parsed = records::parse_record(content);
    return parsed.is_object() ? detail::_attested_diff_hash(parsed) : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<Json> _adapter_telemetry(const agents::base::AgentAdapter& adapter, const Path& repo_root,
                                       const std::optional<std::string>& session_id, const std::string& source) {
  std::optional<agents::base::AgentTelemetry> telemetry;
  try {
    telemetry = adapter.get_telemetry_for_session(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Adapter telemetry failed for {}: {}", session_id.value_or("None"), e.what());
    return std::nullopt;
  }
  if (!telemetry) return std::nullopt;
  Json map = telemetry->to_dict();
  if (!map.is_object() || map.empty()) return std::nullopt;
  map["source"] = source;
  map["agent_runtime"] = adapter.name();
  return map;
}

std::optional<double> _enrich_attestation(Json& parsed, const Path& repo_root, const std::optional<std::string>& commit,
                         const std::optional<std::string>& agent, const std::optional<std::string>& session_id) {
  guarded("rules.available enrichment skipped", [&] {
    const RulesCacheState state = read_rules_cache_state(paths::platform_dir(repo_root));
    if (!parsed.contains("rules") || !parsed["rules"].is_object()) parsed["rules"] = Json::object();
    parsed["rules"]["available"] = state.trustworthy() ? Json(*state.count) : Json(nullptr);
  });
  guarded("Developer identity detection failed", [&] {
    if (std::optional<Json> developer = author_of(repo_root, commit)) parsed["developer"] = std::move(*developer);
  });

  // The attestation's own agent stands; without one, only evidence of this
  // commit names it, never a file that says some agent is installed here.
  registry::AdapterPtr adapter;
  std::optional<Json> telemetry;
  std::optional<double> call_start;
  bool looked_up = false;
  if (records::is_set(parsed, "agent")) {
    guarded("Agent name normalization failed", [&] {
      const Json& agent = parsed["agent"];
      if (!agent.is_string()) throw TypeError("agent is not text");
      parsed["agent"] = registry::normalize_agent_name(agent.get_ref<const std::string&>());
      adapter = registry::get_adapter_by_name(parsed["agent"].get_ref<const std::string&>());
    });
    if (!adapter) return std::nullopt;
    guarded("Per-adapter session id lookup failed", [&] {
      if (!records::is_set(parsed, "agent_session_id")) {
        auto session = agents::session_resolution::named_session_id(adapter.get(), session_id);
        if (!session) {
          // The session whose call made the commit, else the agent's newest.
          looked_up = true;
          if (auto call = _producing_call(adapter, repo_root, commit, std::nullopt, std::nullopt)) {
            session = call->call.session_id;
            call_start = call->call.start;
          } else {
            session = adapter->get_session_id(repo_root);
          }
        }
        if (session && !session->empty()) parsed["agent_session_id"] = *session;
      }
      // The call stays with the record, so that it is spent by this commit.
      const auto own = text_member(parsed, "agent_session_id");
      if (!call_start && own && !own->empty()) {
        if (auto call = _producing_call(adapter, repo_root, commit, own, std::nullopt)) call_start = call->call.start;
      }
    });
  } else {
    const CommitAgent who = _attribute_at_commit(repo_root, commit, agent, session_id, "adapter_direct");
    adapter = who.adapter;
    call_start = who.call_start;
    if (!adapter) return std::nullopt;
    parsed["agent"] = adapter->name();
    if (!adapter->provider().empty() && !records::is_set(parsed, "agent_provider")) parsed["agent_provider"] = adapter->provider();
    if (!records::is_set(parsed, "agent_session_id") && who.session_id) parsed["agent_session_id"] = *who.session_id;
    if (text_member(parsed, "agent_session_id") == who.session_id) telemetry = who.telemetry;
  }
  if (!records::is_set(parsed, "telemetry")) {
    if (!telemetry) {
      telemetry = _adapter_telemetry(*adapter, repo_root, text_member(parsed, "agent_session_id"), "adapter_direct");
      if (looked_up) telemetry = _heuristic_match(std::move(telemetry));
    }
    if (telemetry && records::is_set(&*telemetry)) parsed["telemetry"] = std::move(*telemetry);
  }
  if (!records::is_set(parsed, "telemetry")) logger().warning("No telemetry source for {}", adapter->name());
  return call_start;
}

}  // namespace detail

namespace {

// Says where the pending attestation of a commit whose record could not be
// written now waits, or that it is lost when it could not be kept.
void keep_for_commit(const Path& repo_root, const std::string& commit) noexcept {
  if (const std::optional<std::string> error = keep_pending_attestation(repo_root, commit)) {
    logger().warning(
        "The attestation of commit {} could not be kept ({}): the next attestation written replaces it; run "
        "'vorbix sync' once its record can be written",
        commit.substr(0, 12), *error);
    return;
  }
  logger().warning("The attestation of commit {} waits for its record; 'vorbix sync' files it once it can be written",
                   commit.substr(0, 12));
}

// Files one attestation file: the pending one, or one kept under its commit.
AttestationResult file_attestation(const Path& repo_root, const Path& pending,
                                   const std::optional<std::string>& commit_override, bool replace_existing,
                                   const std::optional<std::string>& agent,
                                   const std::optional<std::string>& session_id,
                                   const std::vector<std::string>& rewritten_from, bool place_only = false) {
  const bool kept = pending != paths::commit_attestation(repo_root);
  const Path log = paths::log_jsonl(repo_root);
  const Path archive = paths::attestations_dir(repo_root);

  // Callers sit on hook paths and rely on a result, never an error; what
  // cannot be read or archived is reported, and the pending file stays.
  try {
    const Path legacy = repo_root / ".vorbixlog";
    if (fs::exists_no_follow(legacy)) merge_legacy_log(legacy, log);
  } catch (const std::exception& e) {
    return failed("Could not archive attestation: {}", e.what());
  }
  Json parsed;
  try {
    const std::string content = records::read_record_file(pending);
    if (!platform::text::is_valid_utf8(content)) throw ValueError(pending.string() + " is not valid UTF-8 text");
    parsed = records::parse_record(content);
    if (!parsed.is_object()) throw ValueError(pending.string() + " does not hold a YAML map");
  } catch (const std::exception& e) {
    return failed("Could not read attestation file: {}", e.what());
  }
  // Who made the commit, in which session and at what cost are facts of git
  // and of the agent's store; the file's word for them is a claim. The
  // record keeps the statement alone.
  const Json written_process = parsed.value("process", Json());
  const std::vector<std::string> claims = records::keep_statement_only(parsed);

  std::vector<std::string> slugs;
  std::optional<std::string> matched;
  try {
    const std::string diff_hash = detail::_attested_diff_hash(parsed);
    if (replace_existing || kept) {
      // Attaching names its commit, whose change the caller found attested
      // here, and rewrites that commit's line; a kept one was matched to its
      // commit when it was made.
      matched = commit_override;
    } else {
      const Filing filing = place_attestation(repo_root, diff_hash, commit_override);
      if (filing.waiting) {
        AttestationResult waiting{true};
        waiting.waiting = true;
        return waiting;
      }
      if (filing.already_filed) {
        kept ? void(fs::remove_no_follow(pending)) : records::retire_pending_attestation(repo_root);
        return AttestationResult{true, filing.commit, std::nullopt, records::extract_change_spec_slugs(parsed)};
      }
      matched = filing.commit;
      // The commit it belongs to has no record yet: the one decision records
      // that commit, and files the attestation on its way.
      if (place_only && matched) {
        AttestationResult owner{true, matched};
        owner.owner_unrecorded = true;
        return owner;
      }
    }
    const std::optional<double> call_start = detail::_enrich_attestation(
        parsed, repo_root, matched ? matched : detail::_head_sha(repo_root), agent, session_id);
    derive_process(parsed, written_process, repo_root, matched);
    slugs = records::extract_change_spec_slugs(parsed);
    // An amend's record names the commit it replaced.
    std::vector<std::string> replaced = matched == commit_override ? rewritten_from : std::vector<std::string>{};
    if (replaced.empty() && matched)
      if (std::optional<std::string> amended = detail::_amended_from(repo_root, *matched)) replaced.push_back(*amended);
    if (!replaced.empty())
      parsed["rewritten_from"] = replaced.size() == 1 ? Json(replaced.front()) : Json(replaced);

    detail::LogAttestationOptions options;
    options.commit_override = matched;
    options.repo_root = repo_root;
    options.archive_ledger = true;
    options.replace_existing = replace_existing;
    options.agent_call_start = call_start;
    if (replace_existing && matched) {
      if (auto line = records::logged_line(log, *matched)) options.branch = text_member(*line, "branch");
    }
    if (!claims.empty()) logger().warning("{}", records::ignored_claims_warning(claims));
    detail::_log_attestation(log, archive, parsed, options);
    kept ? void(fs::remove_no_follow(pending)) : records::retire_pending_attestation(repo_root);
    return AttestationResult{true, matched, std::nullopt, std::move(slugs)};
  } catch (const std::exception& e) {
    AttestationResult result = failed("Could not archive attestation: {}", e.what(), std::move(slugs));
    // Its commit is known and has no record: the attestation waits under it.
    if (!kept && matched && records::is_valid_commit_hash(*matched) && !records::is_recorded(repo_root, *matched))
      keep_for_commit(repo_root, *matched);
    return result;
  }
}

}  // namespace

AttestationResult process_pending_attestation(const Path& repo_root, const std::optional<std::string>& commit_override,
                                              bool replace_existing, const std::optional<std::string>& agent,
                                              const std::optional<std::string>& session_id,
                                              const std::vector<std::string>& rewritten_from) {
  // Those a full disk left waiting go first, each under its own commit.
  for (const std::string& sha : records::commits_with_kept_attestations(repo_root)) file_kept_attestation(repo_root, sha);
  // A tracked one that git holds unchanged came with a commit: a teammate's.
  if (!records::pending_attestation_present(repo_root)) return AttestationResult{};
  return file_attestation(repo_root, paths::commit_attestation(repo_root), commit_override, replace_existing, agent,
                          session_id, rewritten_from);
}

AttestationResult locate_pending_attestation(const Path& repo_root) {
  for (const std::string& sha : records::commits_with_kept_attestations(repo_root)) file_kept_attestation(repo_root, sha);
  if (!records::pending_attestation_present(repo_root)) return AttestationResult{};
  return file_attestation(repo_root, paths::commit_attestation(repo_root), std::nullopt, false, std::nullopt,
                          std::nullopt, {}, /*place_only=*/true);
}

std::optional<std::string> keep_pending_attestation(const Path& repo_root, const std::string& sha) noexcept {
  try {
    fs::rename_noreplace(paths::commit_attestation(repo_root), records::kept_attestation_path(repo_root, sha));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> unrecorded_commit_of_pending(const Path& repo_root, const std::string& new_hash) noexcept {
  try {
    if (!records::pending_attestation_present(repo_root)) return std::nullopt;
    const std::string hash = detail::_pending_diff_hash(repo_root);
    if (hash.empty() || hash == new_hash) return std::nullopt;
    std::optional<std::string> sha = detail::_find_commit_by_diff_hash(repo_root, hash);
    if (!sha || records::is_recorded(repo_root, *sha)) return std::nullopt;
    return sha;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AttestationResult file_kept_attestation(const Path& repo_root, const std::string& sha) {
  const Path file = records::kept_attestation_path(repo_root, sha);
  if (!fs::exists_no_follow(file)) return AttestationResult{};
  // A record written meanwhile without it (an older version's walk) gets
  // it; one that holds an attestation already keeps its own.
  const bool recorded = records::is_recorded(repo_root, sha);
  if (recorded && !recorded_diff_hash(repo_root, sha).empty()) {
    fs::remove_no_follow(file);
    return AttestationResult{true, sha};
  }
  return file_attestation(repo_root, file, sha, /*replace_existing=*/recorded, std::nullopt, std::nullopt, {});
}

}  // namespace vorbix::services::sync_service
