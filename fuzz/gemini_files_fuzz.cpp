// Gemini CLI's telemetry outfile and chat file as the agent, a crash or a hand
// edit may leave them: the outfile's object spans lie inside the text, in
// order and apart, and reading the session id and the chat's facts never
// throws.
#include "fuzz_support.hpp"
#include "support/gemini_store.hpp"
#include "vorbix/agents/gemini_cli.hpp"

namespace gemini = vorbix::agents::gemini_cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = vorbix::fuzz::use_scratch_home();
  (void)home;
  const auto text = vorbix::fuzz::as_text(data, size);
  std::size_t end = 0;
  for (const auto& [offset, length] : gemini::_otel_object_spans(text)) {
    vorbix::fuzz::require(offset >= end && length > 0 && offset + length <= text.size(), "spans in order, inside the text");
    end = offset + length;
  }

  const auto root = vorbix::fuzz::scratch_dir();
  const auto repo = root / "repo";
  std::filesystem::create_directories(repo);
  const auto outfile = root / "telemetry.log";
  vorbix::fuzz::write_file(outfile, text);
  ::setenv("GEMINI_TELEMETRY_OUTFILE", outfile.c_str(), 1);
  static const auto project = vorbix::testing::gemini_store::write_project(root, "repo", repo.string());
  vorbix::fuzz::write_file(project / "chats/session-2025-01-01T10-00-s1.json", text);
  vorbix::fuzz::write_file(project / "chats/session-2025-01-01T10-00-s2.jsonl", text);
  const gemini::GeminiCliAdapter adapter;
  (void)adapter.get_session_id(repo);
  (void)adapter.get_session_facts(repo, "s1");
  (void)adapter.get_telemetry_for_session(repo, "s1");
  return 0;
}
