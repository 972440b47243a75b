# Written by scripts/unity-groups.py: which library sources compile as one unit.

set_source_files_properties(
  src/vorbix/cli/kit/command_kit.cpp
  src/vorbix/cli/root/cli.cpp
  src/vorbix/commands/attention_cmd.cpp
  src/vorbix/commands/attest/add.cpp
  src/vorbix/commands/attest/command.cpp
  src/vorbix/commands/auth_cmd.cpp
  src/vorbix/commands/check.cpp
  src/vorbix/commands/context_cmd.cpp
  PROPERTIES UNITY_GROUP lib_commands_1)
set_source_files_properties(
  src/vorbix/commands/diagram_cmd.cpp
  src/vorbix/commands/docs_cmd.cpp
  src/vorbix/commands/findings_cmd.cpp
  src/vorbix/commands/help.cpp
  src/vorbix/commands/hook_runtime_cmd.cpp
  src/vorbix/commands/ledger_cmd/command.cpp
  src/vorbix/commands/mcp/mcp_cmd.cpp
  src/vorbix/commands/memory_cmd.cpp
  PROPERTIES UNITY_GROUP lib_commands_2)
set_source_files_properties(
  src/vorbix/commands/ledger_cmd/mark.cpp
  src/vorbix/commands/log_cmd/command.cpp
  src/vorbix/commands/project.cpp
  src/vorbix/commands/rules_cmd/group.cpp
  src/vorbix/commands/rules_cmd/show.cpp
  src/vorbix/commands/session_cmd/command.cpp
  src/vorbix/commands/setup_cmd/command.cpp
  src/vorbix/commands/spec_cmd.cpp
  PROPERTIES UNITY_GROUP lib_commands_3)
set_source_files_properties(
  src/vorbix/commands/skills_cmd.cpp
  src/vorbix/commands/spend_cmd.cpp
  src/vorbix/commands/state_bootstrap_cmd.cpp
  src/vorbix/commands/state_cmd/group.cpp
  src/vorbix/commands/state_cmd/impact.cpp
  src/vorbix/commands/sync/command.cpp
  PROPERTIES UNITY_GROUP lib_commands_4)
set_source_files_properties(
  src/vorbix/agents/aider.cpp
  src/vorbix/agents/base.cpp
  src/vorbix/agents/catalogue.cpp
  src/vorbix/agents/claude_code/adapter.cpp
  src/vorbix/agents/codex_cli/hook_trust.cpp
  src/vorbix/agents/codex_cli/patches.cpp
  src/vorbix/agents/commit_command.cpp
  src/vorbix/agents/context_makeup/claude_json.cpp
  PROPERTIES UNITY_GROUP lib_1)
set_source_files_properties(
  src/vorbix/agents/claude_code/attribution.cpp
  src/vorbix/agents/claude_code/discovery.cpp
  src/vorbix/agents/claude_code/facts.cpp
  src/vorbix/agents/claude_code/telemetry.cpp
  src/vorbix/agents/codex_cli/adapter.cpp
  src/vorbix/agents/codex_cli/discovery.cpp
  src/vorbix/agents/codex_cli/walk.cpp
  src/vorbix/agents/devin/attribution.cpp
  PROPERTIES UNITY_GROUP lib_2)
set_source_files_properties(
  src/vorbix/agents/claude_code/walk.cpp
  src/vorbix/agents/codex_cli/views.cpp
  src/vorbix/agents/devin/adapter.cpp
  src/vorbix/agents/devin/store.cpp
  src/vorbix/agents/devin/views.cpp
  src/vorbix/agents/gemini_cli/adapter.cpp
  src/vorbix/agents/gemini_cli/facts.cpp
  src/vorbix/agents/gemini_cli/outfile.cpp
  PROPERTIES UNITY_GROUP lib_3)
set_source_files_properties(
  src/vorbix/agents/codex_cli/attribution.cpp
  src/vorbix/agents/hook_phases.cpp
  src/vorbix/agents/opencode/adapter.cpp
  src/vorbix/agents/opencode/attribution.cpp
  src/vorbix/agents/opencode/facts.cpp
  src/vorbix/agents/opencode/session_read.cpp
  src/vorbix/agents/opencode/telemetry.cpp
  src/vorbix/agents/session_facts/milestones.cpp
  PROPERTIES UNITY_GROUP lib_4)
