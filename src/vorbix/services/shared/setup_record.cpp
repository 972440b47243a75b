// Where a work tree's repository lives, and this machine's own record that
// the repository is set up here: the roads that heal, wire hooks, upload,
// catch up or refresh ask it before anything a clone could have brought.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/shared.hpp"
#include "vorbix/services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

namespace vorbix::services::shared {

namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.services.shared"); }

constexpr double kGitTimeout = 10.0;
const std::string kRecordName(SETUP_RECORD_NAME);
// The markers of vorbix's blocks in git hooks (the hook installer's own).
constexpr std::string_view kPreCommitMarker = "# vorbix-divedovor-hook";
constexpr std::string_view kPostCommitMarker = "# vorbix-post-commit-hook";

std::mutex& answers_mutex() {
  static std::mutex m;
  return m;
}
std::map<Path, std::optional<RepoLayout>>& layouts() {
  static std::map<Path, std::optional<RepoLayout>> m;
  return m;
}
std::map<Path, bool>& set_up_answers() {
  static std::map<Path, bool> m;
  return m;
}
std::map<Path, std::vector<std::string>>& tracked_answers() {
  static std::map<Path, std::vector<std::string>> m;
  return m;
}

process::RunOptions git_options(const Path& cwd) {
  process::RunOptions options;
  options.cwd = cwd;
  options.timeout = kGitTimeout;
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return options;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The environment tells git where the repository is, so only git can say.
bool git_environment() {
  return env_set("GIT_DIR") || env_set("GIT_WORK_TREE") || env_set("GIT_COMMON_DIR");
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

std::string first_line(std::string s) {
  const auto nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.erase(nl);
  return s;
}

// A configuration that may name a work tree elsewhere: git must answer.
bool names_work_tree(const Path& git_dir) {
  const auto config = read_small(git_dir / "config");
  if (!config) return false;
  std::string lower = *config;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("worktree") != std::string::npos;
}

Path absolute_normal(const Path& p, const Path& base) {
  const Path joined = p.is_absolute() ? p : base / p;
  std::error_code ec;
  Path out = stdfs::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : out;
}

// The common directory a git directory names in "commondir", else itself.
Path common_of(const Path& git_dir) {
  const auto named = read_small(git_dir / "commondir");
  if (!named) return git_dir;
  const std::string d = text::strip(first_line(*named));
  return d.empty() ? git_dir : absolute_normal(Path(d), git_dir);
}

std::optional<RepoLayout> layout_from_git(const Path& cwd) {
  const auto r = process::run({"git", "rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir",
                               "--git-common-dir"},
                              git_options(cwd));
  if (!r.ok()) return std::nullopt;
  const auto lines = text::splitlines(text::decode_lossy(r.out));
  if (lines.size() < 3 || text::strip(lines[0]).empty()) return std::nullopt;
  RepoLayout out;
  out.work_tree = absolute_normal(Path(text::strip(lines[0])), cwd);
  out.git_dir = absolute_normal(Path(text::strip(lines[1])), cwd);
  out.common_dir = absolute_normal(Path(text::strip(lines[2])), cwd);
  out.linked = out.git_dir != out.common_dir;
  return out;
}

// The layout from the files alone; nullopt when they cannot say plainly.
std::optional<RepoLayout> layout_from_files(const Path& root) {
  const Path dotgit = root / ".git";
  struct stat st {};
  if (::lstat(dotgit.c_str(), &st) != 0) return std::nullopt;
  RepoLayout out;
  out.work_tree = absolute_normal(root, stdfs::current_path());
  if (S_ISDIR(st.st_mode)) {
    out.git_dir = absolute_normal(dotgit, root);
  } else if (S_ISREG(st.st_mode)) {
    const auto data = read_small(dotgit);
    if (!data || data->rfind("gitdir:", 0) != 0) return std::nullopt;
    const std::string target = text::strip(first_line(data->substr(7)));
    if (target.empty()) return std::nullopt;
    out.git_dir = absolute_normal(Path(target), root);
  } else {
    return std::nullopt;
  }
  if (names_work_tree(out.git_dir)) return std::nullopt;
  out.common_dir = common_of(out.git_dir);
  // A linked work tree's own configuration may name a work tree too.
  if (out.common_dir != out.git_dir && names_work_tree(out.common_dir)) {
    const auto worktree_config = read_small(out.git_dir / "config.worktree");
    if (worktree_config) return std::nullopt;
  }
  out.linked = out.git_dir != out.common_dir;
  return out;
}

std::optional<RepoLayout> compute_layout(const Path& root) {
  if (!git_environment()) {
    if (auto plain = layout_from_files(root)) return plain;
    std::error_code ec;
    if (!stdfs::exists(root / ".git", ec)) return std::nullopt;
  }
  return layout_from_git(root);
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
  std::string bytes;
  try {
    bytes = fs::read_bytes(index);
  } catch (const std::exception&) {
    return true;
  }
  if (bytes.size() < 12 || bytes.compare(0, 4, "DIRC") != 0) return true;
  if (bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || (bytes[7] != 2 && bytes[7] != 3)) return true;
  return bytes.find("vorbix/") != std::string::npos;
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
      const auto r = process::run({"git", "ls-files", "-z", "--", ".vorbix", "vorbix/.platform"},
                                  git_options(repo_root));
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
  const auto r = process::run({"git", "rev-parse", "--verify", "-q", "HEAD^{commit}"}, git_options(repo_root));
  const std::string sha = r.ok() ? text::strip(text::decode_lossy(r.out)) : std::string();
  if (!sha.empty()) {
    const bool full = (sha.size() == 40 || sha.size() == 64) && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
    return full ? std::optional<std::string>(sha) : std::nullopt;
  }
  if (r.timed_out) return std::nullopt;
  const auto unborn = process::run({"git", "symbolic-ref", "-q", "HEAD"}, git_options(repo_root));
  return unborn.ok() ? std::optional<std::string>("") : std::nullopt;
}

// `place_known`: the set-up happens now, so the HEAD it found is where this
// machine's history ends; a record written for an earlier set-up cannot
// know that place and keeps the time floor.
void write_record(const Path& repo_root, const Json& project_id, bool place_known) {
  const auto file = setup_record_path(repo_root);
  if (!file) throw OSError("cannot record the setup of " + repo_root.string() + ": not a git repository");
  Json record = read_record(*file);
  record["set_up_by"] = std::string(vorbix::__version__);
  if (!record.contains("set_up_at")) {
    record["set_up_at"] = platform::time::utc_now_text();
    if (place_known) {
      if (auto head = head_at_setup(repo_root)) record[std::string(SETUP_HEAD_KEY)] = *head;
    }
  }
  if (!project_id.is_null()) record["project_id"] = project_id;
  fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  fs::write_atomic(*file, platform::yaml::dump(record), options);
  std::lock_guard lock(answers_mutex());
  set_up_answers()[repo_root] = true;
}

}  // namespace

std::optional<RepoLayout> repo_layout(const Path& repo_root) noexcept {
  try {
    {
      std::lock_guard lock(answers_mutex());
      if (auto it = layouts().find(repo_root); it != layouts().end()) return it->second;
    }
    auto layout = compute_layout(repo_root);
    std::lock_guard lock(answers_mutex());
    return layouts().emplace(repo_root, std::move(layout)).first->second;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Path> main_work_tree(const Path& repo_root) noexcept {
  try {
    const auto layout = repo_layout(repo_root);
    if (!layout) return std::nullopt;
    if (!layout->linked) return layout->work_tree;
    // The common directory of a main work tree is its ".git"; elsewhere
    // (a separate git directory) git's list names the main work tree first.
    if (layout->common_dir.filename() == ".git") return layout->common_dir.parent_path();
    const auto r = process::run({"git", "worktree", "list", "--porcelain"}, git_options(repo_root));
    if (!r.ok()) return std::nullopt;
    const auto lines = text::splitlines(text::decode_lossy(r.out));
    if (lines.empty() || lines[0].rfind("worktree ", 0) != 0) return std::nullopt;
    if (lines.size() > 1 && text::strip(lines[1]) == "bare") return std::nullopt;
    return Path(lines[0].substr(9));
  } catch (...) {
    return std::nullopt;
  }
}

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
        write_record(repo_root, Json(), /*place_known=*/false);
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

void record_set_up(const Path& repo_root, const Json& project_id) {
  write_record(repo_root, project_id, /*place_known=*/true);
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
    platform::log::warn_once("this repository tracks files under .vorbix/; vorbix leaves them alone");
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

void reset_repository_answers_for_tests() noexcept {
  std::lock_guard lock(answers_mutex());
  layouts().clear();
  set_up_answers().clear();
  tracked_answers().clear();
}

}  // namespace vorbix::services::shared
