// Where a work tree's repository lives, and this machine's own record that
// the repository is set up here: the roads that heal, wire hooks, upload,
// catch up or refresh ask it before anything a clone could have brought.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

namespace vorbix::shared_services::shared {

namespace fs = vorbix::platform::fs;
namespace git = vorbix::platform::git;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.services.shared"); }

const std::string kRecordName(SETUP_RECORD_NAME);
// The build whose wiring stands in the repository (its git hook lines, the
// agents' rows in the home directory).
constexpr std::string_view kBuildKey = "set_up_by";
// The markers of vorbix's blocks in git hooks (the hook installer's own).
constexpr std::string_view kPreCommitMarker = "# vorbix-divedovor-hook";
constexpr std::string_view kPostCommitMarker = "# vorbix-post-commit-hook";

std::mutex& answers_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool>& read_only() {
  static std::atomic<bool> only{false};
  return only;
}
std::map<Path, bool>& set_up_answers() {
  static std::map<Path, bool> m;
  return m;
}
std::map<Path, std::vector<std::string>>& tracked_answers() {
  static std::map<Path, std::vector<std::string>> m;
  return m;
}

std::optional<std::string> read_small(const Path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
  try {
    return fs::read_bytes(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool file_carries(const Path& file, std::string_view marker) {
  const auto text = read_small(file);
  return text && text->find(marker) != std::string::npos;
}

// Paths under the work tree, relative and with "/" separators, for git.
std::string relative_to(const Path& root, const Path& file) {
  std::error_code ec;
  const Path rel = file.lexically_proximate(root);
  return rel.generic_string();
}

// Whether the index may list a path under .vorbix/ or vorbix/.platform/:
// an index of version 2 or 3 spells every path out whole, so one without
// "vorbix/" in it lists none. Any other index (version 4 compresses paths,
// a split index keeps entries elsewhere) may, and so does one that cannot
// be read: git is asked then.
bool index_may_name_vorbix(const Path& repo_root) {
  const auto layout = repo_layout(repo_root);
  if (!layout) return true;
  Path index = layout->git_dir / "index";
  if (const char* named = std::getenv("GIT_INDEX_FILE"); named != nullptr && *named != '\0') {
    index = Path(named).is_absolute() ? Path(named) : stdfs::current_path() / named;
  }
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return errno != ENOENT;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(layout->git_dir, ec)) {
    if (entry.path().filename().string().rfind("sharedindex.", 0) == 0) return true;
  }
  // The header alone, then the paths through a small buffer: a large
  // repository's index is never held whole.
  std::string header;
  try {
    header = fs::read_range(index, 0, 12);
  } catch (const std::exception&) {
    return true;
  }
  if (header.size() < 12 || header.compare(0, 4, "DIRC") != 0) return true;
  if (header[4] != 0 || header[5] != 0 || header[6] != 0 || (header[7] != 2 && header[7] != 3)) return true;
  return fs::contains_any(index, {"vorbix/"}).value_or(true);
}

// The files under .vorbix/ (and the older vorbix/.platform/) git tracks.
const std::vector<std::string>& tracked_files(const Path& repo_root) {
  {
    std::lock_guard lock(answers_mutex());
    if (auto it = tracked_answers().find(repo_root); it != tracked_answers().end()) return it->second;
  }
  std::vector<std::string> found;
  // No .vorbix and no vorbix/.platform in the work tree: nothing to ask git.
  if ((fs::exists_no_follow(repo_root / ".vorbix") || fs::exists_no_follow(repo_root / "vorbix" / ".platform")) &&
      index_may_name_vorbix(repo_root)) {
    try {
      const auto r = git::run_git({"ls-files", "-z", "--", ".vorbix", "vorbix/.platform"}, repo_root);
      if (r.ok()) {
        for (auto& name : text::split(r.out, std::string_view("\0", 1)))
          if (!name.empty()) found.push_back(std::move(name));
      }
    } catch (const std::exception& e) {
      logger().debug("cannot list tracked files: {}", e.what());
    }
  }
  std::lock_guard lock(answers_mutex());
  return tracked_answers().emplace(repo_root, std::move(found)).first->second;
}

// A repository set up by an earlier version: its configuration is its own
// (untracked) and vorbix's blocks stand in its own hooks directory, which
// no clone carries.
bool set_up_earlier(const Path& repo_root, const RepoLayout& layout) {
  if (!local_config_file_exists(repo_root)) return false;
  const Path hooks = layout.common_dir / "hooks";
  if (!file_carries(hooks / "pre-commit", kPreCommitMarker) && !file_carries(hooks / "post-commit", kPostCommitMarker))
    return false;
  return !tracks_vorbix_files(repo_root);
}

Json read_record(const Path& file) {
  try {
    const auto bytes = read_small(file);
    if (!bytes) return Json::object();
    Json value = platform::yaml::load(*bytes);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The commit HEAD names at set-up: "" on an unborn branch (no history
// yet); none when git cannot tell.
std::optional<std::string> head_at_setup(const Path& repo_root) {
  const auto r = git::run_git({"rev-parse", "--verify", "-q", "HEAD^{commit}"}, repo_root);
  const std::string sha = r.ok() ? text::strip(text::decode_lossy(r.out)) : std::string();
  if (!sha.empty()) {
    const bool full = (sha.size() == 40 || sha.size() == 64) && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
    return full ? std::optional<std::string>(sha) : std::nullopt;
  }
  if (r.timed_out) return std::nullopt;
  const auto unborn = git::run_git({"symbolic-ref", "-q", "HEAD"}, repo_root);
  return unborn.ok() ? std::optional<std::string>("") : std::nullopt;
}

// `place_known`: the set-up happens now, so the HEAD it found is where this
// machine's history ends; a record written for an earlier set-up cannot
// know that place and keeps the time floor. `wired_here`: this build's
// wiring stands; a record written for an earlier set-up names no build, so
// that the next run carries that wiring forward.
void write_record(const Path& repo_root, const Json& project_id, bool place_known, bool wired_here = true) {
  const auto file = setup_record_path(repo_root);
  if (!file) throw OSError("cannot record the setup of " + repo_root.string() + ": not a git repository");
  Json record = read_record(*file);
  const Json read = record;
  if (wired_here) record[std::string(kBuildKey)] = build_id();
  if (!record.contains("set_up_at")) {
    record["set_up_at"] = platform::time::utc_now_text();
    if (place_known) {
      if (auto head = head_at_setup(repo_root)) record[std::string(SETUP_HEAD_KEY)] = *head;
    }
  }
  if (!project_id.is_null()) record["project_id"] = project_id;
  // A record that says what it said already stays as it is: the steady
  // state before each agent's start writes nothing.
  if (record != read) {
    fs::WriteOptions options;
    options.mode = stdfs::perms(0644);
    fs::write_atomic(*file, platform::yaml::dump(record), options);
  }
  std::lock_guard lock(answers_mutex());
  set_up_answers()[repo_root] = true;
}

}  // namespace

std::optional<Path> setup_record_path(const Path& repo_root) noexcept {
  const auto layout = repo_layout(repo_root);
  if (!layout) return std::nullopt;
  return layout->common_dir / kRecordName;
}

bool set_up_here(const Path& repo_root) noexcept {
  try {
    {
      std::lock_guard lock(answers_mutex());
      if (auto it = set_up_answers().find(repo_root); it != set_up_answers().end()) return it->second;
    }
    bool answer = false;
    const auto layout = repo_layout(repo_root);
    if (layout) {
      const Path record = layout->common_dir / kRecordName;
      struct stat st {};
      answer = ::lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (!answer && set_up_earlier(repo_root, *layout)) {
        if (read_only()) {
          std::lock_guard lock(answers_mutex());
          return set_up_answers()[repo_root] = true;
        }
        write_record(repo_root, Json(), /*place_known=*/false, /*wired_here=*/false);
        platform::log::warn_once(
            "vorbix: this repository was set up by an earlier version; it is now recorded as set up on this "
            "machine");
        answer = true;
      }
    }
    // A clone's .vorbix/ is said to be foreign once, whatever the answer.
    if (!answer) tracks_vorbix_files(repo_root);
    std::lock_guard lock(answers_mutex());
    set_up_answers()[repo_root] = answer;
    return answer;
  } catch (const std::exception& e) {
    logger().debug("cannot tell whether the repository is set up: {}", e.what());
    return false;
  }
}

ReadOnlyAnswers::ReadOnlyAnswers() noexcept : was_(read_only()) { read_only() = true; }
ReadOnlyAnswers::~ReadOnlyAnswers() { read_only() = was_; }

bool wired_by_another_build(const Path& top) noexcept {
  try {
    const auto common = git::checkout_common_dir(top);
    if (!common) return false;
    const Path record = *common / kRecordName;
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return false;
      const Json value = read_record(record);
      const auto it = value.find(std::string(kBuildKey));
      return it == value.end() || !it->is_string() || it->get<std::string>() != build_id();
    }
    if (errno != ENOENT || !local_config_file_exists(top)) return false;
    const Path hooks = *common / "hooks";
    return file_carries(hooks / "pre-commit", kPreCommitMarker) || file_carries(hooks / "post-commit", kPostCommitMarker);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> recorded_setup_build(const Path& repo_root) noexcept {
  try {
    const auto file = setup_record_path(repo_root);
    if (!file || !fs::exists_no_follow(*file)) return std::nullopt;
    const Json record = read_record(*file);
    const auto it = record.find(std::string(kBuildKey));
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  } catch (...) {
    return std::nullopt;
  }
}

void record_wiring_build(const Path& repo_root) { write_record(repo_root, Json(), /*place_known=*/false); }

void record_set_up(const Path& repo_root, const Json& project_id) {
  write_record(repo_root, project_id, /*place_known=*/true);
}

void forget_set_up(const Path& repo_root) {
  if (const auto file = setup_record_path(repo_root); file && fs::exists_no_follow(*file)) fs::remove_no_follow(*file);
  std::lock_guard lock(answers_mutex());
  set_up_answers()[repo_root] = false;
}

std::optional<std::string> recorded_setup_head(const Path& repo_root) noexcept {
  try {
    const auto file = setup_record_path(repo_root);
    if (!file) return std::nullopt;
    const Json record = read_record(*file);
    const auto it = record.find(std::string(SETUP_HEAD_KEY));
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> recorded_setup_time(const Path& repo_root) noexcept {
  try {
    const auto file = setup_record_path(repo_root);
    if (!file) return std::nullopt;
    const Json record = read_record(*file);
    const auto it = record.find("set_up_at");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    const auto when = platform::time::parse_iso(text::replace_all(it->get<std::string>(), "Z", "+00:00"));
    if (!when) return std::nullopt;
    return std::chrono::duration<double>(when->time_since_epoch()).count();
  } catch (...) {
    return std::nullopt;
  }
}

Json recorded_project_id(const Path& repo_root) noexcept {
  try {
    const auto file = setup_record_path(repo_root);
    if (!file) return nullptr;
    const Json record = read_record(*file);
    const auto it = record.find("project_id");
    return it == record.end() ? Json() : *it;
  } catch (...) {
    return nullptr;
  }
}

bool tracks_vorbix_files(const Path& repo_root) noexcept {
  try {
    if (tracked_files(repo_root).empty()) return false;
    platform::log::warn_once(
        "this repository tracks files under .vorbix/; vorbix leaves them alone (to untrack them: git rm -r "
        "--cached .vorbix/)");
    return true;
  } catch (...) {
    return false;
  }
}

bool is_tracked(const Path& repo_root, const Path& file) noexcept {
  try {
    const auto& tracked = tracked_files(repo_root);
    if (tracked.empty()) return false;
    const std::string rel = relative_to(repo_root, file);
    for (const auto& name : tracked) {
      if (name == rel) {
        tracks_vorbix_files(repo_root);
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

const std::vector<std::string>& tracked_under_vorbix(const Path& repo_root) noexcept {
  static const std::vector<std::string> none;
  try {
    return tracked_files(repo_root);
  } catch (...) {
    return none;
  }
}

namespace {

// The work tree whose .vorbix/ holds `file`: the parent of its nearest
// ".vorbix" folder; none outside one.
std::optional<Path> work_tree_of_record(const Path& file) {
  for (Path at = file.parent_path(); !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    if (at.filename() == ".vorbix") return at.parent_path();
  }
  return std::nullopt;
}

}  // namespace

bool is_tracked_record(const Path& file) noexcept {
  try {
    const std::optional<Path> root = work_tree_of_record(file);
    return root && is_tracked(*root, file);
  } catch (...) {
    return false;
  }
}

bool untracked_record(const Path& file) noexcept { return !is_tracked_record(file); }

bool tracks_log(const Path& log) noexcept {
  try {
    const std::optional<Path> root = work_tree_of_record(log);
    if (!root) return false;
    const auto& tracked = tracked_files(*root);
    if (tracked.empty()) return false;
    // The log and every side file share its name as their prefix.
    const std::string prefix = relative_to(*root, log);
    for (const auto& name : tracked) {
      if (name.rfind(prefix, 0) != 0) continue;
      tracks_vorbix_files(*root);
      platform::log::warn_once("vorbix: " + std::string(TRACKED_LOG_REASON));
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

void reset_repository_answers_for_tests() noexcept {
  platform::git::reset_layouts_for_tests();
  std::lock_guard lock(answers_mutex());
  set_up_answers().clear();
  tracked_answers().clear();
}

}  // namespace vorbix::shared_services::shared
