// The transaction every change to an agent's JSON configuration file goes
// through: read under the sidecar lock, changed in memory, written at most
// once and only when the document changed.
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace json = vorbix::platform::json;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;

namespace detail {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.hooks.installer"); }

namespace {
HookRoadRun* g_run = nullptr;
}  // namespace

HookRoadRun::HookRoadRun() noexcept { g_run = this; }
HookRoadRun::~HookRoadRun() { g_run = nullptr; }
HookRoadRun* current_run() noexcept { return g_run; }

}  // namespace detail

namespace {

using detail::logger;

std::string snapshot(const Json& document) {
  json::DumpOptions options;
  options.sort_keys = true;
  return json::dumps(document, options);
}

stdfs::perms new_file_mode() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return stdfs::perms(0644 & ~mask);
}

// The work tree whose `.git` sits in the file's directory or the one above
// (".mcp.json", ".claude/settings.json"); none elsewhere.
std::optional<Path> work_tree_of(const Path& config_path) {
  const Path dir = config_path.parent_path();
  for (const Path& candidate : {dir, dir.parent_path()}) {
    if (!candidate.empty() && fs::exists_no_follow(candidate / ".git")) return candidate;
  }
  return std::nullopt;
}

// A sidecar beside a repository's agent file is kept out of `git status`
// through the repository's own exclude file, never the committed .gitignore.
void exclude_new_sidecar(const Path& config_path) noexcept {
  try {
    const auto root = work_tree_of(config_path);
    if (!root) return;
    const Path dotgit = *root / ".git";
    Path exclude = dotgit / "info" / "exclude";
    std::error_code ec;
    if (!stdfs::is_directory(dotgit, ec)) {
      const auto r = platform::git::run_git({"rev-parse", "--git-path", "info/exclude"}, *root);
      const std::string answer = text::strip(text::decode_lossy(r.out));
      if (!r.ok() || answer.empty()) return;
      exclude = *root / Path(answer);
    }
    const std::string line =
        "/" + utils::filelock::lock_path(config_path).lexically_relative(*root).generic_string();
    const auto existing = fs::read_text_lossy(exclude).value_or("");
    for (const auto& l : text::splitlines(existing)) {
      if (text::strip(l) == line) return;
    }
    fs::append_line(exclude, line);
  } catch (const std::exception& e) {
    logger().debug("Could not exclude the lock beside {} from git (best-effort): {}", config_path.string(), e.what());
  }
}

constexpr const char* kNotAnObject = "not a JSON object";

