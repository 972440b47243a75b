// Guardrail setup: the shared body of `vorbix setup` and `vorbix setup hooks`.
// Unlike the other services it prints, and it may ask one question.
#include "vorbix/services/guardrails.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::guardrails {

namespace {

namespace guidance = hooks::agent_guidance;
namespace installer = hooks::installer;
namespace out = display::output;
namespace text = platform::text;
namespace stdfs = std::filesystem;


// Passed to out::warning without out::escape, so the [bold] tags in it remain markup.
constexpr std::string_view kCodexTrustNote =
    "Codex hooks are trust-gated: open Codex once and approve them via [bold]/hooks[/bold], or they won't fire (no "
    "session brief, no auto-marks, no gate). For CI/automation, run codex with --dangerously-bypass-hook-trust.";

// The id itself stands in when the catalogue has no row for it or the row's label is empty, so a
// progress line still names the agent.
std::string label_of(std::string_view agent) {
  const auto* row = agents::catalogue::by_guidance_name(agent);
  return std::string(row && !row->label.empty() ? row->label : agent);
}

// An id that is not in the map gives an empty string. That can happen here: ids taken from the
// saved configuration are not checked against the map, and their "Agent registered" line then ends
// after the arrow.
std::string file_of(std::string_view agent) {
  for (const auto& [id, file] : guidance::AGENT_FILE_MAP)
    if (id == agent) return std::string(file);
  return "";
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Works on the path text alone, without touching the disk, so it can still name a file that has
// just been removed. The result is already escaped; join it to a message as it is.
std::string shown_path(const Path& repo_root, const Path& p) {
  return out::escape(p.lexically_relative(repo_root).make_preferred().string());
}

void write_script(const Path& repo_root, const char* name, const std::string& content) {
  const Path script = repo_root / "scripts" / name;
  // Not following links means that a dangling symlink also counts as present.
  const bool present = platform::fs::exists_no_follow(script);
  // The old text has to be read before the write below replaces it. A symlink's target is not
  // read, so `before` stays empty and the replacement warning is printed whatever the link pointed
  // to; the same holds for a file that yields no text.
  const auto before = present && !platform::fs::is_symlink(script) ? platform::fs::read_text_lossy(script) : std::nullopt;
  installer::write_shell_script(script, content);
  installer::make_executable(script);
  out::success("Created " + shown_path(repo_root, script));
  // git ran the former text at every commit: the user hears that it is gone.
  if (present && (!before || *before != content))
    out::warning("Replaced " + shown_path(repo_root, script) +
                 ": its text differed from what this version of vorbix writes");
}

// Any status other than these three is shown as a warning by print_hook_result, but it does not
// stop the setup.
bool hook_succeeded(installer::InstallStatus status) {
  return status == installer::InstallStatus::INSTALLED || status == installer::InstallStatus::ADDED_TO_EXISTING ||
         status == installer::InstallStatus::UPDATED;
}

// The message is escaped but the prefix is not, so a prefix must be plain text or intended markup.
void print_hook_result(std::string_view prefix, const installer::HookInstallResult& result) {
  const std::string line = std::string(prefix) + out::escape(result.message);
  hook_succeeded(result.status) ? out::success(line) : out::warning(line);
}

// The agents the answer names: digits-only pieces taken as 1-based numbers,
// in the order typed, repeats kept; anything else passed over.
std::vector<std::string> agents_of_answer(const std::string& answer, const std::vector<std::string>& all_agents) {
  std::vector<std::string> selected;
  for (const std::string& raw : text::split(answer, ",")) {
    const std::string piece = text::strip(raw);
    // Signs, inner blanks and letters disqualify a piece, so "-1" and "1 2" are both passed over,
    // as is the empty piece in "1,,2".
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::size_t number = 0;
    // Capping at 1000 after every digit keeps a long run of digits from overflowing: the largest
    // intermediate value is 1000 * 10 + 9. A capped number then fails the range check below, as
    // long as the list has fewer than 1000 agents. Leading zeros do no harm: "007" gives 7.
    for (char c : piece) number = std::min<std::size_t>(number * 10 + static_cast<std::size_t>(c - '0'), 1000);
    // With eight agents, "2,x,2,99" gives the second agent twice: "x" is not a number and 99 is
    // out of range.
    if (number >= 1 && number <= all_agents.size()) selected.push_back(all_agents[number - 1]);
  }
  return selected;
}

// Each agent's MCP entry; an agent whose file cannot be read is skipped
// with one warning line, unless the hook step already named it. The agents
// skipped, in order.
std::vector<std::string> register_mcp(const Path& repo_root, const std::vector<std::string>& agents,
                                      const std::vector<std::string>& named) {
  std::vector<std::string> skipped;
  for (const std::string& agent : agents) {
    const auto file = mcp_entries::_agent_mcp_json_file(agent, repo_root);
    // A reason exists only when there is a file, which is why `*file` can be dereferenced in the
    // warning below. An agent without a file has no reason and goes on to the install call.
    const auto why = file ? installer::_unusable_reason(*file) : std::nullopt;
    try {
      if (!why) {
        mcp_entries::install_mcp_for_agent(agent, repo_root);
        // Success leaves the iteration here; the unreadable file and the caught exception both
        // fall through to the push_back at the end of the loop.
        continue;
      }
      // Silences the repeated warning only; an agent already named is still recorded as skipped.
      if (!contains(named, agent))
        out::warning(out::escape(agent) + ": " + shown_path(repo_root, *file) +
                     " could not be read, so vorbix's MCP entry was not registered (" + out::escape(*why) + ")");
    } catch (const std::exception& e) {
      out::warning(out::escape(agent) + ": MCP entry not registered (" + out::escape(e.what()) + ")");
    }
    skipped.push_back(agent);
  }
  return skipped;
}

}  // namespace

std::string done_for(std::string_view what, const std::vector<std::string>& agents,
                     const std::vector<std::string>& skipped) {
  // The sizes are unsigned, so the min stops the subtraction from wrapping if more were skipped
  // than chosen. Eight agents with two skipped give "6 of 8"; repeats in either list are counted.
  return std::string(what) + " for " + std::to_string(agents.size() - std::min(agents.size(), skipped.size())) +
         " of " + std::to_string(agents.size()) + " agents (skipped: " + out::escape(text::join(skipped, ", ")) + ")";
}

namespace detail {

std::vector<std::string> _select_agents(const Path& repo_root, bool yes) {
  std::vector<std::string> all_agents;
  // The map's order fixes the numbers shown in the menu, and agents_of_answer relies on the same
  // order to turn them back into ids.
  for (const auto& [agent, file] : guidance::AGENT_FILE_MAP) all_agents.emplace_back(agent);
  const std::vector<std::string> detected = guidance::detect_agents(repo_root);
  // The machine-wide lookup runs only when the repository shows no agent. Its finds are
  // preselected in the menu but carry no "(detected)" marker, since the marker is taken from
  // `detected`.
  const std::vector<std::string> default_agents = detected.empty() ? guidance::detect_agents_global() : detected;

  std::vector<std::string> selected;
  if (yes) {
    // A saved choice is the user's: detection only fills an empty one.
    const Json saved = shared_services::shared::load_local_config(repo_root);
    // Entries that are not strings or are empty are dropped; if none remain, the detected agents
    // are used, and failing those, all of them.
    for (const Json& name : platform::json::member(saved, "agents"))
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) selected.push_back(name.get<std::string>());
    if (selected.empty()) selected = default_agents.empty() ? all_agents : default_agents;
  } else {
    auto& console = out::console();
    console.print();
    console.print("[bold]Agent instruction files[/bold]");
    console.print("Select which coding agents you use \u2014 guidance will be installed on next sync.");
    console.print();
    std::vector<std::string> default_numbers;
    for (std::size_t i = 0; i < all_agents.size(); ++i) {
      const std::string& agent = all_agents[i];
      const std::string marker = contains(detected, agent) ? " [dim](detected)[/dim]" : "";
      console.print("  " + std::to_string(i + 1) + ". " + label_of(agent) + marker + "  \u2192  " + file_of(agent));
      if (contains(default_agents, agent)) default_numbers.push_back(std::to_string(i + 1));
    }
    console.print();
    const std::string answer =
        platform::terminal::prompt_text("Which agents? (comma-separated numbers, or 'none' to skip)",
                                        default_numbers.empty() ? "none" : text::join(default_numbers, ","));
    // Returning here, as for an answer without a usable number, comes before the save, so an
    // earlier saved choice stays in the configuration.
    if (text::lower(text::strip(answer)) == "none") {
      out::info("No agents selected \u2014 you can add them later in .vorbix/.platform/config.yaml");
      return {};
    }
    selected = agents_of_answer(answer, all_agents);
    if (selected.empty()) {
      out::info("No valid agents selected");
      return {};
    }
  }

