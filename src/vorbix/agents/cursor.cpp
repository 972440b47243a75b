/*
 * Finds Cursor's session for a repository under ~/.cursor/chats and turns the tool calls in its
 * store.db into telemetry or session facts. A session id is taken from the caller or guessed from
 * the meta.json files by folder and time, then resolved to a database, whose message blobs are
 * walked once into a histogram, a call count and a trace aggregate. Both results are built from
 * that walk. Nothing read is kept between calls, so each one looks at the disk again. The code
 * also describes the session-start hook and reads workspace folders from hook payloads.
 */
#include "vorbix/agents/cursor.hpp"

#include <simdjson.h>
#include <string.h>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sqlite.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::cursor {

namespace stdfs = std::filesystem;
namespace dom = simdjson::dom;
namespace jl = platform::json_lines;
namespace sqlite = platform::sqlite;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.cursor"); }

Path chats_root() { return platform::fs::home_dir() / ".cursor" / "chats"; }

// Follows links, and an error while looking, such as a missing path, reads as false.
bool is_dir(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool is_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The directories directly under `dir`, in the order the file system lists
// them. Throws when `dir` cannot be listed.
std::vector<Path> subdirectories(const Path& dir) {
  std::vector<Path> out;
  // The throwing iterator is used on purpose of the contract above: get_session_id catches the
  // exception and reports no session.
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (is_dir(entry.path())) out.push_back(entry.path());
  }
  return out;
}

// The session's ranking time: updatedAtMs, else createdAtMs, else 0, each
// only when set (not null, zero, false or empty).
Json ranking_time(const Json& meta) {
  for (const char* key : {"updatedAtMs", "createdAtMs"}) {
    const Json& value = platform::json::member(meta, key);
    // For {"updatedAtMs": 0, "createdAtMs": 1700} the first is passed over and 1700 is returned.
    // The value keeps its JSON type, so a non-empty string is returned too and fails only once
    // later has to compare it.
    const bool set = value.is_number() ? value != 0
                     : value.is_boolean() ? value.get<bool>()
                     : value.is_string()  ? !value.get_ref<const std::string&>().empty()
                     : value.is_array() || value.is_object() ? !value.empty()
                                                             : false;
    if (set) return value;
  }
  // A session without times can still be chosen, but any positive time ranks above it.
  return 0;
}

// a > b for two ranking times; throws for values that do not compare.
bool later(const Json& a, const Json& b) {
  auto number = [](const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    // Millisecond times are far below 2^53, so whole numbers stay exact as doubles.
    if (v.is_number()) return v.get<double>();
    throw TypeError("session times that do not compare");
  };
  return number(a) > number(b);
}

// True when the session ran in the repository or in a folder above it, not in one below. The
// closing slash keeps names apart: "/home/u" covers "/home/u/app", while "/home/u/ap" becomes
// "/home/u/ap/" and does not.
bool names_repository(const std::string& cwd, const std::string& target) {
  if (cwd == target) return true;
  std::string parent = cwd;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  parent += '/';
  return platform::text::starts_with(target, parent);
}

