// The tool's rows inside a loaded agent configuration document: applied by
// phase, dropped by phase or exact command, in the nested shape (entries of
// matcher and inner hooks) and in Cursor's flat shape; and the file-level
// install and retired-row sweep built on the transaction.
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/utils/best_effort.hpp"

namespace vorbix::hooks::installer {

namespace phases = vorbix::agents::hook_phases;
namespace stdfs = std::filesystem;
using platform::json::member;
using utils::best_effort::best_effort;

namespace {

// Runs `change` on the document as the row code sees it: a file holding the
// event map alone is handed over as the "hooks" map of a document, and what
// is left of that map becomes the file again.
template <typename Change>
void as_hooks_document(const Path& path, Json* document, Change&& change) {
  // A null document is passed on as it is, so the callbacks handed to this function have to test
  // for it themselves.
  if (!document || !is_event_map_file(path)) return change(document);
  Json wrapped = Json::object();
  // The map is moved, so *document holds nothing usable until the last statement assigns it. A
  // file of {"Stop": [...]} is seen by `change` as {"hooks": {"Stop": [...]}}.
  wrapped["hooks"] = std::move(*document);
  change(&wrapped);
  // Just the "hooks" member travels back. Other members that `change` set on the wrapper, such as
  // the "version" added by _apply_cursor_row, are discarded, and an erased "hooks" turns the file
  // into an empty object.
  const Json& hooks = member(wrapped, "hooks");
  *document = hooks.is_object() ? hooks : Json::object();
}

// Null, false, zero, empty text and empty containers count as false; the text "0" counts as true.
// The apply functions use this to decide whether an optional member is written to a row.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A key of the row that must be text; the default when it is absent.
std::string text_or(const Json& config, std::string_view key, std::string_view fallback) {
  const Json& v = member(config, key);
  // An explicit null counts as absent. Empty text does not: an event of "" is returned as "", not
  // as the fallback.
  if (v.is_null()) return std::string(fallback);
  if (!v.is_string()) throw TypeError("the row's " + std::string(key) + " is not text");
  return v.get<std::string>();
}

// Unlike text_or, this accepts a value of whatever type, so false or "" in the row wins over the
// fallback.
Json value_or(const Json& config, std::string_view key, const Json& fallback) {
  const Json& v = member(config, key);
  return v.is_null() ? fallback : v;
}

// The row's phase when it is set and non-empty text.
std::optional<std::string> phase_of(const Json& config) {
  // A phase of the wrong type is treated as no phase instead of raising an error, which sends the
  // row down the exact-command path of the apply functions.
  const Json& v = member(config, "phase");
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// Both the phase marker and the command go to row_matches, which decides. List items that are not
// objects do not match and so survive the filters.
bool owned_by_phase(const Json& row, std::string_view phase) {
  return row.is_object() &&
         phases::row_matches(member(row, phases::VORBIX_PHASE_KEY), member(row, "command"), phase);
}

// This is JSON equality without trimming or normalising: "tool run" and "tool run " are different
// commands. The contains test has to come first, because reading a missing key from a const object
// is undefined.
bool has_command(const Json& row, const Json& command) {
  return row.is_object() && row.contains("command") && row["command"] == command;
}

// The callers erase events while they walk the map, which would invalidate a live iterator, so
// they loop over this snapshot of the names.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Builds a filtered copy in the original order. Callers compare its size with that of the source
// list to learn whether something was dropped.
template <typename Pred>
Json without(const Json& list, Pred drop) {
  Json kept = Json::array();
  for (const auto& item : list) {
    if (!drop(item)) kept.push_back(item);
  }
  return kept;
}

// Nested shape: every entry's inner hooks filtered by `drop`. An entry goes
// once its hooks are empty, an event once its entries are; other entries,
// members and events stay as they are.
template <typename Pred>
bool drop_nested(Json& hooks, Pred drop) {
  bool changed = false;
  for (const auto& event : keys_of(hooks)) {
    Json& entries = hooks[event];
    if (!entries.is_array()) continue;
    Json kept = Json::array();
    bool list_changed = false;
    for (const auto& entry : entries) {
      const Json& inner = member(entry, "hooks");
      // An entry without a hooks array holds no rows that can be judged, so it is kept whole.
      if (!inner.is_array()) {
        kept.push_back(entry);
        continue;
      }
      Json remaining = without(inner, drop);
      // Equal sizes mean that no row matched. An entry whose hooks were already empty compares 0
      // to 0 and stays, whereas remove_nested_command drops it.
      if (remaining.size() == inner.size()) {
        kept.push_back(entry);
        continue;
      }
      changed = list_changed = true;
      // The last row of this entry was dropped, so its matcher goes too.
      if (remaining.empty()) continue;
      Json copy = entry;
      copy["hooks"] = std::move(remaining);
      kept.push_back(std::move(copy));
    }
    // An event is rewritten or erased only after a row of its own was dropped; an event that was
    // an empty list beforehand is left alone.
    if (!list_changed) continue;
    if (kept.empty()) {
      hooks.erase(event);
    } else {
      entries = std::move(kept);
    }
  }
  return changed;
}

// Flat shape: every event's rows filtered by `drop`.
template <typename Pred>
bool drop_flat(Json& hooks, Pred drop) {
  bool changed = false;
  for (const auto& event : keys_of(hooks)) {
    Json& rows = hooks[event];
    if (!rows.is_array()) continue;
    Json remaining = without(rows, drop);
    // Three rows with one match leave two, and the event is rewritten. A list that was already
    // empty compares 0 to 0 and keeps its event.
    if (remaining.size() == rows.size()) continue;
    changed = true;
    if (remaining.empty()) {
      hooks.erase(event);
    } else {
      rows = std::move(remaining);
    }
  }
  return changed;
}

// Exact-command removal in the nested shape also drops entries without rows
// and events without entries, as older versions of the tool did.
void remove_nested_command(Json& hooks, const Json& command) {
  for (const auto& event : keys_of(hooks)) {
    Json& entries = hooks[event];
    if (!entries.is_array()) continue;
    Json kept = Json::array();
    for (const auto& entry : entries) {
      if (!entry.is_object()) {
        kept.push_back(entry);
        continue;
      }
      // A missing hooks member is read as an empty list, so an entry such as {"matcher": "x"} is
      // dropped by the emptiness test below.
      const Json inner = entry.contains("hooks") ? entry["hooks"] : Json::array();
      if (!inner.is_array()) {
        kept.push_back(entry);
        continue;
      }
      Json remaining = without(inner, [&](const Json& row) { return has_command(row, command); });
      // This test comes before the size comparison on purpose: an entry without rows goes even
      // when the command matched nothing in it.
      if (remaining.empty()) continue;
      if (remaining.size() != inner.size()) {
        Json copy = entry;
        copy["hooks"] = std::move(remaining);
        kept.push_back(std::move(copy));
      } else {
        kept.push_back(entry);
      }
    }
    // An event that was an empty list from the start is erased here as well. The function reports
    // nothing back; remove_rows_in_file finds such changes by comparing documents.
    if (kept.empty()) {
      hooks.erase(event);
    } else {
      entries = std::move(kept);
    }
  }
}

// What the installer leaves in a file it created once its rows and their
// `hooks` map are gone: nothing (but Cursor's version), nothing of anyone's.
bool is_stub(const Json& document, bool flat) {
  // An empty document is a stub. In the flat shape {"version": 1} is one too, but a version of 2,
  // or one more member beside it, makes the file worth keeping.
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (flat && it.key() == "version" && *it == Json(1)) continue;
    return false;
  }
  return true;
}

// A non-empty phase takes precedence and `command` is then ignored. An empty phase is handled like
// a missing one and falls back to exact-command removal.
void remove_rows_in_file(const Path& path, std::string_view command, std::optional<std::string_view> phase,
                         bool flat) {
  // The error_code overload reports failure without throwing, so a file that is missing or cannot
  // be examined ends the call before a transaction starts.
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return;
  _config_transaction(
      path,
      [&](Json* file_document) {
        as_hooks_document(path, file_document, [&](Json* document) {
          if (!document) return;
          auto it = document->find("hooks");
          if (it == document->end() || !it->is_object()) return;
          // The edits are made on a copy. The original stays available for the comparison below
          // and is left as it was read when nothing changed or when the file is removed.
          Json rest = *document;
          Json& hooks = rest["hooks"];
          if (phase && !phase->empty()) {
            flat ? _drop_phase_rows_from_cursor(hooks, *phase) : _drop_phase_rows_from_json(hooks, *phase);
          } else if (flat) {
            const Json wanted(command);
            drop_flat(hooks, [&](const Json& row) { return has_command(row, wanted); });
          } else {
            remove_nested_command(hooks, Json(command));
          }
          // Comparing whole documents also catches the entries and events that
          // remove_nested_command drops without a matching row.
          if (rest == *document) return;
          // The map the rows lived in goes with them; the user's members stay.
          if (hooks.empty()) rest.erase("hooks");
          if (is_stub(rest, flat)) {
            // The file held nothing but the tool's rows: it goes, with its lock.
            try {
              // After a successful removal *document is left untouched. If the removal throws,
              // control falls through and the stripped document is handed back instead.
              platform::fs::remove_no_follow(path);
              return;
            } catch (const std::exception&) {
            }
          }
          *document = std::move(rest);
        });
      },
      detail::quietly());
}

// An old layout kept `hooks` as a list of items carrying their own event.
Json nested_from_legacy_list(const Json& items) {
  // An item {"event": "Stop", "command": "x"} becomes {"Stop": [{"matcher": "", "hooks":
  // [{"command": "x"}]}]}. Items that are not objects are left out of the result.
  Json hooks = Json::object();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const Json& event = member(item, "event");
    const std::string target =
        event.is_string() && !event.get_ref<const std::string&>().empty() ? event.get<std::string>() : "SessionStart";
    Json entry = Json::object();
    entry["matcher"] = value_or(item, "matcher", "");
    // An item that already has a hooks array keeps it as its rows. Otherwise the item is itself
    // the row, and its members other than event and matcher move into it.
    if (member(item, "hooks").is_array()) {
      entry["hooks"] = item["hooks"];
    } else {
      Json inner = Json::object();
      for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() != "event" && it.key() != "matcher") inner[it.key()] = it.value();
      }
      entry["hooks"] = Json::array({std::move(inner)});
    }
    // Items that name the same event are appended to one list in their original order.
    if (!hooks.contains(target)) hooks[target] = Json::array();
    hooks[target].push_back(std::move(entry));
  }
  return hooks;
}

}  // namespace

