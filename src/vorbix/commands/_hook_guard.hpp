#pragma once
// The guard of the hook-facing commands: inside an agent's tool call they
// must never fail the agent, so every error ends the command silently with
// status 0. Only an interrupt or an explicit exit request passes.
#include <functional>

namespace vorbix::commands::_hook_guard {

// Runs `body` with log output dropped (stderr stays empty) and swallows every
// error it throws.
void run_silently(const std::function<void()>& body);

}  // namespace vorbix::commands::_hook_guard
