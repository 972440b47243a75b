#pragma once
// Every repository path the tool reads or writes, composed in one place so
// that no other module spells a location under .vorbix/ itself.
#include <filesystem>
#include <string>
#include <string_view>

namespace vorbix::paths {

using Path = std::filesystem::path;

// Each accessor returns a path under the repository root `root` and creates
// nothing; callers create missing parents themselves.

Path repo_dir(const Path& root);            // .vorbix/
Path platform_dir(const Path& root);        // .vorbix/.platform/
Path config_yaml(const Path& root);         // .vorbix/.platform/config.yaml
// The oldest layout kept a single file where .vorbix/ now stands, and a later
// one kept config.yaml or config.json directly in .vorbix/. Callers test
// whether this path is a regular file.
Path legacy_dir(const Path& root);          // .vorbix
Path commit_attestation(const Path& root);  // .vorbix/.commit-attestation.yaml
Path example_attestation(const Path& root); // .vorbix/example-attestation.yaml
Path skip_marker(const Path& root);         // .vorbix/.skip-marker
Path staged_note(const Path& root);         // .vorbix/.staged-diff
Path own_index_note(const Path& root);      // .vorbix/.own-index-diff
Path log_jsonl(const Path& root);           // .vorbix/.platform/log.jsonl
Path attestations_dir(const Path& root);    // .vorbix/.platform/attestations/
Path archived_ledger(const Path& root, std::string_view commit);  // <commit>.ledger.jsonl in attestations_dir
Path changes_dir(const Path& root);         // .vorbix/changes/
Path ledger_dir(const Path& root);          // .vorbix/ledger/
Path ledger_jsonl(const Path& root, std::string_view slug);  // <slug>.jsonl in ledger_dir
// ".active-<key>.yaml" in ledger_dir; path separators and control
// characters in `key` become "-", so the file always stays in ledger_dir.
Path ledger_pointer(const Path& root, std::string_view key);
Path attention_jsonl(const Path& root);     // .vorbix/state/attention.jsonl

// Context cache.
Path state_yaml(const Path& root);          // .vorbix/.platform/vorbixstate.yaml
Path rules_yaml(const Path& root);          // .vorbix/.platform/vorbixrules.yaml
Path diagram_yaml(const Path& root);        // .vorbix/.platform/vorbixdiagram.yaml
Path specs_dir(const Path& root);           // .vorbix/specs/
Path canonical_docs_dir(const Path& root);  // .vorbix/docs/
Path guidance_dir(const Path& root);        // .vorbix/.platform/guidance/
Path skills_dir(const Path& root);          // .vorbix/.platform/skills/
Path memories_file(const Path& root);       // .vorbix/.platform/memories.json
Path hydrate_attempts_yaml(const Path& root);  // .vorbix/.platform/hydrate-attempts.yaml
// Held by the one refresh child of the repository; its time is the last
// refresh's end.
Path context_refresh_lock(const Path& root);  // .vorbix/.platform/context-refresh.lock
// The file `name` in platform_dir.
Path resolve(const Path& root, std::string_view name);

}  // namespace vorbix::paths
