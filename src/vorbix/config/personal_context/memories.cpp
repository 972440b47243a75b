// Personal memories and the front matter document that memories, skills and
// docs share.
#include <algorithm>

#include "vorbix/config/personal_context.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/utils/context_vocabulary.hpp"

namespace vorbix::config::personal_context {

namespace {

namespace text = platform::text;
namespace stdfs = std::filesystem;

// Python truthiness of a parsed YAML value.
bool truthy(const Json& v) {
  // Lets _parse_frontmatter tell front matter that is merely empty, such as null or {}, from a
  // filled value of the wrong shape.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The ".md" files of `dir` whose stems obey `obeys_rule`, by file name.
template <class Rule>
std::vector<std::pair<std::string, Path>> md_files(const Path& dir, Rule obeys_rule) {
  std::vector<std::pair<std::string, Path>> out;
  std::error_code ec;
  // A missing directory is simply an empty list, so loading memories before any was saved creates
  // nothing.
  if (!stdfs::is_directory(dir, ec)) return out;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 3 && text::ends_with(name, ".md")) names.push_back(name);
  }
  // Directory iteration has no defined order, hence the sort. It compares whole file names, so
  // "a-b.md" comes before "a.md", because "-" sorts below ".".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string stem = name.substr(0, name.size() - 3);
    if (obeys_rule(stem)) out.emplace_back(stem, dir / name);
  }
  return out;
}

// Turns the throwing validator into the yes or no that md_files needs. Only PersonalContextError
// counts as a no; other exceptions pass through.
bool valid_memory_key(const std::string& key) {
  try {
    validate_memory_key(key);
    return true;
  } catch (const PersonalContextError&) {
    return false;
  }
}

}  // namespace

Json load_personal_memories(bool archived) {
  const Path dir = archived ? memory_dir() / ".archive" : memory_dir();
  Json rows = Json::array();
  for (const auto& [key, file] : md_files(dir, valid_memory_key)) {
    const std::optional<std::string> content = detail::read_tree_text(file);
    // A file that is unreadable or not UTF-8 is left out, and the remaining rows are still
    // returned.
    if (!content) continue;
    auto [metadata, body] = detail::_parse_frontmatter(*content);
    rows.push_back(Json{{"contextType", "memory:" + key},
                        {"content", std::move(body)},
                        {"metadata", std::move(metadata)},
                        {"scope", "personal"},
                        {"status", archived ? "archived" : "active"}});
  }
  return rows;
}

std::string save_personal_memory(const SaveMemoryArgs& args) {
  namespace memory = utils::context_vocabulary;
  // Category, key and archive state are all checked before the write, so a refused save leaves the
  // tree untouched.
  const auto& categories = memory::VALID_MEMORY_CATEGORIES;
  if (std::find(categories.begin(), categories.end(), args.category) == categories.end()) {
    std::vector<std::string> names(categories.begin(), categories.end());
    throw PersonalContextError("invalid category '" + args.category + "': one of " + text::join(names, ", "));
  }
  // An empty explicit key counts as none and falls back to a slug of the name. Either way the
  // result goes through the validator, since it becomes a file name.
  const std::string key =
      validate_memory_key(args.key && !args.key->empty() ? *args.key : memory::slugify_memory_key(args.name));
  // Saving over an archived key would leave the same key both active and archived, and
  // set_personal_memory_archived would then refuse to move either one.
  if (platform::fs::exists_no_follow(detail::_archived_memory_path(key)))
    throw PersonalContextError("memory '" + key + "' is archived \xE2\x80\x94 restore it before saving");

  Json front{{"name", args.name},
             {"category", args.category},
             {"source_agent", args.source_agent},
             {"source_tool", args.source_tool},
             {"updated_at", _now_iso()}};
  // Empty descriptions and tag lists are left out, so the front matter has no blank entries for
  // them.
  if (args.description && !args.description->empty()) front["description"] = *args.description;
  if (args.tags && !args.tags->empty()) front["tags"] = *args.tags;
  detail::_atomic_write(detail::_memory_path(key), detail::_emit_frontmatter(front, args.content));
  return key;
}

void set_personal_memory_archived(const std::string& key, bool archived) {
  validate_memory_key(key);
  const Path active = detail::_memory_path(key);
  const Path archive = detail::_archived_memory_path(key);
  // One code path serves both directions: archiving moves active to archive, restoring swaps the
  // two.
  const Path& source = archived ? active : archive;
  const Path& target = archived ? archive : active;
  if (!platform::fs::exists_no_follow(source))
    throw PersonalContextError(std::string(archived ? "active" : "archived") + " memory '" + key + "' does not exist");
  if (platform::fs::exists_no_follow(target))
    throw PersonalContextError("memory '" + key + "' already exists at the destination");
  // The first archiving has no .archive directory yet, and the rename needs its parent to exist.
  platform::fs::make_dirs(target.parent_path());
  try {
    // The checks above give clear messages, but only a rename that refuses to replace keeps a file
    // created after them from being overwritten.
    platform::fs::rename_noreplace(source, target);
  } catch (const OSError& e) {
    // Another process put a file there in between.
    if (e.kind() == "FileExistsError")
      throw PersonalContextError("memory '" + key + "' already exists at the destination");
    throw;
  }
}

namespace detail {

// Validates before composing, so a key that breaks the rule throws instead of becoming a path. The
// archived counterpart does the same.
Path _memory_path(const std::string& key) { return memory_dir() / (validate_memory_key(key) + ".md"); }

Path _archived_memory_path(const std::string& key) {
  return memory_dir() / ".archive" / (validate_memory_key(key) + ".md");
}

// For "---\nname: a\n---\n\nhi\n" the second fence is found at offset 12, the middle is "\nname:
// a\n" and the body is "hi". Text that does not begin with the fence, or has no second one, comes
// back whole as the body with empty metadata.
std::pair<Json, std::string> _parse_frontmatter(std::string_view content) {
  const std::string whole = text::strip(content);
  if (content.substr(0, 3) != "---") return {Json::object(), whole};
  const std::size_t second = content.find("---", 3);
  if (second == std::string_view::npos) return {Json::object(), whole};
  const std::string_view middle = content.substr(3, second - 3);
  const std::string rest = text::strip(content.substr(second + 3));
  Json metadata;
  try {
    metadata = platform::yaml::load(middle);
  } catch (const std::exception&) {
    // Front matter that is not valid YAML is dropped and the body after it kept, so one bad header
    // does not fail the whole load.
    return {Json::object(), rest};
  }
  if (!truthy(metadata)) return {Json::object(), rest};
  // A filled value that is not a map, such as a list, is taken as ordinary text between rules: the
  // whole document, fences included, becomes the body.
  if (!metadata.is_object()) return {Json::object(), whole};
  return {std::move(metadata), rest};
}

// Both parts are stripped before the fences and line ends are added, so repeated loading and
// saving does not pile up blank lines. Outer whitespace of the content is therefore not preserved.
std::string _emit_frontmatter(const Json& metadata, std::string_view content) {
  return "---\n" + text::strip(platform::yaml::dump(metadata)) + "\n---\n\n" + text::strip(content) + "\n";
}

}  // namespace detail

}  // namespace vorbix::config::personal_context
