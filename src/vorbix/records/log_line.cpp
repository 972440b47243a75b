// The log line's writer and reader, both shapes.
#include "vorbix/records/log_line.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_internal.hpp"

namespace vorbix::records {

namespace {

// The members of a record that its log line carries when they are set.
constexpr std::array<const char*, 5> kOptionalLineMembers = {"agent_provider", "agent_id", "agent_session_id",
                                                             "developer", "telemetry"};

Json member_or_empty_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json("") : *it;
}

std::string json_text(const std::string& value) {
  return platform::json::dumps(Json(platform::text::decode_lossy(value)));
}

}  // namespace

bool is_valid_commit_hash(std::string_view value) {
  // The form of GIT_HASH_RE by hand: every session start checks each
  // pending line, and compiling the pattern would cost that run more than
  // all its other checks together.
  if (value.size() != 40 && value.size() != 64) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_set(const Json* value) noexcept {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

bool is_set(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  return it != object.end() && is_set(&*it);
}

LineShape shape_of_members(const Json& value) {
  if (!value.is_object()) return LineShape::full;
  // A reader takes any subset of a form's members; the tool's own lines
  // always carry an agent and a summary, which the event form never has.
  const auto within = [&](const auto& members) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (std::find(members.begin(), members.end(), it.key()) == members.end()) return false;
    return true;
  };
  if (within(REDUCED_EVENT_MEMBERS)) return LineShape::reduced;
  if (within(REDUCED_ATTESTED_MEMBERS) && value.value("summary", Json("")) == Json("")) return LineShape::reduced;
  return LineShape::full;
}

namespace {

// Whether the object a line holds has a member named outside both reduced
// forms, read from its text without building it: the tool's full lines name
// one within their first few members, so a scan of the log's unfolded lines
// tells them at a fraction of a parse each. A name written with an escape
// is left to the parse, as is text this does not follow (which the parse
// then finds is no object, or not JSON: full either way).
bool names_a_member_outside_the_reduced_forms(std::string_view line) {
  constexpr std::size_t none = std::string_view::npos;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) ++at;
  };
  // Past the closing quote of the string opening at `from`.
  const auto string_end = [&](std::size_t from, bool& escaped) {
    for (std::size_t i = from + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        escaped = true;
        ++i;
      } else if (line[i] == '"') {
        return i + 1;
      }
    }
    return none;
  };
  const auto reduced_member = [](std::string_view name) {
    return std::find(REDUCED_EVENT_MEMBERS.begin(), REDUCED_EVENT_MEMBERS.end(), name) != REDUCED_EVENT_MEMBERS.end() ||
           std::find(REDUCED_ATTESTED_MEMBERS.begin(), REDUCED_ATTESTED_MEMBERS.end(), name) !=
               REDUCED_ATTESTED_MEMBERS.end();
  };
  skip_blanks();
  if (at >= line.size() || line[at] != '{') return false;
  ++at;
  while (true) {
    skip_blanks();
    if (at >= line.size() || line[at] != '"') return false;
    bool escaped = false;
    const std::size_t name_end = string_end(at, escaped);
    if (name_end == none) return false;
    if (!escaped && !reduced_member(line.substr(at + 1, name_end - at - 2))) return true;
    at = name_end;
    skip_blanks();
    if (at >= line.size() || line[at] != ':') return false;
    // The member's value, to the comma or brace that ends it.
    int depth = 0;
    for (++at; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '"') {
        bool ignored = false;
        const std::size_t end = string_end(at, ignored);
        if (end == none) return false;
        at = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (at >= line.size() || line[at] != ',') return false;
    ++at;
  }
}

}  // namespace

LineShape shape_of(std::string_view raw) {
  const std::string_view line = internal::trim(raw);
  if (names_a_member_outside_the_reduced_forms(line)) return LineShape::full;
  const auto value = platform::json::try_loads(line);
  return value ? shape_of_members(*value) : LineShape::full;
}

std::optional<LogLine> decode_line(std::string_view raw) {
  const std::string_view line = internal::trim(raw);
  if (line.empty()) return std::nullopt;
  auto value = platform::json::try_loads(line);
  if (!value || !value->is_object()) return std::nullopt;
  const LineShape shape = shape_of_members(*value);
  return LogLine{std::move(*value), shape};
}

std::string encode_line(const Json& entry) { return platform::json::dumps(entry); }

namespace {

// The log's one form of a time, UTC "%Y-%m-%dT%H:%M:%SZ", for git's strict
// ISO date ("2025-01-02T03:04:05+01:00"), which a record without an
// attestation keeps in its author's zone; any other text stays as it is.
Json log_time(Json value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  const auto digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  const bool git_form = text.size() == 25 && digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' &&
                        digits(8, 2) && text[10] == 'T' && digits(11, 2) && text[13] == ':' && digits(14, 2) &&
                        text[16] == ':' && digits(17, 2) && (text[19] == '+' || text[19] == '-') && digits(20, 2) &&
                        text[22] == ':' && digits(23, 2);
  if (!git_form) return value;
  const std::optional<platform::time::TimePoint> at = platform::time::parse_iso(text);
  return at ? Json(platform::time::utc_text(*at)) : value;
}

}  // namespace

Json full_line(const Json& record, const std::string& commit, const std::string& branch,
               const std::optional<std::string>& event, std::optional<double> call_start) {
  Json line = Json::object();
  line["commit"] = commit;
  line["branch"] = branch;
  line["timestamp"] = log_time(member_or_empty_text(record, "timestamp"));
  // A record with no agent logs "unknown", as an unattested one does.
  const Json agent = member_or_empty_text(record, "agent");
  line["agent"] = agent.is_string() && agent.get_ref<const std::string&>().empty() ? Json("unknown") : agent;
  line["summary"] = member_or_empty_text(record, "summary");
  line["synced"] = false;
  if (event && !event->empty()) line["event"] = *event;
  for (const char* key : kOptionalLineMembers) {
    if (is_set(record, key)) line[key] = record.at(key);
  }
  if (call_start && line.contains("agent_session_id")) line[AGENT_CALL_START_KEY] = *call_start;
  return line;
}

std::string compose_reduced(bool with_event, const std::function<std::string(std::string_view key)>& value_text) {
  std::string out = "{";
  const auto add = [&](std::string_view key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += key == "summary" ? "\"\"" : key == "synced" ? "false" : value_text(key);
  };
  if (with_event) {
    for (std::string_view key : REDUCED_EVENT_MEMBERS) add(key);
  } else {
    for (std::string_view key : REDUCED_ATTESTED_MEMBERS) add(key);
  }
  return out + "}";
}

std::string reduced_line(const ReducedFacts& facts) {
  return compose_reduced(facts.event.has_value(), [&](std::string_view key) -> std::string {
    if (key == "event") return json_text(*facts.event);
    if (key == "commit") return json_text(facts.commit);
    if (key == "branch") return json_text(facts.branch);
    if (key == "timestamp") return json_text(facts.timestamp);
    return json_text(facts.agent);
  });
}

std::string logged_pattern(std::string_view commit) {
  return std::string(FULL_COMMIT_OPENING) + std::string(commit) + "\"";
}

}  // namespace vorbix::records