namespace {

// Works on the "hooks" map, so a file holding a bare event map must be wrapped by
// as_hooks_document first. A document without such a map is left unchanged.
void drop_retired_rows(Json& document, bool flat) {
  auto it = document.find("hooks");
  if (it == document.end() || !it->is_object()) return;
  for (const auto& retired : phases::RETIRED_HOOK_PHASES) {
    flat ? _drop_phase_rows_from_cursor(*it, retired.name) : _drop_phase_rows_from_json(*it, retired.name);
  }
}

}  // namespace

// Returns true when at least one row was dropped. The search covers every event in the map, so a
// row is found even if it was installed under another event.
bool _drop_phase_rows_from_json(Json& hooks, std::string_view phase) {
  if (!hooks.is_object()) return false;
  return drop_nested(hooks, [&](const Json& row) { return owned_by_phase(row, phase); });
}

bool _drop_phase_rows_from_cursor(Json& hooks, std::string_view phase) {
  if (!hooks.is_object()) return false;
  return drop_flat(hooks, [&](const Json& row) { return owned_by_phase(row, phase); });
}

void _remove_hook_command_from_json(const Path& settings_path, std::string_view command,
                                    std::optional<std::string_view> phase) {
  remove_rows_in_file(settings_path, command, phase, false);
}

