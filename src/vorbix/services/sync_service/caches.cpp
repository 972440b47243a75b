// The four caches the context refresh keeps beside the cache writer's files:
// guardrail constraints merged into the rules file, the skills cache, the
// custom docs and the memories. Only the guardrail merge can fail a refresh.
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace {

using internal::logger;
using internal::member;
namespace fs = platform::fs;
namespace text = platform::text;
namespace guidance = hooks::agent_guidance;
using hooks::agent_guidance::UnsafeSlugError;
namespace stdfs = std::filesystem;

// The fallback applies only when the key is absent: a key that is present with null gives null, so
// a rule with "status": null does not become "active".
Json member_or(const Json& map, const char* name, Json fallback) {
  auto it = map.find(name);
  return it != map.end() ? *it : std::move(fallback);
}

// A string is taken as it is, without JSON quotes; any other value goes through the value
// formatter, so a rule whose name is a number still gets a usable map key.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : platform::value_text::str(value); }

// Cache files are plain repository files.
void write_cache_file(const Path& file, std::string_view content) {
  // With make_parents off, a caller that writes into a cache directory has to create it first, as
  // the skills and custom docs caches do with make_dirs.
  fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  options.make_parents = false;
  fs::write_atomic(file, content, options);
}

// ---- guardrails

bool is_guardrail_type(const Json& rule) {
  // The match is exact and case-sensitive; a type that is not a string is simply no guardrail, not
  // an error.
  const Json& type = member(rule, "ruleType");
  return type.is_string() && (type == "constraint" || type == "guardrail");
}

// checkCondition wins when it is set, then invariantCondition, then the text "{}" (a string, not a
// map). A rule holding only invariantCondition "a > 0" becomes description "", status "active",
// condition "a > 0", inherited false.
Json constraint_entry(const Json& rule) {
  const Json& check = member(rule, "checkCondition");
  Json entry = Json::object();
  entry["description"] = member_or(rule, "description", "");
  entry["status"] = member_or(rule, "status", "active");
  entry["condition"] = records::is_set(&check) ? check : member_or(rule, "invariantCondition", "{}");
  entry["inherited"] = member_or(rule, "inheritedFromSystem", false);
  return entry;
}

// The rules file as a value to merge into; invalid YAML is replaced.
Json existing_rules(const Path& target) {
  if (!fs::exists_no_follow(target)) return Json::object();
  const std::string content = fs::read_bytes(target);
  // Thrown outside the try below, so undecodable bytes stop the merge and the file stays as it is;
  // only text that fails to parse as YAML is treated as replaceable.
  if (!text::is_valid_utf8(content)) throw UnicodeDecodeError("vorbixrules.yaml is not UTF-8");
  try {
    Json parsed = platform::yaml::load(content);
    // An empty rules file, which _merge_guardrails itself can leave behind, loads as null and has
    // to count as an empty map. Lists and scalars are passed on for the caller to reject.
    return parsed.is_null() ? Json::object() : parsed;
  } catch (const ValueError&) {
    logger().debug("Corrupt vorbixrules.yaml, overwriting");
    return Json::object();
  }
}

// The docs the custom docs cache wrote into `dir` (its .md files), then the
// directory when nothing else is left in it; never recursive, never through
// a link.
void remove_written_docs(const Path& dir) noexcept {
  try {
    std::error_code ec;
    // The link test comes first because is_directory follows links and would accept a link to a
    // directory elsewhere.
    if (fs::is_symlink(dir) || !stdfs::is_directory(dir, ec)) return;
    // The names are gathered before the first removal, so the directory does not change while it
    // is being iterated.
    std::vector<Path> written;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      if (entry.path().extension() == ".md" && !entry.is_symlink() && entry.is_regular_file()) {
        written.push_back(entry.path());
      }
    }
    for (const Path& file : written) fs::remove_entry(file);
    fs::remove_entry(dir);
  } catch (const std::exception&) {
    // Met again on the next refresh.
  }
}

}  // namespace

