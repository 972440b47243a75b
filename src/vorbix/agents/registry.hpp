#pragma once
// The agent adapters, reached by name, by detection, or all in one fixed
// order. Callers treat a null adapter as "no agent".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/agents/base.hpp"

namespace vorbix::agents::registry {

using AdapterPtr = std::shared_ptr<const base::AgentAdapter>;

// The adapter of a canonical name or alias (see normalize_agent_name); null
// when no adapter has that name.
AdapterPtr get_adapter_by_name(std::string_view name);

// The adapter of the agent this process runs under, or null. Strong
// per-process signals are consulted first (CLAUDECODE or
// CLAUDE_CODE_ENTRYPOINT, CHISEL_SESSION_DB, CURSOR_AGENT, OPENCODE, the
// Codex variables, GEMINI_CLI); then each adapter's own detect() in registry
// order, where the agents known only by user-wide variables or marker files
// come last. A throwing detect() counts as false. Never throws.
AdapterPtr detect_active_agent() noexcept;

// The adapter that this process's own environment names: one of the
// variables above, each set by its agent for the processes it runs. Marker
// files and user-wide variables never count, since they say that an agent is
// installed, not that it runs this process: this is the only detection that
// may name a commit's agent. Null when no such variable is set. Never throws.
AdapterPtr detect_process_agent() noexcept;

// Every adapter once, in the registry's fixed order.
std::vector<AdapterPtr> iter_adapters();

// "codex", "codex-cli", "codexcli" (any case) give "codex-cli", and likewise
// for the other agents' common spellings; any other name comes back
// unchanged. Never throws.
std::string normalize_agent_name(std::string_view raw) noexcept;

// The agent stored as a memory's source_agent: the detected agent's name,
// else VORBIX_AGENT (normalised) when a harness set it, else none.
std::optional<std::string> detect_source_agent_name() noexcept;

// Replaces the adapter list for a test; nullopt restores the built-in list.
void set_adapters_for_tests(std::optional<std::vector<AdapterPtr>> adapters);

}  // namespace vorbix::agents::registry
