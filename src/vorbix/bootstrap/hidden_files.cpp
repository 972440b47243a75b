#include "vorbix/bootstrap/hidden_files.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "vorbix/bootstrap/tree_generator.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/wildcard.hpp"

namespace vorbix::bootstrap::hidden_files {

namespace stdfs = std::filesystem;

// The environment files and the git directory are here as well as among the
// tree's names, whose match is exact: ".Env" is ".env" on a file system
// that ignores case, and a secret wherever it is.
const std::vector<std::string> SECRET_NAME_PATTERNS = {
    "*.pem",  "*.key",   "*.p12",   "*.pfx",   "id_rsa",  "id_dsa",  "id_ecdsa",         "id_ed25519",
    "id_ecdsa_sk", "id_ed25519_sk", ".npmrc", ".netrc", ".pypirc", ".pgpass", "credentials.json",
    ".env", ".env.*", ".envrc", ".git",
};

namespace {

// The tree's name patterns are anchored literals with escaped dots, and one
// ".+" tail. Each becomes a glob of the same meaning, so the names can be
// looked up without a regular expression and handed to git as pathspecs.
std::optional<std::string> as_glob(const std::string& pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  std::string glob;
  for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 2 < pattern.size() && pattern[i + 1] == '.') {
      glob += '.';
      ++i;
    } else if (c == '.' && pattern[i + 1] == '+') {
      glob += "?*";
      ++i;
    } else if (std::string_view("\\.+*?[](){}|^$").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      glob += c;
    }
  }
  return glob;
}

struct NameTable {
  std::set<std::string, std::less<>> literal;   // exact names
  std::vector<platform::wildcard::Pattern> globbed;  // case-sensitive
  std::vector<std::string> regexes;                  // anything as_glob cannot say
  std::vector<platform::wildcard::Pattern> secrets;  // against the lower-cased name
  std::vector<std::string> globs;                    // every glob, for git
};

const NameTable& table() {
  static const NameTable t = [] {
    NameTable out;
    for (const std::string& pattern : tree_generator::DEFAULT_IGNORE_PATTERNS) {
      const auto glob = as_glob(pattern);
      if (!glob) {
        out.regexes.push_back(pattern);
      } else if (glob->find_first_of("*?[") == std::string::npos) {
        out.literal.insert(*glob);
        out.globs.push_back(*glob);
      } else {
        out.globbed.emplace_back(*glob, false);
        out.globs.push_back(*glob);
      }
    }
    for (const std::string& pattern : SECRET_NAME_PATTERNS) out.secrets.emplace_back(pattern, false);
    return out;
  }();
  return t;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool within(const stdfs::path& rel) { return !rel.empty() && *rel.begin() != ".."; }

std::string rel_text(const stdfs::path& rel) {
  std::string text = rel.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text == "." ? std::string() : text;
}

}  // namespace

bool hidden_name(std::string_view name) {
  const NameTable& t = table();
  if (t.literal.count(name)) return true;
  for (const auto& glob : t.globbed)
    if (glob.matches_text(name)) return true;
  for (const std::string& pattern : t.regexes)
    if (platform::regex::cached(pattern).search(name)) return true;
  const std::string lowered = ascii_lower(name);
  for (const auto& secret : t.secrets)
    if (secret.matches_text(lowered)) return true;
  return false;
}

HidingRule::HidingRule(const stdfs::path& root) : root_(root) {
  ignore_spec_ = tree_generator::_load_ignore_spec(root_);
}

bool HidingRule::hides_path(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return false;
  constexpr std::string_view cache = ".vorbix/.platform";
  const std::string lowered = ascii_lower(rel.substr(0, cache.size() + 1));
  if (lowered == cache || (lowered.size() > cache.size() && lowered.substr(0, cache.size()) == cache &&
                           lowered[cache.size()] == '/'))
    return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    if (hidden_name(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ignore_spec_ && !ignore_spec_->empty() && ignore_spec_->ignores(rel, is_dir);
}

Visibility HidingRule::classify(const stdfs::path& given) const {
  const stdfs::path p = given.is_absolute() ? given : root_ / given;
  std::error_code ec;
  const bool is_dir = stdfs::is_directory(p, ec);
  // A hidden name on the way in hides what lies beyond it, wherever a link
  // there points; the file at the end decides too.
  const stdfs::path written = p.lexically_normal().lexically_relative(root_);
  if (within(written) && hides_path(rel_text(written), is_dir)) return Visibility::hidden;
  const stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  if (ec) return Visibility::hidden;  // what cannot be resolved cannot be judged
  const stdfs::path rel = resolved.lexically_relative(root_);
  if (!within(rel)) return Visibility::outside;
  // A file of more than one link is also another name's data, a hidden
  // file's or one outside (a key, the tool's configuration), and which it
  // is cannot be known from here; a work tree git checks out has none.
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return Visibility::hidden;
  return hides_path(rel_text(rel), is_dir) ? Visibility::hidden : Visibility::shown;
}

const std::vector<std::string>& HidingRule::git_excludes() {
  static const std::vector<std::string> specs = [] {
    std::vector<std::string> out;
    // "**/" spans no directory as well, so each pair covers the name at
    // the top, deeper down, and everything below a directory of that name.
    auto add = [&](const std::string& magic, const std::string& glob) {
      out.push_back(":(exclude," + magic + ")**/" + glob);
      out.push_back(":(exclude," + magic + ")**/" + glob + "/**");
    };
    for (const std::string& glob : table().globs) add("glob", glob);
    for (const std::string& glob : SECRET_NAME_PATTERNS) add("glob,icase", glob);
    out.push_back(":(exclude,icase).vorbix/.platform");
    return out;
  }();
  return specs;
}

}  // namespace vorbix::bootstrap::hidden_files
