// Personal skills and docs, and the counts of the tree.
#include <algorithm>

#include "vorbix/config/personal_context.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::config::personal_context {

namespace {

namespace text = platform::text;
namespace stdfs = std::filesystem;

// Turns a validator that throws into a yes or no, so the loaders can skip a badly named entry.
// Exceptions other than PersonalContextError still reach the caller.
template <class Validate>
bool obeys(Validate validate, const std::string& value) {
  try {
    validate(value);
    return true;
  } catch (const PersonalContextError&) {
    return false;
  }
}

Json front_value(const Json& front, const char* key, const Json& fallback) {
  return front.contains(key) ? front.at(key) : fallback;
}

// Names are sorted because directory iteration has no defined order. With `directories` false
// nothing is filtered, so subdirectories are returned too. A missing directory gives an empty
// list, and an error midway ends the walk with the names found so far.
std::vector<std::string> sorted_names(const Path& dir, bool directories) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return names;
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    // Has its own error code: a failed type check on one entry must not set `ec`, which would end
    // the loop.
    std::error_code tec;
    if (!directories || it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Builds one row per folder that has a valid slug and a readable SKILL.md; other folders are
// passed over without an error.
Json load_personal_skills() {
  const Path dir = skills_dir();
  Json rows = Json::array();
  for (const std::string& slug : sorted_names(dir, true)) {
    if (!obeys(validate_skill_slug, slug)) continue;
    const std::optional<std::string> content = detail::read_tree_text(dir / slug / "SKILL.md");
    if (!content) continue;
    const Json front = detail::_parse_frontmatter(*content).first;
    // "content" is the full text, front matter included, whereas load_personal_docs returns the
    // body alone. The category is read from the front matter key "type".
    rows.push_back(Json{{"contextType", "skill:" + slug},
                        {"content", *content},
                        {"source", "personal"},
                        {"metadata",
                         Json{{"name", front_value(front, "name", slug)},
                              {"description", front_value(front, "description", "")},
                              {"category", front_value(front, "type", "skill")}}}});
  }
  return rows;
}

// Returns the slug used, which may differ from the name. The existence check comes before the
// write, so without force an existing skill is left untouched.
std::string save_personal_skill(const SaveSkillArgs& args) {
  // A given slug is checked as it stands and not repaired: "My Skill" as a slug throws, while as a
  // name it is slugified first. An empty slug counts as not given.
  const std::string slug = validate_skill_slug(args.slug && !args.slug->empty() ? *args.slug
                                                                                : slugify_skill_name(args.name));
  const Path target = skills_dir() / slug / "SKILL.md";
  if (platform::fs::exists_no_follow(target) && !args.force)
    throw PersonalContextError("a skill '" + slug + "' already exists \xE2\x80\x94 use --force to overwrite");
  std::string file_text;
  // Content that brings its own front matter is kept as written, apart from a closing newline if
  // it lacks one. The name and description arguments are then not merged into it; the name still
  // serves for the slug when none was given.
  if (text::starts_with(text::lstrip(args.content), "---")) {
    file_text = args.content;
    if (!text::ends_with(file_text, "\n")) file_text += "\n";
  } else {
    const Json front{{"name", args.name}, {"description", args.description.value_or("")}, {"source", "vorbix-personal"}};
    file_text = detail::_emit_frontmatter(front, args.content);
  }
  detail::_atomic_write(target, file_text);
  return slug;
}

Json load_personal_docs() {
  const Path dir = docs_dir();
  Json rows = Json::array();
  for (const std::string& name : sorted_names(dir, false)) {
    // The length test drops a file named just ".md", whose slug would be empty. "a.md" has four
    // characters and gives the slug "a".
    if (name.size() <= 3 || !text::ends_with(name, ".md")) continue;
    const std::string slug = name.substr(0, name.size() - 3);
    if (!obeys(validate_doc_slug, slug)) continue;
    // sorted_names lets directories through here, so a folder called "x.md" gets this far; it is
    // no regular file, so it yields no content and is skipped.
    const std::optional<std::string> content = detail::read_tree_text(dir / name);
    if (!content) continue;
    // Not const, so that the body can be moved into the row. The front matter is a separate object
    // and can still be read after that move.
    auto [front, body] = detail::_parse_frontmatter(*content);
    rows.push_back(Json{{"contextType", "doc:" + slug},
                        {"content", std::move(body)},
                        {"source", "personal"},
                        {"metadata",
                         Json{{"name", front_value(front, "name", slug)},
                              {"description", front_value(front, "description", "")}}}});
  }
  return rows;
}

// Skills and memories are counted through their loaders, so a skill that would not be listed is
// not counted either. Docs have no part in these counts.
PersonalCounts personal_counts() {
  PersonalCounts counts;
  const Json rules = load_personal_rules();
  for (const auto& [section, entries] : rules.items())
    if (entries.is_object()) counts.rules += static_cast<long long>(entries.size());
  // The sizes are unsigned, hence the casts to the signed counters.
  counts.memories = static_cast<long long>(load_personal_memories().size());
  counts.skills = static_cast<long long>(load_personal_skills().size());
  return counts;
}

// Rests on personal_counts, so a tree that holds nothing but docs still counts as empty. Each call
// loads the rules, memories and skills afresh.
bool is_empty() {
  const PersonalCounts counts = personal_counts();
  return counts.rules == 0 && counts.memories == 0 && counts.skills == 0;
}

}  // namespace vorbix::config::personal_context