namespace detail {

// The merge is built in memory and written once at the end, so a malformed answer throws before
// anything on disk has changed. Exceptions are left to the caller, unlike in the other caches
// here.
void _merge_guardrails(const Path& repo_root, const Json& guardrails) {
  const Path target = paths::rules_yaml(repo_root);
  if (records::is_set(&guardrails)) {
    if (!guardrails.is_object()) throw TypeError("the guardrails answer is not a map");
    const Json& rules = member(guardrails, "rules");
    if (records::is_set(&rules)) {
      if (!rules.is_array()) throw TypeError("the guardrail rules are not a list");
      Json file = existing_rules(target);
      Json section = Json::object();
      for (const Json& rule : rules) {
        if (!rule.is_object()) throw TypeError("a guardrail rule is not a map");
        if (!is_guardrail_type(rule)) continue;
        // Names are the keys, so a later rule replaces an earlier one of the same name, and all
        // unnamed rules share the single key "unknown".
        section[text_of(member_or(rule, "name", "unknown"))] = constraint_entry(rule);
      }
      // Rules were sent but none is a guardrail: the file is neither rewritten nor created.
      if (section.empty()) return;
      if (!file.is_object()) throw TypeError("vorbixrules.yaml does not hold a map");
      if (!file.contains("constraints")) file["constraints"] = Json::object();
      Json& constraints = file["constraints"];
      if (!constraints.is_object()) throw TypeError("the constraints section of vorbixrules.yaml is not a map");
      // Merged by name, never pruned: with a and b in the file and b and c in the answer, the
      // result is the old a, the new b and c. A constraint the service stops sending therefore
      // stays.
      for (auto it = section.begin(); it != section.end(); ++it) constraints[it.key()] = it.value();
      write_cache_file(target, platform::yaml::dump(file));
      return;
    }
  }
  // A service that answered with no rules still leaves a rules file to read.
  if (!guardrails.is_null() && !fs::exists_no_follow(target)) write_cache_file(target, "");
}

// Returns the listed skills whatever happens to the files: one skipped for its slug or size is
// still in the result, and a failure while writing does not empty it.
std::vector<Json> _cache_skills(const Path& repo_root, const Json& skills_data) {
  std::vector<Json> skills;
  try {
    const Json list =
        context_cache::first_entries(skills_data.is_object() ? member(skills_data, "skills") : skills_data, "skills");
    if (list.is_array()) skills.assign(list.begin(), list.end());
    // Leaving here, before the pruning loop, keeps the cached files when the answer lists no
    // skills.
    if (skills.empty()) return skills;

    const Path dir = paths::skills_dir(repo_root);
    fs::make_dirs(dir);
    std::set<std::string, std::less<>> kept;
    for (const Json& skill : skills) {
      std::string slug;
      try {
        slug = guidance::_extract_slug(skill);
      } catch (const UnsafeSlugError& e) {
        logger().warning("Skipping skill with unsafe slug during sync cache: {}", e.what());
        continue;
      }
      // Noted before the size check, so that the pruning loop spares the older file of a skill now
      // too large to write.
      kept.insert(slug);
      const std::string file_text = guidance::_build_skill_file(skill);
      // Too large to cache: the older file of the slug stays.
      if (text::length(file_text) > guidance::SKILL_FILE_MAX_CHARS) continue;
      write_cache_file(dir / (slug + ".md"), file_text);
    }
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      const Path& file = entry.path();
      // Only regular .md files whose stem matches no current slug are pruned; links and other
      // files are left alone.
      if (file.extension() == ".md" && !entry.is_symlink() && entry.is_regular_file() &&
          kept.count(file.stem().string()) == 0) {
        fs::remove_entry(file);
      }
    }
    // Reached only when nothing above threw, so skills.json outlives a failed refresh.
    fs::remove_no_follow(paths::platform_dir(repo_root) / "skills.json");
  } catch (const std::exception& e) {
    logger().debug("Skills cache failed (non-fatal): {}", e.what());
  }
  return skills;
}

void _cache_custom_docs(const Path& repo_root, const Json& custom_docs) {
  // Null means there is no answer, which leaves both scopes untouched.
  if (custom_docs.is_null()) return;
  try {
    if (!custom_docs.is_object()) throw TypeError("the custom docs answer is not a map");
    for (const char* scope : {"system", "project"}) {
      const Path dir = paths::guidance_dir(repo_root) / scope;
      const Json docs = context_cache::first_entries(member(custom_docs, scope), std::string(scope) + " docs");
      if (!records::is_set(&docs)) {
        // A scope that is not set clears its earlier docs, whereas one that is set but yields no
        // valid entry keeps them.
        remove_written_docs(dir);
        continue;
      }
      std::vector<std::pair<std::string, std::string>> valid;
      if (docs.is_array()) {
        for (const Json& doc : docs) {
          if (!doc.is_object()) continue;
          const Json& content = member(doc, "content");
          if (!content.is_string()) continue;
          try {
            // Slugs are checked before any file is touched, and a bad one drops only its own doc.
            valid.emplace_back(guidance::_validate_slug(member(doc, "slug"), "custom doc"), content.get<std::string>());
          } catch (const UnsafeSlugError& e) {
            logger().warning("Skipping custom doc with unsafe slug: {}", e.what());
          }
        }
      }
      // Nothing usable in the answer: keep what the last good refresh left.
      if (valid.empty()) continue;
      // The old docs go first so that dropped ones do not linger: a.md and b.md with an answer of
      // b and c end as b.md and c.md.
      remove_written_docs(dir);
      try {
        // Needed even on a repeat refresh, since the removal above may have taken the directory
        // too.
        fs::make_dirs(dir);
        for (const auto& [slug, content] : valid) write_cache_file(dir / (slug + ".md"), content);
      } catch (const fs::LinkRefused&) {
        // Named already; the other scope is still written.
      }
    }
  } catch (const std::exception& e) {
    logger().debug("Custom docs write failed (non-fatal): {}", e.what());
  }
}

void _cache_memories(const Path& repo_root, const Json& project_id, const std::string& api_key,
                     const std::string& api_url) {
  // A failed fetch arrives as null, which the store step ignores, so the existing memories file
  // survives.
  _cache_fetched_memories(repo_root, _fetch_memories(project_id, api_key, api_url));
}

Json _fetch_memories(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  try {
    return protocol::http_client::fetch_memories(project_id, api_key, api_url);
  } catch (const std::exception& e) {
    logger().debug("Memory fetch/cache failed (non-fatal): {}", e.what());
    return nullptr;
  }
}

void _cache_fetched_memories(const Path& repo_root, const Json& memories) {
  try {
    // An empty answer must not clobber a good local cache.
    if (!memories.is_array() || memories.empty()) return;
    platform::json::DumpOptions options;
    options.indent = 2;
    // The file is replaced whole with the fetched list; nothing from the previous one is merged
    // in.
    write_cache_file(paths::memories_file(repo_root), platform::json::dumps(memories, options));
  } catch (const std::exception& e) {
    logger().debug("Memory fetch/cache failed (non-fatal): {}", e.what());
  }
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
