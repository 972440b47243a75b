#pragma once
// The attention log .vorbix/state/attention.jsonl: append-only human-needed
// signals (a permission request, an idle prompt, a question) for the desktop
// app, which tracks on its own side whether an item is dealt with.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::attention_service {

// The kinds a record may carry; any other kind is stored as "question".
inline constexpr std::array<std::string_view, 4> KINDS{"permission", "question", "review", "task"};
// The most characters of text a record keeps.
inline constexpr std::size_t TEXT_CAP = 500;

struct AppendArgs {
  std::string kind;
  std::string text;
  std::optional<std::string> agent{};       // stored as passed
  std::optional<std::string> session_id{};  // stored as passed
};

// Appends one record {id, session_id, agent, kind, text, created_at} as a
// compact ASCII JSON line under the log's sidecar lock (written unlocked
// after 5 s) and returns it. Refuses nothing; throws OSError when the log
// cannot be written.
Json append(const std::filesystem::path& repo_root, const AppendArgs& args);

// Every JSON object line of the log, oldest first; empty without a log.
// Blank, broken and non-object lines are skipped. Throws for a log that
// cannot be read or is not UTF-8.
std::vector<Json> read(const std::filesystem::path& repo_root);

// Now in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string _utc_now();

}  // namespace vorbix::services::attention_service
