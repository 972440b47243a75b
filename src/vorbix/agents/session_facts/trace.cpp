// Tool vocabularies and the capped trace of one session walk.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::session_facts {

namespace {

namespace text = platform::text;

// Whether `name` is in a vocabulary's set. The sets hold a few names each
// and every tool call asks several: a walk over them comparing lengths
// first beats the tree's string compares.
bool holds(const ToolNames& names, std::string_view name) {
  for (const std::string& known : names) {
    // An empty view may hold a null pointer, which memcmp must not be given even for length 0, so
    // the empty case is settled before the call.
    if (known.size() == name.size() && (name.empty() || std::memcmp(known.data(), name.data(), name.size()) == 0))
      return true;
  }
  return false;
}

// "src/a.cpp" gives "a.cpp", while "src/" has nothing after its slash and stays whole. The result
// points into `label`, so it lives only as long as that text.
std::string_view basename_view(std::string_view label) {
  const std::size_t slash = label.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? label : label.substr(slash + 1);
  return tail.empty() ? label : tail;
}

}  // namespace

std::string basename(std::string_view label) { return std::string(basename_view(label)); }

// ---- TraceAgg

void TraceAgg::add(std::string_view tool, std::string_view child_label, std::optional<std::string_view> full_path) {
  auto row = std::find_if(_tools.begin(), _tools.end(), [&](const Row& r) { return r.tool == tool; });
  if (row == _tools.end()) {
    // Once the trace is full, a new tool is dropped entirely, while tools that already have a row
    // go on counting.
    if (_tools.size() >= MAX_TRACE_ENTRIES) return;
    row = _tools.insert(_tools.end(), Row{std::string(tool), 0, {}});
  }
  // Counted before the label is looked at, so a row's count can exceed the sum of its children
  // when a label is empty or the child list is full.
  ++row->count;
  if (child_label.empty()) return;
  // Children match by label alone: a/x.cpp and b/x.cpp share one child "x.cpp" with count 2, which
  // keeps the first path seen.
  auto child = std::find_if(row->children.begin(), row->children.end(),
                            [&](const Child& c) { return c.label == child_label; });
  if (child != row->children.end()) {
    ++child->count;
  } else if (row->children.size() < MAX_CHILDREN_PER_TOOL) {
    row->children.push_back(
        Child{std::string(child_label), 1, full_path ? std::optional<std::string>(*full_path) : std::nullopt});
  }
}

JsonList TraceAgg::finalize() const {
  JsonList entries;
  for (const Row& row : _tools) {
    if (entries.size() >= MAX_TRACE_ENTRIES) break;
    // Sorts a copy, so finalizing leaves the aggregate as it was and more calls can be added
    // afterwards.
    std::vector<Child> children = row.children;
    // The stable sort keeps first-seen order among equals: a 1, b 3, c 1 becomes b, a, c. Rows
    // themselves stay in order of first use.
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.count > b.count; });
    if (children.size() > MAX_CHILDREN_PER_TOOL) children.resize(MAX_CHILDREN_PER_TOOL);
    Json list = Json::array();
    for (const Child& child : children) {
      Json item{{"label", child.label}, {"count", child.count}};
      if (child.full_path && !child.full_path->empty()) item["fullPath"] = *child.full_path;
      list.push_back(std::move(item));
    }
    entries.push_back(Json{{"tool", row.tool}, {"count", row.count}, {"children", std::move(list)}});
  }
  return entries;
}

// ---- classification

