#pragma once
// The privacy-safe tool-call histogram that travels with each commit record:
// how one tool call becomes one key, and the capped per-session counts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::cli {
struct CommandNode;
}

namespace vorbix::agents::tool_histogram {

// A set of tool names; membership is exact and case-sensitive.
using ToolNames = std::set<std::string, std::less<>>;
// Memory keys whose reads may be named in the upload.
using MemoryKeys = std::set<std::string, std::less<>>;

inline constexpr std::string_view VORBIX_KEY_PREFIX = "vorbix:";
inline constexpr std::string_view VORBIX_MCP_PREFIX = "vorbix:mcp:";
inline constexpr std::string_view VORBIX_CLI_PREFIX = "vorbix:cli:";
inline constexpr std::string_view SHELL_PROGRAM_PREFIX = "sh:";
inline const ToolNames DEFAULT_SHELL_TOOLS{"Bash"};

// The bare tool name when `name` names a tool of the product's own MCP
// server ("mcp__vorbix__get_context", "mcp_vorbix-dev_x", any case), with
// the case the agent used; none otherwise.
std::optional<std::string> vorbix_mcp_tool(std::string_view name);
// The same for any JSON value: none unless it is text.
std::optional<std::string> vorbix_mcp_tool(const Json& name);
inline std::optional<std::string> vorbix_mcp_tool(const char* name) { return vorbix_mcp_tool(std::string_view(name)); }

// True when `name` is the product's memory-read MCP tool ("get_memories").
bool is_vorbix_memory_tool(std::string_view name);

// The histogram key of one tool call, or none when the call is unkeyable
// (an empty name, or a name that points at the product's MCP server but does
// not match its pattern). `skill` plays no part in the key. No fragment of
// `command` other than an allowlisted subcommand or program reaches the key.
std::optional<std::string> histogram_key_for_tool_call(std::string_view name,
                                                       std::optional<std::string_view> command = std::nullopt,
                                                       std::optional<std::string_view> skill = std::nullopt,
                                                       const ToolNames& shell_tools = DEFAULT_SHELL_TOOLS);

// The program a shell command runs: its first whitespace-separated word, or
// "npm|pnpm|yarn run <script>" whole; "" for a blank command.
std::string bash_first_tokens(std::string_view cmd);

// The memory keys of the repository's local memory cache (file only, never
// the network), or none when the cache is missing, empty or unreadable.
// Never throws.
std::optional<MemoryKeys> governed_memory_keys(const std::filesystem::path& repo_root) noexcept;

namespace detail {

inline constexpr std::string_view _VORBIX_MCP_RE = "^mcp__?(vorbix(?:-[a-z0-9]+)*)__?(?!_)(.+)$";
inline constexpr std::size_t _HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t _VORBIX_SKILL_CAP = 50;
inline constexpr std::size_t _SKILL_CALL_CAP = 30;
inline constexpr std::size_t _MEMORY_READ_CAP = 40;

// Up to three leading whitespace-separated words of a text, as views into it.
struct LeadingWords {
  std::array<std::string_view, 3> words{};
  std::size_t count = 0;
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return words[i]; }
};
// The first `max` (at most three) words of `s`, split as split_whitespace splits.
LeadingWords _leading_words(std::string_view s, std::size_t max);

// The allowlisted program a shell command runs, else none.
std::optional<std::string> _extract_shell_program(std::optional<std::string_view> command);
// The allowlisted product subcommand ("sync", "memory show") a command that
// begins with "vorbix " runs, else none.
std::optional<std::string> _extract_vorbix_subcommand(std::optional<std::string_view> command);
// Every command path of the command tree, walked on the first call and kept
// for the process; the static list when the tree is empty or unreadable.
const std::set<std::string, std::less<>>& _known_vorbix_subcommands();
// Replaces the command tree walked by _known_vorbix_subcommands and drops
// the cached allowlist; nullopt restores the real tree.
void set_command_tree_for_tests(std::optional<cli::CommandNode> tree);

// A count per key, in order of first insertion; an absent key counts 0.
class OrderedCounter {
 public:
  void add(std::string_view key, std::int64_t n = 1);
  // Adds one to `key` when it is held or fewer than `cap` keys are, else to
  // `overflow`: one look-up for the common case of a key already held.
  void add_within(std::string_view key, std::size_t cap, std::string_view overflow);
  std::int64_t get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// The counter as a map of at most _HISTOGRAM_KEY_CAP keys: the highest
// counts (ties in insertion order) and the rest summed under "other".
Json _cap_histogram(const OrderedCounter& counter);

}  // namespace detail

// The two uploaded values of a histogram; each none when empty.
struct HistogramResult {
  std::optional<Json> tool_breakdown;     // key -> count, at most 50 keys
  std::optional<Json> vorbix_tool_usage;  // {"skills": [...]}
};

// The tool calls of one session walk, as bounded counts safe to upload.
// One instance per walk, on one thread.
class ToolHistogram {
 public:
  explicit ToolHistogram(std::optional<MemoryKeys> memory_keys = std::nullopt);

  // Records one tool call. `memory_key` is passed only for product memory
  // reads (is_vorbix_memory_tool); it counts only when allowlisted.
  void observe(std::string_view name, std::optional<std::string_view> command = std::nullopt,
               std::optional<std::string_view> skill = std::nullopt,
               std::optional<std::string_view> memory_key = std::nullopt,
               const ToolNames& shell_tools = DEFAULT_SHELL_TOOLS);

  // Folds a subagent's histogram into this one: its capped breakdown and its
  // raw skill and memory counts are added, its product skills appended when
  // missing; no cap applies until result().
  void merge_subagent(const ToolHistogram& sub);

  HistogramResult result() const;
  // The 30 most used skills, the 40 most read memories, highest first;
  // empty maps when none.
  Json skill_calls() const;
  Json memory_reads() const;

 private:
  void _observe_memory_read(std::string_view memory_key);

  detail::OrderedCounter _breakdown;
  std::vector<std::string> _vorbix_skills;
  detail::OrderedCounter _skill_calls;
  detail::OrderedCounter _memory_reads;
  std::optional<MemoryKeys> _memory_keys;
};

}  // namespace vorbix::agents::tool_histogram
