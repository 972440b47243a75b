#include "vorbix/cli/root/cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "support/temp_dirs.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/cli/root/commands.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/version.hpp"

using vorbix::testing::run_vorbix;

TEST(Cli, TheBuildsNameAddsTheCommitOfItsSource) {
  struct Case {
    std::string commit, name;
  };
  const Case cases[] = {
      {"1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b", "0.1.0+g1a2b3c4d5e6f"},
      {"1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1a2b3c4d5e6f7a8b9c0d", "0.1.0+g1a2b3c4d5e6f"},  // sha256 ids
      {"abc123", "0.1.0+gabc123"},
      {"", "0.1.0"},                 // a source outside git
      {"not a commit", "0.1.0"},
      {"1A2B3C4D5E6F", "0.1.0"},     // git prints ids in lowercase only
  };
  for (const auto& c : cases) EXPECT_EQ(vorbix::build_name("0.1.0", c.commit), c.name) << c.commit;
  EXPECT_NE(vorbix::build_name("0.1.0", "aaaaaaaaaaaa"), vorbix::build_name("0.1.0", "bbbbbbbbbbbb"));
}

TEST(Cli, VersionHelpAndUsageErrorsOfTheBinary) {
  auto version = run_vorbix({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vorbix " + vorbix::build_id() + "\n");
  // Built from this clone: the name carries the commit the source is at.
  const auto head = vorbix::platform::process::run(
      {"git", "-C", vorbix::testing::source_dir().string(), "rev-parse", "--show-toplevel", "HEAD"});
  if (head.exit_code == 0 && head.out.find(vorbix::testing::source_dir().string() + "\n") == 0) {
    const std::string commit = head.out.substr(head.out.find('\n') + 1, 12);
    EXPECT_EQ(version.out, std::string("vorbix ") + vorbix::__version__ + "+g" + commit + "\n");
  }

  auto help = run_vorbix({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos);

  auto bogus = run_vorbix({"--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_TRUE(bogus.out.empty());
  EXPECT_EQ(bogus.err.rfind("Usage: vorbix", 0), 0u) << bogus.err;
  EXPECT_NE(bogus.err.find("Error: no such option: --bogus"), std::string::npos) << bogus.err;
}

// The agents' tool rows skip the parser in the words their rows use; every
// other spelling of them is the parser's, which answers the same or refuses.
TEST(Cli, TheToolRowsAnswerAlikeInEverySpellingTheParserTakes) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"check", "--from-hook"}, 0, "{}\n"},
      {{"check", "--from-hook", "--agent", "gemini-cli"}, 0, "{}\n"},
      {{"check", "--agent", "gemini-cli", "--from-hook"}, 0, "{}\n"},
      {{"check", "--from-hook", "--agent=gemini-cli"}, 0, "{}\n"},
      {{"attest", "add", "--from-hook", "--agent", "gemini-cli"}, 0, "{}\n"},
      {{"attest", "add", "--from-hook", "--agent", "claude-code"}, 0, ""},
      {{"attest", "add", "--from-hook", "--agent", "claude-code", "--user"}, 0, ""},
      {{"attest", "add", "--from-hook"}, 0, ""},
      {{"check", "--from-hook", "--agent"}, 2, ""},
      {{"check", "--from-hook", "--agent", "gemini-cli", "--bogus"}, 2, ""},
      {{"attest", "add", "--from-hook", "--agent", "gemini-cli", "extra"}, 2, ""},
  };
  vorbix::testing::RunOptions options;
  options.cwd = dir.path();
  // A tool call that is no shell call: every row lets it pass.
  options.stdin_data = R"({"session_id": "s", "cwd": ")" + dir.path().string() +
                       R"(", "tool_name": "read_file", "tool_input": {"path": "a"}})";
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    const auto r = run_vorbix(c.args, options);
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_EQ(r.out, c.out) << line;
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("Usage: vorbix", 0), 0u) << line << r.err;
    }
  }
}

