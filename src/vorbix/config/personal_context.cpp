/*
 * Locates the personal context tree under the configuration directory, counts what it holds and
 * loads its rules. Paths are composed anew on each call, so a changed configuration directory
 * takes effect at once. The counters go by file names and types without opening memories or
 * skills; only the rules have to be parsed. A missing file or directory counts as zero.
 */
#include "vorbix/config/personal_context.hpp"

#include <system_error>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::config::personal_context {

namespace stdfs = std::filesystem;

namespace {

stdfs::path user_dir() { return settings::get_config_dir() / "user"; }

// 1 to 40 of the allowed characters, nothing else.
bool obeys(std::string_view value, std::string_view allowed_punct) {
  if (value.empty() || value.size() > 40) return false;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || allowed_punct.find(c) != std::string_view::npos))
      return false;
  return true;
}

long long count_rules() {
  const stdfs::path file = user_dir() / "rules.yaml";
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return 0;
  const Json document = platform::yaml::load(platform::fs::read_bytes(file));
  // Only map-valued sections count, each by its number of entries: sections of 2 and 3 rules
  // beside a plain string value give 5.
  long long n = 0;
  if (document.is_object())
    for (const auto& [section, rules] : document.items())
      if (rules.is_object()) n += static_cast<long long>(rules.size());
  return n;
}

long long count_memories() {
  long long n = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(user_dir() / "memory", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The stem must obey the key rule too, so a bare ".md" fails on its empty stem, and `.archive`
    // is passed over for lacking the suffix.
    if (!platform::text::ends_with(name, ".md") || !obeys(name.substr(0, name.size() - 3), "-_")) continue;
    std::error_code file_ec;
    if (stdfs::is_regular_file(it->path(), file_ec)) ++n;
  }
  return n;
}

long long count_skills() {
  long long n = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(skills_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from the loop's `ec`, so that a failed check on one entry does not end the walk.
    std::error_code file_ec;
    if (obeys(it->path().filename().string(), "-") && stdfs::is_directory(it->path(), file_ec) &&
        stdfs::is_regular_file(it->path() / "SKILL.md", file_ec))
      ++n;
  }
  return n;
}

}  // namespace

stdfs::path skills_dir() { return user_dir() / "skills"; }

PersonalCounts personal_counts() { return PersonalCounts{count_rules(), count_memories(), count_skills()}; }

stdfs::path rules_file() { return user_dir() / "rules.yaml"; }

// Each failure ends in the same empty map, so callers can use the result as an object straight
// away but cannot tell a missing file from an unreadable one.
Json load_personal_rules() noexcept {
  try {
    std::error_code ec;
    if (!stdfs::is_regular_file(rules_file(), ec)) return Json::object();
    const std::string content = platform::fs::read_bytes(rules_file());
    if (!platform::text::is_valid_utf8(content)) return Json::object();
    Json document = platform::yaml::load(content);
    return document.is_object() ? document : Json::object();
  } catch (...) {
    return Json::object();
  }
}

}  // namespace vorbix::config::personal_context