set_source_files_properties(
  src/vorbix/agents/context_makeup/makeup.cpp
  src/vorbix/agents/devin/walk.cpp
  src/vorbix/agents/session_facts/record.cpp
  src/vorbix/agents/session_facts/steps.cpp
  src/vorbix/agents/session_facts/trace.cpp
  src/vorbix/agents/skill_files/platform_skills.cpp
  src/vorbix/agents/skill_files/slugs.cpp
  src/vorbix/bootstrap/hidden_files.cpp
  PROPERTIES UNITY_GROUP lib_5)
set_source_files_properties(
  src/vorbix/agents/cursor.cpp
  src/vorbix/bootstrap/tool_executor.cpp
  src/vorbix/bootstrap/tree_generator.cpp
  src/vorbix/cli/root/commands.cpp
  src/vorbix/commands/_api.cpp
  src/vorbix/commands/_display/architecture.cpp
  src/vorbix/commands/_display/guards.cpp
  src/vorbix/commands/_display/impact.cpp
  PROPERTIES UNITY_GROUP lib_6)
set_source_files_properties(
  src/vorbix/agents/producer.cpp
  src/vorbix/commands/_display/map.cpp
  src/vorbix/commands/_display/rules.cpp
  src/vorbix/commands/_display/state.cpp
  src/vorbix/commands/_display/state_lines.cpp
  src/vorbix/commands/_hook_guard.cpp
  src/vorbix/commands/_hook_output.cpp
  src/vorbix/commands/_hook_workspace.cpp
  PROPERTIES UNITY_GROUP lib_7)
set_source_files_properties(
  src/vorbix/agents/registry.cpp
  src/vorbix/commands/_json_contract/envelope.cpp
  src/vorbix/commands/_json_contract/records.cpp
  src/vorbix/commands/attest/from_hook.cpp
  src/vorbix/commands/attest/write.cpp
  src/vorbix/commands/ledger_cmd/views.cpp
  src/vorbix/commands/log_cmd/layers.cpp
  src/vorbix/commands/map_cmd.cpp
  PROPERTIES UNITY_GROUP lib_8)
set_source_files_properties(
  src/vorbix/agents/session_resolution.cpp
  src/vorbix/commands/log_cmd/timeline.cpp
  src/vorbix/commands/monitor.cpp
  src/vorbix/commands/rules_cmd/add.cpp
  src/vorbix/commands/rules_cmd/context.cpp
  src/vorbix/commands/rules_cmd/sections.cpp
  src/vorbix/commands/session_cmd/status.cpp
  src/vorbix/commands/setup_cmd/wiring.cpp
  PROPERTIES UNITY_GROUP lib_9)
set_source_files_properties(
  src/vorbix/agents/skill_files/files.cpp
  src/vorbix/commands/session_cmd/listing.cpp
  src/vorbix/commands/state_cmd/diff.cpp
  src/vorbix/commands/state_cmd/live.cpp
  src/vorbix/commands/sync/archive_specs.cpp
  src/vorbix/commands/sync/deltas.cpp
  src/vorbix/commands/sync/linked.cpp
  src/vorbix/commands/sync/neighbours.cpp
  PROPERTIES UNITY_GROUP lib_10)
set_source_files_properties(
  src/vorbix/agents/tool_histogram.cpp
  src/vorbix/commands/rules_cmd/check.cpp
  src/vorbix/commands/state_cmd/lookup.cpp
  src/vorbix/commands/sync/seed.cpp
  src/vorbix/commands/sync/session_start.cpp
  src/vorbix/commands/workspace.cpp
  src/vorbix/config/personal_context/memories.cpp
  src/vorbix/config/personal_context/skills.cpp
  PROPERTIES UNITY_GROUP lib_11)
set_source_files_properties(
  src/vorbix/commands/rules_cmd/hook_context.cpp
  src/vorbix/config/personal_context/tree.cpp
  src/vorbix/config/personal_tree_migration.cpp
  src/vorbix/config/settings.cpp
  src/vorbix/display/output.cpp
  src/vorbix/hooks/agent_guidance/seeding.cpp
  src/vorbix/hooks/installer/git_blocks.cpp
  src/vorbix/hooks/installer/git_location.cpp
  PROPERTIES UNITY_GROUP lib_12)
set_source_files_properties(
  src/vorbix/commands/session_cmd/show.cpp
  src/vorbix/commands/setup_cmd/wizard.cpp
  src/vorbix/config/personal_context/rules.cpp
  src/vorbix/hooks/agent_guidance/guidance_block.cpp
  src/vorbix/hooks/installer/agent_rows.cpp
  src/vorbix/hooks/installer/entire_cleanup.cpp
  src/vorbix/hooks/scripts.cpp
  src/vorbix/mcp_server/impact_tool.cpp
  PROPERTIES UNITY_GROUP lib_13)
