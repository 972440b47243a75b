// Git's own files read the way git reads them (the git directories, HEAD,
// refs, loose objects, the index), for the few plain facts the commit hooks
// need; whatever is not plain is left to git itself.
#include "vorbix/platform/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git/internal.hpp"
#include "vorbix/platform/inflate.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::git {

namespace stdfs = std::filesystem;
using detail::is_sha;

bool detail::is_sha(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  return true;
}
using platform::process::getenv;

namespace {


bool is_regular(const Path& file) {
  std::error_code ec;
  return stdfs::symlink_status(file, ec).type() == stdfs::file_type::regular;
}

bool is_absent(const Path& file) {
  std::error_code ec;
  return stdfs::symlink_status(file, ec).type() == stdfs::file_type::not_found;
}

// A small file's text without its final newline; nullopt when it is not a
// regular file or cannot be read.
std::optional<std::string> file_line(const Path& file) {
  if (!is_regular(file)) return std::nullopt;
  try {
    std::string text = platform::fs::read_bytes(file);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The environment variables with which git finds a repository or its refs
// elsewhere than the work tree's .git says. GIT_DIR is left out: git sets it
// for the hooks of a linked work tree (see locate).
bool environment_moves_repository() {
  for (const char* name : {"GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"})
    if (getenv(name)) return true;
  return false;
}

bool same_directory(const Path& a, const Path& b) {
  std::error_code ec_a, ec_b;
  return stdfs::equivalent(a, b, ec_a) && !ec_a && !ec_b;
}

// The lines of packed-refs, or nullopt when a line is not plain.
struct PackedRefs {
  bool readable = true;
  std::vector<std::pair<std::string, std::string>> refs;  // (ref, sha)
};

// The line of `text` at `start` without its "\n" or "\r\n", moving `start`
// past it; none at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& start) {
  if (start >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  start = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

PackedRefs read_packed_refs(const GitDirs& dirs) {
  PackedRefs packed;
  const Path file = dirs.common_dir / "packed-refs";
  if (is_absent(file)) return packed;
  std::string text;
  try {
    if (!is_regular(file)) throw std::runtime_error("not a file");
    text = platform::fs::read_bytes(file);
  } catch (const std::exception&) {
    packed.readable = false;
    return packed;
  }
  for (std::size_t start = 0; const std::optional<std::string_view> next = next_line(text, start);) {
    std::string_view line = *next;
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !is_sha(line.substr(0, space))) {
      packed.readable = false;
      return packed;
    }
    packed.refs.emplace_back(std::string(line.substr(space + 1)), std::string(line.substr(0, space)));
  }
  return packed;
}

// Where git keeps a ref: the few per-work-tree names in the git directory,
// the rest in the common one.
Path ref_file(const GitDirs& dirs, const std::string& ref) {
  const bool per_worktree = ref.find('/') == std::string::npos || ref.rfind("refs/worktree/", 0) == 0 ||
                            ref.rfind("refs/bisect/", 0) == 0 || ref.rfind("refs/rewritten/", 0) == 0;
  return (per_worktree ? dirs.git_dir : dirs.common_dir) / ref;
}

Ref ref_in(const GitDirs& dirs, const std::string& ref, const PackedRefs& packed) {
  const Path loose = ref_file(dirs, ref);
  if (!is_absent(loose)) {
    const std::optional<std::string> text = file_line(loose);
    if (!text || !is_sha(*text)) return {};  // a symbolic ref, a directory, or unreadable
    return {true, *text};
  }
  if (!packed.readable) return {};
  for (const auto& [name, sha] : packed.refs)
    if (name == ref) return {true, sha};
  return {true, std::nullopt};
}

// Whether a ref other than "refs/heads/<name>" that `--abbrev-ref` weighs
// against it exists, loose or packed (git then prints a longer name); true
// when that cannot be told.
bool short_name_may_be_ambiguous(const GitDirs& dirs, const std::string& name, const PackedRefs& packed) {
  const std::array<std::string, 5> others{name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name,
                                          "refs/remotes/" + name + "/HEAD"};
  if (!packed.readable) return true;
  for (const std::string& other : others) {
    if (!is_absent(ref_file(dirs, other)) || !is_absent(dirs.common_dir / other)) return true;
    for (const auto& [ref, sha] : packed.refs)
      if (ref == other) return true;
  }
  return false;
}

bool plain_branch_name(const std::string& ref, const std::string& name) {
  return !name.empty() && name.back() != '/' && ref.find("..") == std::string::npos &&
         ref.find_first_of("\\ \t\r\n") == std::string::npos && ref.find("//") == std::string::npos;
}

}  // namespace

namespace {
std::optional<GitDirs> locate_plainly(const Path& repo_root);
}  // namespace

std::optional<GitDirs> locate(const Path& repo_root) {
  try {
    return locate_plainly(repo_root);
  } catch (const detail::Unsure&) {
    return std::nullopt;
  }
}

namespace {

std::optional<GitDirs> locate_plainly(const Path& repo_root) {
  if (environment_moves_repository()) return std::nullopt;
  const Path dot_git = repo_root / ".git";
  std::error_code ec;
  const stdfs::file_type type = stdfs::symlink_status(dot_git, ec).type();
  GitDirs dirs;
  if (type == stdfs::file_type::directory) {
    dirs.git_dir = dot_git;
  } else if (type == stdfs::file_type::regular) {
    // A linked work tree or a submodule: "gitdir: <path>", relative to the
    // work tree when not absolute.
    const std::optional<std::string> text = detail::read_gitfile(dot_git);
    if (!text) return std::nullopt;
    const Path named(*text);
    dirs.git_dir = named.is_absolute() ? named : repo_root / named;
  } else {
    return std::nullopt;
  }
  // Git hands a linked work tree's hooks its git directory in GIT_DIR; any
  // other directory there is a repository elsewhere.
  if (const auto named = getenv("GIT_DIR"); named && !same_directory(stdfs::absolute(*named, ec), dirs.git_dir))
    return std::nullopt;
  dirs.common_dir = dirs.git_dir;
  if (const std::optional<std::string> common = detail::read_commondir(dirs.git_dir)) {
    const Path named(*common);
    dirs.common_dir = named.is_absolute() ? named : dirs.git_dir / named;
  }
  // Another ref store keeps no loose refs git would read.
  if (!stdfs::is_directory(dirs.common_dir / "refs", ec) || !is_absent(dirs.common_dir / "reftable"))
    return std::nullopt;
  return dirs;
}

}  // namespace

Ref read_ref(const GitDirs& dirs, const std::string& ref) { return ref_in(dirs, ref, read_packed_refs(dirs)); }

std::optional<std::map<std::string, std::string>> read_branch_tips(const GitDirs& dirs) {
  const PackedRefs packed = read_packed_refs(dirs);
  if (!packed.readable) return std::nullopt;
  std::map<std::string, std::string> tips;
  for (const auto& [ref, sha] : packed.refs)
    if (ref.rfind("refs/heads/", 0) == 0) tips[ref] = sha;
  const Path heads = dirs.common_dir / "refs" / "heads";
  std::error_code ec;
  const stdfs::file_type type = stdfs::symlink_status(heads, ec).type();
  if (type == stdfs::file_type::not_found) return tips;
  if (type != stdfs::file_type::directory) return std::nullopt;
  stdfs::recursive_directory_iterator it(heads, stdfs::directory_options::none, ec);
  if (ec) return std::nullopt;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const stdfs::file_type entry = it->symlink_status(ec).type();
    if (ec) return std::nullopt;
    if (entry == stdfs::file_type::directory) continue;
    // git skips its own lock files; anything else must be a plain sha.
    const std::string name = it->path().filename().string();
    if (platform::text::ends_with(name, ".lock")) continue;
    const std::optional<std::string> text = file_line(it->path());
    if (!text || !is_sha(*text)) return std::nullopt;
    tips["refs/heads/" + it->path().lexically_relative(heads).generic_string()] = *text;
  }
  if (ec) return std::nullopt;
  return tips;
}

Head read_head(const Path& repo_root) {
  Head head;
  const std::optional<GitDirs> dirs = locate(repo_root);
  if (!dirs) return head;
  const std::optional<std::string> text = file_line(dirs->git_dir / "HEAD");
  if (!text) return head;
  if (is_sha(*text)) {
    head = {true, false, *text, "HEAD"};  // detached
    return head;
  }
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (text->rfind(kBranchRef, 0) != 0) return head;
  const std::string ref = text->substr(5);
  const std::string name = ref.substr(kBranchRef.size() - 5);
  if (!plain_branch_name(ref, name)) return head;
  const PackedRefs packed = read_packed_refs(*dirs);
  const Ref value = ref_in(*dirs, ref, packed);
  if (!value.known) return head;
  head.known = true;
  head.commit = value.commit;
  head.unborn = !value.commit;
  // An unborn branch: git prints "HEAD" with an error, the caller's "unknown".
  if (value.commit && !short_name_may_be_ambiguous(*dirs, name, packed)) head.branch = name;
  return head;
}

// ---- objects and the index ----------------------------------------------

namespace {

// More than any commit or index this is asked about; larger ones go to git.
constexpr std::size_t kObjectLimit = std::size_t{8} << 20;
constexpr std::uintmax_t kIndexLimit = std::uintmax_t{256} << 20;

bool is_sha1(std::string_view text) { return text.size() == 40 && is_sha(text); }

// Whether git could read another object than the one stored under a name:
// replacements, grafts, a shallow boundary, or objects kept elsewhere.
bool objects_may_be_replaced(const GitDirs& dirs) {
  for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_REPLACE_REF_BASE",
                           "GIT_GRAFT_FILE", "GIT_SHALLOW_FILE"})
    if (getenv(name)) return true;
  if (!is_absent(dirs.common_dir / "info" / "grafts") || !is_absent(dirs.common_dir / "shallow")) return true;
  std::error_code ec;
  const Path replace = dirs.common_dir / "refs" / "replace";
  if (!is_absent(replace) && !stdfs::is_empty(replace, ec)) return true;
  if (ec) return true;
  // Packed replacements: any mention is enough to leave the read to git,
  // and a search costs less than parsing a large file.
  const Path packed = dirs.common_dir / "packed-refs";
  if (is_absent(packed)) return false;
  try {
    return !is_regular(packed) || platform::fs::read_bytes(packed).find(" refs/replace/") != std::string::npos;
  } catch (const std::exception&) {
    return true;
  }
}