void _remove_cursor_hook_command(const Path& hooks_path, std::string_view command,
                                 std::optional<std::string_view> phase) {
  remove_rows_in_file(hooks_path, command, phase, true);
}

// Adds one row to a nested document. With a phase, the rows of that phase are replaced; without
// one, an identical command under the same event makes the call do nothing more.
void _apply_claude_row(Json& settings, const Json& config) {
  const std::string event = text_or(config, "event", "SessionStart");
  const Json command = value_or(config, "command", "vorbix sync --session-start");
  if (!settings.contains("hooks")) settings["hooks"] = Json::object();
  Json& hooks = settings["hooks"];
  // The conversion happens in place before the duplicate search, so an old list stays converted
  // even when the row turns out to be present already.
  if (hooks.is_array()) hooks = nested_from_legacy_list(hooks);
  if (!hooks.is_object()) return;

  const auto phase = phase_of(config);
  if (phase) {
    // Dropping before appending keeps a repeated install from piling up rows, and lets a phase
    // move to another event. Rows of the phases that answered_phases lists for this row are
    // dropped as well.
    _drop_phase_rows_from_json(hooks, *phase);
    for (const std::string& answered : phases::answered_phases(config)) _drop_phase_rows_from_json(hooks, answered);
  } else if (member(hooks, event).is_array()) {
    for (const auto& entry : hooks[event]) {
      if (!entry.is_object()) continue;
      const Json inner = entry.contains("hooks") ? entry["hooks"] : Json::array();
      if (!inner.is_array()) continue;
      for (const auto& row : inner) {
        // Only the command is compared, so a row under a different matcher also counts as present.
        if (has_command(row, command)) return;
      }
    }
  }

  // The drops above may have erased this very event, so it is looked up, and created if needed,
  // only now. A reference taken earlier could dangle.
  if (!hooks.contains(event)) hooks[event] = Json::array();
  Json& entries = hooks[event];
  if (!entries.is_array()) return;
  Json inner = Json::object();
  inner["type"] = "command";
  inner["command"] = command;
  if (const Json& rule = member(config, "if"); truthy(rule)) inner["if"] = rule;
  // The marker is what owned_by_phase reads on a later install, removal or sweep.
  if (phase) inner[phases::VORBIX_PHASE_KEY] = *phase;
  Json entry = Json::object();
  entry["matcher"] = value_or(config, "matcher", "");
  entry["hooks"] = Json::array({std::move(inner)});
  // A new entry is appended even if another entry has the same matcher; entries of other owners
  // are not merged into.
  entries.push_back(std::move(entry));
}