TEST(Cli, CommandTreeNamesTheRootAndEveryAttachedCommand) {
  vorbix::cli::CommandNode tree = vorbix::cli::command_tree();
  EXPECT_EQ(tree.name, "vorbix");
  EXPECT_FALSE(tree.hidden);
  for (const auto& child : tree.children) {
    EXPECT_FALSE(child.name.empty());
    EXPECT_EQ(tree.find(child.name), &child);
  }
  EXPECT_EQ(tree.find("no-such-command"), nullptr);
}

// A run attaches only the module listed for its command word, so each listed
// module must attach exactly that one top-level command.
TEST(Cli, EachListedModuleAttachesExactlyItsCommandWord) {
  int listed = 0;
  for (const auto& module : vorbix::cli::detail::command_modules()) {
    if (module.word.empty()) continue;
    ++listed;
    auto root = vorbix::cli::make_root();
    module.attach(*root);
    std::vector<std::string> names;
    for (const CLI::App* sub : root->get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
    EXPECT_EQ(names, std::vector<std::string>{std::string(module.word)}) << module.name;
  }
  EXPECT_GT(listed, 0);
}

// Through the binary, a listed command, an unlisted word and a lone --version
// behave as with every command attached.
TEST(Cli, RunsWithOnlyTheNamedCommandAttached) {
  auto ledger_help = run_vorbix({"ledger", "--help"});
  EXPECT_EQ(ledger_help.status, 0) << ledger_help.err;
  EXPECT_NE(ledger_help.out.find("process"), std::string::npos) << ledger_help.out;

  auto unknown = run_vorbix({"no-such-command"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("Usage: vorbix [OPTIONS] COMMAND [ARGS]...", 0), 0u) << unknown.err;

  auto help = run_vorbix({"--help"});
  for (const auto& module : vorbix::cli::detail::command_modules())
    if (!module.word.empty() && module.word[0] != '_') {
      EXPECT_NE(help.out.find("  " + std::string(module.word) + " "), std::string::npos) << module.word;
    }
}

// Every command, hidden ones too, answers `help <command>` and `-h` with its
// own help, in this system's words only.
TEST(Cli, EveryCommandAnswersHelpAndDashH) {
  std::vector<std::vector<std::string>> paths;
  const std::function<void(const vorbix::cli::CommandNode&, std::vector<std::string>)> walk =
      [&](const vorbix::cli::CommandNode& node, std::vector<std::string> path) {
        for (const auto& child : node.children) {
          std::vector<std::string> words = path;
          words.push_back(child.name);
          paths.push_back(words);
          walk(child, words);
        }
      };
  walk(vorbix::cli::command_tree(), {});
  ASSERT_GT(paths.size(), 40u);
  const std::vector<std::pair<std::regex, std::string>> internal = {
      {std::regex("``"), "double backticks"},
      {std::regex("NEVER"), "a shouted rule"},
      {std::regex("`make |make [a-z-]+`"), "a make target"},
      {std::regex("[\\s=]\\$\\([a-z]"), "an unquoted $(...)"},
      {std::regex("\\b[a-z]+_[a-z_]+\\.[a-z_]+\\b"), "a module's function"},
      {std::regex("\\([A-Z][a-z]+ [a-z]+\\)|\\([a-z]+ producer\\)"), "a name from elsewhere"},
  };
  struct Answers {
    vorbix::testing::RunResult by_flag, by_help;
  };
  // Four at a time: each answer is a start of the sanitized binary.
  std::vector<std::future<Answers>> running;
  std::vector<Answers> answers;
  for (const auto& path : paths) {
    running.push_back(std::async(std::launch::async, [path] {
      std::vector<std::string> dash_h = path;
      dash_h.push_back("-h");
      std::vector<std::string> asked = {"help"};
      asked.insert(asked.end(), path.begin(), path.end());
      return Answers{run_vorbix(dash_h), run_vorbix(asked)};
    }));
    if (running.size() == 4 || &path == &paths.back()) {
      for (auto& answer : running) answers.push_back(answer.get());
      running.clear();
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& [by_flag, by_help] = answers[i];
    std::string line;
    for (const auto& word : paths[i]) line += (line.empty() ? "" : " ") + word;
    SCOPED_TRACE(line);
    EXPECT_EQ(by_flag.status, 0) << by_flag.err;
    EXPECT_NE(by_flag.out.find("Usage: vorbix " + line), std::string::npos) << by_flag.out;
    for (const auto& [pattern, what] : internal)
      EXPECT_FALSE(std::regex_search(by_flag.out, pattern)) << what << " in:\n" << by_flag.out;
    // `help rules` is the help group's own topic.
    if (paths[i] == std::vector<std::string>{"rules"}) continue;
    EXPECT_EQ(by_help.status, 0) << by_help.err;
    EXPECT_EQ(by_help.out, by_flag.out);
  }
  // The help group's own topic stays its own.
  const auto topic = run_vorbix({"help", "rules"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_NE(topic.out.find("Rule types"), std::string::npos) << topic.out;
  EXPECT_EQ(run_vorbix({"help", "no-such-command"}).status, 2);
}

// Ctrl-C during a child that runs in its own process group: the host ends
// the command with "Aborted." and 130, and the child's group is gone.
TEST(Cli, InterruptKillsTheRunningChildAndExits130) {
  vorbix::testing::TempDir dir;
  const auto pid_file = dir.path() / "child.pid";
  vorbix::cli::detail::set_test_commands([&](CLI::App& root) {
    vorbix::cli::add_command(root, "wait-child", "Runs a long child.", [&] {
      vorbix::platform::process::RunOptions options;
      options.timeout = 60;
      vorbix::platform::process::run({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"}, options);
    });
  });
  std::thread interrupter([&] {
    while (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
  });
  ::testing::internal::CaptureStderr();
  const int status = vorbix::cli::main(std::vector<std::string>{"wait-child"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  interrupter.join();
  vorbix::cli::detail::set_test_commands(nullptr);
  vorbix::platform::errors::clear_interrupt();

  EXPECT_EQ(status, 130);
  EXPECT_EQ(err, "\nAborted.\n");
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(-child, 0), -1) << "the child's process group still exists";
  EXPECT_EQ(errno, ESRCH);
}

// A crash in a work tree, where core files land and `git add -A` takes them:
// the binary dumps no core, however the shell's limit is set.
TEST(Cli, ACrashLeavesNoCoreFile) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core files do not land in the current directory here: " << pattern
                 << " (as root, sysctl kernel.core_pattern=core lets this test run)";
  vorbix::testing::TempDir dir;
  vorbix::platform::process::RunOptions options;
  options.cwd = dir.path();
  options.timeout = 60;
  // The sanitizers would turn dumps off themselves; here they must not.
  options.env_set["ASAN_OPTIONS"] = "disable_coredump=0:detect_leaks=0";
  // The hook check waits on its stdin, which `sleep` holds open.
  const auto r = vorbix::platform::process::run(
      {"sh", "-c",
       "ulimit -c unlimited || exit 77; sleep 30 | '" + vorbix::testing::vorbix_binary().string() +
           "' check --from-hook & pid=$!; sleep 1; kill -ABRT $pid; wait $pid; echo $?; kill 0 2>/dev/null; :"},
      options);
  if (r.exit_code == 77)
    GTEST_SKIP() << "the core limit cannot be raised here (a hard limit above 0, ulimit -Hc, lets this test run)";
  EXPECT_EQ(r.out.substr(0, 3), "134") << r.out << r.err;  // killed by SIGABRT
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ADD_FAILURE() << "left " << entry.path().filename();
}
