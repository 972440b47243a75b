/*
 * Checks the built binary's version, help and usage-error output, and then the command tree the
 * library reports for it.
 */
#include "vorbix/cli/cli.hpp"

#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/version.hpp"

using vorbix::testing::run_vorbix;

TEST(Cli, VersionHelpAndUsageErrorsOfTheBinary) {
  auto version = run_vorbix({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vorbix ") + vorbix::__version__ + "\n");

  auto help = run_vorbix({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos);

  auto bogus = run_vorbix({"--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_TRUE(bogus.out.empty());
  // Searching backwards from position 0 tests for a prefix, so nothing may be printed before the
  // usage line.
  EXPECT_EQ(bogus.err.rfind("Usage: vorbix", 0), 0u) << bogus.err;
  EXPECT_NE(bogus.err.find("Error: no such option: --bogus"), std::string::npos) << bogus.err;
}

TEST(Cli, CommandTreeNamesTheRootAndEveryAttachedCommand) {
  vorbix::cli::CommandNode tree = vorbix::cli::command_tree();
  EXPECT_EQ(tree.name, "vorbix");
  EXPECT_FALSE(tree.hidden);
  for (const auto& child : tree.children) {
    EXPECT_FALSE(child.name.empty());
    // Comparing addresses shows that find returns the node inside the tree, and it fails if two
    // siblings share a name.
    EXPECT_EQ(tree.find(child.name), &child);
  }
  EXPECT_EQ(tree.find("no-such-command"), nullptr);
}
