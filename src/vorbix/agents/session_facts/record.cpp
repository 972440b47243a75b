// The session facts record and the context window of Claude models.
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/regex.hpp"

namespace vorbix::agents::session_facts {

namespace {

// An unset field becomes null, but a field set to a JSON null is no map and throws.
Json map_or_null(const std::optional<Json>& field, const char* name) {
  if (!field) return nullptr;
  if (!field->is_object()) throw TypeError(std::string("session facts field ") + name + " is not a map");
  return *field;
}

// Starting from array() makes an empty list come out as [] and not as null.
Json list_of(const JsonList& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

SessionFacts SessionFacts::empty(std::optional<std::string> session_id) {
  SessionFacts facts;
  facts.session_id = std::move(session_id);
  return facts;
}

// Throws before anything is returned, so a caller never gets a partial record.
Json SessionFacts::to_dict() const {
  if (!context_window.is_object()) throw TypeError("session facts field context_window is not a map");
  Json out = Json::object();
  out["version"] = version;
  out["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  out["context_window"] = context_window;
  out["trace"] = list_of(trace);
  out["trace_supported"] = trace_supported;
  out["written_files"] = list_of(written_files);
  out["writes_in_trace"] = writes_in_trace;
  out["first_stable_tokens"] = first_stable_tokens ? Json(*first_stable_tokens) : Json(nullptr);
  out["steps"] = list_of(steps);
  out["tokens"] = map_or_null(tokens, "tokens");
  out["vorbix_usage"] = map_or_null(vorbix_usage, "vorbix_usage");
  out["context_makeup"] = map_or_null(context_makeup, "context_makeup");
  out["context_sources"] = map_or_null(context_sources, "context_sources");
  return out;
}

// The search comes before the cap check, so with 200 entries a held path still takes its new
// change while a new path is dropped. Entries that are not maps are skipped in the search but
// count towards the cap.
void note_written_file(JsonList& written_files, const std::string& path, const std::string& change) {
  for (Json& entry : written_files) {
    if (entry.is_object() && entry.value("path", "") == path) {
      entry["change"] = change;
      return;
    }
  }
  if (written_files.size() >= MAX_WRITTEN_FILES) return;
  written_files.push_back(Json{{"path", path}, {"change", change}});
}

std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model) {
  if (!model || model->empty()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> kWindows = {{
      {"^claude-(?:fable|mythos|opus|sonnet)-5(?:-|$)", 1000000},
      {"^claude-sonnet-4-6(-|$)", 1000000},
      {"^claude-opus-4-[6-9](-|$)", 1000000},
      {"^claude-haiku-4-5(-|$)", 200000},
  }};
  // Each pattern is anchored at the start and needs a hyphen or the end after the version:
  // "claude-opus-4-6-x" gives 1000000, while "claude-opus-4-60" and "claude-opus-4-5" match
  // nothing and give none. A prefix before "claude-" also prevents a match. No name fits two
  // patterns, so their order does not affect the result.
  for (const auto& [pattern, window] : kWindows) {
    if (platform::regex::cached(pattern).search(*model)) return window;
  }
  return std::nullopt;
}

}  // namespace vorbix::agents::session_facts
