// `session show`: the caller's own session with its facts, the commits
// recorded for it, the staged impact and the process of the change it bound.
// Only reads; each addition to the facts fails alone.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/commands/session_cmd.hpp"
#include "vorbix/commands/session_cmd/view.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/services/monitor_data.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::session_cmd {

namespace {

namespace contract = _json_contract;
namespace ledger = services::ledger_service;
namespace text = platform::text;
using platform::json::member;

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.commands.session_cmd"); }

// The newline is left out on purpose: names_session uses it as the line boundary, and trimming
// across it would run into the neighbouring line. The carriage return is in, so lines ending in
// "\r\n" match too.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// How a line of `record` that names the session reads: the plain form, or
// the quoted one the YAML writer gives an id that reads as something else.
enum class Match { none, plain, quoted };

// Looks at the lines that hold "agent_session_id:" only; stops at the first
// that names the session.
Match names_session(std::string_view bytes, const std::string& session_id) {
  // The trailing space belongs to the key, so the three spellings below are just the key followed
  // by the id, bare or in quotes.
  static constexpr std::string_view kKey = "agent_session_id: ";
  // The spellings are compared with a whole trimmed line, not searched for inside it, so the id
  // "abc" does not match a line that names "abcd".
  const std::string plain = std::string(kKey) + session_id;
  const std::string single = std::string(kKey) + "'" + session_id + "'";
  const std::string dquoted = std::string(kKey) + "\"" + session_id + "\"";
  std::size_t from = 0;
  while (from < bytes.size()) {
    const void* hit = ::memmem(bytes.data() + from, bytes.size() - from, kKey.data(), kKey.size());
    if (!hit) return Match::none;
    const std::size_t at = static_cast<const char*>(hit) - bytes.data();
    // Steps back over the indentation to see whether the key is the first thing on its line.
    std::size_t start = at;
    while (start > 0 && is_space(bytes[start - 1])) --start;
    std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    // The next search starts at the end of this line, set before the checks below so that each
    // `continue` moves on. A line is therefore tried once, at its first hit.
    from = end;
    // Something other than blanks stands before the key, as in "parent_agent_session_id: x" or a
    // commented-out line, so this is a different field or plain text.
    if (start > 0 && bytes[start - 1] != '\n') continue;
    std::size_t stop = end;
    while (stop > at && is_space(bytes[stop - 1])) --stop;
    const std::string_view line = bytes.substr(at, stop - at);
    if (line == plain) return Match::plain;
    if (line == single || line == dquoted) return Match::quoted;
  }
  return Match::none;
}

// An archived record's name: "<sha>.yaml" (a name with a stem), and no
// loop record.
bool is_record_name(std::string_view name) {
  return name.size() > 5 && text::ends_with(name, ".yaml") && name.find(".loop.") == std::string_view::npos;
}

// The bytes of `name` in the directory `dir_fd`, read into `buffer` (grown
// as needed and kept between calls, so that one buffer serves the whole
// archive); none when the entry cannot be read.
std::optional<std::string_view> read_entry(int dir_fd, const char* name, std::string& buffer) {
  // Opened relative to the directory's descriptor, which spares building a full path for each
  // entry.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t length = 0;
  bool ok = true;
  for (;;) {
    // Keeps at least 4096 bytes free for the next read. An empty buffer grows to 16384 bytes, and
    // that one to 49152 once more than 12288 bytes are filled.
    if (buffer.size() - length < 4096) buffer.resize(buffer.size() * 2 + 16384);
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file. A negative result is an error, and then the bytes read so far
      // are discarded instead of being passed off as the whole record.
      ok = n == 0;
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // The view points into the caller's buffer, so it holds only until the next call, which
  // overwrites or reallocates that buffer.
  return std::string_view(buffer.data(), length);
}

// The archived records that may name the session: name and bytes, in
// directory order.
struct Candidate {
  std::string name;
  std::string bytes;
  // Never `none` for a stored candidate. _shipped_commits uses it to decide whether the parsed
  // record has to confirm the id.
  Match match;
};
// A cheap byte search over the archive, so that _shipped_commits parses YAML only for records that
// can belong to the session. A directory that cannot be opened gives an empty list, the same as an
// archive without matches.
std::vector<Candidate> candidates(const std::filesystem::path& dir, const std::string& session_id) {
  std::vector<Candidate> out;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return out;
  // This descriptor belongs to `listing`: closedir closes it, so it must not be closed separately,
  // and the entries have to be read before that.
  const int dir_fd = ::dirfd(listing);
  std::string buffer;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_record_name(entry->d_name)) continue;
    const auto bytes = read_entry(dir_fd, entry->d_name, buffer);
    if (!bytes) continue;
    const Match match = names_session(*bytes, session_id);
    // The bytes are copied because the buffer behind the view is reused for the next entry.
    if (match != Match::none) out.push_back({entry->d_name, std::string(*bytes), match});
  }
  ::closedir(listing);
  return out;
}

