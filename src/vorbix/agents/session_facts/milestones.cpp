// Milestone shell commands of a session and their witnessed outcomes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::session_facts {

namespace {

struct CategoryPattern {
  std::string_view category;
  std::string_view pattern;
};

// Tried in order; test and lint are found anywhere, the others only at the
// start of the command.
constexpr std::array<CategoryPattern, 5> kCategories = {{
    {"test", R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)"},
    {"commit", R"(^git\s+commit\b)"},
    {"push", R"(^git\s+push\b)"},
    {"install", R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)"},
    {"lint", R"(\b(eslint|ruff|prettier)\b)"},
}};

// A decimal exit code; a run of digits too long for any code still reads as
// a failure.
bool is_nonzero_code(const std::string& digits) {
  return std::any_of(digits.begin(), digits.end(), [](char c) { return c >= '1' && c <= '9'; });
}

}  // namespace

std::optional<std::string> classify_milestone_command(std::string_view cmd) {
  const std::string command = platform::text::strip(cmd);
  if (command.empty()) return std::nullopt;
  for (const auto& [category, pattern] : kCategories) {
    if (platform::regex::cached(pattern, {.ignore_case = true}).search(command)) return std::string(category);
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
