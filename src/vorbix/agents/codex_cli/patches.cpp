// The files a session wrote, from Codex's two reports of a patch: the raw
// apply_patch text (confirmed later by the call's output) and the structured
// patch_apply_end event. Only paths and actions are kept, never contents.
#include <array>
#include <utility>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/walk.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {

namespace {

using session_facts::MAX_WRITTEN_FILES;

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _APPLY_PATCH_ACTION = {{
    {"Add", "added"},
    {"Update", "modified"},
    {"Delete", "deleted"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _PATCH_EVENT_ACTION = {{
    {"add", "added"},
    {"update", "modified"},
    {"delete", "deleted"},
}};

// The match is exact and case-sensitive: "Update" is found only in the raw patch table and
// "update" only in the event table, so each report must be looked up in its own. An unknown word
// gives none.
std::optional<std::string_view> action_of(const auto& table, std::string_view word) {
  for (const auto& [from, to] : table) {
    if (from == word) return to;
  }
  return std::nullopt;
}

Json entry(std::string path, std::string_view change) { return Json{{"path", std::move(path)}, {"change", change}}; }

}  // namespace

void CodexCliAdapter::_remember_pending(Json& state_map, const std::string& call_id, Json value) {
  // Room is made only for a new id. A call seen again overwrites its own entry, so it pushes no
  // other call out of a full map.
  if (!state_map.contains(call_id) && state_map.size() >= _MAX_PENDING_CALLS) state_map.erase(state_map.begin());
  state_map[call_id] = std::move(value);
}

// Takes the rows built by `entry`: `at` throws when "path" or "change" is absent, so a new
// producer of changes must set both.
void CodexCliAdapter::_record_written_changes(_CodexSessionWalk& state, const Json& changes) {
  for (const Json& change : changes) {
    session_facts::note_written_file(state.written, change.at("path").get<std::string>(),
                                     change.at("change").get<std::string>());
  }
}

// Reads the file headers of the patch text, action word in group 1 and path in group 2. The walk
// holds the result under the call's id and records it only once the output reports success.
Json CodexCliAdapter::_raw_patch_changes(const Json& patch_input) {
  Json changes = Json::array();
  if (!patch_input.is_string()) return changes;
  static const auto& header = platform::regex::cached(_APPLY_PATCH_FILE_RE, {.multiline = true});
  const std::string& text = patch_input.get_ref<const std::string&>();
  for (std::size_t start = 0; start <= text.size();) {
    const auto match = header.search(text, start);
    if (!match || changes.size() >= MAX_WRITTEN_FILES) break;
    // An empty match still moves on by one character, say from 10 to 11, otherwise the same
    // position would match forever.
    start = match->end > match->start ? match->end : match->start + 1;
    // Stripping also drops the CR of a CR LF line end.
    std::string path = platform::text::strip(match->str(2));
    if (path.empty()) continue;
    // The lookup is dereferenced unchecked, so group 1 of the pattern may match only words the
    // table has; a new action word needs its table row first.
    changes.push_back(entry(std::move(path), *action_of(_APPLY_PATCH_ACTION, match->str(1))));
  }
  return changes;
}

// Unrecognised or malformed changes contribute nothing.
Json CodexCliAdapter::_structured_patch_changes(const Json& payload) {
  Json changes = Json::array();
  const Json& success = platform::json::member(payload, "success");
  // Only a JSON true counts. A nested file change has no such field of its own, so the walk
  // derives it from the item's status before calling here.
  if (!success.is_boolean() || !success.get<bool>()) return changes;
  const Json& raw = platform::json::member(payload, "changes");
  if (!raw.is_object()) return changes;
  for (const auto& [name, change] : raw.items()) {
    // The cap counts entries, not patched files: a move uses two.
    if (changes.size() >= MAX_WRITTEN_FILES) break;
    std::string path = platform::text::strip(name);
    if (path.empty() || !change.is_object()) continue;
    const Json& type = platform::json::member(change, "type");
    if (!type.is_string()) continue;
    const auto action = action_of(_PATCH_EVENT_ACTION, type.get_ref<const std::string&>());
    if (!action) continue;
    const Json& move = platform::json::member(change, "move_path");
    std::string destination = move.is_string() ? platform::text::strip(move.get_ref<const std::string&>()) : "";
    // Only an update can be a move: "a.txt" updated with move_path "b.txt" becomes a.txt deleted
    // and b.txt added. On an add or a delete the destination is ignored.
    if (*action == "modified" && !destination.empty()) {
      // A move changes two paths.
      changes.push_back(entry(std::move(path), "deleted"));
      // When the deletion took the last free place, the destination is left out to keep the cap.
      if (changes.size() < MAX_WRITTEN_FILES) changes.push_back(entry(std::move(destination), "added"));
      continue;
    }
    changes.push_back(entry(std::move(path), *action));
  }
  return changes;
}

}  // namespace vorbix::agents::codex_cli