std::optional<std::string> _first_str(const Json& tool_input, const std::vector<std::string>& keys) {
  // The order of `keys` is the order of preference; empty text and values of other types are
  // passed over, and input that is not a map gives none.
  if (!tool_input.is_object()) return std::nullopt;
  for (const auto& key : keys) {
    auto it = tool_input.find(key);
    if (it != tool_input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}


// "cd /repo && make test" becomes "make test". Only one cd goes, so "cd a && cd b && ls" becomes
// "cd b && ls", and a cd not followed by && stays.
std::string strip_leading_cd(std::string_view cmd) {
  static const auto& cd_prefix = platform::regex::cached(R"(^cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)");
  // Trimmed first because the pattern is anchored at the start, where leading blanks would hide
  // the cd.
  const std::string stripped = text::strip(cmd);
  auto match = cd_prefix.search(stripped);
  if (!match) return stripped;
  return stripped.substr(0, match->start) + stripped.substr(match->end);
}

std::string strip_leading_cd(const Json& cmd) {
  if (!cmd.is_string()) return "";
  return strip_leading_cd(std::string_view(cmd.get_ref<const std::string&>()));
}

namespace {

// The first of `keys` whose input member is non-empty text.
std::optional<std::string_view> first_text(const ToolInputText& input, const std::vector<std::string>& keys) {
  // Like _first_str, but returns a view into the input's own text, so the input must outlive the
  // result.
  for (const auto& key : keys) {
    const auto value = input(key);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string_view label_or(std::optional<std::string_view> label, std::string_view fallback) {
  return label ? *label : fallback;
}


// The returned view points into `held`, so the caller's string must live until the view has been
// used.
std::optional<std::string_view> vorbix_tool_name(std::string_view name, std::string& held) {
  auto tool = vorbix_mcp_tool(name);
  if (!tool || tool->empty()) return std::nullopt;
  held = std::move(*tool);
  return std::string_view(held);
}

// The shell row of a command, trimmed: "vorbix" and the product's
// subcommand, else the command's first tokens.
void add_shell(std::string_view name, std::string_view command, TraceAgg& agg) {
  const auto words = tool_histogram::detail::_leading_words(command, 1);
  // A command without words still counts, with the tool's own name as the child.
  if (words.empty()) return agg.add(name, name);
  constexpr std::string_view product = "vorbix ";
  // The pointer difference is the first word's offset, which requires _leading_words to return
  // views into `command`. "vorbix status" then lands in row "vorbix" with child "status".
  const std::string_view from_first = command.substr(words[0].data() - command.data());
  if (text::starts_with(from_first, product)) {
    // Only when a word follows does the trimmed command still hold the space.
    const auto sub = tool_histogram::detail::_leading_words(from_first.substr(product.size()), 1);
    if (!sub.empty()) return agg.add("vorbix", sub[0]);
  }
  agg.add(name, bash_first_tokens(command));
}

}  // namespace

void classify_tool(std::string_view name, const Json& tool_input, TraceAgg& agg, const ToolVocabulary& vocab) {
  // Wraps the JSON map as a lookup so that both entry points share classify_tool_with. Missing and
  // non-text members read as none, and the views stay valid while tool_input does.
  const ToolInputText input = [&tool_input](std::string_view key) -> std::optional<std::string_view> {
    if (!tool_input.is_object()) return std::nullopt;
    const auto it = tool_input.find(key);
    if (it == tool_input.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  classify_tool_with(name, input, agg, vocab);
}

void classify_tool_with(std::string_view name, const ToolInputText& input, TraceAgg& agg,
                        const ToolVocabulary& vocab) {
  // The first matching set decides, so the order of these checks is the precedence. Every path
  // ends in one agg.add, so each call is counted once.
  if (holds(vocab.read_tools, name)) {
    // A path beats a label: "src/a.cpp" shows as "a.cpp" and keeps the whole path beside it.
    if (auto fp = first_text(input, vocab.read_path_keys)) return agg.add(name, basename_view(*fp), *fp);
    return agg.add(name, label_or(first_text(input, vocab.read_label_keys), name));
  }
  if (holds(vocab.write_tools, name) || holds(vocab.delete_tools, name)) {
    if (auto fp = first_text(input, vocab.write_path_keys)) return agg.add(name, basename_view(*fp), *fp);
    return agg.add(name, name);
  }
  // All agent tools share the row "Agent", the name that trace_category looks for.
  if (holds(vocab.agent_tools, name)) return agg.add("Agent", label_or(first_text(input, vocab.agent_label_keys), name));
  if (holds(vocab.web_tools, name)) return agg.add(name, label_or(first_text(input, vocab.web_label_keys), name));
  std::string held;
  if (auto tool = vorbix_tool_name(name, held)) return agg.add("vorbix", *tool);
  if (holds(vocab.shell_tools, name)) {
    const std::string_view command = label_or(first_text(input, vocab.command_keys), "");
    if (!vocab.strip_cd) return add_shell(name, command, agg);
    // With strip_cd, "cd /repo && vorbix status" is reduced to "vorbix status" before its row is
    // chosen.
    const std::string cmd = strip_leading_cd(command);
    return add_shell(name, cmd, agg);
  }
  // Unknown tools are children of one shared row, so together they use up a single trace entry.
  agg.add("Other", name);
}

// Unlike classify_tool_with, gives an unknown tool a row of its own instead of a place under
// "Other".
void classify_generic_tool(std::string_view name, TraceAgg& agg) {
  if (auto tool = vorbix_mcp_tool(name); tool && !tool->empty()) return agg.add("vorbix", *tool);
  agg.add(name, name);
}

std::string classify_write(std::string_view name, const std::string& fp, const ToolVocabulary& vocab) {
  if (holds(vocab.delete_tools, name)) return "deleted";
  if (name != "Write") return "modified";
  // Probed when the session is parsed: a file written and later removed in
  // the session reads as deleted.
  std::error_code ec;
  // With the error code, a probe that fails returns false instead of throwing, so the file reads
  // as "deleted". A relative path is resolved against this process's working directory.
  return std::filesystem::exists(fp, ec) ? "added" : "deleted";
}

std::optional<std::string> classify_written_file_kind(std::string_view path) {
  static const auto& test_file = platform::regex::cached(R"((\.test\.[jt]sx?$|\.spec\.[jt]sx?$|(^|/)__tests__/))");
  static const auto& migration_file = platform::regex::cached(R"((^|/)migrations/)");
  // Tests are checked first, so "migrations/a.test.ts" is a test. The migration pattern needs a
  // whole directory name: "db/migrations/1.sql" matches, "oldmigrations/1.sql" does not.
  if (test_file.search(path)) return "test";
  if (migration_file.search(path)) return "migration";
  return std::nullopt;
}

}  // namespace vorbix::agents::session_facts