void _apply_cursor_row(Json& data, const Json& config) {
  // An existing version is kept whatever its value.
  if (!data.contains("version")) data["version"] = 1;
  if (!data.contains("hooks")) data["hooks"] = Json::object();
  Json& hooks = data["hooks"];
  if (!hooks.is_object()) return;
  const std::string event = text_or(config, "event", "sessionStart");
  const Json command = value_or(config, "command", "");
  const auto phase = phase_of(config);
  if (phase) {
    _drop_phase_rows_from_cursor(hooks, *phase);
    for (const std::string& answered : phases::answered_phases(config)) _drop_phase_rows_from_cursor(hooks, answered);
  }

  if (!hooks.contains(event)) hooks[event] = Json::array();
  Json& rows = hooks[event];
  if (!rows.is_array()) return;
  // With a phase, the earlier row has already been dropped, so the duplicate test is needed just
  // for rows without one.
  if (!phase) {
    for (const auto& row : rows) {
      if (has_command(row, command)) return;
    }
  }
  Json row = Json::object();
  row["command"] = command;
  // In the flat shape the matcher sits on the row itself and is left out when empty, while the
  // nested shape writes "" for a missing matcher.
  if (const Json& matcher = member(config, "matcher"); truthy(matcher)) row["matcher"] = matcher;
  if (phase) row[phases::VORBIX_PHASE_KEY] = *phase;
  rows.push_back(std::move(row));
}

void _install_claude_code_session_start_hook(const Path& repo_path, const Json& config,
                                             const std::optional<Path>& settings_path) {
  // An explicit settings path replaces the repository's default location entirely.
  const Path path = settings_path ? *settings_path : repo_path / ".claude" / "settings.json";
  _config_transaction(path, [&](Json* document) {
    if (document) _apply_claude_row(*document, config);
  });
}

void _install_cursor_hook(const Path& repo_path, const Json& config) {
  _config_transaction(repo_path / ".cursor" / "hooks.json", [&](Json* document) {
    if (document) _apply_cursor_row(*document, config);
  });
}

void _apply_rows_to_file(const Path& path, std::string_view htype, const std::vector<Json>& rows,
                         const TransactionOptions& options) {
  detail::apply_rows(path, htype, rows, options);
}

TransactionOutcome detail::apply_rows(const Path& path, std::string_view htype, const std::vector<Json>& rows,
                                      const TransactionOptions& options) {
  // The shape is chosen once from the hook type, so clearing and applying in this file use the
  // same layout.
  const bool flat = agents::catalogue::hook_file_shape(htype) == agents::catalogue::HookFileShape::flat;
  return _config_transaction(
      path,
      [&](Json* file_document) {
        as_hooks_document(path, file_document, [&](Json* document) {
          if (!document) return;
          // Retired rows are cleared before the new rows are added, within the same transaction.
          best_effort("clearing retired rows from " + path.string(), [&] { drop_retired_rows(*document, flat); });
          for (const auto& row : rows) {
            const std::string label = "the " + phase_of(row).value_or("unnamed") + " row in " + path.string();
            // Each row runs in its own best_effort call, so a TypeError from text_or arises under
            // the label of the row that caused it.
            best_effort(label, [&] { flat ? _apply_cursor_row(*document, row) : _apply_claude_row(*document, row); });
          }
        });
      },
      options);
}

// One transaction per file for all retired phases: a file is read once and
// written at most once, however many retired phases it carries.
void _sweep_retired_rows(const Path& repo_path) {
  for (const auto& entry : phases::HOOK_TYPE_FILES) {
    const auto config = phases::hook_file_for(repo_path, entry.type);
    if (!config) continue;
    // One configuration can stand for several row files, and each existing one gets its own
    // transaction.
    for (const Path& path : row_files_for(*config, entry.type)) {
      std::error_code ec;
      if (!stdfs::exists(path, ec)) continue;
      const bool flat = agents::catalogue::hook_file_shape(entry.type) == agents::catalogue::HookFileShape::flat;
      _config_transaction(
          path,
          [&](Json* file_document) {
            as_hooks_document(path, file_document, [&](Json* document) {
              if (document) drop_retired_rows(*document, flat);
            });
          },
          detail::quietly());
    }
  }
}

}  // namespace vorbix::hooks::installer