set_source_files_properties(
  src/vorbix/commands/session_cmd/view.cpp
  src/vorbix/hooks/installer/agent_files.cpp
  src/vorbix/hooks/installer/healing.cpp
  src/vorbix/hooks/installer/session_heal.cpp
  src/vorbix/mcp_server/rules_tool.cpp
  src/vorbix/mcp_server/sync_tool.cpp
  src/vorbix/paths.cpp
  src/vorbix/protocol/http_client/accounts.cpp
  PROPERTIES UNITY_GROUP lib_14)
set_source_files_properties(
  src/vorbix/hooks/installer/agent_levels.cpp
  src/vorbix/mcp_server/server/arguments.cpp
  src/vorbix/mcp_server/server/protocol.cpp
  src/vorbix/protocol/http_client/context.cpp
  src/vorbix/protocol/http_client/errors.cpp
  src/vorbix/protocol/http_client/history.cpp
  src/vorbix/protocol/http_client/knowledge.cpp
  src/vorbix/protocol/http_client/memories.cpp
  PROPERTIES UNITY_GROUP lib_15)
set_source_files_properties(
  src/vorbix/mcp_server/server/tools.cpp
  src/vorbix/protocol/http_client/projects.cpp
  src/vorbix/protocol/http_client/scoped.cpp
  src/vorbix/protocol/http_client/transport.cpp
  src/vorbix/protocol/http_client/verbs.cpp
  src/vorbix/records/archive.cpp
  src/vorbix/records/head.cpp
  src/vorbix/records/log.cpp
  PROPERTIES UNITY_GROUP lib_16)
set_source_files_properties(
  src/vorbix/records/attestation.cpp
  src/vorbix/records/log_filter.cpp
  src/vorbix/records/log_line.cpp
  src/vorbix/records/log_marks.cpp
  src/vorbix/records/log_state.cpp
  src/vorbix/records/shown_commit.cpp
  src/vorbix/services/attention_service.cpp
  src/vorbix/services/cached_documents.cpp
  PROPERTIES UNITY_GROUP lib_17)
set_source_files_properties(
  src/vorbix/services/context_cache.cpp
  src/vorbix/services/context_cache_hydrate.cpp
  src/vorbix/services/context_cache_readers.cpp
  src/vorbix/services/context_resolution.cpp
  src/vorbix/services/context_scope.cpp
  src/vorbix/services/device_auth_service.cpp
  src/vorbix/services/doctor_service/git_checks.cpp
  src/vorbix/services/doctor_service/runner.cpp
  PROPERTIES UNITY_GROUP lib_18)
set_source_files_properties(
  src/vorbix/services/doctor_service/agent_hooks.cpp
  src/vorbix/services/doctor_service/config_checks.cpp
  src/vorbix/services/doctor_service/repo_files.cpp
  src/vorbix/services/guardrail_evaluator/diff_checks.cpp
  src/vorbix/services/guardrail_evaluator/evaluate.cpp
  src/vorbix/services/guardrail_evaluator/file_checks.cpp
  src/vorbix/services/guardrails.cpp
  src/vorbix/services/ledger_service/values.cpp
  PROPERTIES UNITY_GROUP lib_19)
set_source_files_properties(
  src/vorbix/services/ledger_service/crediting.cpp
  src/vorbix/services/ledger_service/milestones.cpp
  src/vorbix/services/ledger_service/pointers.cpp
  src/vorbix/services/ledger_service/process.cpp
  src/vorbix/services/mcp_entries/agent_entries.cpp
  src/vorbix/services/mcp_entries/codex_table.cpp
  src/vorbix/services/monitor_data/elements.cpp
  src/vorbix/services/monitor_data/impact.cpp
  PROPERTIES UNITY_GROUP lib_20)
set_source_files_properties(
  src/vorbix/services/ledger_service/records.cpp
  src/vorbix/services/monitor_data/indexes.cpp
  src/vorbix/services/monitor_data/map_index.cpp
  src/vorbix/services/monitor_data/plan_paths.cpp
  src/vorbix/services/spec_templates.cpp
  src/vorbix/services/sync_service/archive.cpp
  src/vorbix/services/sync_service/backfill.cpp
  src/vorbix/services/sync_service/debuglog.cpp
  PROPERTIES UNITY_GROUP lib_21)
