#pragma once
// `vorbix findings`: the check findings the service holds for the linked
// project (synthetic drift findings included), as a table, a detail or JSON.
#include <array>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::findings_cmd {

inline constexpr std::array<std::string_view, 7> _VALID_CATEGORIES = {
    "rules", "security", "architecture", "capabilities", "impact", "quality", "operations",
};
// The choices of --category: the categories, then the transitional "drift".
inline constexpr auto _ACCEPTED_CATEGORIES_CLI = [] {
  std::array<std::string_view, _VALID_CATEGORIES.size() + 1> accepted{};
  for (std::size_t i = 0; i < _VALID_CATEGORIES.size(); ++i) accepted[i] = _VALID_CATEGORIES[i];
  accepted.back() = "drift";
  return accepted;
}();
inline constexpr std::array<std::string_view, 3> _VALID_SEVERITIES = {"error", "warning", "info"};
// The rank of a severity (exact text): its place in _VALID_SEVERITIES, else 99.
int _SEVERITY_RANK(std::string_view severity) noexcept;

struct ListOptions {
  std::string category;
  std::string severity;
  std::string feature_slug;
  std::string source;
  std::string since = "30d";
  int limit = 50;
  bool as_json = false;
};

// The two commands; they end by CommandExit(1) on a failure.
void list_findings(const ListOptions& options);
void show_finding(const std::string& finding_id, bool as_json);

// The list, sorted by severity, category and creation time, on the shared
// console; "No findings." for none. Service text is escaped.
void _render_table(const Json& rows, long long synthetic_drift_count);
// One finding in full; its `detail` goes out as plain text.
void _render_detail(const Json& finding);

}  // namespace vorbix::commands::findings_cmd
