/*
 * Runs real child processes to check starting, capturing, streaming, time limits, interruption and
 * detaching, as well as the lookups in PATH, the environment and /proc. Each test gets its own
 * directory, and small shell scripts play the child. Several tests would hang or run for 30
 * seconds if the behaviour broke, so they also measure the time taken. The tests that count
 * children rely on every earlier child having been reaped.
 */
#include "vorbix/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/time.hpp"

// Designated initialisers of option structs name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace proc = vorbix::platform::process;
namespace stdfs = std::filesystem;
using vorbix::platform::time::monotonic;

namespace {

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test runs from sharing a directory.
    dir_ = stdfs::temp_directory_path() /
           ("vorbix-process-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// Gone, or a zombie waiting for a reaper that is not us.
bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself contain ")", so the last one is searched for. In "42 (a) b)
  // Z 1" the state letter stands two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
  const double end = monotonic() + seconds;
  while (monotonic() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return cond();
}

}  // namespace

TEST_F(Process, ExitCodesAndCapturedStreams) {
  // The child killed by a signal has no exit code of its own and reports -1, though it did start.
  const struct {
    std::vector<std::string> argv;
    int exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "exit 3"}, 3, "", ""},
      {{"sh", "-c", "printf 'out'; printf 'err' >&2; exit 1"}, 1, "out", "err"},
      {{"sh", "-c", "kill -9 $$"}, -1, "", ""},
      {{"/bin/echo", "a b", "c"}, 0, "a b c\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = proc::run(c.argv);
    EXPECT_TRUE(r.started) << c.argv.back();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST_F(Process, ProgramsThatCannotStart) {
  // An empty command, an unknown name, a missing path and a directory all have to fail in the same
  // way.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {}, {"vorbix-no-such-program-xyz"}, {(dir_ / "missing").string()}, {dir_.string()}}) {
    int notices = 0;
    proc::RunOptions options;
    options.started = [&] { ++notices; };
    const auto r = proc::run(argv, options);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(notices, 1) << "told once that nothing runs";
  }
  // A missing working directory also counts as not started, although the program itself exists.
  EXPECT_FALSE(proc::run({"pwd"}, {.cwd = dir_ / "missing"}).started);
}

// The start is told while the child runs: this child waits for the file
// the notice writes, and would run out its time otherwise.
TEST_F(Process, TheStartIsToldWhileTheChildRuns) {
  const auto flag = dir_ / "started";
  int notices = 0;
  proc::RunOptions options;
  options.timeout = 10;
  options.started = [&] {
    ++notices;
    std::ofstream(flag) << "x";
  };
  const auto r = proc::run_streaming(
      {"sh", "-c", "while [ ! -f '" + flag.string() + "' ]; do sleep 0.01; done; echo ran"}, options,
      [](std::string_view) { return true; });
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(notices, 1);
}

TEST_F(Process, TimeoutKillsTheWholeGroup) {
  const double start = monotonic();
  // The shell prints the id of its background sleep, and both sleeps inherit the output pipe. If
  // only the shell were killed, the pipe would stay open for the full 30 seconds.
  const auto r = proc::run({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, {.timeout = 0.5});
  const double took = monotonic() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(took, 5.0);
  EXPECT_GE(took, 0.5);
  // The background sleep held the output pipe; it died with its group.
  const pid_t background = std::stoi(r.out);
  // The killed process may be gone or wait briefly as a zombie for its new parent, so it is polled
  // for.
  EXPECT_TRUE(wait_until([&] { return is_dead(background); }, 5.0));
}

TEST_F(Process, LargeStreamsAndStdinDoNotDeadlock) {
  // At 3 MiB the input is far larger than a pipe holds: cat blocks on its output unless that is
  // read while the input is still being written. The repeating alphabet shows lost or misplaced
  // bytes.
  std::string input(3 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  const auto echoed = proc::run({"cat"}, {.timeout = 60, .stdin_data = input});
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.out, input);

  // The shell keeps stdout open while the second head fills stderr, so reading one stream to its
  // end before the other would never finish.
  const auto both = proc::run({"sh", "-c", "head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2"}, {.timeout = 60});
  EXPECT_TRUE(both.ok());
  EXPECT_EQ(both.out.size(), 2000000u);
  EXPECT_EQ(both.err.size(), 1500000u);

  // The cap shortens what is kept, not what the child may write, so the child still ends normally.
  const auto capped = proc::run({"sh", "-c", "head -c 300000 /dev/zero"}, {.max_output = 1000});
  EXPECT_TRUE(capped.ok());
  EXPECT_EQ(capped.out.size(), 1000u);

  // A child that never reads its input still finishes.
  const auto ignores = proc::run({"true"}, {.stdin_data = std::string(1 << 20, 'x')});
  EXPECT_TRUE(ignores.ok());
  // Empty input has to reach the child as end of file; otherwise read would wait forever.
  EXPECT_EQ(proc::run({"sh", "-c", "read line; echo \"[$line]\""}, {.stdin_data = ""}).out, "[]\n");
}

TEST_F(Process, EnvironmentAndWorkingDirectory) {
  ::setenv("VORBIX_PROCESS_TEST_GONE", "present", 1);
  // The form ${NAME-unset} prints "unset" only when the variable doesn't exist, so setting it to
  // an empty string would not pass.
  const auto r = proc::run({"sh", "-c", "echo \"$VORBIX_A|${VORBIX_PROCESS_TEST_GONE-unset}\"; pwd"},
                           {.cwd = dir_, .env_set = {{"VORBIX_A", "x y"}}, .env_unset = {"VORBIX_PROCESS_TEST_GONE"}});
  ::unsetenv("VORBIX_PROCESS_TEST_GONE");
  EXPECT_EQ(r.out, "x y|unset\n" + stdfs::canonical(dir_).string() + "\n");

  // PATH given to the child is also where the program is looked up.
  stdfs::create_directories(dir_ / "bin");
  // The file is closed at the end of this statement; Linux refuses to run a program that is still
  // open for writing.
  std::ofstream(dir_ / "bin" / "vorbix-fake-tool") << "#!/bin/sh\necho fake \"$@\"\n";
  stdfs::permissions(dir_ / "bin" / "vorbix-fake-tool", stdfs::perms(0755));
  const auto fake = proc::run({"vorbix-fake-tool", "arg"}, {.env_set = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(fake.out, "fake arg\n");
}

TEST_F(Process, StreamingDeliversChunksAndCanStop) {
  std::string seen;
  // Stdout goes to the callback alone, so the result's out stays empty while stderr is still
  // collected.
  const auto all = proc::run_streaming({"sh", "-c", "head -c 500000 /dev/zero; echo oops >&2"}, {},
                                       [&](std::string_view chunk) {
                                         seen.append(chunk);
                                         return true;
                                       });
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(seen.size(), 500000u);
  EXPECT_TRUE(all.out.empty());
  EXPECT_EQ(all.err, "oops\n");

  const double start = monotonic();
  // The child never ends by itself. Returning false at the first chunk must stop it, and that is
  // neither a timeout nor a success.
  const auto stopped = proc::run_streaming({"sh", "-c", "while :; do echo line; done"}, {.timeout = 30},
                                           [](std::string_view) { return false; });
  EXPECT_LT(monotonic() - start, 10.0);
  EXPECT_TRUE(stopped.started);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_FALSE(stopped.ok());
}

TEST_F(Process, InterruptKillsTheChildAndThrows) {
  vorbix::platform::errors::install_interrupt_handler();
  // The interrupt flag is shared by the process, so it is cleared before the run and again
  // afterwards to keep other tests unaffected.
  vorbix::platform::errors::clear_interrupt();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGINT);
  });
  const double start = monotonic();
  EXPECT_THROW(proc::run({"sleep", "30"}, {.timeout = 60}), vorbix::Interrupted);
  sender.join();
  vorbix::platform::errors::clear_interrupt();
  EXPECT_LT(monotonic() - start, 10.0);
  // With no children left waitpid gives -1; 0 would mean one still runs, and a positive id one
  // that was never reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST_F(Process, ConcurrentRunsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        // The word reaches the child both as input and as $0, so "2-7" comes back as "2-72-7".
        // Pipes mixed up between threads would break the match.
        const auto r = proc::run({"sh", "-c", "cat; echo \"$0\"", word}, {.timeout = 30, .stdin_data = word});
        if (r.ok() && r.out == word + word + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
}

TEST_F(Process, DetachedChildRunsInItsOwnSessionAndIsNeverOurZombie) {
  const auto marker = dir_ / "pid";
  // The id is written under another name and then moved, so once the marker exists its content is
  // complete.
  ASSERT_TRUE(proc::spawn_detached({"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && sleep 5"}, dir_,
                                   {{"VORBIX_DETACHED", "1"}}));
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(marker); }, 10.0));
  pid_t pid = 0;
  std::ifstream(marker) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(stdfs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  // The detached process runs on but isn't our child, so there is nothing to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  ::kill(pid, SIGKILL);

  // Detaching must not hide a failed start: an unknown program, a missing directory and an empty
  // command each return false.
  EXPECT_FALSE(proc::spawn_detached({"vorbix-no-such-program-xyz"}));
  EXPECT_FALSE(proc::spawn_detached({"true"}, dir_ / "missing"));
  EXPECT_FALSE(proc::spawn_detached({}));
}

