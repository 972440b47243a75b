/*
 * Turns a path named by a caller into a resolved path inside the repository or a refusal text, and
 * reads files as raw bytes to classify or decode them. The containment test compares whole
 * components, so both sides first pass through the same resolution. Both readers get their bytes
 * from one bounded read that reports failure as nullopt, and each turns that into its own answer:
 * not binary, or no text.
 */
#include "vorbix/tools/_io_utils.hpp"

#include <cstdio>
#include <memory>

#include "vorbix/platform/text.hpp"

namespace vorbix::tools::_io_utils {

namespace stdfs = std::filesystem;

namespace {

// Python's Path.resolve(strict=False): absolute, links followed in the
// longest existing prefix, no trailing separator.
stdfs::path resolve(const stdfs::path& p) {
  // Made absolute first, because weakly_canonical can leave a path relative when its leading
  // component does not exist.
  stdfs::path r = stdfs::weakly_canonical(stdfs::absolute(p));
  while (r.has_relative_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

// Whole-component containment of two resolved paths; never a text prefix.
bool is_within(const stdfs::path& p, const stdfs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    // Running out of components first means p is an ancestor: with root /a/repo, p = /a is
    // refused.
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Up to `limit` bytes from the file's start; nullopt on any read failure
// (a directory opens but fails to read).
std::optional<std::string> read_prefix(const stdfs::path& p, std::size_t limit) {
#ifdef _WIN32
  File f(::_wfopen(p.c_str(), L"rb"));
#else
  File f(std::fopen(p.c_str(), "rb"));
#endif
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const std::size_t got = std::fread(buf, 1, want, f.get());
    out.append(buf, got);
    // A short read means end of file or an error; ferror below tells them apart, and on an error
    // the bytes already read are dropped.
    if (got < want) break;
  }
  if (std::ferror(f.get())) return std::nullopt;
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      // Two bytes carry the top two and the low six bits: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

SafePath resolve_safe_path(const stdfs::path& path, const stdfs::path& repo_root) noexcept {
  // Declared outside the try so that the handlers can quote the path.
  std::string text;
  try {
    text = path.string();
    // The OS would cut the path at a NUL, after the containment test.
    if (text.find('\0') != std::string::npos || repo_root.native().find('\0') != std::string::npos) {
      return "Error: Invalid path '" + text + "': embedded null byte";
    }
    const stdfs::path root = resolve(repo_root);
    stdfs::path resolved;
    if (path.is_absolute()) {
      resolved = resolve(path);
      if (!is_within(resolved, root)) return "Error: Absolute path outside repository: " + text;
    } else {
      // Joined to the root, not the working directory: with root /repo, "../x" resolves to /x and
      // is refused below.
      resolved = resolve(root / path);
    }
    if (!is_within(resolved, root)) return "Error: Path outside repository: " + text;
    return resolved;
  } catch (const stdfs::filesystem_error& e) {
    return "Error: Invalid path '" + text + "': " + e.code().message();
  } catch (const std::exception& e) {
    return "Error: Invalid path '" + text + "': " + e.what();
  }
}

bool is_binary_file(const stdfs::path& path, std::size_t sample_size) noexcept {
  try {
    const auto sample = read_prefix(path, sample_size);
    return sample && sample->find('\0') != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> read_file_with_fallback(const stdfs::path& file_path) noexcept {
  try {
    const auto bytes = read_prefix(file_path, static_cast<std::size_t>(-1));
    if (!bytes) return std::nullopt;
    // The whole file is judged at once, so a single invalid byte sends all of it through Latin-1,
    // which has a character for every byte and cannot fail.
    if (platform::text::is_valid_utf8(*bytes)) return platform::text::universal_newlines(*bytes);
    return platform::text::universal_newlines(latin1_to_utf8(*bytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorbix::tools::_io_utils
