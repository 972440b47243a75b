/*
 * Resolves agent names and the process environment to shared adapter objects. Lookups read one
 * list, the built-in one made on first use or a test's replacement, and its order decides which
 * adapter wins when several would detect themselves. Names take their canonical form from the
 * catalogue before they are compared. Full detection tries the environment variables first and
 * then the adapters' own checks, while process detection stops after the variables.
 */
#include "vorbix/agents/registry.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vorbix/agents/aider.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/cursor.hpp"
#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/gemini_cli.hpp"
#include "vorbix/agents/opencode.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::registry {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.registry"); }

// The built-in adapters, in the order that capture, backfill and the
// catch-up ask them and that detection falls back to: agents with strong
// per-process signals first, those known by user-wide variables or marker
// files last (claude-code, devin, cursor, codex-cli, opencode, gemini-cli,
// aider). An adapter module adds itself here with one line.
std::vector<AdapterPtr> builtin_adapters() {
  return {
      std::make_shared<claude_code::ClaudeCodeAdapter>(),
      std::make_shared<devin::DevinAdapter>(),
      std::make_shared<cursor::CursorAdapter>(),
      std::make_shared<codex_cli::CodexCliAdapter>(),
      std::make_shared<opencode::OpenCodeAdapter>(),
      std::make_shared<gemini_cli::GeminiCliAdapter>(),
      std::make_shared<aider::AiderAdapter>(),
  };
}

struct State {
  // An engaged but empty list still replaces the built-in one, so a test can run with no adapters
  // at all.
  std::optional<std::vector<AdapterPtr>> for_tests;
  std::optional<std::vector<AdapterPtr>> builtin;
};

State& state() {
  static State s;
  return s;
}

// The reference points into the shared state and holds only until set_adapters_for_tests() changes
// the list. The built-in list survives an override, so restoring it brings back the same adapter
// objects.
const std::vector<AdapterPtr>& adapters() {
  State& s = state();
  if (s.for_tests) return *s.for_tests;
  if (!s.builtin) s.builtin = builtin_adapters();
  return *s.builtin;
}

// Variables that only the agent's own processes carry, with the agent they
// name, strongest first.
constexpr std::array<std::pair<const char*, const char*>, 8> kStrongSignals = {{
    {"CLAUDECODE", "claude-code"},
    {"CLAUDE_CODE_ENTRYPOINT", "claude-code"},
    {"CHISEL_SESSION_DB", "devin"},
    {"CURSOR_AGENT", "cursor"},  // the cursor-agent CLI's shells, not Cursor's terminal
    {"OPENCODE", "opencode"},  // set for every command OpenCode's shell tool runs
    {"CODEX_CLI_SESSION", "codex-cli"},
    {"CODEX_THREAD_ID", "codex-cli"},
    {"GEMINI_CLI", "gemini-cli"},
}};

bool env_set(const char* name) {
  auto value = platform::process::getenv(name);
  return value && !platform::text::strip(*value).empty();
}

// One failing adapter must not end the search for the others. The catch-all is needed too, since
// an exception leaving a noexcept function ends the process.
bool detects(const AdapterPtr& adapter) noexcept {
  try {
    return adapter && adapter->detect();
  } catch (const std::exception& e) {
    logger().debug("Agent detection of {} failed: {}", adapter->name(), e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The trimmed, lower-case key serves only the lookup: an unknown " Foo " comes back with its
// spaces and capital. A failure gives an empty string.
std::string normalize_agent_name(std::string_view raw) noexcept {
  try {
    const std::string key = platform::text::lower(platform::text::strip(raw));
    if (const catalogue::Agent* agent = catalogue::by_alias(key)) return std::string(agent->name);
    return std::string(raw);
  } catch (...) {
    return std::string();
  }
}

AdapterPtr get_adapter_by_name(std::string_view name) {
  const std::string canonical = normalize_agent_name(name);
  for (const auto& adapter : adapters()) {
    if (adapter && adapter->name() == canonical) return adapter;
  }
  return nullptr;
}

AdapterPtr detect_active_agent() noexcept {
  try {
    for (const auto& [variable, agent] : kStrongSignals) {
      if (!env_set(variable)) continue;
      // The variable alone is not enough here: the adapter must confirm it through detect(), or
      // the next variable is tried.
      if (auto adapter = get_adapter_by_name(agent); detects(adapter)) return adapter;
    }
    for (const auto& adapter : adapters()) {
      if (detects(adapter)) return adapter;
    }
  } catch (const std::exception& e) {
    logger().debug("Agent detection failed: {}", e.what());
  }
  return nullptr;
}

AdapterPtr detect_process_agent() noexcept {
  try {
    for (const auto& [variable, agent] : kStrongSignals) {
      if (!env_set(variable)) continue;
      // No detect() call, as that may rest on marker files. A variable whose agent is not in the
      // list is passed over.
      if (auto adapter = get_adapter_by_name(agent)) return adapter;
    }
  } catch (const std::exception& e) {
    logger().debug("Agent detection failed: {}", e.what());
  }
  return nullptr;
}

std::vector<AdapterPtr> iter_adapters() { return adapters(); }

std::optional<std::string> detect_source_agent_name() noexcept {
  try {
    if (auto adapter = detect_active_agent()) return adapter->name();
    auto harness = platform::process::getenv("VORBIX_AGENT");
    // Stripped before normalising because unknown names come back untouched: " my-agent " is
    // stored as "my-agent".
    if (harness && !platform::text::strip(*harness).empty()) return normalize_agent_name(platform::text::strip(*harness));
  } catch (...) {
  }
  return std::nullopt;
}

void set_adapters_for_tests(std::optional<std::vector<AdapterPtr>> list) { state().for_tests = std::move(list); }

}  // namespace vorbix::agents::registry
