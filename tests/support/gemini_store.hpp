#pragma once
// Gemini CLI's files as it writes them, built for tests and benchmarks: the
// OpenTelemetry outfile (records pretty-printed one after another), the
// project markers under ~/.gemini/tmp and the chat files in both forms.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::gemini_store {

namespace stdfs = std::filesystem;

// One log record; each session id given is set on the resource or on the
// record's own attributes.
Json otel_record(const std::optional<std::string>& record_session,
                 const std::optional<std::string>& resource_session = std::nullopt);
// A record as the outfile holds it: two-space indentation, then a newline.
std::string outfile_text(const Json& record);

// ~/.gemini/tmp/<slug>/ with .project_root holding `project_root_text`.
stdfs::path write_project(const stdfs::path& home, const std::string& slug, const std::string& project_root_text);
// <project>/chats/session-<stem>.json, pretty-printed, with the session's
// messages.
stdfs::path write_chat_json(const stdfs::path& project, const std::string& stem, const Json& document);
// <project>/chats/session-<stem>.jsonl: the metadata line with the session
// id, two messages, a $set line and a $rewindTo line.
stdfs::path write_chat_jsonl(const stdfs::path& project, const std::string& stem, const std::string& session_id);

// What Gemini CLI hands its BeforeTool and AfterTool rows for one shell call
// of session "gem-session-1" in `repo` (the AfterTool's with the call's
// response).
Json shell_call_payload(const stdfs::path& home, const stdfs::path& repo, const std::string& event,
                        const std::string& command, const std::string& description);

}  // namespace vorbix::testing::gemini_store
