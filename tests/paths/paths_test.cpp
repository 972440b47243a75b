/*
 * Pins the on-disk layout that the path helpers build under a root, and how they treat names
 * handed in by callers. The first test compares helper results with literal paths; the other two
 * pass awkward names and look at the parent and file name that come back. The checks compare path
 * values and need no such directory on disk. A literal changed here means that data already stored
 * under the old name is no longer found.
 */
#include "vorbix/paths.hpp"

#include <gtest/gtest.h>


namespace paths = vorbix::paths;
using Path = std::filesystem::path;

TEST(Paths, EveryAccessorNamesItsPlaceUnderTheRoot) {
  const Path root = "/repo";
  struct Case {
    Path got;
    const char* want;
  } cases[] = {
      {paths::repo_dir(root), "/repo/.vorbix"},
      {paths::platform_dir(root), "/repo/.vorbix/.platform"},
      {paths::config_yaml(root), "/repo/.vorbix/.platform/config.yaml"},
      {paths::legacy_dir(root), "/repo/.vorbix"},
      {paths::commit_attestation(root), "/repo/.vorbix/.commit-attestation.yaml"},
      {paths::example_attestation(root), "/repo/.vorbix/example-attestation.yaml"},
      {paths::skip_marker(root), "/repo/.vorbix/.skip-marker"},
      {paths::log_jsonl(root), "/repo/.vorbix/.platform/log.jsonl"},
      {paths::attestations_dir(root), "/repo/.vorbix/.platform/attestations"},
      {paths::archived_ledger(root, "abc"), "/repo/.vorbix/.platform/attestations/abc.ledger.jsonl"},
      {paths::changes_dir(root), "/repo/.vorbix/changes"},
      {paths::ledger_dir(root), "/repo/.vorbix/ledger"},
      {paths::ledger_jsonl(root, "add-x"), "/repo/.vorbix/ledger/add-x.jsonl"},
      {paths::ledger_pointer(root, "default"), "/repo/.vorbix/ledger/.active-default.yaml"},
      {paths::attention_jsonl(root), "/repo/.vorbix/state/attention.jsonl"},
      {paths::state_yaml(root), "/repo/.vorbix/.platform/vorbixstate.yaml"},
      {paths::rules_yaml(root), "/repo/.vorbix/.platform/vorbixrules.yaml"},
      {paths::diagram_yaml(root), "/repo/.vorbix/.platform/vorbixdiagram.yaml"},
      {paths::specs_dir(root), "/repo/.vorbix/specs"},
      {paths::canonical_docs_dir(root), "/repo/.vorbix/docs"},
      {paths::guidance_dir(root), "/repo/.vorbix/.platform/guidance"},
      {paths::skills_dir(root), "/repo/.vorbix/.platform/skills"},
      {paths::memories_file(root), "/repo/.vorbix/.platform/memories.json"},
      {paths::hydrate_attempts_yaml(root), "/repo/.vorbix/.platform/hydrate-attempts.yaml"},
      {paths::resolve(root, "vorbixmap.yaml"), "/repo/.vorbix/.platform/vorbixmap.yaml"},
  };
  // A failing row does not stop the loop, so one run reports each helper whose place has moved.
  for (const auto& c : cases) EXPECT_EQ(c.got, Path(c.want));
}

TEST(Paths, NamesFromCallersNeverLeaveTheirDirectory) {
  const Path root = "/repo";
  // Had the slashes survived, parent_path() would be a longer path than the ledger directory.
  EXPECT_EQ(paths::ledger_pointer(root, "../../etc/x").parent_path(), paths::ledger_dir(root));
  EXPECT_EQ(paths::ledger_jsonl(root, "a/b").filename(), Path("a-b.jsonl"));
  EXPECT_EQ(paths::resolve(root, "..").parent_path(), paths::platform_dir(root));
  // Two dots come back as three dashes, so this is not a character-for-character swap; the result
  // is an ordinary name that cannot climb to the parent.
  EXPECT_EQ(paths::resolve(root, "..").filename(), Path("---"));
  // A line break is replaced like a separator, giving one dash.
  EXPECT_EQ(paths::archived_ledger(root, "x\ny").filename(), Path("x-y.ledger.jsonl"));
}

TEST(Paths, PointerFilesNeverLookLikeLedgers) {
  const auto p = paths::ledger_pointer("/r", "claude-code-123");
  // rfind with position 0 can match at index 0 alone, which makes this a prefix test.
  EXPECT_EQ(p.filename().string().rfind(".active-", 0), 0u);
  // Ledgers end in .jsonl, so a scan of their shared directory by that extension passes over the
  // pointers.
  EXPECT_NE(p.extension(), ".jsonl");
}
