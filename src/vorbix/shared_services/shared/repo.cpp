// Repository root, local configuration and repository upkeep.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::shared_services::shared {

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.services.shared"); }

bool is_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The configuration files in the order they are read, the same order as the
// pre-commit script's: the current layout, the older vorbix/.platform/, then
// the files directly in .vorbix/.
std::vector<Path> config_candidates(const Path& repo_root) {
  return {paths::config_yaml(repo_root), repo_root / "vorbix" / ".platform" / "config.yaml",
          paths::legacy_dir(repo_root) / "config.yaml", paths::legacy_dir(repo_root) / "config.json"};
}

Json parse_config(const Path& file) {
  const std::string bytes = fs::read_bytes(file);
  return file.extension() == ".json" ? platform::json::loads(bytes) : platform::yaml::load(bytes);
}

// The first configuration file that exists, or none.
std::optional<Path> config_file(const Path& repo_root) {
  for (auto& file : config_candidates(repo_root)) {
    if (is_file(file)) return std::move(file);
  }
  return std::nullopt;
}

const stdfs::perms kRepoFileMode = stdfs::perms(0644);

}  // namespace

namespace {

bool env_given(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// git's own answer for the work tree around the current directory.
std::optional<Path> toplevel_from_git() {
  const auto r = platform::git::run_git({"rev-parse", "--show-toplevel"});
  if (!r.ok()) return std::nullopt;
  const std::string top = platform::text::strip(platform::text::decode_lossy(r.out));
  if (top.empty()) return std::nullopt;
  return Path(top);
}

// A git directory whose configuration may name its work tree elsewhere.
bool may_name_work_tree(const Path& dotgit) {
  std::error_code ec;
  if (!stdfs::is_directory(dotgit, ec)) return false;
  const auto config = fs::read_text_lossy(dotgit / "config");
  if (!config) return false;
  std::string lower = *config;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("worktree") != std::string::npos;
}

// Every root found is one that writes stay under.
std::optional<Path> contained(std::optional<Path> root) {
  if (root) platform::fs::contain_under(*root);
  return root;
}

}  // namespace

std::optional<Path> find_repo_root() {
  // GIT_DIR, GIT_WORK_TREE and GIT_COMMON_DIR decide where git works; only
  // git can say what they make of the current directory.
  if (env_given("GIT_DIR") || env_given("GIT_WORK_TREE") || env_given("GIT_COMMON_DIR"))
    return contained(toplevel_from_git());
  std::error_code ec;
  const Path cwd = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  const auto top = platform::git::enclosing_work_tree(cwd);
  if (!top) return std::nullopt;
  if (may_name_work_tree(*top / ".git")) return contained(toplevel_from_git());
  return contained(*top);
}

Path get_repo_root() {
  if (auto root = find_repo_root()) return *root;
  throw CommandError("Not inside a git repository. Run this command inside a repository's work tree.");
}

namespace {

// What a tracked configuration yields: the project id of the machine's
// record, nothing of the file.
Json config_of_record(const Path& repo_root) {
  Json out = Json::object();
  Json id = recorded_project_id(repo_root);
  if (!id.is_null()) out["project_id"] = std::move(id);
  return out;
}

}  // namespace

Json load_local_config(const Path& repo_root) {
  if (!set_up_here(repo_root)) return Json::object();
  const auto file = config_file(repo_root);
  if (!file) return Json::object();
  if (is_tracked(repo_root, *file)) return config_of_record(repo_root);
  try {
    Json value = parse_config(*file);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception& e) {
    logger().debug("Cannot read {}: {}", file->string(), e.what());
    return Json::object();
  }
}

Json load_local_config_checked(const Path& repo_root) {
  const auto file = config_file(repo_root);
  if (!file) return Json::object();
  if (is_tracked(repo_root, *file)) return config_of_record(repo_root);
  Json value;
  try {
    value = parse_config(*file);
  } catch (const std::exception& e) {
    throw ValueError("cannot read " + file->string() + ": " + e.what(), platform::errors::kind_name(e));
  }
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw ValueError("cannot read " + file->string() + ": it does not hold a map");
  return value;
}

void update_local_config(const Path& repo_root, const std::function<void(Json&)>& change) {
  const Json loaded = load_local_config_checked(repo_root);
  Json config = loaded;
  change(config);
  // An unchanged configuration is not rewritten, so watchers of .vorbix/ see
  // no event for it.
  if (config == loaded) return;
  save_local_config(repo_root, config);
}

void save_local_config(const Path& repo_root, const Json& config) {
  Json out = config.is_object() ? config : Json::object();
  if (is_tracked(repo_root, paths::config_yaml(repo_root))) {
    // A clone's file stays as git has it; what this machine links is kept
    // in its own record.
    if (const auto it = out.find("project_id"); it != out.end() && !it->is_null() && set_up_here(repo_root))
      record_set_up(repo_root, *it);
    return;
  }
  if (!out.contains("installed_at")) out["installed_at"] = platform::time::utc_now_text();
  fs::WriteOptions options;
  options.mode = kRepoFileMode;
  fs::write_atomic(paths::config_yaml(repo_root), platform::yaml::dump(out), options);
}

bool local_config_file_exists(const Path& repo_root) {
  const auto candidates = config_candidates(repo_root);
  return std::any_of(candidates.begin(), candidates.end(), is_file);
}

bool local_config_exists(const Path& repo_root) {
  return local_config_file_exists(repo_root) && set_up_here(repo_root);
}

const std::vector<std::string> VORBIX_GITIGNORE_ENTRIES = {".vorbix/"};

namespace {

// ".vorbix", "/.vorbix" and "/.vorbix/" already keep ".vorbix/" out.
std::string gitignore_key(std::string_view line) {
  std::string s = platform::text::strip(line);
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> ensure_gitignore(const Path& repo_root, const std::vector<std::string>& entries) {
  const Path file = repo_root / ".gitignore";
  std::string content;
  if (fs::exists_no_follow(file)) content = fs::read_bytes(file);

  std::vector<std::string> present;
  for (const auto& line : platform::text::splitlines(content)) present.push_back(gitignore_key(line));

  std::vector<std::string> added;
  for (const auto& entry : entries) {
    const std::string key = gitignore_key(entry);
    if (key.empty() || std::find(present.begin(), present.end(), key) != present.end()) continue;
    present.push_back(key);
    added.push_back(entry);
  }
  if (added.empty()) return added;

  if (!content.empty() && content.back() != '\n') content += '\n';
  for (const auto& entry : added) content += entry + "\n";
  fs::WriteOptions options;
  options.mode = kRepoFileMode;
  fs::write_atomic(file, content, options);
  return added;
}

void migrate_vorbix_file_to_dir(const Path& repo_root) {
  const Path legacy = paths::legacy_dir(repo_root);
  if (fs::is_symlink(legacy) || !is_file(legacy)) return;
  const std::string content = fs::read_bytes(legacy);

  // The file steps aside first, so that the directory can take its name; it
  // is put back when anything after that fails.
  const Path aside = repo_root / (".vorbix.migrating-" + std::to_string(::getpid()));
  fs::rename_noreplace(legacy, aside);
  try {
    fs::make_dirs(paths::platform_dir(repo_root));
    fs::WriteOptions options;
    options.mode = kRepoFileMode;
    fs::write_atomic(paths::config_yaml(repo_root), content, options);
  } catch (...) {
    // Only what this call created stands at the old name now.
    try {
      fs::remove_no_follow(legacy);
    } catch (const std::exception&) {
    }
    try {
      fs::rename_noreplace(aside, legacy);
    } catch (const std::exception&) {
    }
    throw;
  }
  fs::remove_no_follow(aside);
}

void cleanup_legacy_repo_residue(const Path& repo_root) noexcept {
  try {
    if (!is_file(paths::config_yaml(repo_root))) return;
    for (const char* name : {"config.yaml", "config.json"}) {
      const Path old = paths::legacy_dir(repo_root) / name;
      if (fs::exists_no_follow(old)) fs::remove_no_follow(old);
    }
  } catch (const std::exception& e) {
    logger().debug("Legacy layout cleanup skipped: {}", e.what());
  }
}

}  // namespace vorbix::shared_services::shared
