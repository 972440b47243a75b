#pragma once
// The Gemini CLI adapter: the telemetry outfile that Gemini CLI writes per
// process names the current session; its chat files under ~/.gemini/tmp
// confirm a session for the local facts. It also declares Gemini CLI's hook
// row and writes its skills.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/catalogue.hpp"

namespace vorbix::agents::gemini_cli {

using base::Path;

// The largest Gemini CLI file that is read: the outfile and each chat file.
inline constexpr std::uintmax_t _MAX_FILE_BYTES = 52428800;
// A session id that may name a chat file.
inline constexpr std::string_view _SESSION_ID_RE = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
// Gemini CLI's shell tool, whose calls the gate and capture rows watch.
inline constexpr std::string_view SHELL_TOOL = catalogue::by_name("gemini-cli")->shell_tool;

// Whether the id has the form of a session id (_SESSION_ID_RE, whole).
bool accepted_session_id(const std::string& id);

// Reads Gemini CLI's files and never writes them; keeps nothing between
// calls.
class GeminiCliAdapter : public base::AgentAdapter {
 public:
  GeminiCliAdapter();

  // GEMINI_CLI=1 (set by Gemini CLI in its shell commands and hooks), else
  // a .gemini/settings.json in the working directory or above it that holds
  // more than the tool's own rows and entry.
  bool detect() const override;
  // The session-start row, the commit gate before the shell tool and the
  // commit capture after it.
  std::vector<Json> get_hook_configs() const override;
  // Under GEMINI_CLI=1 only: the hook's GEMINI_SESSION_ID, else the
  // session of the chat written last in a project holding the repository
  // when it shows a `git commit` call; never the telemetry outfile's.
  // Never throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // The newest session named in the outfile of GEMINI_TELEMETRY_OUTFILE;
  // never throws.
  std::optional<std::string> outfile_session_id() const;
  // The session of the chat file written last in a project holding the
  // repository, when its calls ran `git commit` and no other chat was
  // written at the same instant; throws on a store it cannot list.
  std::optional<std::string> _committing_chat_session(const Path& repo_root) const;
  // Into .gemini/skills; never throws.
  void write_skills(const Path& repo_root, const std::vector<Json>& skills) const override;
  // Only the session id, once its chat file is found; never throws.
  std::shared_ptr<session_facts::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;

  // The steps behind the members above, public so that tests reach them.
  static std::optional<Path> _find_settings();
  // The path's real form lies in the user's real home directory.
  static bool _validate_outfile_path(const Path& path) noexcept;
  // The chat file (session-*.json or session-*.jsonl) of the session in a
  // project that holds the repository.
  std::optional<Path> _chat_path(const Path& repo_root, const std::string& session_id) const;
  void _write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) const;
};

// The byte ranges (offset, length) of the top-level JSON objects of an
// outfile, in order, as a reader gives them that decodes one value at a
// time and, where none decodes, moves on one character: words between
// records are passed over, a top-level array is skipped whole, and of a
// record cut off at the end its complete inner objects count. Reads each
// byte a bounded number of times.
std::vector<std::pair<std::size_t, std::size_t>> _otel_object_spans(std::string_view text);

}  // namespace vorbix::agents::gemini_cli