// A stored value as text: timestamps the YAML reader resolved keep their
// written form.
Json as_stored(const Json& value) {
  if (const auto stamp = platform::json::timestamp_text(value)) return std::string(*stamp);
  return value;
}

}  // namespace

// Finds the change bound to the session, then derives its process section. A bound change without
// a section still yields its slug with no milestones, so the view can name the change; null is
// left for "no change" and for failure.
Json _process_summary(const std::filesystem::path& workspace, const std::optional<std::string>& agent,
                      const std::optional<std::string>& session_id) {
  try {
    const auto slug = ledger::resolve_session_slug(workspace, {.session_id = session_id, .agent = agent});
    if (!slug) return nullptr;
    const auto section = ledger::derive_process_section(workspace, *slug);
    if (!section || section->empty()) return Json{{"slug", *slug}, {"milestones", Json::array()}};
    return *section;
  } catch (const std::exception& e) {
    logger().debug("Ledger summary unavailable for the session view: {}", e.what());
    return nullptr;
  }
}

// Takes the candidates of the byte search, parses each, maps it to the four output fields and
// sorts the result. Without a session id there is nothing to match, so it returns before touching
// the archive.
std::vector<Json> _shipped_commits(const std::filesystem::path& workspace,
                                   const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return {};
  try {
    std::vector<Json> shipped;
    for (const auto& [name, bytes, match] : candidates(paths::attestations_dir(workspace), *session_id)) {
      // Bytes that are not UTF-8 are skipped before the YAML reader sees them, so one damaged
      // record does not affect the others.
      if (!text::is_valid_utf8(bytes)) continue;
      Json record;
      try {
        record = platform::yaml::load(bytes);
      } catch (const std::exception&) {
        // A record that does not parse costs only itself. The throws further down are different:
        // they reach the outer catch and empty the whole list.
        continue;
      }
      // An empty document loads as null and is treated as a map without fields, so it does not
      // trip the check on the next line.
      if (record.is_null()) record = Json::object();
      if (!record.is_object()) throw TypeError("archived record is not a map: " + name);
      // A quoted id counts only when the record itself names the session.
      if (match == Match::quoted && member(record, "agent_session_id") != Json(*session_id)) continue;
      const Json& summary = member(record, "summary");
      const Json timestamp = as_stored(member(record, "timestamp"));
      // Cuts the five characters of ".yaml", which is_record_name has already checked for:
      // "3fa9c1.yaml" gives "3fa9c1".
      shipped.push_back(Json{{"sha", name.substr(0, name.size() - 5)},
                             {"slug", member(record, "slug")},
                             {"summary", platform::value_text::truthy(summary) ? summary : Json("")},
                             {"timestamp", platform::value_text::truthy(timestamp) ? timestamp : Json("")}});
    }
    for (const auto& entry : shipped) {
      // Checked before sorting because the comparator takes both timestamps as string references,
      // which throws for another type. A missing timestamp was turned into "" above, so it passes.
      if (!entry["timestamp"].is_string()) throw TypeError("timestamps of different kinds cannot be ordered");
    }
    // Timestamps are compared as text, which matches time order as long as they share one format:
    // "2024-05-02T08:00" comes before "2024-05-01T23:00". An empty one goes last, and equal ones
    // keep directory order.
    std::stable_sort(shipped.begin(), shipped.end(), [](const Json& a, const Json& b) {
      return a["timestamp"].get_ref<const std::string&>() > b["timestamp"].get_ref<const std::string&>();
    });
    return shipped;
  } catch (const std::exception& e) {
    logger().debug("Shipped-commit lookup failed for the session view: {}", e.what());
    return {};
  }
}

