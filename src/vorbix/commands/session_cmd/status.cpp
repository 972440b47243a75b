// `session status`: how an agent's turn ended, one JSON line in a status
// file of the personal tree. The file is chosen by the identity the desktop
// app put in the environment, never by guessing a session.
#include <algorithm>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/session_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::commands::session_cmd {

namespace {

namespace output = display::output;
namespace registry = agents::registry;
namespace text = platform::text;

// Covers newline and tab as well as DEL and the range 0x80 to 0x9F, so a note loses its line
// breaks before it is stored.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool filename_safe(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Each code point of `s` kept, dropped or replaced by `keep`.
template <class Fn>
std::string map_code_points(std::string_view s, Fn&& fn) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    // Moves `i` past the character it decodes, which is what ends the loop. The callback gets the
    // original bytes between `start` and `i`, so a kept character is copied unchanged.
    const char32_t c = text::next_code_point(s, i);
    fn(out, c, s.substr(start, i - start));
  }
  return out;
}

// A value that sanitizes to nothing, such as "---", comes back as none, and _status_file_path then
// treats it as not given.
std::optional<std::string> env_part(const char* name) { return _sanitize_filename_part(platform::process::getenv(name)); }

// The name only labels the unbound file, so a failing detection gives "unknown" instead of
// stopping the status from being recorded.
std::string detected_agent_name() {
  try {
    if (const auto adapter = registry::detect_active_agent()) return adapter->name();
  } catch (...) {
  }
  return "unknown";
}

}  // namespace

std::optional<std::string> _sanitize_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  const std::string kept = map_code_points(*note, [](std::string& out, char32_t c, std::string_view bytes) {
    if (!is_control(c)) out.append(bytes);
  });
  // Cut after the control characters are gone, so they do not use up the limit: 510 characters of
  // which 20 are control characters leave 490, and nothing is cut.
  return text::prefix(kept, _NOTE_MAX_LEN);
}

// " my/session:1 " gives "my-session-1". Each character that is not allowed becomes one dash,
// however many bytes it has, and since a slash is among them the result holds no path separator.
std::optional<std::string> _sanitize_filename_part(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string part = map_code_points(text::strip(*raw), [](std::string& out, char32_t c, std::string_view bytes) {
    if (filename_safe(c)) {
      out.append(bytes);
    } else {
      out += '-';
    }
  });
  const auto first = part.find_first_not_of('-');
  // Nothing but dashes, or an empty text, would make a meaningless name part.
  if (first == std::string::npos) return std::nullopt;
  part = part.substr(first, part.find_last_not_of('-') - first + 1);
  return part;
}

std::string _cwd_hash() {
  const auto here = platform::fs::resolve(std::filesystem::current_path());
  return platform::crypto::sha256_hex(here.string()).substr(0, 12);
}

std::filesystem::path _status_file_path() {
  const auto dir = config::personal_context::user_dir() / "session-status";
  const auto session = env_part("VORBIX_SESSION_ID");
  const auto agent = env_part("VORBIX_AGENT");
  // Both parts are needed. With a session id but no agent the id is ignored, and the file falls
  // back to the detected agent and the folder's hash.
  if (session && agent) return dir / (registry::normalize_agent_name(*agent) + "-" + *session + ".jsonl");
  const std::string agent_part = agent ? registry::normalize_agent_name(*agent) : detected_agent_name();
  return dir / (agent_part + "-unbound-" + _cwd_hash() + ".jsonl");
}

void status_cmd(const std::string& status_value, const std::optional<std::string>& note) {
  // Checked before anything else, so a bad value leaves no folder and no file behind.
  if (std::find(_VALID_STATUSES.begin(), _VALID_STATUSES.end(), status_value) == _VALID_STATUSES.end()) {
    output::error(output::escape("invalid status " + text::repr(status_value) +
                                 " — must be one of: done, needs-human, needs-another-agent"));
    throw CommandExit{1};
  }
  Json record{{"ts", platform::time::utc_now_text()}, {"status", status_value}};
  // A note made only of control characters is empty after cleaning, and the key is then left out
  // as if no note had been given.
  if (const auto clean = _sanitize_note(note); clean && !clean->empty()) record["note"] = *clean;
  const auto file = _status_file_path();
  // The folder may not exist on the first status, so it is made before the append.
  platform::fs::make_dirs(file.parent_path());
  platform::fs::append_line(file, platform::json::dumps(record, platform::json::DumpOptions::compact()));
  output::success("status recorded: " + output::escape(status_value));
}

}  // namespace vorbix::commands::session_cmd