std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Moves `at` past one index entry of `version`; false when it runs past
// `end` or is not well formed.
bool skip_index_entry(std::string_view index, std::size_t& at, std::size_t end, std::uint32_t version) {
  constexpr std::size_t kFixed = 62;  // stat data, mode, ids, size, SHA-1, flags
  if (end - at < kFixed) return false;
  const auto flags = static_cast<std::uint16_t>((static_cast<unsigned char>(index[at + 60]) << 8) |
                                                static_cast<unsigned char>(index[at + 61]));
  std::size_t name = at + kFixed;
  if (flags & 0x4000) {  // extended flags
    if (version < 3) return false;
    name += 2;
  }
  if (name > end) return false;
  if (version == 4) {
    // How much of the previous path to drop, then the rest, NUL-ended.
    std::size_t varint = name;
    while (varint < end && (static_cast<unsigned char>(index[varint]) & 0x80)) ++varint;
    if (varint >= end || varint - name > 8) return false;
    const std::size_t nul = index.find('\0', varint + 1);
    if (nul == std::string_view::npos || nul >= end) return false;
    at = nul + 1;
    return true;
  }
  const std::size_t nul = index.find('\0', name);
  if (nul == std::string_view::npos || nul >= end) return false;
  // Entries are padded with one to eight NULs to a multiple of eight bytes.
  const std::size_t next = at + ((nul - at + 8) & ~std::size_t{7});
  if (next > end) return false;
  at = next;
  return true;
}

}  // namespace

