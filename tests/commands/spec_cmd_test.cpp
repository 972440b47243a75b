// The upgrade of change specs from specs/ to deltas/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/console_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/spec_cmd.hpp"
#include "vorbix/paths.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using vorbix::commands::spec_cmd::auto_migrate_specs_to_deltas;
using ::testing::HasSubstr;

TEST(SpecMigration, RenamesLegacyFoldersAndLeavesConflictsAlone) {
  TempDir root;
  const stdfs::path changes = paths::changes_dir(root.path());
  auto touch = [&](const std::string& rel) {
    stdfs::create_directories((changes / rel).parent_path());
    std::ofstream(changes / rel) << rel << "\n";
  };
  touch("add-payments/specs/api.md");
  touch("both/specs/a.md");
  touch("both/deltas/a.md");
  touch("current/deltas/a.md");
  touch("neither/tasks.md");
  touch(".archived/old/specs/a.md");
  touch("loose-file.md");

  const Streams first = capture_streams([&] {
    const auto counts = auto_migrate_specs_to_deltas(root.path());
    EXPECT_EQ(counts.upgraded, 1);
    EXPECT_EQ(counts.skipped_already, 1);
    EXPECT_EQ(counts.skipped_conflict, 1);
  });
  EXPECT_EQ(first.out, "  auto-migrated add-payments/specs → deltas\n");
  EXPECT_THAT(first.err, HasSubstr("both: both specs/ and deltas/ exist — manual merge required"));
  EXPECT_TRUE(stdfs::exists(changes / "add-payments" / "deltas" / "api.md"));
  EXPECT_FALSE(stdfs::exists(changes / "add-payments" / "specs"));
  EXPECT_TRUE(stdfs::exists(changes / ".archived" / "old" / "specs"));

  const Streams second = capture_streams([&] {
    const auto counts = auto_migrate_specs_to_deltas(root.path());
    EXPECT_EQ(counts.upgraded, 0);
    EXPECT_EQ(counts.skipped_already, 2);
    EXPECT_EQ(counts.skipped_conflict, 1);
  });
  EXPECT_EQ(second.out, "");
}

TEST(SpecMigration, NoChangesDirectoryCountsNothing) {
  TempDir root;
  const auto counts = auto_migrate_specs_to_deltas(root.path());
  EXPECT_EQ(counts.upgraded + counts.skipped_already + counts.skipped_conflict, 0);
}

}  // namespace
}  // namespace vorbix::testing