// The pointer leads into the object's own string, so it holds only while that object lives
// unchanged; null means absent or not a string.
const std::string* text_of(const Json& object, const char* key) {
  const Json& value = platform::json::member(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The first <hash>/<id>/store.db that is a regular file.
std::optional<Path> store_of(const Path& root, const std::string& id) {
  // The id alone does not tell which hash folder holds the session, so each is tried in listing
  // order. The id becomes part of a path here, which is why _resolve_store_db checks a caller's id
  // first.
  for (const Path& hash : subdirectories(root)) {
    const Path db = hash / id / "store.db";
    if (is_file(db)) return db;
  }
  return std::nullopt;
}

// Counts each "tool-call" block of one message blob.
void observe_message(jl::LineParser& parser, std::string_view blob, _CursorSessionWalk& walk) {
  dom::element message;
  if (parser.parse(blob, message, false) != jl::LineKind::object) return;
  dom::element content;
  dom::array blocks;
  // Content that is plain text rather than an array has no blocks, so such a message adds nothing.
  if (!jl::member(message, "content", content) || content.get(blocks) != simdjson::SUCCESS) return;
  for (const dom::element block : blocks) {
    dom::element type, tool;
    std::string_view type_text, name;
    if (!jl::member(block, "type", type) || type.get(type_text) != simdjson::SUCCESS || type_text != "tool-call") {
      continue;
    }
    // A call without a name is left out before anything is counted, which keeps the histogram and
    // tool_call_count in step.
    if (!jl::member(block, "toolName", tool) || tool.get(name) != simdjson::SUCCESS || name.empty()) continue;
    walk.histogram.observe(name);
    ++walk.tool_call_count;
    // The three tallies serve different readers: the histogram gives the tool breakdown and
    // product usage, the count decides trace_supported, and the aggregate becomes the trace.
    session_facts::classify_generic_tool(name, walk.trace_agg);
  }
}

}  // namespace

CursorAdapter::CursorAdapter() {
  name_ = "cursor";
  provider_ = "anysphere";
  session_id_env_vars_ = {"CURSOR_CONVERSATION_ID"};
  // The flags are set by position, so they depend on the order of the fields in the capabilities
  // type.
  capabilities_ = {false, true, false, true, false};
}

// CURSOR_TRACE_ID is in every shell of Cursor's integrated terminal, a
// person's too; only the shells of the cursor-agent CLI carry CURSOR_AGENT,
// with the session's id in CURSOR_CONVERSATION_ID.
bool CursorAdapter::detect() const {
  try {
    const auto value = platform::process::getenv("CURSOR_AGENT");
    // A variable that is set but empty counts as not set.
    return value && !value->empty();
  } catch (...) {
    return false;
  }
}

// meta.json also holds the session's encryption key: only three fields are
// read, and the document is never logged or kept.
std::optional<std::string> CursorAdapter::get_session_id(const Path& repo_root) const {
  // Looks at each session folder two levels down, keeps those whose cwd covers the repository and
  // returns the folder name of the latest one.
  try {
    const Path root = chats_root();
    if (!is_dir(root)) return std::nullopt;
    const std::string target = repo_root.string();
    std::optional<std::pair<Json, std::string>> best;
    for (const Path& hash : subdirectories(root)) {
      for (const Path& session : subdirectories(hash)) {
        const Path meta_file = session / "meta.json";
        if (!is_file(meta_file)) continue;
        const auto text = platform::fs::read_text_lossy(meta_file);
        if (!text) continue;
        auto meta = platform::json::try_loads(*text);
        if (!meta) continue;
        // Stricter than the steps before it: an unreadable or unparsable file is skipped, whereas
        // valid JSON that is no object ends the whole lookup with none.
        if (!meta->is_object()) throw TypeError("meta.json is no JSON object");
        const std::string* cwd = text_of(*meta, "cwd");
        if (!cwd || !names_repository(*cwd, target)) continue;
        Json ts = ranking_time(*meta);
        // The first match is taken without a comparison, so a time that does not compare matters
        // only when a second session matches. Equal times keep the session listed first.
        if (!best || later(ts, best->first)) best.emplace(std::move(ts), session.filename().string());
      }
    }
    if (!best) return std::nullopt;
    return best->second;
  } catch (const std::exception& e) {
    // Logs the kind of the error and not its message, since a message could quote part of
    // meta.json.
    logger().debug("Cursor session id lookup failed: {}", platform::errors::kind_name(e));
    return std::nullopt;
  }
}

std::optional<Path> CursorAdapter::_resolve_store_db(const Path& repo_root,
                                                     const std::optional<std::string>& session_id) const {
  const Path root = chats_root();
  if (!is_dir(root)) return std::nullopt;
  if (!session_id) {
    const auto found = get_session_id(repo_root);
    if (!found) return std::nullopt;
    // This id is a folder name taken from the listing and not text from a caller, so it goes
    // without the UUID test.
    return store_of(root, *found);
  }
  // No text of the caller's reaches the file system unless it is a UUID.
  if (!platform::text::is_uuid(*session_id)) {
    logger().debug("Rejecting non-UUID cursor session_id: {}",
                   platform::text::repr(platform::text::prefix(*session_id, 50)));
    return std::nullopt;
  }
  return store_of(root, *session_id);
}

std::optional<_CursorSessionWalk> CursorAdapter::_walk_session(const Path& db_path) {
  // Opened outside the try, so a failure to open reaches the caller as an exception and is logged
  // there, while an OperationalError during the query quietly gives none.
  const auto db = sqlite::Database::open_readonly(db_path, 1000);
  _CursorSessionWalk walk;
  jl::LineParser parser;
  std::size_t rows_seen = 0;
  try {
    db.query("SELECT id, data FROM blobs", {}, [&](const sqlite::Row& row) {
      // The row past the limit stops the scan, and the calls counted up to then are kept and
      // reported as usual.
      if (++rows_seen > _MAX_BLOB_ROWS) {
        logger().debug("Cursor store.db blob scan truncated at {} rows", _MAX_BLOB_ROWS);
        return false;
      }
      const auto* blob = std::get_if<sqlite::Blob>(row.get("data"));
      // Only a blob that holds the text "tool-call" can hold a tool-call
      // block: the others are passed over unparsed.
      static constexpr std::string_view marker = "\"tool-call\"";
      // Cheap tests come first: a column that is no blob, an empty blob, or one not starting like
      // a JSON object is never parsed. The marker may also stand elsewhere in a message, so
      // observe_message still checks each block's type.
      if (blob && !blob->bytes.empty() && blob->bytes.front() == '{' &&
          ::memmem(blob->bytes.data(), blob->bytes.size(), marker.data(), marker.size())) {
        observe_message(parser, blob->bytes, walk);
      }
      return true;
    });
  } catch (const Error& e) {
    // Counts gathered before the error are dropped with the walk; other kinds of error go on to
    // the caller's catch.
    if (e.kind() != "OperationalError") throw;
    return std::nullopt;
  }
  return walk;
}

std::optional<base::AgentTelemetry> CursorAdapter::get_telemetry_for_session(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _extract_session_telemetry(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Cursor session telemetry extraction failed: {}", e.what());
    return std::nullopt;
  }
}

// The store holds no token counts, so none are given or estimated.
std::optional<base::AgentTelemetry> CursorAdapter::_extract_session_telemetry(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto db = _resolve_store_db(repo_root, session_id);
  if (!db) return std::nullopt;
  const auto walk = _walk_session(*db);
  if (!walk) return std::nullopt;
  auto [tool_breakdown, vorbix_tool_usage] = walk->histogram.result();
  // With nothing to report from the histogram, the answer is none rather than telemetry with empty
  // fields.
  if (!tool_breakdown && !vorbix_tool_usage) return std::nullopt;
  base::AgentTelemetry telemetry;
  telemetry.tool_breakdown = std::move(tool_breakdown);
  telemetry.vorbix_tool_usage = std::move(vorbix_tool_usage);
  telemetry.completeness = "complete";
  // Tells the reader whether the session was named by the caller or guessed from folder and time.
  telemetry.session_id_match = session_id ? "explicit" : "heuristic";
  return telemetry;
}

std::shared_ptr<session_facts::SessionFacts> CursorAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _build_session_facts(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Cursor session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

std::shared_ptr<session_facts::SessionFacts> CursorAdapter::_build_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto db = _resolve_store_db(repo_root, session_id);
  if (!db) return nullptr;
  const auto walk = _walk_session(*db);
  if (!walk) return nullptr;
  auto facts = std::make_shared<session_facts::SessionFacts>();
  // _resolve_store_db returns only the path, so a guessed id has to be looked up again here.
  facts->session_id = session_id ? session_id : get_session_id(repo_root);
  facts->trace = walk->trace_agg.finalize();
  // A session without a counted tool call still yields facts, but marks its trace as not
  // supported.
  facts->trace_supported = walk->tool_call_count > 0;
  // Has to follow the assignment of the trace, from which the steps are derived.
  facts->steps = session_facts::derive_activity_steps(facts->trace, facts->written_files, {});
  facts->vorbix_usage = walk->histogram.result().vorbix_tool_usage;
  return facts;
}

// Retraces the stages in order, so the first one that fails names the reason: no chats folder,
// then no database for the session. "parse-error" is what remains once a database was found.
std::optional<std::string> CursorAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  if (!is_dir(chats_root())) return "store-missing";
  if (!_resolve_store_db(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

// The session-start sync runs inside this one command: Cursor shows hook
// text only when it denies a command, so the other phases reach it through
// its rules file. Both halves get the payload, which names the project when
// the hook runs outside it.
std::vector<Json> CursorAdapter::get_hook_configs() const {
  Json row = Json::object();
  row["type"] = "cursor-hook";
  row["event"] = "sessionStart";
  row["command"] = std::string(_SESSION_START_COMMAND);
  row["phase"] = "session_start";
  return {row};
}

std::vector<Path> hook_workspaces(const Json& payload, bool known_cursor) {
  std::vector<Path> folders;
  // Decides whether the payload is Cursor's at all: the caller says so, or it has a
  // workspace_roots array or a cursor_version that is not null. CURSOR_PROJECT_DIR alone is not
  // enough, and is read only after this test.
  const bool cursors = known_cursor || platform::json::member(payload, "workspace_roots").is_array() ||
                       !platform::json::member(payload, "cursor_version").is_null();
  if (!cursors) return folders;
  if (const Json& roots = platform::json::member(payload, "workspace_roots"); roots.is_array()) {
    for (const Json& root : roots) {
      if (root.is_string() && !root.get_ref<const std::string&>().empty()) folders.emplace_back(root.get<std::string>());
    }
  }
  // Added after the payload's folders, so those come first; a folder named by both appears twice
  // in the result.
  if (const auto dir = platform::process::getenv("CURSOR_PROJECT_DIR"); dir && !dir->empty()) folders.emplace_back(*dir);
  return folders;
}

}  // namespace vorbix::agents::cursor
