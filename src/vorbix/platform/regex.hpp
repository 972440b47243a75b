#pragma once
// PCRE2 regular expressions (UTF + UCP: \s \b \w are Unicode-aware), compiled
// once, with match and depth limits that turn into "no match" plus a flag.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::platform::regex {

struct Flags {
  bool ignore_case = false;
  bool multiline = false;
  bool dotall = false;
  bool extended = false;
  // true: the interpreter runs it until it has read a few KiB of subjects,
  // then the JIT. false: the interpreter only. Either way a match that hits
  // the interpreter's limits runs again through the JIT, so results are the
  // same.
  bool jit = true;
};

struct Match {
  std::size_t start = 0;  // byte offsets
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
  std::string str(std::size_t i = 0) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
};

class Regex {
 public:
  // Throws ValueError with PCRE2's message on a bad pattern.
  explicit Regex(std::string_view pattern, Flags flags = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // True when the pattern matches the whole subject (anchored at both ends;
  // a trailing newline does not slip through).
  bool full_match(std::string_view subject) const;
  std::optional<Match> full_match_groups(std::string_view subject) const;
  std::vector<Match> find_all(std::string_view subject) const;
  // $1, ${name} and $$ are expanded; backslashes are literal. Throws
  // ValueError for a group the pattern does not have.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The pieces between matches, with captured groups in between (as
  // Python's re.split gives them; an unset group is "").
  std::vector<std::string> split(std::string_view subject) const;

  // True when the last call on this thread hit the match limit (1,000,000)
  // or the depth limit (10,000).
  static bool last_hit_limit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compiled once, on first use, and kept for the process (thread-safe).
// Usage: static const auto& re = regex::cached(R"(^\d+$)");
const Regex& cached(std::string_view pattern, Flags flags = {});

// Sets up the calling thread's match state now. A thread's first match
// registers that state's clean-up, which waits for any library another
// thread is loading meanwhile; a thread that starts such a load calls this
// first.
void prepare_thread();

}  // namespace vorbix::platform::regex
