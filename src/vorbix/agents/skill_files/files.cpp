// Skill files: the text of one file in each agent's format, and the writer
// that keeps a skills directory's vorbix- entries in step with the skills.
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::agents::skill_files {

namespace {

namespace fs = platform::fs;
namespace text = platform::text;
namespace value_text = platform::value_text;
namespace stdfs = std::filesystem;
using platform::json::member;

const auto& logger() { return platform::log::get("vorbix_divedovor.hooks.agent_guidance"); }

constexpr std::string_view kOwnedPrefix = "vorbix-";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text::str(value); }

// The first set value's text form, else "".
std::string first_set(std::initializer_list<const Json*> candidates) {
  for (const Json* value : candidates) {
    if (value_text::truthy(*value)) return text_of(*value);
  }
  return "";
}

// "key: value" with the value quoted as YAML needs it to read back as text.
std::string yaml_line(const char* key, const std::string& value) {
  return text::rstrip(platform::yaml::dump(Json{{key, value}}));
}

// "key: "value"": the value double-quoted by the YAML emitter, so a quote,
// colon or line break in a service-supplied name can never start a key of
// its own.
std::string quoted_line(std::string_view key, const std::string& value) {
  platform::yaml::EmitOptions options;
  options.double_quote_strings = true;
  options.width = -1;
  return std::string(key) + ": " + text::rstrip(platform::yaml::dump(Json(value), options));
}

// The service's text after its own frontmatter block, which is dropped
// whether or not it parses: a key such as `allowed-tools` there would grant
// the agent tools nobody approved.
std::string without_frontmatter(const std::string& content) {
  if (content.rfind("---", 0) != 0) return content;
  const std::size_t second = content.find("---", 3);
  if (second == std::string::npos) return content;
  return std::string(text::strip(std::string_view(content).substr(second + 3)));
}

// The block is vorbix's alone, built from the record's fields; the content's
// frontmatter lends only its name, description and category, as quoted text.
std::string skill_md_block(const Json& skill, const std::string& content, std::string& body) {
  const std::string scope = first_set({&member(skill, "source"), &member(skill, "scope")});
  const std::string hash = detail::_skill_content_hash(content);
  const Json frontmatter = detail::_parse_frontmatter(content).first;
  const Json& metadata = member(skill, "metadata");
  std::string name = first_set({&member(metadata, "name"), &member(frontmatter, "name")});
  if (name.empty()) name = _extract_slug(skill);
  std::string block = quoted_line("name", name);
  const std::string description = first_set({&member(metadata, "description"), &member(frontmatter, "description")});
  block += "\n" + quoted_line("description", description);
  // `skills show -c` picks skills by the category the cached file names.
  const std::string category = first_set({&member(metadata, "category"), &member(frontmatter, "category")});
  if (!category.empty()) block += "\n" + quoted_line("category", category);
  block += "\nsource: vorbix";
  if (!scope.empty()) block += "\n" + quoted_line("scope", scope);
  block += "\n" + yaml_line("content_hash", hash);
  body = without_frontmatter(content);
  return block;
}

// The agent-native forms carry no provenance.
std::string native_block(const Json& skill, const std::string& content, std::string_view fmt, std::string& body) {
  auto [frontmatter, rest] = detail::_parse_frontmatter(content);
  body = std::move(rest);
  const std::string slug = _extract_slug(skill);
  const Json& metadata = member(skill, "metadata");
  std::string name = first_set({&member(frontmatter, "name"), &member(metadata, "name")});
  if (name.empty()) name = slug;
  const std::string description = first_set({&member(frontmatter, "description"), &member(metadata, "description")});
  const std::string menu_line = quoted_line("description", "vorbix skill \u2014 " + name + ". " + description);
  if (fmt == "cursor_mdc") return menu_line + "\nalwaysApply: false";
  if (fmt == "windsurf") return "trigger: model_decision\n" + menu_line;
  return quoted_line("name", name) + "\n" + quoted_line("description", description);
}

// The file's text as UTF-8 with universal line ends, or none when missing.
std::optional<std::string> existing_text(const Path& file) {
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return std::nullopt;
  const std::string bytes = fs::read_bytes(file);
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError("cannot read " + file.string() + ": not UTF-8");
  return text::universal_newlines(bytes);
}

void write_if_changed(const Path& file, const std::string& content) {
  if (existing_text(file) == content) return;
  fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  options.make_parents = false;
  fs::write_atomic(file, content, options);
}

void remove_link(const Path& p) {
  if (fs::is_symlink(p)) fs::remove_no_follow(p);
}

// The skills directory lies two levels below the repository root.
Path repository_of(const Path& target_dir) {
  Path dir = target_dir;
  if (dir.filename().empty()) dir = dir.parent_path();
  return dir.parent_path().parent_path();
}

// Removes only what the writer put there: an owned file, or an owned
// directory's skill file and then the directory when nothing else is in it.
void prune(const Path& target_dir, const std::set<std::string>& incoming, bool use_subdirs,
           const std::string& file_ext) {
  std::vector<Path> stale;
  for (const auto& entry : stdfs::directory_iterator(target_dir)) {
    const Path& p = entry.path();
    const std::string name = p.filename().string();
    if (entry.is_symlink() || name.rfind(kOwnedPrefix, 0) != 0) continue;
    if (use_subdirs) {
      if (entry.is_directory() && !incoming.count(name.substr(kOwnedPrefix.size()))) stale.push_back(p);
    } else if (entry.is_regular_file()) {
      const std::string stem = p.stem().string();
      if (!incoming.count(stem.substr(std::min(stem.size(), kOwnedPrefix.size())))) stale.push_back(p);
    }
  }
  std::error_code ec;
  for (const Path& p : stale) {
    if (use_subdirs) {
      const Path skill = p / ("SKILL." + file_ext);
      if (stdfs::is_regular_file(stdfs::symlink_status(skill, ec))) fs::remove_entry(skill);
    }
    fs::remove_entry(p);
  }
}

}  // namespace

