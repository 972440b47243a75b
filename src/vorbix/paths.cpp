#include "vorbix/paths.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"

namespace vorbix::paths {

namespace {

bool is_regular(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps a caller's name inside its directory: a separator, a NUL or another
// control character would otherwise let the name reach elsewhere.
std::string file_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '-' : c;
  }
  if (out.empty() || out == "." || out == "..") out = std::string(out.size() + 1, '-');
  return out;
}

}  // namespace

// A linked work tree (`git worktree add`) without a configuration of its
// own keeps its configuration, records and cache with its main work tree's:
// platform_dir and every path inside it, specs_dir and canonical_docs_dir
// are then under the main work tree. The pending attestation, the skip
// marker, change specs, ledgers and attention stay with the work tree.
namespace {

Path records_root(const Path& root) noexcept {
  try {
    const Path own = root / ".vorbix" / ".platform" / "config.yaml";
    if (is_regular(own)) return root;
    const auto main = platform::git::linked_main_work_tree(root);
    if (!main || *main == root || !is_regular(*main / ".vorbix" / ".platform" / "config.yaml")) return root;
    return *main;
  } catch (...) {
    return root;
  }
}

}  // namespace

// A repository whose paths are composed is a root that writes stay under.
Path repo_dir(const Path& root) {
  platform::fs::contain_under(root);
  return root / ".vorbix";
}
Path platform_dir(const Path& root) { return repo_dir(records_root(root)) / ".platform"; }
Path config_yaml(const Path& root) { return platform_dir(root) / "config.yaml"; }
Path legacy_dir(const Path& root) { return repo_dir(root); }
Path commit_attestation(const Path& root) { return repo_dir(root) / ".commit-attestation.yaml"; }
Path example_attestation(const Path& root) { return repo_dir(root) / "example-attestation.yaml"; }
Path skip_marker(const Path& root) { return repo_dir(root) / ".skip-marker"; }
Path staged_note(const Path& root) { return repo_dir(root) / ".staged-diff"; }
Path own_index_note(const Path& root) { return repo_dir(root) / ".own-index-diff"; }
Path log_jsonl(const Path& root) { return platform_dir(root) / "log.jsonl"; }
Path attestations_dir(const Path& root) { return platform_dir(root) / "attestations"; }

Path archived_ledger(const Path& root, std::string_view commit) {
  return attestations_dir(root) / (file_name_part(commit) + ".ledger.jsonl");
}

Path changes_dir(const Path& root) { return repo_dir(root) / "changes"; }
Path ledger_dir(const Path& root) { return repo_dir(root) / "ledger"; }

Path ledger_jsonl(const Path& root, std::string_view slug) {
  return ledger_dir(root) / (file_name_part(slug) + ".jsonl");
}

Path ledger_pointer(const Path& root, std::string_view key) {
  return ledger_dir(root) / (".active-" + file_name_part(key) + ".yaml");
}

Path attention_jsonl(const Path& root) { return repo_dir(root) / "state" / "attention.jsonl"; }
Path state_yaml(const Path& root) { return platform_dir(root) / "vorbixstate.yaml"; }
Path rules_yaml(const Path& root) { return platform_dir(root) / "vorbixrules.yaml"; }
Path diagram_yaml(const Path& root) { return platform_dir(root) / "vorbixdiagram.yaml"; }
Path specs_dir(const Path& root) { return repo_dir(records_root(root)) / "specs"; }
Path canonical_docs_dir(const Path& root) { return repo_dir(records_root(root)) / "docs"; }
Path guidance_dir(const Path& root) { return platform_dir(root) / "guidance"; }
Path skills_dir(const Path& root) { return platform_dir(root) / "skills"; }
Path memories_file(const Path& root) { return platform_dir(root) / "memories.json"; }
Path hydrate_attempts_yaml(const Path& root) { return platform_dir(root) / "hydrate-attempts.yaml"; }
Path context_refresh_lock(const Path& root) { return platform_dir(root) / "context-refresh.lock"; }

Path resolve(const Path& root, std::string_view name) { return platform_dir(root) / file_name_part(name); }

}  // namespace vorbix::paths
