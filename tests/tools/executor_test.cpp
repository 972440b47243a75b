// Behaviour sheet of the tool executor: the containment rule and its exact
// refusals, argument checks and defaults of the legacy mode, its rendering,
// then the dynamic mode.
#include "vorbix/tools/executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"

namespace ex = vorbix::tools::executor;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;

namespace {

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

int count_lines_starting(const std::string& s, const std::string& prefix) {
  int n = 0;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    if (s.compare(pos, prefix.size(), prefix) == 0) ++n;
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return n;
}

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : executor(repo.root()) {
    repo.write("notes.txt", numbered_lines(600));
    repo.write("src/app.txt", "hello world\n");
    stdfs::create_symlink(outside.path(), repo.root() / "escape");
    std::ofstream(outside.path() / "secret.txt") << "secret\n";
  }
  TempRepo repo;
  TempDir outside;
  ex::ToolExecutor executor;
};

}  // namespace

TEST_F(ExecutorTest, PathsOutsideTheRepositoryAreRefusedWithExactTexts) {
  // A sibling whose name merely begins with the root's name is outside too.
  const std::string sibling = repo.root().string() + "-sibling/x";
  const std::string absolute_outside = (outside.path() / "secret.txt").string();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"path", "../x"}}, "Error: Path outside repository: ../x"},
      {Json{{"path", "src/../../x"}}, "Error: Path outside repository: src/../../x"},
      {Json{{"path", absolute_outside}}, "Error: Path outside repository: " + absolute_outside},
      {Json{{"path", sibling}}, "Error: Path outside repository: " + sibling},
      {Json{{"path", "escape/secret.txt"}}, "Error: Path outside repository: escape/secret.txt"},
      {Json{{"path", "escape"}}, "Error: Path outside repository: escape"},
      {Json{{"path", std::string("src\0/../../x", 12)}},
       "Error: Invalid path '" + std::string("src\0/../../x", 12) + "': embedded null byte"},
      {Json{{"path", 42}}, "Error: Invalid path '42': expected a text path"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(executor.execute_legacy("read_file", args), want) << args.dump();
  }
  EXPECT_EQ(executor.execute_legacy("list_files", Json{{"path", "escape"}}), "Error: Path outside repository: escape");
  EXPECT_EQ(executor.execute_legacy("grep", Json{{"pattern", "secret"}, {"path", "../"}}),
            "Error: Path outside repository: ../");
}

TEST_F(ExecutorTest, ListPatternsMayNotLeaveTheDirectory) {
  EXPECT_EQ(executor.execute_legacy("list_files", Json{{"path", "src"}, {"pattern", "../*"}}),
            "Error: Invalid pattern '../*': '..' may not climb out of the directory");
  EXPECT_EQ(executor.execute_legacy("list_files", Json{{"path", "."}, {"pattern", "/etc/*"}}),
            "Error: Invalid pattern '/etc/*': absolute patterns are not allowed");
}

TEST_F(ExecutorTest, ContainmentAcceptsPathsInsideEvenWhenMissing) {
  for (const char* path : {".", "", "src/app.txt", "src/new/file.txt", "src/../notes.txt"})
    EXPECT_EQ(ex::_validate_path_in_repo(path, executor.repo_root()), std::nullopt) << path;
  EXPECT_EQ(ex::_validate_path_in_repo((repo.root() / "src/app.txt").string(), executor.repo_root()), std::nullopt);
  // An absolute path inside reaches the file tool as written.
  EXPECT_EQ(executor.execute_legacy("read_file", Json{{"path", (repo.root() / "src/app.txt").string()}}),
            "hello world\n");
}

TEST_F(ExecutorTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  EXPECT_EQ(executor.execute_legacy("rm_rf", Json::object()), "Error: Unknown tool: rm_rf");
  EXPECT_EQ(executor.execute_legacy("git_diff", Json{{"head", "HEAD"}}), "Error: Missing required argument: base");
  EXPECT_EQ(executor.execute_legacy("read_file", Json::object()), "Error: Missing required argument: path");
  for (const Json& args : {Json{{"base", "--output=/tmp/x"}, {"head", "HEAD"}}, Json{{"base", "HEAD"}, {"head", "-R"}}}) {
    const std::string out = executor.execute_legacy("git_diff", args);
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    const std::string named = args["base"].get<std::string>()[0] == '-' ? "base" : "head";
    EXPECT_NE(out.find(named), std::string::npos) << out;
  }
  for (const Json& n : {Json("3; rm -rf /"), Json(-1), Json(2.5), Json("")}) {
    const std::string out = executor.execute_legacy("git_log", Json{{"n", n}});
    EXPECT_EQ(out.rfind("Error: Invalid n", 0), 0u) << n.dump() << " -> " << out;
  }
}

