#pragma once
// How many rules the local cache holds and whether that number can be
// trusted, read offline from the cached rules file and the last fetch status.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::services::sync_service {

// The top-level sections of the cached rules file that hold rules; any other
// member (a `process` section, say) is not counted.
inline constexpr std::array<std::string_view, 6> _RULE_SECTIONS{"principles", "adrs",        "checks",
                                                                "invariants", "constraints", "guardrails"};

// The cached rule count together with the outcome of the last fetch of the
// rules, so that a count of zero is never mistaken for "nothing to comply
// with". Passed and kept as const.
struct RulesCacheState {
  std::optional<std::int64_t> count;              // none: no cached rules file, or an unreadable one
  std::optional<std::int64_t> last_fetch_status;  // HTTP status (0: network error); none when unrecorded
  bool unreadable = false;                        // the cached file exists but holds no readable map

  // A fetch is known to have failed: a status is recorded and is neither 200
  // nor 304.
  bool fetch_failed() const noexcept;
  // The count reflects the server's rules.
  bool trustworthy() const noexcept;
  // One short phrase for summaries.
  std::string describe() const;
};

// Reads <cache_dir>/config.yaml (only cache.fetch_status.vorbixrules) and
// <cache_dir>/vorbixrules.yaml. Local files only; every ordinary failure
// becomes data. Never raises.
RulesCacheState read_rules_cache_state(const std::filesystem::path& cache_dir) noexcept;

}  // namespace vorbix::services::sync_service
