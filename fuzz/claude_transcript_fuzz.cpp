// A Claude Code transcript as the agent, a crash or a hand edit may leave it:
// one pass over it never throws for what the lines hold (only a failed read
// may), and the session's telemetry and facts never throw at all.
#include "fuzz_support.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/errors.hpp"

namespace claude = vorbix::agents::claude_code;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = vorbix::fuzz::use_scratch_home();
  (void)home;
  static const std::string id = "0b5e2c6a-1d7f-4c3e-9a8b-5f6e7d8c9b0a";
  const auto repo = vorbix::fuzz::scratch_dir() / "repo";
  const auto file = vorbix::fuzz::scratch_dir() / ".claude/projects/-repo" / (id + ".jsonl");
  vorbix::fuzz::write_file(file, vorbix::fuzz::as_text(data, size));
  std::filesystem::create_directories(repo);
  try {
    (void)claude::ClaudeCodeAdapter::_walk_session(file);
    (void)claude::ClaudeCodeAdapter::_session_cwd(file);
  } catch (const vorbix::OSError&) {
  }
  const claude::ClaudeCodeAdapter adapter;
  (void)adapter.get_telemetry_for_session(repo, id);
  (void)adapter.get_session_facts(repo, id);
  return 0;
}