set_source_files_properties(
  src/vorbix/services/mcp_entries/repo_entry.cpp
  src/vorbix/services/memory_service_store.cpp
  src/vorbix/services/sync_service/attribution.cpp
  src/vorbix/services/sync_service/resolve.cpp
  src/vorbix/services/sync_service/rules_cache.cpp
  src/vorbix/services/sync_service/summary.cpp
  src/vorbix/shared_services/repo_identity.cpp
  src/vorbix/shared_services/session_context.cpp
  PROPERTIES UNITY_GROUP lib_22)
set_source_files_properties(
  src/vorbix/services/memory_service.cpp
  src/vorbix/services/sync_service/capture.cpp
  src/vorbix/shared_services/shared/api_context.cpp
  src/vorbix/shared_services/shared/context_mode.cpp
  src/vorbix/shared_services/shared/git.cpp
  src/vorbix/shared_services/shared/hooks.cpp
  src/vorbix/tools/_io_utils.cpp
  src/vorbix/tools/executor.cpp
  PROPERTIES UNITY_GROUP lib_23)
set_source_files_properties(
  src/vorbix/services/monitor_data/similarity.cpp
  src/vorbix/services/sync_service/catchup.cpp
  src/vorbix/tools/file_tools.cpp
  src/vorbix/utils/best_effort.cpp
  src/vorbix/utils/context_vocabulary.cpp
  src/vorbix/utils/duration.cpp
  src/vorbix/utils/phases.cpp
  src/vorbix/utils/primitive_id.cpp
  PROPERTIES UNITY_GROUP lib_24)
set_source_files_properties(
  src/vorbix/services/sync_service/caches.cpp
  src/vorbix/services/sync_service/full_sync.cpp
  src/vorbix/services/sync_service/platform_skills.cpp
  src/vorbix/services/sync_service/refresh.cpp
  src/vorbix/services/sync_service/skills_copy.cpp
  src/vorbix/services/sync_service/skills_lock.cpp
  src/vorbix/services/sync_service/upload.cpp
  src/vorbix/tools/git_tools.cpp
  src/vorbix/utils/filelock.cpp
  PROPERTIES UNITY_GROUP lib_25)
set_source_files_properties(
  src/vorbix/services/sync_service/pending.cpp
  src/vorbix/tools/search_tools.cpp
  src/vorbix/utils/state_diff.cpp
  PROPERTIES UNITY_GROUP lib_26)
set_source_files_properties(
  src/vorbix/platform/browser.cpp
  src/vorbix/platform/errors.cpp
  src/vorbix/platform/fs.cpp
  src/vorbix/platform/git/config.cpp
  src/vorbix/platform/git/files.cpp
  src/vorbix/platform/git/run.cpp
  src/vorbix/platform/gitignore.cpp
  src/vorbix/platform/http.cpp
  PROPERTIES UNITY_GROUP platform_1)
set_source_files_properties(
  src/vorbix/platform/git/layout.cpp
  src/vorbix/platform/inflate.cpp
  src/vorbix/platform/json.cpp
  src/vorbix/platform/json_comments.cpp
  src/vorbix/platform/json_lines.cpp
  src/vorbix/platform/log.cpp
  src/vorbix/platform/process.cpp
  src/vorbix/platform/sqlite.cpp
  PROPERTIES UNITY_GROUP platform_2)
set_source_files_properties(
  src/vorbix/platform/terminal.cpp
  src/vorbix/platform/terminal_markdown.cpp
  src/vorbix/platform/time.cpp
  src/vorbix/platform/value_text.cpp
  src/vorbix/platform/wildcard.cpp
  src/vorbix/platform/yaml.cpp
  PROPERTIES UNITY_GROUP platform_3)

# Compiled alone:
#   src/vorbix/agents/claude_code/line_skim.cpp
#   src/vorbix/bootstrap/ws_client.cpp
#   src/vorbix/cli/root/main.cpp
#   src/vorbix/commands/setup_cmd/home_rows.cpp
#   src/vorbix/commands/sync/context_refresh.cpp
#   src/vorbix/commands/state_cmd/show.cpp
#   src/vorbix/platform/git/reflog.cpp
#   src/vorbix/platform/regex.cpp
#   src/vorbix/platform/sha256.cpp
#   src/vorbix/platform/simdjson_loader.cpp
#   src/vorbix/platform/text.cpp
#   src/vorbix/services/sync_service/attested_change.cpp
#   src/vorbix/services/sync_service/decide.cpp
#   src/vorbix/services/sync_service/open_calls.cpp
#   src/vorbix/services/sync_service/post_commit.cpp
#   src/vorbix/services/sync_service/rewritten.cpp
#   src/vorbix/shared_services/shared/own_index.cpp
#   src/vorbix/shared_services/shared/repo.cpp
#   src/vorbix/shared_services/shared/setup_record.cpp
