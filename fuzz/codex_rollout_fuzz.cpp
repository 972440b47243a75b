// A Codex rollout as the agent, a crash or a hand edit may leave it: one pass
// over it never throws for what the lines hold (only a failed read may), and
// the scan for its commit calls, the session's telemetry and its facts never
// throw at all.
#include "fuzz_support.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/walk.hpp"
#include "vorbix/platform/errors.hpp"

namespace codex = vorbix::agents::codex_cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = vorbix::fuzz::use_scratch_home();
  (void)home;
  static const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const auto text = vorbix::fuzz::as_text(data, size);
  const auto repo = vorbix::fuzz::scratch_dir() / "repo";
  const auto file = vorbix::fuzz::scratch_dir() / ".codex/sessions/2025/09/18" / ("rollout-2025-09-18T10-00-00-" + id + ".jsonl");
  vorbix::fuzz::write_file(file, text);
  std::filesystem::create_directories(repo);
  try {
    (void)codex::CodexCliAdapter::_walk_session(file);
    (void)codex::CodexCliAdapter::_rollout_cwd(file);
    (void)codex::CodexCliAdapter::_extract_session_id_from_file(file);
  } catch (const vorbix::OSError&) {
  }
  const codex::CodexCliAdapter adapter;
  (void)adapter.commit_calls(repo, 0);
  (void)adapter.get_telemetry_for_session(repo, id);
  (void)adapter.get_session_facts(repo, id);
  return 0;
}
