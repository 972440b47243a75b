#pragma once
// Git's ignore-file syntax: pattern lines as .gitignore holds them, matched
// against paths relative to the directory the file sits in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::platform::gitignore {

// Whether `pattern` fits the whole of `text` as git's wildmatch does with
// path names: "*" and "?" never cross "/", "**" between slashes (or at an
// end) spans directories, "[...]" and "[!...]" sets with ranges, "\" escapes.
bool wildmatch(std::string_view pattern, std::string_view text);

// The pattern set of one or more ignore files, lines in file order; the last
// line that matches a path decides. Blank lines, comments and lines that
// name nothing (a bare "!" or "/") are inert.
class IgnoreSpec {
 public:
  explicit IgnoreSpec(const std::vector<std::string>& lines);

  // Whether `rel` ("src/a.txt", "/"-separated, no leading "/") is ignored by
  // its own name; its parents are not consulted.
  bool matches(std::string_view rel, bool is_dir) const;
  // Whether `rel` or any directory above it is ignored, as git decides for a
  // path whose parent may be excluded.
  bool ignores(std::string_view rel, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // compared with the whole path, not the last name
  };
  std::vector<Pattern> patterns_;
};

}  // namespace vorbix::platform::gitignore