namespace detail {

std::pair<Json, std::string> _parse_frontmatter(const std::string& content) {
  if (content.rfind("---", 0) != 0) return {Json::object(), content};
  const std::size_t second = content.find("---", 3);
  if (second == std::string::npos) return {Json::object(), content};
  try {
    Json frontmatter = platform::yaml::load(std::string_view(content).substr(3, second - 3));
    if (!value_text::truthy(frontmatter)) frontmatter = Json::object();
    // A block that reads as a list or plain text has no keys to offer.
    if (!frontmatter.is_object()) return {Json::object(), content};
    return {std::move(frontmatter), text::strip(std::string_view(content).substr(second + 3))};
  } catch (const std::exception&) {
    return {Json::object(), content};
  }
}

std::string _skill_content_hash(std::string_view content) {
  return platform::crypto::sha256_hex(content).substr(0, 12);
}

}  // namespace detail

std::string _build_skill_file(const Json& skill, std::string_view fmt) {
  const Json& content_value = member(skill, "content");
  const std::string content = content_value.is_string() ? content_value.get<std::string>() : "";
  std::string body;
  const std::string block = fmt == "skill_md" ? skill_md_block(skill, content, body)
                                              : native_block(skill, content, fmt, body);
  return "---\n" + block + "\n---\n\n" + text::strip(body) + "\n";
}

void _write_skill_files_to_dir(const Path& target_dir, const std::vector<Json>& skills, std::string_view fmt,
                               const SkillDirOptions& options) {
  std::set<std::string> incoming;
  for (const Json& skill : skills) {
    if (!skill.is_object()) throw TypeError("skill record is not a map: " + value_text::repr(skill));
    std::string slug;
    try {
      slug = _extract_slug(skill);
    } catch (const UnsafeSlugError& e) {
      logger().warning("Skipping skill with unsafe slug during sync write: {}", e.what());
      continue;
    }
    // Counted before the size check, so an oversized skill's older file
    // survives the prune.
    incoming.insert(slug);
    const std::string content = _build_skill_file(skill, fmt);
    if (text::length(content) > options.max_size) continue;

    const std::string entry_name = std::string(kOwnedPrefix) + slug;
    Path file;
    if (options.use_subdirs) {
      const Path dir = target_dir / entry_name;
      remove_link(dir);
      fs::make_dirs(dir);
      file = dir / ("SKILL." + options.file_ext);
    } else {
      file = target_dir / (entry_name + "." + options.file_ext);
      remove_link(file);
    }
    write_if_changed(file, content);
  }
  if (options.prune && !installed_platform_slugs(repository_of(target_dir)).empty()) {
    prune(target_dir, incoming, options.use_subdirs, options.file_ext);
  }
}

void detail::_cleanup_legacy_vorbix_skill_files(const Path& legacy_dir, std::string_view file_ext) {
  std::error_code ec;
  if (!stdfs::is_directory(legacy_dir, ec)) return;
  const std::string suffix = "." + std::string(file_ext);
  std::vector<Path> legacy;
  for (const auto& entry : stdfs::directory_iterator(legacy_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec) || name.rfind(kOwnedPrefix, 0) != 0) continue;
    if (entry.path().extension() == suffix) legacy.push_back(entry.path());
  }
  for (const Path& p : legacy) {
    try {
      fs::remove_no_follow(p);
    } catch (const std::exception&) {
      // Met again on the next write.
    }
  }
}

namespace {

// Cursor and Windsurf read one directory per skill beside their rules; the
// agent's own directory is never created for it.
void write_native_skills(const Path& repo_root, std::string_view agent, std::string_view legacy_ext,
                         const std::vector<Json>& skills) {
  const Path dir = repo_root / catalogue::by_name(agent)->skills_dir;
  const Path root = dir.parent_path();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return;
  detail::_cleanup_legacy_vorbix_skill_files(root / "rules", legacy_ext);
  fs::make_dirs(dir);
  _write_skill_files_to_dir(dir, skills, "skill_md");
}

}  // namespace

void write_cursor_skills(const Path& repo_root, const std::vector<Json>& skills) {
  write_native_skills(repo_root, "cursor", "mdc", skills);
}

void write_windsurf_skills(const Path& repo_root, const std::vector<Json>& skills) {
  write_native_skills(repo_root, "windsurf", "md", skills);
}

void write_agents_skills(const Path& repo_root, const std::vector<Json>& skills) {
  const Path dir = repo_root / ".agents" / "skills";
  fs::make_dirs(dir);
  SkillDirOptions options;
  options.prune = false;
  _write_skill_files_to_dir(dir, skills, "skill_md", options);
}

}  // namespace vorbix::agents::skill_files
