// Milestone shell commands of a session and their witnessed outcomes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "vorbix/agents/commit_command.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::session_facts {

namespace {

struct CategoryPattern {
  std::string_view category;
  std::string_view pattern;
  // Words of which an ASCII command that matches holds one, `leading` ones
  // at its start: a command without any is not matched against the pattern.
  std::array<std::string_view, 5> words;
  bool leading;
};

// Tried in order; test and lint are found anywhere, the others only at the
// start of the command. A commit has no pattern: whether a command runs
// `git commit` is the shell-aware reading's to say, as for the gate.
constexpr std::array<CategoryPattern, 5> kCategories = {{
    {"test", R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)", {"test", "jest", "tsc"}, false},
    {"commit", "", {}, false},
    {"push", R"(^git\s+push\b)", {"git"}, true},
    {"install", R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)",
     {"npm", "pnpm", "yarn", "pip", "uv"}, true},
    {"lint", R"(\b(eslint|ruff|prettier)\b)", {"eslint", "ruff", "prettier"}, false},
}};

// Whether `lowered` (ASCII, lower case) holds one of the words where the
// pattern needs it. Caseless matching folds some non-ASCII letters onto
// ASCII ones (U+017F onto "s"), so only an ASCII command is judged here.
bool may_match(const CategoryPattern& category, std::string_view lowered) {
  for (const std::string_view word : category.words) {
    if (word.empty()) break;
    if (category.leading ? lowered.substr(0, word.size()) == word : lowered.find(word) != std::string_view::npos)
      return true;
  }
  return false;
}

// The lower-case copy of an ASCII command, or false when it holds another byte.
bool ascii_lowered(std::string_view command, std::string& out) {
  out.resize(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const auto c = static_cast<unsigned char>(command[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return true;
}

// A decimal exit code; a run of digits too long for any code still reads as
// a failure.
bool is_nonzero_code(const std::string& digits) {
  return std::any_of(digits.begin(), digits.end(), [](char c) { return c >= '1' && c <= '9'; });
}

}  // namespace

std::optional<std::string> classify_milestone_command(std::string_view cmd) {
  const std::string command = platform::text::strip(cmd);
  if (command.empty()) return std::nullopt;
  // Asked for every command of a session: the patterns are compiled once,
  // and most commands hold none of their words.
  static const auto patterns = [] {
    std::array<const platform::regex::Regex*, kCategories.size()> out{};
    for (std::size_t i = 0; i < kCategories.size(); ++i)
      if (!kCategories[i].pattern.empty())
        out[i] = &platform::regex::cached(kCategories[i].pattern, {.ignore_case = true});
    return out;
  }();
  std::string lowered;
  const bool ascii = ascii_lowered(command, lowered);
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (patterns[i] == nullptr) {
      // The substring only spares the reading for the commands that cannot run it.
      if (command.find("commit") != std::string::npos && !commit_command::git_commits(command, "/").empty())
        return std::string(kCategories[i].category);
      continue;
    }
    if (ascii && !may_match(kCategories[i], lowered)) continue;
    if (patterns[i]->search(command)) return std::string(kCategories[i].category);
  }
  return std::nullopt;
}

MilestoneTracker::MilestoneTracker(std::string_view exit_code_pattern) : _exit_code_re(exit_code_pattern) {}

std::optional<std::string> MilestoneTracker::observe_command(std::string_view cmd, const Json& call_id) {
  auto category = classify_milestone_command(cmd);
  if (!category) return std::nullopt;
  ++_sequence;
  if (!summary.contains(*category)) {
    summary[*category] = Json{{"count", 0}, {"last_failed", nullptr}, {"first_sequence", _sequence}};
  }
  Json& entry = summary[*category];
  entry["count"] = entry["count"].get<std::int64_t>() + 1;
  entry["last_sequence"] = _sequence;

  if (call_id.is_string() && !call_id.get_ref<const std::string&>().empty()) {
    const auto& id = call_id.get_ref<const std::string&>();
    auto pending = std::find_if(_pending.begin(), _pending.end(), [&](const auto& p) { return p.first == id; });
    if (pending != _pending.end()) {
      pending->second = Pending{*category, _sequence};
    } else {
      if (_pending.size() >= _MAX_PENDING) _pending.erase(_pending.begin());
      _pending.emplace_back(id, Pending{*category, _sequence});
    }
  }
  return category;
}

void MilestoneTracker::resolve(const Json& call_id, const Json& output) {
  if (!call_id.is_string()) return;
  const auto& id = call_id.get_ref<const std::string&>();
  auto it = std::find_if(_pending.begin(), _pending.end(), [&](const auto& p) { return p.first == id; });
  if (it == _pending.end()) return;
  const Pending pending = it->second;
  _pending.erase(it);
  if (!output.is_string()) return;
  auto match = platform::regex::cached(_exit_code_re).search(output.get_ref<const std::string&>());
  if (!match) return;
  auto entry = summary.find(pending.category);
  // The outcome of a run that the category has since repeated is superseded.
  if (entry == summary.end() || (*entry)["last_sequence"].get<std::int64_t>() != pending.sequence) return;
  (*entry)["last_failed"] = is_nonzero_code(match->str(1));
}

}  // namespace vorbix::agents::session_facts
