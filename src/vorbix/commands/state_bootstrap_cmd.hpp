#pragma once
// `vorbix state bootstrap [--refresh]`: runs the bootstrap session and keeps
// the three cache files as they were when it fails or is cancelled.
#include <filesystem>
#include <string>

namespace vorbix::commands::state_bootstrap_cmd {

// The command's body: guards, the report on an existing state, the session,
// then cleanup or the state_bootstrap record. Ends through CommandExit.
void bootstrap_cmd(bool refresh);

// Fetches the state, map and rules a finished session left on the service
// into the cache, through the cache writer; true when all three are there.
bool fetch_generated_state(const std::filesystem::path& repo_root);

}  // namespace vorbix::commands::state_bootstrap_cmd
