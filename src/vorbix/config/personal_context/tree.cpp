// The tree's accessors, key and slug rules, owner-only writes, the meta file
// and the tree's timestamps.
#include <chrono>

#include "vorbix/config/personal_context.hpp"
#include "vorbix/config/personal_tree_migration.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::config::personal_context {

namespace {

namespace text = platform::text;

// The whole value is 1 to 40 of the allowed characters.
bool obeys(std::string_view value, std::string_view extra) {
  // The length is in bytes: 40 passes and 41 fails. Bytes of non-ASCII letters fall outside both
  // ranges below, so such names are refused.
  if (value.empty() || value.size() > 40) return false;
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Returns an owned copy of the accepted value, so a caller can check and keep it in one
// expression, as save_personal_skill does.
std::string checked(std::string_view value, std::string_view extra, const std::string& what, const char* allowed) {
  if (!obeys(value, extra)) throw PersonalContextError("invalid " + what + " " + text::repr(value) + ": use " + allowed);
  return std::string(value);
}

// Steps shared by skill and rule slugs: trim, lowercase, runs made "-",
// hyphens stripped at both ends.
std::string slug_base(std::string_view name) {
  // Read from the inside out. Hyphens are stripped last because turning runs into "-" can leave
  // one at either end. The result may be empty, and each caller supplies its own fallback word.
  return text::strip_chars(text::dash_runs(text::lower(text::strip(name)), "-"), "-");
}

Json default_meta() { return Json{{"mode", "local"}, {"imported_at", nullptr}}; }

}  // namespace

// More than a lookup: resolving may migrate or drain a legacy tree on disk, and may return the
// legacy directory when that cannot be done. The accessors below repeat this on each call, so a
// loop should take the path once, as the skill and doc loaders do.
Path user_dir() { return personal_tree_migration::resolve_user_dir(); }
Path rules_file() { return user_dir() / "rules.yaml"; }
Path memory_dir() { return user_dir() / "memory"; }
Path skills_dir() { return user_dir() / "skills"; }
Path docs_dir() { return user_dir() / "docs"; }
Path meta_file() { return user_dir() / ".meta.yaml"; }

// The underscore is what sets memory keys apart: "a_b" is a valid key but not a valid skill or doc
// slug.
std::string validate_memory_key(std::string_view key) {
  return checked(key, "_-", "memory key", "lowercase letters, digits, hyphen or underscore (1-40 chars)");
}

// With no dot or slash allowed, an accepted slug is a single path component, which matters because
// save_personal_skill appends it to the skills directory.
std::string validate_skill_slug(std::string_view slug) {
  return checked(slug, "-", "skill slug", "lowercase letters, digits or hyphen (1-40 chars)");
}

std::string validate_doc_slug(std::string_view slug) {
  return checked(slug, "-", "doc slug", "lowercase letters, digits or hyphen (1-40 chars)");
}

std::string slugify_skill_name(std::string_view name) {
  std::string slug = slug_base(name);
  if (slug.empty()) return "skill";
  // Cut to the length validate_skill_slug accepts, then stripped again, since the cut can land
  // just after a hyphen: 39 letters, a hyphen and more text becomes 40 characters ending in "-",
  // then 39.
  slug = text::strip_chars(slug.substr(0, std::min<std::size_t>(slug.size(), 40)), "-");
  return slug.empty() ? "skill" : slug;
}

// Not cut to 40 characters as skill slugs are: the result is a key inside rules.yaml, not a
// directory name, and add_personal_rule does not pass it through a validator.
std::string slugify_rule_name(std::string_view name) {
  std::string slug = slug_base(name);
  return slug.empty() ? "rule" : slug;
}

// A file that is missing, unreadable, unparsable or not a map gives the defaults, so callers find
// both keys present in whatever is returned.
Json read_meta() {
  const Path file = meta_file();
  if (!platform::fs::exists_no_follow(file)) return default_meta();
  const std::optional<std::string> content = detail::read_tree_text(file);
  if (!content) return default_meta();
  Json meta;
  try {
    meta = platform::yaml::load(*content);
  } catch (const std::exception&) {
    return default_meta();
  }
  if (!meta.is_object()) return default_meta();
  // Fills in absent keys alone; existing values, nulls among them, and unknown keys are kept.
  if (!meta.contains("mode")) meta["mode"] = "local";
  if (!meta.contains("imported_at")) meta["imported_at"] = nullptr;
  return meta;
}

// Replaces the file instead of merging into it, so keys other than these two are not carried over.
// Sorting puts imported_at before mode.
void write_meta(const std::string& mode, const std::optional<std::string>& imported_at) {
  Json meta = Json::object();
  meta["mode"] = mode;
  meta["imported_at"] = imported_at ? Json(*imported_at) : Json(nullptr);
  platform::yaml::EmitOptions options;
  options.sort_keys = true;
  detail::_atomic_write(meta_file(), platform::yaml::dump(meta, options));
}

// One clock reading supplies both the seconds and the fraction; two readings could straddle a
// second and disagree.
std::string _now_iso() {
  const auto now = platform::time::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string out = platform::time::format_utc(now, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    // Adding 1000000 keeps the leading zeros: 42 becomes "1000042", and dropping the first digit
    // leaves "000042". At exactly zero the fraction is omitted, so the length of the stamp varies.
    const std::string digits = std::to_string(1000000 + micros);
    out += "." + digits.substr(1);
  }
  return out + "+00:00";
}

namespace detail {

// The one write path for rules, skills and the meta file, with read and write for the owner and
// nothing for group or others.
void _atomic_write(const Path& path, std::string_view text_) {
  platform::fs::WriteOptions options;
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  options.force_mode = true;
  platform::fs::write_atomic(path, text_, options);
}

// Folds each failure into nullopt: no such file, not a regular file, unreadable, or not valid
// UTF-8. Callers that must tell these apart, such as add_personal_rule, read the bytes themselves.
std::optional<std::string> read_tree_text(const Path& file) {
  std::error_code ec;
  // Follows links, so a link to a regular file is read. The error code overload makes a missing
  // path a plain false instead of an exception.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    const std::string bytes = platform::fs::read_bytes(file);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return text::universal_newlines(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace vorbix::config::personal_context
