// The main of every test program: the whole run gets a temporary home and a
// temporary working directory, so no test reads the real home (agents'
// settings, git's configuration) or whatever lies above the work tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dirs.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir work("vorbix-work");
  // Git stops its search for a repository below the temp directories' parent,
  // so a folder it is run in never belongs to a repository around it.
  home.setenv("GIT_CEILING_DIRECTORIES", work.path().parent_path().string());
  std::filesystem::current_path(work.path());
  const int status = RUN_ALL_TESTS();
  std::filesystem::current_path(home.path().parent_path());
  return status;
}