// The document of an existing file, or none with `problem` saying why
// ("JSONDecodeError: ..."). Bytes that are not UTF-8 throw.
std::optional<Json> parse_document(const Path& path, std::string& problem) {
  std::string bytes;
  try {
    bytes = fs::read_bytes(path);
  } catch (const OSError& e) {
    problem = std::string(e.kind()) + ": " + e.what();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError(path.string() + " is not UTF-8 text");
  std::optional<Json> parsed;
  // The parser would skip a byte-order mark; agents read such a file as
  // broken, so it stays as it is.
  if (text::starts_with(bytes, "\xEF\xBB\xBF")) {
    problem = "JSONDecodeError: Unexpected UTF-8 BOM (decode using utf-8-sig)";
    return std::nullopt;
  }
  try {
    parsed = json::loads(bytes);
  } catch (const ValueError& e) {
    problem = std::string("JSONDecodeError: ") + e.what();
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    problem = kNotAnObject;
    return std::nullopt;
  }
  return parsed;
}

// The document of an existing file, or none: warned unless quiet, or handed
// to the caller that reports it itself.
std::optional<Json> read_document(const Path& path, const TransactionOptions& how) {
  std::string problem;
  auto parsed = parse_document(path, problem);
  if (parsed) return parsed;
  if (how.unusable) {
    *how.unusable = problem;
  } else if (!how.quiet && problem == kNotAnObject) {
    logger().warning("{} is not a JSON object, so vorbix's hooks were not installed", path.string());
  } else if (!how.quiet) {
    logger().warning("{} could not be read, so vorbix's hooks were not installed ({})", path.string(), problem);
  }
  logger().debug("Reading {} failed: {}", path.string(), problem);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> _unusable_reason(const Path& path) noexcept {
  try {
    if (!fs::exists_no_follow(path)) return std::nullopt;
    std::string problem;
    if (parse_document(path, problem)) return std::nullopt;
    return problem;
  } catch (const std::exception& e) {
    return std::string(platform::errors::kind_name(e)) + ": " + e.what();
  }
}

namespace {

// True when the file now holds `data`.
bool replace(const Path& path, const Json& data, const TransactionOptions& how) noexcept {
  const bool quiet = how.quiet;
  Path target = path;
  try {
    std::error_code ec;
    // A repository's link that leads out of it is never written through.
    const std::optional<Path> linked = fs::write_target(path);
    if (!linked) return false;
    if (stdfs::exists(*linked, ec)) target = stdfs::canonical(*linked);
    fs::WriteOptions options;
    options.mode = new_file_mode();
    options.make_parents = false;
    fs::write_atomic(target, _render_config(data), options);
    if (auto* run = detail::current_run()) run->written.push_back(target);
    return true;
  } catch (const std::exception& e) {
    if (!quiet) logger().warning("Could not write {} ({}: {})", target.string(), platform::errors::kind_name(e), e.what());
    logger().debug("Writing {} failed: {}", target.string(), e.what());
    return false;
  }
}

}  // namespace

std::string _render_config(const Json& data) {
  json::DumpOptions options;
  options.indent = 2;
  options.item_sep = ",";
  options.key_sep = ": ";
  options.ensure_ascii = false;
  return json::dumps(data, options) + "\n";
}

void _atomic_replace(const Path& path, const Json& data) noexcept { replace(path, data, {}); }

struct AgentFileLock::Held {
  Held(const Path& path, utils::filelock::WaitBudget* budget)
      : lock(path, utils::filelock::DEFAULT_TIMEOUT, budget) {}
  utils::filelock::Locked lock;
};

AgentFileLock::AgentFileLock(const Path& path) {
  const bool new_sidecar = !fs::exists_no_follow(utils::filelock::lock_path(path));
  auto* run = detail::current_run();
  held_ = std::make_unique<Held>(path, run ? &run->locks : nullptr);
  if (!held_->lock.acquired()) logger().debug("Proceeding without the lock on {}", path.string());
  if (new_sidecar && fs::exists_no_follow(utils::filelock::lock_path(path))) exclude_new_sidecar(path);
}

AgentFileLock::~AgentFileLock() = default;

bool AgentFileLock::acquired() const { return held_->lock.acquired(); }

TransactionOutcome _config_transaction(const Path& path, const std::function<void(Json* document)>& block,
                                       const TransactionOptions& options) {
  // A session start that has waited out its locks leaves the rest to the next one.
  if (const auto* run = detail::current_run(); run && run->locks.spent()) return TransactionOutcome::skipped;
  std::error_code ec;
  const AgentFileLock lock(path);
  Json document = Json::object();
  const bool existed = stdfs::exists(path, ec);
  if (existed) {
    auto read = read_document(path, options);
    if (!read) {
      block(nullptr);
      return TransactionOutcome::unusable;
    }
    document = std::move(*read);
  }
  const std::string before = snapshot(document);
  block(&document);
  if (snapshot(document) == before) {
    // A remover that deleted the file takes the sidecar it leaves with it.
    if (existed && !fs::exists_no_follow(path)) {
      try {
        fs::remove_no_follow(utils::filelock::lock_path(path));
      } catch (const std::exception& e) {
        logger().debug("Could not remove the lock beside {} (best-effort): {}", path.string(), e.what());
      }
    }
    return TransactionOutcome::unchanged;
  }

  const Path parent = path.parent_path();
  if (!parent.empty()) {
    try {
      fs::make_dirs(parent);
    } catch (const std::exception& e) {
      logger().debug("Could not create {} (best-effort): {}", parent.string(), e.what());
      return TransactionOutcome::write_failed;
    }
  }
  return replace(path, document, options) ? TransactionOutcome::written : TransactionOutcome::write_failed;
}

}  // namespace vorbix::hooks::installer
