#include "vorbix/commands/hook_runtime_cmd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ctime>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/check.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::hook_runtime_cmd {

namespace text = vorbix::platform::text;
namespace shared = vorbix::shared_services::shared;
namespace svc = vorbix::services::sync_service;

namespace {

constexpr const char* kRule = "┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄";
// The pending attestation, as the hook scripts name it from the work tree's top.
constexpr const char* kAttestation = ".vorbix/.commit-attestation.yaml";

// `[ -f path ]`: a regular file, links followed.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A JSON string of the text, as `_hook-runtime json-escape` prints it.
std::string json_string(const std::string& value) { return platform::json::dumps(Json(text::decode_lossy(value))); }
constexpr double kDefaultStaleAfterHours = 24.0;

// Messages quote the attestation's own values; no control character of
// theirs reaches the terminal.
std::string one_line(const std::string& message) {
  return platform::terminal::strip_controls(text::replace_all(message, "\n", " "));
}

void put(std::FILE* stream, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stream);
  std::fflush(stream);
}

// The file as UTF-8 text; nullopt when it cannot be read as such.
std::optional<std::string> read_utf8(const std::string& file) {
  try {
    std::string bytes = platform::fs::read_data(file, records::RECORD_MOST_BYTES);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The work tree whose .vorbix/ holds the pending attestation `file`.
std::filesystem::path attestation_root(const std::string& file) {
  std::error_code ec;
  return std::filesystem::absolute(file, ec).parent_path().parent_path();
}

void run_validate(const std::string& file) {
  const auto content = read_utf8(file);
  if (!content) return;
  const Validation v = validate_text(*content, attestation_root(file));
  std::fflush(stdout);
  put(stderr, v.warnings);
  put(stdout, v.box);
  if (v.status != 0) throw CommandExit{v.status};
}

// The context's age in days when it is stale, else "".
std::string stale_text(const std::string& file) {
  const auto content = read_utf8(file);
  if (!content) return {};
  try {
    const Json config = text::ends_with(file, ".yaml") ? platform::yaml::load(*content)
                                                        : platform::json::loads(*content);
    if (const auto days = stale_days(config)) return std::to_string(*days);
  } catch (const std::exception&) {
  }
  return {};
}

void run_stale(const std::string& file) {
  if (const std::string days = stale_text(file); !days.empty()) put(stdout, days + "\n");
}

// One line that printf %b turns back into `s`.
std::string for_printf_b(const std::string& s) {
  return text::replace_all(text::replace_all(s, "\\", "\\\\"), "\n", "\\n");
}

// The staged diff's hash as the gate script's pipeline computes it, noted
// for the commit's post-commit run; "" when git cannot tell, so that the
// script runs the pipeline itself. The hooks run at the work tree's top.
std::string staged_hash_text(const std::function<void()>& started = {}) {
  try {
    return shared::hash_and_note_staged_diff(std::filesystem::current_path(), started);
  } catch (const std::exception&) {
    return {};
  }
}

// The gate script's one call: the version, the context's age, and, for a
// given attestation, the field check's status, warnings and box; with
// `diff_hash`, the staged diff's hash on a sixth line (the field lines
// empty when no attestation is checked) and on a seventh "1" when nothing is
// staged and HEAD is recorded.
struct GateAnswer {
  std::string stale;
  std::optional<Validation> fields;  // for a checked attestation that reads as text
  std::optional<std::string> staged_hash;
  bool head_recorded = false;  // asked only when nothing is staged

  std::string text() const {
    std::string out = std::string(__version__) + "\n" + stale + "\n";
    if (fields)
      out += std::to_string(fields->status) + "\n" + for_printf_b(fields->warnings) + "\n" + for_printf_b(fields->box) +
             "\n";
    else if (staged_hash)
      out += "\n\n\n";
    if (staged_hash) out += *staged_hash + "\n" + (head_recorded ? "1\n" : "\n");
    return out;
  }
};

GateAnswer gate_answer(const std::string& config, const std::string& attestation, bool diff_hash) {
  // git hashes while the fields are checked. A new thread waits for a CPU
  // until this one blocks: the fields wait until git runs.
  std::future<std::string> staged;
  if (diff_hash) {
    try {
      auto running = std::make_shared<std::promise<void>>();
      std::future<void> git_runs = running->get_future();
      staged = std::async(std::launch::async, [running] {
        return staged_hash_text([running] {
          try {
            running->set_value();
          } catch (const std::future_error&) {
          }
        });
      });
      git_runs.wait_for(std::chrono::seconds(2));
    } catch (const std::system_error&) {
    }
  }
  GateAnswer answer;
  answer.stale = stale_text(config);
  if (const auto content = attestation.empty() ? std::nullopt : read_utf8(attestation))
    answer.fields = validate_text(*content, attestation_root(attestation));
  if (diff_hash) answer.staged_hash = staged.valid() ? staged.get() : staged_hash_text();
  if (answer.staged_hash == records::EMPTY_DIFF_HASH)
    answer.head_recorded = commands::check::_rewords_recorded_head(std::filesystem::current_path());
  return answer;
}

bool is_set_to_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

struct HandedAnswer {
  std::string config;
  std::string checked;  // the attestation checked, "" for none
  GateAnswer answer;
};

// The questions the gate script asks the tool first, answered before this
// process becomes its bash, for the configuration and attestation the script
// will find (by `[ -f ]`, links followed). A waiver or a linked work tree's
// configuration is left to the script, which then asks as it always did.
std::optional<HandedAnswer> hand_gate_answer() {
  if (is_set_to_one("SKIP_ATTESTATION")) return std::nullopt;
  std::string config;
  for (const char* candidate : {".vorbix/.platform/config.yaml", "vorbix/.platform/config.yaml", ".vorbix/config.yaml"})
    if (is_file(candidate)) {
      config = candidate;
      break;
    }
  if (config.empty()) return std::nullopt;
  const std::string checked =
      !is_set_to_one("VORBIX_NO_VERIFY") && records::pending_attestation_present(".") ? kAttestation : "";
  // As the script asks: whatever git or the checks would say on stderr is not shown.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  std::optional<GateAnswer> answer;
  try {
    answer = gate_answer(config, checked, true);
  } catch (const std::exception&) {
  }
  std::fflush(stderr);
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
  if (!answer) return std::nullopt;
  const std::string key = std::to_string(::getpid()) + ":" + config + ":" + checked;
  if (::setenv(std::string(hooks::scripts::kGateAnswerVariable).c_str(), answer->text().c_str(), 1) != 0)
    return std::nullopt;
  ::setenv(std::string(hooks::scripts::kGateKeyVariable).c_str(), key.c_str(), 1);
  return HandedAnswer{config, checked, std::move(*answer)};
}

}  // namespace

void run_gate(const std::string& config, const std::string& attestation, bool diff_hash) {
  put(stdout, gate_answer(config, attestation, diff_hash).text());
}

namespace {

void run_json_escape(const std::string& value) { put(stdout, json_string(value) + "\n"); }

// The post-commit script, run in this process where its text is this
// build's: the same files decide, the same `vorbix sync` runs (here, not in
// a second process), and the same lines are printed, so that a commit pays
// for neither bash nor a second start of the tool. nullopt where the script
// would look past this work tree (a linked one without a configuration of
// its own): bash runs it then.
namespace post_commit {

constexpr const char* kSkipMarker = ".vorbix/.skip-marker";
constexpr const char* kPlatformDir = ".vorbix/.platform";

// The status of `vorbix <args>` had it run as a process of its own.
int run_sync(const commands::sync::SyncOptions& options) {
  const int status = cli::run_guarded(stderr, [&options] {
    commands::sync::sync(options);
    return 0;
  });
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// A line of the configuration that starts with "project_id:" and, after
// blanks, a digit.
bool project_linked() {
  const std::string config = std::string(kPlatformDir) + "/config.yaml";
  if (!is_file(config)) return false;
  std::string bytes;
  try {
    bytes = platform::fs::read_bytes(config);
  } catch (const std::exception&) {
    return false;
  }
  for (std::string_view line : text::split(bytes, "\n")) {
    if (line.substr(0, 11) != "project_id:") continue;
    line.remove_prefix(11);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() >= '0' && line.front() <= '9') return true;
  }
  return false;
}

std::string git_line(const std::vector<std::string>& args) {
  const auto r = platform::git::run_git(args);
  if (!r.ok()) return "unknown";
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() ? "unknown" : out;
}

// What the script does when the tool could not record an unattested commit:
// the marker goes, and a reduced line is appended unless the commit's line
// is already there; here through the log's owner, under its lock. Nothing
// is written through a folder link, as the script writes nothing; a link in
// the log's place gives way to a new file, as the script's does. False
// where the write failed.
bool append_reduced_line(const std::string& event) {
  std::error_code ec;
  std::filesystem::remove(kSkipMarker, ec);
  const std::string commit = git_line({"rev-parse", "HEAD"});
  const std::string branch = git_line({"rev-parse", "--abbrev-ref", "HEAD"});
  const std::filesystem::path log = std::filesystem::current_path(ec) / kPlatformDir / "log.jsonl";
  if (platform::fs::is_symlink(".vorbix") || platform::fs::is_symlink(kPlatformDir)) return true;
  // The team's log, tracked by git: nothing is written into it.
  if (shared::tracks_log(log)) return true;
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  try {
    records::append_reduced(log, {.event = event, .commit = commit, .branch = branch, .timestamp = stamp});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The record of a commit without an attestation; the tool's error output is
// shown only when it could not record the commit.
int record_offline(const std::string& reason, const std::string& event) {
  std::fflush(stderr);
  std::FILE* captured = std::tmpfile();
  const int saved = captured != nullptr ? ::dup(STDERR_FILENO) : -1;
  if (saved >= 0) ::dup2(::fileno(captured), STDERR_FILENO);
  commands::sync::SyncOptions options;
  options.record_commit_reason = reason;
  const int status = run_sync(options);
  std::string error;
  if (saved >= 0) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::rewind(captured);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, captured)) > 0;) error.append(buffer, n);
  }
  if (captured != nullptr) std::fclose(captured);
  if (status == 0) return 0;
  while (!error.empty() && error.back() == '\n') error.pop_back();
  if (!error.empty()) put(stderr, error + "\n");
  return append_reduced_line(event) ? 0 : 1;
}

// The hook git ran, when the line said (a hook other than post-commit).
std::string git_hook() {
  const std::string name(hooks::scripts::kGitHookVariable);
  const char* value = std::getenv(name.c_str());
  std::string hook = value != nullptr ? value : "";
  ::unsetenv(name.c_str());
  return hook;
}

std::string standard_input() {
  std::string in;
  char buffer[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return in;
}

std::optional<int> run(bool from_line) {
  if (!is_file(std::string(kPlatformDir) + "/config.yaml") && is_file(".git")) return std::nullopt;
  const std::string hook = git_hook();
  // A rewrite's new commits, each with the commit it replaces: those their
  // own post-commit runs did not record (a rebase's apply road, squashes)
  // are recorded here, offline.
  if (hook == "post-rewrite") {
    const std::optional<std::filesystem::path> root = shared::find_repo_root();
    const std::string map = standard_input();
    if (root && shared::set_up_here(*root)) svc::record_rewritten(*root, map);
    return 0;
  }
  // A fast-forward makes no commit: what arrived was made elsewhere.
  if (hook == "post-merge") {
    const std::optional<std::filesystem::path> root = shared::find_repo_root();
    if (!root || !svc::merge_made_here(*root)) return 0;
  }
  const auto failed = [from_line](int status) { return status == 0 ? 0 : from_line ? hooks::scripts::kRefusedStatus : 1; };
  if (is_file(kSkipMarker)) return failed(record_offline("skipped", "attestation_skipped"));
  if (!records::pending_attestation_present(".")) return failed(record_offline("unattested", "commit_unattested"));
  // The transport's libraries (the longest step of the run) load from the
  // first moment, beside all of the commit's recording. While they load,
  // this thread starts no other.
  commands::sync::SyncOptions options;
  options.hook_mode = true;
  std::optional<std::jthread> transport;
  if (project_linked()) {
    try {
      const auto [key, url] = shared::resolve_api_context(shared::find_repo_root());
      if (!key.empty()) transport = platform::http::warm_up_beside(url);
    } catch (const std::exception&) {
    }
    options.transport_loading = transport.has_value();
  }
  const int status = run_sync(options);
  if (status == 0) {
    put(stdout, project_linked() ? "[vorbix] Attestation saved and uploaded.\n"
                                 : "[vorbix] Attestation saved locally (no project linked yet).\n");
  } else if (status == 1) {
    put(stdout, "[vorbix] Attestation saved locally. Upload failed — run 'vorbix sync' later.\n");
  } else if (status == 4) {
    put(stdout, "[vorbix] Commit recorded unattested: the attestation was for another change.\n");
  } else {
    put(stderr,
        "[vorbix] Commit not recorded; the attestation is still pending. Mend the cause above, then run 'vorbix "
        "sync'.\n");
    return failed(1);
  }
  return 0;
}

}  // namespace post_commit

// The gate script's verdict, given where its text is this build's and the
// tool answered its questions: the same checks in the same order, the same
// lines on the same streams, the status bash would give. nullopt where the
// script would go on otherwise than on the answer (its own hash pipeline) or
// would print attested bytes that are not plain ASCII: bash decides then.
namespace gate {

bool is_hash(const std::string& value) {
  return value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The attested hash as the script reads it: from the first line naming
// diff_hash (its CR line end dropped), what follows its last "diff_hash:",
// without leading blanks and quotes; nullopt where that holds anything but
// printable ASCII.
std::optional<std::string> attested_hash(const std::string& attestation) {
  std::string bytes;
  try {
    bytes = platform::fs::read_data(attestation, records::RECORD_MOST_BYTES);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string value;
  for (std::string line : text::split(bytes, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = line.rfind("diff_hash:");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + 10);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    for (const char c : rest)
      if (c != '"' && c != '\'') value += c;
    break;
  }
  for (const char c : value)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return value;
}

std::optional<int> run(const HandedAnswer& handed, bool from_line) {
  const GateAnswer& answer = handed.answer;
  if (!answer.staged_hash || !is_hash(*answer.staged_hash)) return std::nullopt;
  const std::string& hash = *answer.staged_hash;
  const int refused = from_line ? hooks::scripts::kRefusedStatus : 1;
  const std::string rule = std::string("  ") + kRule + "\n";
  if (hash == records::EMPTY_DIFF_HASH) {
    if (answer.head_recorded) {
      put(stdout, "[vorbix] " + std::string(records::HEAD_CHANGE_RECORDED) + "\n");
      return 0;
    }
    put(stdout, hooks::scripts::nothing_staged_text());
    return refused;
  }
  if (!records::pending_attestation_present(".")) {
    if (is_file(kAttestation)) put(stderr, std::string(records::TRACKED_ATTESTATION_LINE) + "\n");
    put(stdout, hooks::scripts::required_text(hash));
    return refused;
  }
  const std::optional<std::string> attested = attested_hash(kAttestation);
  if (!attested) return std::nullopt;
  if (attested->empty()) {
    put(stdout, "\n  ✦ vorbix · attestation invalid\n" + rule +
                    "  missing key: staged_diff_hash\n\n  See: vorbix attest --example\n\n");
    return refused;
  }
  if (*attested != hash) {
    put(stdout, hooks::scripts::stale_text(*attested, hash));
    return refused;
  }
  put(stdout, "[vorbix] Attestation verified\n");
  if (!is_set_to_one("VORBIX_NO_VERIFY")) {
    const Validation fields = answer.fields.value_or(Validation{});
    put(stderr, fields.warnings);
    put(stdout, fields.box);
    if (fields.status != 0) return refused;
  }
  if (!answer.stale.empty() && is_file(handed.config))
    put(stderr, "[vorbix] Warning: Project context is " + answer.stale +
                    " day(s) old. Run 'vorbix sync' to refresh.\n");
  return 0;
}

}  // namespace gate


}  // namespace

void run_script(const std::string& script) {
  const std::optional<std::string> text = hooks::scripts::script_text(script);
  if (!text) {
    put(stderr, "vorbix: no hook script is named " + one_line(script) + "; nothing was run\n");
    return;
  }
  // Hooks run at the top of the work tree. A link there is no script of ours.
  const std::filesystem::path own(script);
  std::optional<std::string> tracked;
  if (platform::fs::is_symlink(own)) {
    tracked = std::string();
  } else {
    try {
      tracked = platform::fs::read_bytes(own);
    } catch (const std::exception&) {
      // Missing (a work tree set up elsewhere) or unreadable: the tool's copy runs.
    }
  }
  // A line that names the hash of the text its version wrote runs the work
  // tree's bytes that hash to it, as its own test would: read once here, so
  // that what was tested is what runs.
  std::string body = *text;
  const std::string written_variable(hooks::scripts::kWrittenHashVariable);
  const char* written = std::getenv(written_variable.c_str());
  const bool as_written = written != nullptr && tracked && !tracked->empty() &&
                          platform::crypto::sha256_hex(*tracked) == std::string_view(written);
  const bool from_line = written != nullptr;
  if (from_line) ::unsetenv(written_variable.c_str());
  if (as_written)
    body = *tracked;
  else if (tracked && *tracked != *text)
    put(stderr, "[vorbix] " + script + " differs from the script this vorbix writes, so vorbix ran its own copy; " +
                    "rewrite it with: vorbix setup hooks\n");
  if (script == hooks::scripts::kGateScriptPath && body == *text) {
    if (const std::optional<HandedAnswer> handed = hand_gate_answer()) {
      if (const std::optional<int> status = gate::run(*handed, from_line)) {
        if (*status != 0) throw CommandExit{*status};
        return;
      }
    }
  }
  if (script == hooks::scripts::kPostCommitScriptPath && body == *text) {
    if (const std::optional<int> status = post_commit::run(from_line)) {
      if (*status != 0) throw CommandExit{*status};
      return;
    }
  }
  if (from_line)
    body = "trap 'vorbix_status=$?; [ \"$vorbix_status\" = 0 ] || exit " +
           std::to_string(hooks::scripts::kRefusedStatus) + "' EXIT\n" + body;
  std::fflush(stdout);
  const char* argv[] = {"bash", "-c", body.c_str(), script.c_str(), nullptr};
  ::execvp("bash", const_cast<char* const*>(argv));
  const std::error_code ec(errno, std::generic_category());
  put(stderr, "vorbix: cannot run bash for " + script + ": " + ec.message() + "\n");
  throw CommandExit{127};
}

Validation validate_text(const std::string& content, const std::filesystem::path& repo_root) {
  Validation out;
  records::FieldReport report;
  try {
    report = records::validate_attestation_fields(platform::yaml::load(records::strip_yaml_delimiters(content)),
                                                 repo_root);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& w : report.warnings) out.warnings += "[vorbix] Warning: " + one_line(w) + "\n";
  if (report.errors.empty()) return out;
  out.box = std::string("\n  ✦ vorbix · attestation fields invalid\n  ") + kRule + "\n";
  for (const auto& e : report.errors) out.box += "  ✘ " + one_line(e) + "\n";
  out.box += "\n  Skip field validation: VORBIX_NO_VERIFY=1 git commit ...\n\n";
  out.status = 1;
  return out;
}

std::optional<long long> stale_days(const Json& config) noexcept {
  try {
    const Json none = Json::object();
    const Json& cache = config.is_object() && config.contains("cache") ? config["cache"] : none;
    if (!cache.is_object()) return std::nullopt;
    const Json& last_synced = platform::json::member(cache, "last_synced");
    if (!last_synced.is_string() || last_synced.get_ref<const std::string&>().empty()) return std::nullopt;
    const Json threshold = cache.contains("stale_after_hours") ? cache["stale_after_hours"] : Json(kDefaultStaleAfterHours);
    if (!threshold.is_number()) return std::nullopt;

    const auto when = services::context_cache::_parse_sync_time(last_synced.get_ref<const std::string&>());
    if (!when) return std::nullopt;
    const double age_hours = std::chrono::duration<double>(platform::time::now() - *when).count() / 3600.0;
    if (!(age_hours > threshold.get<double>())) return std::nullopt;
    return std::max(1LL, static_cast<long long>(std::floor(age_hours / 24.0)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::commands::hook_runtime_cmd

namespace vorbix::cli {

void attach_hook_runtime_cmd(CLI::App& root) {
  namespace rt = vorbix::commands::hook_runtime_cmd;
  CLI::App* group = hide(add_group(root, "_hook-runtime", "Operations the committed hook scripts call."));

  add_command(*group, "version", "Print the installed version.", [] { rt::put(stdout, std::string(__version__) + "\n"); });

  auto file = std::make_shared<std::string>();
  CLI::App* validate = add_command(*group, "validate", "Check a pending attestation's fields.",
                                   [file] { rt::run_validate(*file); });
  validate->add_option("FILE", *file, "The pending attestation.")->required();

  auto config = std::make_shared<std::string>();
  CLI::App* stale = add_command(*group, "stale", "Print the context's age in days when it is stale.",
                                [config] { rt::run_stale(*config); });
  stale->add_option("CONFIG", *config, "The local configuration.")->required();

  struct GateArgs {
    std::string config, attestation;
    bool diff_hash = false;
  };
  auto gate_args = std::make_shared<GateArgs>();
  CLI::App* gate = add_command(*group, "gate", "Answer the gate script's questions in one call.", [gate_args] {
    rt::run_gate(gate_args->config, gate_args->attestation, gate_args->diff_hash);
  });
  gate->add_option("CONFIG", gate_args->config, "The local configuration.")->required();
  gate->add_option("ATTESTATION", gate_args->attestation, "The pending attestation whose fields to check.");
  gate->add_flag("--diff-hash", gate_args->diff_hash, "Also print the staged diff's hash (CR bytes dropped).");

  auto script = std::make_shared<std::string>();
  CLI::App* run = add_command(*group, "run", "Run this version's text of a hook script.",
                              [script] { rt::run_script(*script); });
  run->add_option("SCRIPT", *script, "The script's path from the top of the work tree.")->required();

  auto value = std::make_shared<std::string>();
  CLI::App* escape = add_command(*group, "json-escape", "Print a value as a JSON string.",
                                 [value] { rt::run_json_escape(*value); });
  escape->add_option("VALUE", *value, "The text to encode.")->required();
}

}  // namespace vorbix::cli