std::optional<std::string> read_loose_object(const GitDirs& dirs, const std::string& sha, std::string_view type) {
  if (!is_sha1(sha) || objects_may_be_replaced(dirs)) return std::nullopt;
  const Path file = dirs.common_dir / "objects" / sha.substr(0, 2) / sha.substr(2);
  if (!is_regular(file)) return std::nullopt;
  std::string stored;
  try {
    stored = platform::fs::read_bytes(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (stored.size() > kObjectLimit) return std::nullopt;
  std::optional<std::string> object = platform::inflate::zlib(stored, kObjectLimit);
  if (!object || platform::crypto::sha1_hex(*object) != sha) return std::nullopt;
  // "<type> <size>\0<body>"
  const std::size_t nul = object->find('\0');
  const std::string expected = std::string(type) + ' ';
  if (nul == std::string::npos || object->compare(0, expected.size(), expected) != 0) return std::nullopt;
  const std::string size = object->substr(expected.size(), nul - expected.size());
  if (size.empty() || !platform::text::isdigit_ascii(size) || size != std::to_string(object->size() - nul - 1))
    return std::nullopt;
  object->erase(0, nul + 1);
  return object;
}

Path index_file(const GitDirs& dirs) {
  if (const auto named = getenv("GIT_INDEX_FILE"); named && !named->empty()) return Path(*named);
  return dirs.git_dir / "index";
}

std::optional<std::string> index_root_tree(const Path& file) {
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(file, ec);
  if (ec || size > kIndexLimit || !is_regular(file)) return std::nullopt;
  std::string bytes;
  try {
    bytes = platform::fs::read_bytes(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  constexpr std::size_t kHeader = 12, kTrailer = 20;
  const std::string_view index(bytes);
  if (index.size() < kHeader + kTrailer || index.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian32(index, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t entries = big_endian32(index, 8);
  const std::size_t end = index.size() - kTrailer;
  std::size_t at = kHeader;
  for (std::uint32_t i = 0; i < entries; ++i)
    if (!skip_index_entry(index, at, end, version)) return std::nullopt;
  // Extensions: a four-byte name, a four-byte size, the data.
  while (end - at >= 8) {
    const std::string_view name = index.substr(at, 4);
    const std::size_t length = big_endian32(index, at + 4);
    at += 8;
    if (length > end - at) return std::nullopt;
    // A split index keeps its entries in another file.
    if (name == "link") return std::nullopt;
    if (name == "TREE") {
      // The root comes first: "" NUL, its entry count (-1: invalidated),
      // a space, its subtree count, a line end, then its tree's id.
      const std::string_view tree = index.substr(at, length);
      const std::size_t line_end = tree.find('\n');
      if (tree.empty() || tree.front() != '\0' || line_end == std::string_view::npos) return std::nullopt;
      const std::string_view counts = tree.substr(1, line_end - 1);
      const std::size_t space = counts.find(' ');
      if (space == std::string_view::npos || space == 0) return std::nullopt;
      for (char c : counts.substr(0, space))
        if (c < '0' || c > '9') return std::nullopt;
      if (tree.size() - line_end - 1 < 20) return std::nullopt;
      return platform::crypto::bytes_hex(tree.substr(line_end + 1, 20));
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace vorbix::platform::git