  Json config = shared_services::shared::load_local_config(repo_root);
  // The file is rewritten only when the list differs, order included: answering "2,1" where the
  // same agents were saved as "1,2" causes a save.
  if (platform::json::member(config, "agents") != Json(selected)) {
    config["agents"] = selected;
    shared_services::shared::save_local_config(repo_root, config);
  }
  for (const std::string& agent : selected)
    out::info("Agent registered: " + label_of(agent) + " \u2192 " + file_of(agent));
  // Runs even when the configuration was unchanged, so a repeated setup seeds the guidance again.
  const std::vector<std::string> written = guidance::seed_agents(repo_root, selected);
  if (!written.empty()) out::success("Agent guidance installed: " + text::join(written, ", "));
  if (platform::value_text::truthy(platform::json::member(config, "project_id")))
    out::info("Run [bold]vorbix sync[/bold] to refresh rules and skills from vorbix.");
  return selected;
}

}  // namespace detail

std::vector<std::string> install_guardrails(const Path& repo_root, bool hooks, bool yes) {
  platform::fs::make_dirs(paths::repo_dir(repo_root));
  platform::fs::make_dirs(paths::platform_dir(repo_root));

  const Path example = paths::example_attestation(repo_root);
  platform::fs::write_atomic(example, hooks::scripts::example_attestation());
  out::success("Created " + shown_path(repo_root, example));
  const Path former_example = paths::repo_dir(repo_root) / "example-attestation.md";
  if (platform::fs::exists_no_follow(former_example)) {
    platform::fs::remove_no_follow(former_example);
    out::info("Removed obsolete " + shown_path(repo_root, former_example));
  }

  std::error_code ec;
  // is_directory follows links, so a `scripts` symlink to a directory is accepted as it is. With
  // `ec` a failed check counts as false instead of throwing, and make_dirs is then tried.
  if (!stdfs::is_directory(repo_root / "scripts", ec)) platform::fs::make_dirs(repo_root / "scripts");
  write_script(repo_root, "vorbix-attestation-check.sh", hooks::scripts::attestation_pre_commit_script());
  write_script(repo_root, "vorbix-post-commit-upload.sh", hooks::scripts::post_commit_upload_script());

  const std::vector<std::string> added = shared_services::shared::ensure_gitignore(repo_root, shared_services::shared::VORBIX_GITIGNORE_ENTRIES);
  if (!added.empty()) out::info("Added to .gitignore: " + out::escape(text::join(added, ", ")));

  // Comes before the `hooks` test, so the choice is saved and seeded even when hook installation
  // is skipped.
  const std::vector<std::string> selected = detail::_select_agents(repo_root, yes);
  installer::cleanup_entire(repo_root);
  if (!hooks) {
    out::info("Skipping hook installation (--no-hooks)");
    return {};
  }

  // An answer of none wires git alone: no agent was chosen.
  const installer::HooksInstallResult result =
      selected.empty()
          ? installer::install_git_hooks(repo_root, installer::PRE_COMMIT_COMMAND, installer::POST_COMMIT_COMMAND)
          : installer::install_hooks(repo_root, installer::PRE_COMMIT_COMMAND, installer::POST_COMMIT_COMMAND,
                                     selected);
  print_hook_result("Pre-commit hook: ", result.pre_commit);
  print_hook_result("Post-commit hook: ", result.post_commit);
  std::vector<std::string> skipped = result.skipped_agents;
  // Receives the agents the hook step skipped, so that one unreadable file does not produce two
  // warnings. With nothing selected it does nothing.
  const std::vector<std::string> mcp_skipped = register_mcp(repo_root, selected, skipped);
  // No agent chosen: no agent's file was touched.
  if (!selected.empty()) {
    if (mcp_skipped.empty())
      out::success("MCP server registered for configured agents");
    else
      out::warning(done_for("MCP server registered", selected, mcp_skipped));
  }
  // Merges both lists without repeats, hook skips first: [a] and [a, b] return [a, b].
  for (const auto& agent : mcp_skipped)
    if (!contains(skipped, agent)) skipped.push_back(agent);
  // Depends on the choice alone, so the note is printed even if Codex was among the skipped
  // agents.
  if (contains(selected, "codex")) {
    out::console().print();
    out::warning(kCodexTrustNote);
  }
  return skipped;
}

}  // namespace vorbix::services::guardrails
