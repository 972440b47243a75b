/*
 * Feeds BootstrapToolExecutor the kind of calls a remote agent could send and checks that it stays
 * inside the repository, hides private files and bounds its output. Calls go through execute_tool
 * with a tool name and JSON arguments, and come back as an object with success, error and data.
 * The fixture plants a forbidden file for each kind of hiding rule next to one ordinary source
 * file, which proves that the tools still work.
 */
#include "vorbix/bootstrap/tool_executor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dirs.hpp"

namespace {

using vorbix::Json;
using vorbix::bootstrap::tool_executor::BootstrapToolExecutor;

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/a.ts", "const a = 1;\n");
    repo.write(".env", "SECRET=1\n");
    repo.write(".vorbix/.platform/config.yaml", "api_key: k\n");
    repo.write(".gitignore", "private/\n");
    repo.write("private/notes.txt", "hidden\n");
    // The path etc-link/passwd looks local but resolves outside the repository, so checking the
    // text of a path is not enough.
    std::filesystem::create_directory_symlink("/etc", repo.root() / "etc-link");
    // Opening a FIFO for reading blocks until a writer appears, so the executor has to refuse it
    // before a plain open.
    mkfifo((repo.root() / "pipe").c_str(), 0600);
  }
  vorbix::testing::TempRepo repo;
};

TEST_F(HostileCalls, RefusedWithAnErrorResult) {
  BootstrapToolExecutor executor(repo.root());
  // The rows cover escapes from the root, hidden files, a file that is not regular, arguments of
  // the wrong type and tools that would write or run something.
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      {"read_file", {{"path", "../../etc/passwd"}}},
      {"read_file", {{"path", "/etc/passwd"}}},
      {"read_file", {{"path", "etc-link/passwd"}}},
      {"read_file", {{"path", ".env"}}},
      {"read_file", {{"path", ".git/config"}}},
      {"read_file", {{"path", ".vorbix/.platform/config.yaml"}}},
      {"read_file", {{"path", "private/notes.txt"}}},
      {"read_file", {{"path", "pipe"}}},
      {"read_file", {{"path", 42}}},
      {"read_file", Json::array({1})},
      {"list_files", {{"path", ".git"}}},
      {"write_file", {{"path", "x"}, {"content", "y"}}},
      {"run_command", {{"command", "id"}}},
  };
  for (const Case& c : cases) {
    Json result = executor.execute_tool(c.tool, c.args);
    EXPECT_EQ(result["success"], false) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(result["error"].is_string()) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(result["data"].is_null());
  }
}

TEST_F(HostileCalls, ListingAndSearchSkipWhatTheTreeHides) {
  BootstrapToolExecutor executor(repo.root());
  Json listing = executor.execute_tool("list_files", {{"path", "."}, {"pattern", "**"}});
  // Stops the test on failure, since data is then null and converting it to a string would throw.
  ASSERT_EQ(listing["success"], true) << listing.dump();
  std::string text = listing["data"];
  EXPECT_NE(text.find("src/a.ts"), std::string::npos);
  for (const char* hidden : {".env", ".git/", "private", ".platform"}) EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;

  // Each alternative matches text in one planted file: .env, private/notes.txt, config.yaml and
  // src/a.ts. A hit in src/a.ts alone shows that the search ran and skipped the rest.
  Json found = executor.execute_tool("grep", {{"pattern", "SECRET|hidden|api_key|const"}});
  ASSERT_EQ(found["success"], true) << found.dump();
  std::string matches = found["data"];
  EXPECT_NE(matches.find("src/a.ts"), std::string::npos);
  for (const char* hidden : {"SECRET", "hidden", "api_key"}) EXPECT_EQ(matches.find(hidden), std::string::npos) << hidden;
}

TEST_F(HostileCalls, LargeInputsStayCapped) {
  {
    std::ofstream big(repo.root() / "big.txt", std::ios::binary);
    std::string line(1000, 'a');
    line += "\n";
    // Writes 50,000 lines of 1,001 bytes, about 50 MB. The max_lines of 1,000,000 below is more
    // than the file holds, so the byte cap has to do the cutting.
    for (int i = 0; i < 50'000; ++i) big << line;
  }
  // The temporary stream is destroyed at the end of each pass, which closes the file and keeps
  // descriptors from piling up.
  for (int i = 0; i < 20'000; ++i) std::ofstream(repo.root() / ("f" + std::to_string(i)));
  BootstrapToolExecutor executor(repo.root());
  Json read = executor.execute_tool("read_file", {{"path", "big.txt"}, {"max_lines", 1000000}});
  ASSERT_EQ(read["success"], true);
  EXPECT_LE(read["data"].get<std::string>().size(), (1u << 20) + 4096);
  Json listing = executor.execute_tool("list_files", {{"path", "."}, {"pattern", "**"}});
  ASSERT_EQ(listing["success"], true);
  std::string text = listing["data"];
  // More than 20,000 entries exist, so a listing within 1,001 newlines must have been cut.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1001);
  Json grep = executor.execute_tool("grep", {{"pattern", "(a+)+$"}, {"path", "big.txt"}});
  EXPECT_TRUE(grep["success"].is_boolean());  // answered, matched or refused, never hung
}

}  // namespace
