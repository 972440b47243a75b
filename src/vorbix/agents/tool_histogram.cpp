/*
 * Reduces each tool call to one key that carries no free command text, and counts those keys for a
 * session. ToolHistogram::observe asks histogram_key_for_tool_call for the key, which uses the MCP
 * name pattern and two allowlists for shell commands, and stores the result in an OrderedCounter.
 * Skill names and allowed memory keys are counted separately. Subagent histograms are folded in by
 * merge_subagent, and caps on the output are applied when the results are read. The subcommand
 * allowlist is shared by the whole process behind a mutex, whereas the counters have no lock.
 */
#include "vorbix/agents/tool_histogram.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <numeric>

#include "vorbix/cli/root/cli.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/memory_service.hpp"

namespace vorbix::agents::tool_histogram {

namespace {

namespace text = platform::text;
using SubcommandSet = std::set<std::string, std::less<>>;

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.tool_histogram"); }

constexpr std::string_view kOther = "other";

// Whole tokens at which the subcommand path stops.
constexpr std::array<std::string_view, 5> kShellStops = {"-", "|", ";", "&&", "||"};

// Bare MCP tool names that read one memory by its `key` argument.
constexpr std::array<std::string_view, 1> kMemoryReadTools = {"get_memories"};

// Matched exactly against the first word, so "git" is found but "/usr/bin/git" is not, and such a
// call is counted under the shell tool's own name.
constexpr std::array<std::string_view, 54> kShellProgramAllowlist = {
    "git",     "gh",   "glab",   "jj",        "pytest",  "vitest", "jest",  "tox",    "ruff",    "mypy",   "eslint",
    "prettier", "black", "flake8", "tsc",     "go",      "cargo",  "mvn",   "gradle", "npm",     "pnpm",   "yarn",
    "npx",     "pip",  "pip3",   "uv",        "poetry",  "make",   "bazel", "docker", "kubectl", "terraform", "helm",
    "aws",     "gcloud", "az",   "psql",      "mysql",   "redis-cli", "sqlite3", "ls", "cat",    "grep",   "rg",
    "find",    "sed",  "awk",    "curl",      "jq",      "python", "python3", "node", "bash",    "sh"};

// The subcommands known when the command tree cannot be read.
constexpr std::array<std::string_view, 16> kStaticSubcommandFallback = {
    "sync",  "attest", "status", "check",  "project", "log",  "state",    "rules",
    "context", "spec", "skills", "memory", "auth",    "findings", "setup", "mcp"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- the subcommand allowlist, walked once per process

struct SubcommandCache {
  // Guards both members below; hold it for every read or write of them.
  std::mutex mutex;
  std::optional<cli::CommandNode> tree_for_tests;
  // None means not derived yet, which makes the next look-up walk the tree.
  std::optional<SubcommandSet> allowlist;
};

SubcommandCache& subcommand_cache() {
  static SubcommandCache cache;
  return cache;
}

// Records every node below `node` but not the node itself, so the root's name is absent from the
// paths. A child "memory" with a child "show" gives "memory" and "memory show"; strip removes the
// leading space left by the empty first prefix.
void walk_paths(const cli::CommandNode& node, const std::string& prefix, SubcommandSet& out) {
  for (const auto& child : node.children) {
    const std::string path = text::strip(prefix + " " + child.name);
    out.insert(path);
    walk_paths(child, path, out);
  }
}

SubcommandSet derive_allowlist(const std::optional<cli::CommandNode>& tree_for_tests) {
  try {
    SubcommandSet paths;
    walk_paths(tree_for_tests ? *tree_for_tests : cli::command_tree(), "", paths);
    if (!paths.empty()) return paths;
  } catch (...) {
  }
  // Reached both when the walk throws and when it finds no paths, so the allowlist is not left
  // empty.
  return SubcommandSet(kStaticSubcommandFallback.begin(), kStaticSubcommandFallback.end());
}

}  // namespace

// ---- keys

std::optional<std::string> vorbix_mcp_tool(std::string_view name) {
  // Most names are built-in tools: one that starts with any ASCII letter but
  // an "m" cannot match, and the pattern is not run for it.
  if (name.empty()) return std::nullopt;
  // The cast matters where char is signed: a byte of 0x80 or above would otherwise be negative,
  // pass the ASCII test and be turned away before the pattern runs.
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (first < 0x80 && first != 'm' && first != 'M') return std::nullopt;
  static const auto& re = platform::regex::cached(detail::_VORBIX_MCP_RE, {.ignore_case = true});
  auto match = re.search(name);
  if (!match) return std::nullopt;
  // Group 1, the server name, is dropped: "mcp__vorbix__get_context" and
  // "mcp_vorbix-dev_get_context" both give "get_context".
  return match->str(2);
}

std::optional<std::string> vorbix_mcp_tool(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  return vorbix_mcp_tool(std::string_view(name.get_ref<const std::string&>()));
}

bool is_vorbix_memory_tool(std::string_view name) {
  auto tool = vorbix_mcp_tool(name);
  // The server pattern ignores case but this comparison does not, so "Get_Memories" is not a
  // memory read.
  return tool && listed(kMemoryReadTools, *tool);
}

// Three words are enough for the longest result: "npm run build --watch" gives "npm run build",
// while "npm run" and "npm test" both give "npm".
std::string bash_first_tokens(std::string_view cmd) {
  const auto tokens = detail::_leading_words(cmd, 3);
  if (tokens.empty()) return "";
  const std::string_view first = tokens[0];
  if ((first == "npm" || first == "pnpm" || first == "yarn") && tokens.size() >= 3 && tokens[1] == "run") {
    std::string out(first);
    out += " run ";
    out += tokens[2];
    return out;
  }
  return std::string(first);
}

namespace detail {

// The words are views into `s`, so its text must outlive the result. A larger `max` is clamped to
// the size of the array.
LeadingWords _leading_words(std::string_view s, std::size_t max) {
  LeadingWords out;
  max = std::min(max, out.words.size());
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size() && out.count < max;) {
    // Kept before `i` moves on, because a word ends where the space begins, not after it.
    const std::size_t at = i;
    // An ASCII byte is its own code point: decoded here, without a call.
    const auto byte = static_cast<unsigned char>(s[i]);
    // Both branches advance `i`: the ASCII one by the comma expression, the other inside
    // next_code_point. Without that the loop would not end.
    const bool space = byte < 0x80 ? (++i, (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x20))
                                   : text::is_space_code_point(text::next_code_point(s, i));
    if (space) {
      if (start != std::string_view::npos) out.words[out.count++] = s.substr(start, at - start);
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // Adds a last word that runs to the end of the text. For "git status" with `max` 1, the loop has
  // already stopped after "git" with `start` reset, so nothing is added.
  if (start != std::string_view::npos && out.count < max) out.words[out.count++] = s.substr(start);
  return out;
}

std::optional<std::string> _extract_shell_program(std::optional<std::string_view> command) {
  if (!command) return std::nullopt;
  // The program is the command's first word, whatever bash_first_tokens adds.
  const auto words = _leading_words(*command, 1);
  if (words.empty() || !listed(kShellProgramAllowlist, words[0])) return std::nullopt;
  return std::string(words[0]);
}

std::optional<std::string> _extract_vorbix_subcommand(std::optional<std::string_view> command) {
  constexpr std::string_view prefix = "vorbix ";
  // The match is exact from the first byte: leading blanks or a tab after the program name give
  // none.
  if (!command || command->substr(0, prefix.size()) != prefix) return std::nullopt;
  // One word for the program and two for the longest pair that is looked up.
  const auto tokens = _leading_words(*command, 3);
  std::array<std::string_view, 2> collected{};
  std::size_t n = 0;
  for (std::size_t i = 1; i < tokens.size() && n < 2; ++i) {
    const std::string_view token = tokens[i];
    // Options and shell operators end the path: "vorbix sync && git push" collects just "sync".
    // Words from _leading_words are never empty, so front() is valid.
    if (listed(kShellStops, token) || token.front() == '-') break;
    collected[n++] = token;
  }
  const auto& allowlist = _known_vorbix_subcommands();
  // The longer path is tried first. If the pair is unknown, its second word may be an argument, so
  // it is discarded and only the first word is looked up.
  if (n == 2) {
    std::string pair(collected[0]);
    pair += ' ';
    pair += collected[1];
    if (allowlist.count(pair)) return pair;
  }
  if (n > 0 && allowlist.count(collected[0])) return std::string(collected[0]);
  return std::nullopt;
}

// The walk runs under the lock, so concurrent first callers wait for one result. The returned
// reference outlives the lock and stays valid until set_command_tree_for_tests resets the
// allowlist; do not call that while a caller still uses the set.
const SubcommandSet& _known_vorbix_subcommands() {
  SubcommandCache& cache = subcommand_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.allowlist) cache.allowlist = derive_allowlist(cache.tree_for_tests);
  return *cache.allowlist;
}

void set_command_tree_for_tests(std::optional<cli::CommandNode> tree) {
  SubcommandCache& cache = subcommand_cache();
  std::lock_guard lock(cache.mutex);
  // The tree and the reset change under one lock, so no reader can pair the new tree with the old
  // allowlist.
  cache.tree_for_tests = std::move(tree);
  cache.allowlist.reset();
}

}  // namespace detail

// The order of the tests decides the key. Shell calls try the product subcommand, then the
// program, then the tool name: for "Bash", "vorbix sync" can give "vorbix:cli:sync", "git push"
// gives "sh:git" and "./run.sh" gives "Bash".
std::optional<std::string> histogram_key_for_tool_call(std::string_view name, std::optional<std::string_view> command,
                                                       std::optional<std::string_view>, const ToolNames& shell_tools) {
  if (name == "Skill") return std::string(name);
  if (auto tool = vorbix_mcp_tool(name)) return std::string(VORBIX_MCP_PREFIX) + *tool;
  if (name.substr(0, 5) == "mcp__") {
    // A name that points at the product's server but fails its pattern is
    // neither a product key nor counted under its raw name.
    const auto parts = text::split(name, "__");
    // "mcp__vorbix___x" fails the pattern because of its third underscore and is dropped here;
    // "mcp__files__read" belongs to another server and keeps its raw name.
    if (parts.size() >= 3 && (parts[1] == "vorbix" || text::starts_with(parts[1], "vorbix-"))) return std::nullopt;
  }
  // A walk over the few shell tools, lengths compared first: asked for
  // every tool call.
  const bool shell = std::any_of(shell_tools.begin(), shell_tools.end(), [&](const std::string& tool) {
    // The test for an empty name keeps memcmp from being handed a null pointer by a
    // default-constructed view.
    return tool.size() == name.size() && (name.empty() || std::memcmp(tool.data(), name.data(), name.size()) == 0);
  });
  if (shell) {
    if (auto sub = detail::_extract_vorbix_subcommand(command)) return std::string(VORBIX_CLI_PREFIX) + *sub;
    if (auto program = detail::_extract_shell_program(command)) return std::string(SHELL_PROGRAM_PREFIX) + *program;
    return std::string(name);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// An absent cache, one with no usable keys and a failed read all give none, and a ToolHistogram
// built with none counts no memory reads.
std::optional<MemoryKeys> governed_memory_keys(const std::filesystem::path& repo_root) noexcept {
  try {
    const auto rows = services::memory_service::_read_cache(repo_root);
    if (!rows || !rows->is_array() || rows->empty()) return std::nullopt;
    MemoryKeys keys;
    for (const Json& row : *rows) {
      if (!row.is_object()) continue;
      // Service rows carry their key in contextType "memory:<key>", rows
      // written through one at a time in `key`: one reader for both.
      std::string key = services::memory_service::memory_key(row);
      if (!key.empty()) keys.insert(std::move(key));
    }
    if (keys.empty()) return std::nullopt;
    return keys;
  } catch (const std::exception& e) {
    logger().debug("Could not read the governed memory keys: {}", e.what());
  } catch (...) {
  }
  return std::nullopt;
}

// ---- the accumulator

namespace detail {

// index_ maps each key to its position in entries_. Entries are never removed or reordered, so
// stored positions stay valid.
void OrderedCounter::add(std::string_view key, std::int64_t n) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second += n;
    return;
  }
  // The size before the append is the new entry's position, so this has to come before
  // emplace_back.
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), n);
}

void OrderedCounter::add_within(std::string_view key, std::size_t cap, std::string_view overflow) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    ++entries_[it->second].second;
    return;
  }
  // The overflow key itself is not held to `cap`. With a cap of 49 and 49 other keys held, the
  // next new key creates "other" as the 50th, and later ones raise its count.
  if (entries_.size() >= cap) return add(overflow);
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), 1);
}