TEST_F(Process, LookupsAndEnvironment) {
  const auto sh = proc::which("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(proc::which("vorbix-no-such-program-xyz"), std::nullopt);
  // A new file gets no execute permission, so it isn't accepted even when named by its full path.
  std::ofstream(dir_ / "plain") << "not executable";
  EXPECT_EQ(proc::which((dir_ / "plain").string()), std::nullopt);
  EXPECT_EQ(proc::which(sh->string()), *sh);

  EXPECT_EQ(proc::self_executable().filename(), "test_platform");
  ::setenv("VORBIX_PROCESS_TEST_VAR", "v", 1);
  EXPECT_EQ(proc::getenv("VORBIX_PROCESS_TEST_VAR"), "v");
  ::unsetenv("VORBIX_PROCESS_TEST_VAR");
  EXPECT_EQ(proc::getenv("VORBIX_PROCESS_TEST_VAR"), std::nullopt);
}

// /proc's view of a process: its name may hold blanks and parentheses, and
// the fields after it are still read; a process that is gone has none.
TEST_F(Process, AProcessStatReadsPastANameWithParentheses) {
  // Linux thread names take at most 16 bytes with their NUL, so the buffer always stays
  // terminated.
  char kept[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, kept), 0);
  // Cutting at the first ")" would give the name "a" and shift the fields after it. The old name
  // is restored before the checks.
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) (b c"), 0);
  const std::optional<proc::ProcessStat> stat = proc::process_stat(::getpid());
  const std::optional<proc::ProcessLine> line = proc::process_line(::getpid());
  ::prctl(PR_SET_NAME, kept);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->name, "a) (b c");
  EXPECT_EQ(stat->parent, ::getppid());
  EXPECT_GT(stat->start, 0u);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->parent, ::getppid());
  EXPECT_FALSE(line->argv.empty());

  const pid_t gone = ::fork();
  // _exit leaves at once, so the child doesn't run the test program's exit handlers or flush its
  // copied buffers. Until it is reaped below it would still have an entry in /proc.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(proc::process_stat(gone), std::nullopt);
  EXPECT_EQ(proc::process_stat(0), std::nullopt);
}