TEST_F(ExecutorTest, DefaultsAndCallerValues) {
  const std::string all = executor.execute_legacy("read_file", Json{{"path", "notes.txt"}});
  EXPECT_EQ(count_lines_starting(all, "line "), 500);
  const std::string twenty = executor.execute_legacy("read_file", Json{{"path", "notes.txt"}, {"max_lines", 20}});
  EXPECT_EQ(count_lines_starting(twenty, "line "), 20);
  EXPECT_EQ(executor.execute_legacy("read_file_chunked", Json{{"path", "notes.txt"}, {"start_line", 599}}),
            "line 599\nline 600\n");

  // grep searches the whole repository by default, 100 matches at most.
  const std::string matches = executor.execute_legacy("grep", Json{{"pattern", "^line \\d+$"}});
  EXPECT_EQ(count_lines_starting(matches, "notes.txt:"), 100);

  repo.commit("first");
  for (int i = 0; i < 6; ++i) {
    repo.write("notes.txt", std::to_string(i));
    repo.commit("more " + std::to_string(i));
  }
  EXPECT_EQ(count_lines_starting(executor.execute_legacy("git_log", Json::object()), ""), 5);
  EXPECT_EQ(count_lines_starting(executor.execute_legacy("git_log", Json{{"n", 3}}), ""), 3);
  EXPECT_EQ(count_lines_starting(executor.execute_legacy("git_log", Json{{"n", "3"}}), ""), 3);
  // git_status takes no argument and ignores what it is given.
  const std::string status = executor.execute_legacy("git_status", Json{{"path", "../../etc"}, {"x", 1}});
  EXPECT_EQ(status.rfind("Error", 0), std::string::npos) << status;
}

TEST_F(ExecutorTest, ResultsRenderAsOneText) {
  EXPECT_EQ(executor.execute_legacy("list_files", Json{{"path", "src"}, {"pattern", "*.md"}}), "(no files found)");
  EXPECT_EQ(executor.execute_legacy("list_files", Json{{"path", "src"}}), "src/app.txt");
  EXPECT_EQ(executor.execute_legacy("grep", Json{{"pattern", "no such text"}}), "No matches found");
  EXPECT_EQ(executor.execute_legacy("grep", Json{{"pattern", "hello"}, {"path", "src"}}), "src/app.txt:1:hello world");
  EXPECT_EQ(executor.execute_legacy("read_file", Json{{"path", "missing.txt"}}), "Error: File not found: missing.txt");
  // A tool that throws comes back as "Error: " and its message.
  EXPECT_EQ(executor.execute_legacy("read_file", Json{{"path", "notes.txt"}, {"max_lines", "many"}}),
            "Error: max_lines must be an integer, not many");
}

TEST_F(ExecutorTest, PathologicalSearchPatternStopsAtTheMatchLimit) {
  repo.write("src/long.txt", std::string(40, 'a') + "!\n");
  const std::string out = executor.execute_legacy("grep", Json{{"pattern", "(a+)+$"}, {"path", "src/long.txt"}});
  EXPECT_EQ(out.rfind("Error: Search pattern is too complex", 0), 0u) << out;
  EXPECT_EQ(executor.execute_legacy("grep", Json{{"pattern", "(unclosed"}}).rfind("Error: Invalid pattern: ", 0), 0u);
}

TEST_F(ExecutorTest, DynamicModeRegistersAndCallsTools) {
  int calls = 0;
  executor.register_tool("echo", [&](const stdfs::path& root, const Json& args) {
    ++calls;
    return ex::ToolResult{true, Json{{"root", root.string()}, {"args", args}}, std::nullopt};
  });
  executor.register_tool("boom", [](const stdfs::path&, const Json&) -> ex::ToolResult {
    throw std::runtime_error("tool exploded");
  });
  executor.register_tool("read_file", [](const stdfs::path&, const Json&) { return ex::ToolResult{true, "mine", {}}; });

  const ex::ToolResult echo = executor.execute("echo", Json{{"x", 1}});
  EXPECT_EQ(echo, (ex::ToolResult{true, Json{{"root", executor.repo_root().string()}, {"args", {{"x", 1}}}}, std::nullopt}));
  EXPECT_EQ(executor.execute("git_status"), (ex::ToolResult{false, nullptr, "Unknown tool: git_status"}));
  EXPECT_EQ(executor.execute("boom"), (ex::ToolResult{false, nullptr, "tool exploded"}));

  const ex::ToolResult duplicate = executor.execute("echo", Json{{"repo_root", "/"}});
  EXPECT_FALSE(duplicate.success);
  EXPECT_NE(duplicate.error.value_or("").find("repo_root"), std::string::npos);
  EXPECT_EQ(calls, 1);

  // The legacy mode serves only its own table.
  EXPECT_EQ(executor.execute_legacy("echo", Json::object()), "Error: Unknown tool: echo");
  EXPECT_EQ(executor.execute_legacy("read_file", Json{{"path", "src/app.txt"}}), "hello world\n");

  const std::vector<std::string> want{"boom", "echo", "git_diff", "git_log", "git_status", "grep",
                                      "list_files", "read_file", "read_file_chunked"};
  EXPECT_EQ(executor.list_tools(), want);
}

TEST(Executor, RootIsMadeCanonical) {
  TempRepo repo;
  repo.write("sub/x.txt", "x");
  const ex::ToolExecutor executor(repo.root() / "sub" / "..");
  EXPECT_EQ(executor.repo_root(), stdfs::canonical(repo.root()));
  EXPECT_EQ(ex::TOOL_SPECS().size(), 7u);
}
