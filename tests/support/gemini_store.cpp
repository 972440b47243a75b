/*
 * Builds JSON fixtures with fixed ids and times, some as values and some as files. The record and
 * payload builders only return JSON and touch no file. The writers create the directories they
 * need, replace a file of the same name and return the path; the project path from one is what the
 * chat writers take.
 */
#include "support/gemini_store.hpp"

#include <fstream>

namespace vorbix::testing::gemini_store {

// A session id that is not given leaves its key out instead of setting null; with both given, the
// two places may carry different ids.
Json otel_record(const std::optional<std::string>& record_session, const std::optional<std::string>& resource_session) {
  Json resource_attributes{{"service.name", "gemini-cli"}, {"service.version", "0.9.0"}};
  if (resource_session) resource_attributes["session.id"] = *resource_session;
  Json attributes{{"event.name", "gemini_cli.api_response"}, {"event.timestamp", "2025-06-01T10:00:00.000Z"}};
  if (record_session) attributes["session.id"] = *record_session;
  // The pair is seconds and nanoseconds: 1748772000 is 2025-06-01T10:00:00Z, the same instant as
  // event.timestamp, so change both together.
  return Json{{"hrTime", {1748772000, 0}},
              {"resource", {{"attributes", resource_attributes}}},
              {"body", "API response from gemini-2.5-pro."},
              {"attributes", attributes}};
}

std::string outfile_text(const Json& record) { return record.dump(2) + "\n"; }

stdfs::path write_project(const stdfs::path& home, const std::string& slug, const std::string& project_root_text) {
  const stdfs::path project = home / ".gemini" / "tmp" / slug;
  stdfs::create_directories(project / "chats");
  std::ofstream(project / ".project_root") << project_root_text;
  return project;
}

stdfs::path write_chat_json(const stdfs::path& project, const std::string& stem, const Json& document) {
  const stdfs::path file = project / "chats" / ("session-" + stem + ".json");
  // Creating the parents here lets a caller pass a project directory that does not exist yet.
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << document.dump(2);
  return file;
}

stdfs::path write_chat_jsonl(const stdfs::path& project, const std::string& stem, const std::string& session_id) {
  const stdfs::path file = project / "chats" / ("session-" + stem + ".jsonl");
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << Json{{"sessionId", session_id}, {"projectHash", "ab12"}, {"startTime", "2025-06-01T10:00:00.000Z"}}.dump() << "\n";
  // The user's content is an array of one object, [{"text":"hi"}], while the next message holds a
  // plain string, so a reader meets both shapes.
  out << Json{{"id", "m1"}, {"type", "user"}, {"content", [] { return Json::array({{{"text", "hi"}}}); }()}}.dump() << "\n";
  out << Json{{"id", "m2"}, {"type", "gemini"}, {"content", "hello"}}.dump() << "\n";
  out << Json{{"$set", {{"lastUpdated", "2025-06-01T10:01:00.000Z"}}}}.dump() << "\n";
  out << Json{{"$rewindTo", "m1"}}.dump() << "\n";
  return file;
}

Json shell_call_payload(const stdfs::path& home, const stdfs::path& repo, const std::string& event,
                        const std::string& command, const std::string& description) {
  // The transcript path is only named; no file is created for it.
  Json p{{"session_id", "gem-session-1"},
         {"transcript_path", (home / ".gemini" / "tmp" / "x" / "chats" / "session-x.jsonl").string()},
         {"cwd", repo.string()},
         {"hook_event_name", event},
         {"timestamp", "2026-01-01T00:00:00.000Z"},
         {"tool_name", "run_shell_command"},
         {"tool_input", {{"command", command}, {"description", description}}}};
  if (event == "AfterTool") p["tool_response"] = {{"llmContent", "done"}, {"returnDisplay", "done"}};
  return p;
}

}  // namespace vorbix::testing::gemini_store