Json _sorted_impact(Json impact) {
  // Indexing a mutable map adds a missing key with a null value, so the returned impact has
  // "affected_elements" even if the input did not.
  Json& affected = impact["affected_elements"];
  if (affected.is_object()) {
    for (auto& [element, files] : affected.items()) {
      // Sorting makes the output independent of the order in which the files were collected. An
      // entry that is not a list stays as it is.
      if (files.is_array()) std::sort(files.begin(), files.end());
    }
  }
  return impact;
}

Json _staged_impact(const std::filesystem::path& workspace) {
  try {
    Json impact = services::monitor_data::derive_staged_impact(workspace);
    // Without staged files the impact is null instead of a map of empty lists, and _render_impact
    // prints no section for it.
    if (!platform::value_text::truthy(member(impact, "staged_files"))) return nullptr;
    return _sorted_impact(std::move(impact));
  } catch (const std::exception& e) {
    logger().debug("Staged impact unavailable for the session view: {}", e.what());
    return nullptr;
  }
}

// Ends in one of three ways: no adapter, an adapter without facts, or the full view. The first two
// leave `available` unset by this function and give a reason, which unavailable_detail turns into
// a sentence.
contract::SessionShowData _gather_session_view(const agents::base::AgentAdapter* adapter,
                                               const std::filesystem::path& workspace,
                                               const agents::session_resolution::ResolvedSession& resolved) {
  contract::SessionShowData view;
  view.session_source = resolved.source;
  if (!adapter) {
    view.reason = "no-agent";
    return view;
  }
  view.agent = adapter->name();
  const auto result = adapter->get_session_facts_result(workspace, resolved.session_id);
  if (!result.facts) {
    view.session_id = resolved.session_id;
    // An adapter that gives no reason, or an empty one, is reported as "session-missing", so an
    // unavailable view does carry a reason.
    view.reason = result.reason && !result.reason->empty() ? *result.reason : std::string("session-missing");
    return view;
  }
  const auto& own = result.facts->session_id;
  // The id stated in the facts wins over the one that was resolved. The commits and the process
  // are looked up with this same id, so all parts of the view speak of one session.
  const std::optional<std::string> id = own && !own->empty() ? own : resolved.session_id;
  // Once this is true, render_session_view dereferences facts, process, shipped and impact without
  // a check, so all four have to be filled in before returning. A part that failed is filled with
  // null or an empty list.
  view.available = true;
  view.session_id = id;
  view.facts = result.facts->to_dict();
  view.process = _process_summary(workspace, adapter->name(), id);
  Json shipped = Json::array();
  for (auto& entry : _shipped_commits(workspace, id)) shipped.push_back(std::move(entry));
  view.shipped = std::move(shipped);
  view.impact = _staged_impact(workspace);
  return view;
}

void show(bool as_json) {
  const auto adapter = agents::registry::detect_active_agent();
  // Outside a repository the current directory serves as the workspace, so the command still gives
  // an answer there.
  const auto workspace = shared_services::shared::find_repo_root().value_or(std::filesystem::current_path());
  const auto resolved = agents::session_resolution::resolve_session(adapter.get(), workspace);
  // The adapter may be null here, which _gather_session_view reports as "no-agent". It is passed
  // as a raw pointer, so `adapter` keeps ownership until the view is built.
  const auto view = _gather_session_view(adapter.get(), workspace, resolved);
  if (as_json) {
    contract::emit(view);
  } else {
    render_session_view(view);
  }
}

}  // namespace vorbix::commands::session_cmd
