// The platform skills that the npx skills package installs: its lock file is
// the one source of truth for which .agents/skills entries are its own.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::skill_files {

namespace {

namespace stdfs = std::filesystem;

// Its length is also what _npx_skill_dirs cuts from a directory name to get the slug, so the test
// and the cut have to use the same constant.
constexpr std::string_view kOwnedPrefix = "vorbix-";

}  // namespace

namespace detail {

// A failed read, invalid text, a document that is no object and a missing "skills" map all end in
// an empty set, so callers cannot tell them apart. Only the member names under "skills" are used;
// their values are not looked at.
std::set<std::string> _npx_lock_keys(const Path& repo_root) noexcept {
  std::set<std::string> keys;
  try {
    const std::string content = platform::fs::read_bytes(repo_root / "skills-lock.json");
    // A byte-order mark is no JSON text.
    if (!platform::text::is_valid_utf8(content) || content.rfind("\xEF\xBB\xBF", 0) == 0) return keys;
    auto document = platform::json::try_loads(content);
    if (!document || !document->is_object()) return keys;
    auto skills = document->find("skills");
    if (skills == document->end() || !skills->is_object()) return keys;
    for (auto it = skills->begin(); it != skills->end(); ++it) keys.insert(it.key());
  } catch (...) {
    // Drops names gathered before the exception, so a half-read lock is never taken for a whole
    // one.
    keys.clear();
  }
  return keys;
}

std::vector<std::pair<std::string, Path>> _npx_skill_dirs(const Path& repo_root) noexcept {
  std::vector<std::pair<std::string, Path>> dirs;
  try {
    const std::set<std::string> keys = _npx_lock_keys(repo_root);
    // Ownership needs a lock entry, so without keys the install directory is not even opened.
    if (keys.empty()) return dirs;
    const Path install_dir = repo_root / ".agents" / "skills";
    std::error_code ec;
    if (!stdfs::is_directory(install_dir, ec)) return dirs;
    std::vector<Path> candidates;
    for (const auto& entry : stdfs::directory_iterator(install_dir)) {
      if (entry.path().filename().string().rfind(kOwnedPrefix, 0) == 0) candidates.push_back(entry.path());
    }
    // directory_iterator gives entries in no specified order; sorting keeps the order of the
    // returned records the same from run to run.
    std::sort(candidates.begin(), candidates.end());
    for (const Path& p : candidates) {
      const std::string name = p.filename().string();
      // A link or a plain file is never the package's own install, whatever
      // the lock file names.
      if (platform::fs::is_symlink(p) || !stdfs::is_directory(p, ec) || !keys.count(name)) continue;
      // The lock is matched on the full directory name, while the slug loses the prefix:
      // "vorbix-review" becomes "review", paired with the unshortened path.
      dirs.emplace_back(name.substr(kOwnedPrefix.size()), p);
    }
  } catch (...) {
    dirs.clear();
  }
  return dirs;
}

}  // namespace detail

std::set<std::string> installed_platform_slugs(const Path& repo_root) noexcept {
  std::set<std::string> slugs;
  try {
    for (auto& [slug, dir] : detail::_npx_skill_dirs(repo_root)) slugs.insert(std::move(slug));
  } catch (...) {
    slugs.clear();
  }
  return slugs;
}

// Asks what is on disk as well as in the lock: a lock file whose skill directories are gone gives
// false.
bool npx_covers_agents_skills(const Path& repo_root) noexcept { return !installed_platform_slugs(repo_root).empty(); }

// A skill with an unreadable, non-UTF-8, blank or overlong SKILL.md is skipped and the rest are
// still returned. The list can therefore be shorter than installed_platform_slugs, which does not
// look at SKILL.md.
std::vector<Json> read_platform_skills_from_npx(const Path& repo_root) {
  std::vector<Json> skills;
  for (const auto& [slug, dir] : detail::_npx_skill_dirs(repo_root)) {
    std::string content;
    try {
      content = platform::fs::read_bytes(dir / "SKILL.md");
    } catch (const std::exception&) {
      continue;
    }
    if (!platform::text::is_valid_utf8(content)) continue;
    if (platform::text::strip(content).empty() || platform::text::length(content) > SKILL_FILE_MAX_CHARS) {
      continue;
    }
    const Json frontmatter = detail::_parse_frontmatter(content).first;
    // Returns by value, so a temporary fallback such as the one built from slug does not outlive
    // its use.
    const auto field = [&](const char* key, const Json& fallback) {
      const Json& v = platform::json::member(frontmatter, key);
      return v.is_null() ? fallback : v;
    };
    Json record = Json::object();
    // _extract_slug tries this "skill:" form first, so a differing frontmatter name does not
    // change the record's slug.
    record["contextType"] = "skill:" + slug;
    record["content"] = content;
    record["source"] = "platform";
    record["metadata"] = {{"name", field("name", slug)},
                          {"description", field("description", "")},
                          {"category", field("type", "skill")}};
    skills.push_back(std::move(record));
  }
  return skills;
}

}  // namespace vorbix::agents::skill_files