std::int64_t OrderedCounter::get(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

bool OrderedCounter::contains(std::string_view key) const { return index_.count(key) > 0; }

namespace {

// The entries with the highest counts first, ties in insertion order.
std::vector<std::pair<std::string, std::int64_t>> by_count(const OrderedCounter& counter) {
  auto sorted = counter.entries();
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// Unlike _cap_histogram, this leaves out everything past the cap without summing it.
Json top_counts(const OrderedCounter& counter, std::size_t cap) {
  Json out = Json::object();
  auto sorted = by_count(counter);
  if (sorted.size() > cap) sorted.resize(cap);
  for (const auto& [key, count] : sorted) out[key] = count;
  return out;
}

}  // namespace

Json _cap_histogram(const OrderedCounter& counter) {
  Json out = Json::object();
  if (counter.size() <= _HISTOGRAM_KEY_CAP) {
    for (const auto& [key, count] : counter.entries()) out[key] = count;
    return out;
  }
  auto sorted = by_count(counter);
  // Summed before the resize, since the dropped counts are needed for the remainder. The int64
  // start value keeps the sum from being narrowed to int.
  const std::int64_t total = std::accumulate(sorted.begin(), sorted.end(), std::int64_t{0},
                                             [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
  sorted.resize(_HISTOGRAM_KEY_CAP);
  std::int64_t kept = 0;
  for (const auto& [key, count] : sorted) {
    out[key] = count;
    kept += count;
  }
  const std::int64_t remainder = total - kept;
  if (remainder > 0) {
    const std::string other(kOther);
    // "other" may already be among the kept keys, so the remainder is added to its count instead
    // of replacing it. If it stands at 7 and the two dropped keys had 1 and 2, it becomes 10.
    out[other] = (out.contains(other) ? out[other].get<std::int64_t>() : 0) + remainder;
  }
  return out;
}

}  // namespace detail

ToolHistogram::ToolHistogram(std::optional<MemoryKeys> memory_keys) : _memory_keys(std::move(memory_keys)) {}

// One call can touch several counters: a skill call adds its name to the skill counts, while the
// breakdown sees only "Skill".
void ToolHistogram::observe(std::string_view name, std::optional<std::string_view> command,
                            std::optional<std::string_view> skill, std::optional<std::string_view> memory_key,
                            const ToolNames& shell_tools) {
  const auto key = histogram_key_for_tool_call(name, command, std::nullopt, shell_tools);
  if (key && *key == "Skill" && skill && !skill->empty()) {
    _skill_calls.add(*skill);
    // Keeps distinct names in order of first use. Once the cap is reached, a new name is left off
    // this list but was still counted in _skill_calls above.
    if (text::starts_with(*skill, "vorbix-") && _vorbix_skills.size() < detail::_VORBIX_SKILL_CAP &&
        std::find(_vorbix_skills.begin(), _vorbix_skills.end(), *skill) == _vorbix_skills.end()) {
      _vorbix_skills.emplace_back(*skill);
    }
  }
  // Done before the return for calls without a key, so a memory read does not depend on its tool
  // name being keyable.
  if (memory_key && !memory_key->empty()) _observe_memory_read(*memory_key);
  if (!key || key->empty()) return;
  // "other" counts as one of the held keys, so 49 named keys are admitted.
  _breakdown.add_within(*key, detail::_HISTOGRAM_KEY_CAP - 1, kOther);
}

void ToolHistogram::_observe_memory_read(std::string_view memory_key) {
  // Without an allowlist nothing is counted, so a key that is not governed never enters
  // _memory_reads.
  if (!_memory_keys || _memory_keys->empty() || !_memory_keys->count(memory_key)) return;
  _memory_reads.add(memory_key);
}

// The breakdown comes from the subagent's capped result, so its "other" adds to this one's. Skill
// and memory counts come from the raw counters, so an entry below the subagent's own cap can still
// rank here.
void ToolHistogram::merge_subagent(const ToolHistogram& sub) {
  const HistogramResult merged = sub.result();
  if (merged.tool_breakdown) {
    // Uses add, not add_within, so a merge can push the breakdown past its cap. From 49 held keys
    // on, observe sends names not yet held to "other", so merging before or after further calls
    // can change the outcome.
    for (const auto& [key, count] : merged.tool_breakdown->items()) _breakdown.add(key, count.get<std::int64_t>());
  }
  for (const auto& [skill, count] : sub._skill_calls.entries()) _skill_calls.add(skill, count);
  for (const auto& [key, count] : sub._memory_reads.entries()) _memory_reads.add(key, count);
  if (merged.vorbix_tool_usage) {
    for (const Json& skill : merged.vorbix_tool_usage->at("skills")) {
      const auto& name = skill.get_ref<const std::string&>();
      if (std::find(_vorbix_skills.begin(), _vorbix_skills.end(), name) == _vorbix_skills.end()) {
        _vorbix_skills.push_back(name);
      }
    }
  }
}

// Changes nothing, so it can be read in the middle of a walk. The breakdown is capped in the copy,
// while the skill list is given as held.
HistogramResult ToolHistogram::result() const {
  HistogramResult out;
  if (!_breakdown.empty()) out.tool_breakdown = detail::_cap_histogram(_breakdown);
  if (!_vorbix_skills.empty()) out.vorbix_tool_usage = Json{{"skills", _vorbix_skills}};
  return out;
}

Json ToolHistogram::skill_calls() const { return detail::top_counts(_skill_calls, detail::_SKILL_CALL_CAP); }

Json ToolHistogram::memory_reads() const { return detail::top_counts(_memory_reads, detail::_MEMORY_READ_CAP); }

}  // namespace vorbix::agents::tool_histogram
