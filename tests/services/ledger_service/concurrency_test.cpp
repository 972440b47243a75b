// Several processes appending to one ledger at once serialise on its lock,
// so the chain they leave is whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "services/ledger_service/fixture.hpp"

namespace vorbix::testing {
namespace {

constexpr int PROCESSES = 8;
constexpr int APPENDS_EACH = 50;

// One child's appends. The lock is taken by polling, so a writer that loops
// straight back into append would re-take it before the sleeping pollers
// wake; real appenders are separate hook processes, so each child pauses a
// few milliseconds between its appends, as they would.
int append_many(const stdfs::path& root, int writer) {
  std::minstd_rand pause(static_cast<unsigned>(writer) + 1);
  try {
    for (int i = 0; i < APPENDS_EACH; ++i) {
      ledger::append(root, "shared", "milestone", Json{{"kind", "review-clean"}, {"writer", writer}, {"i", i}},
                     {.agent = "aider", .session_id = "s" + std::to_string(writer)});
      ::usleep(static_cast<useconds_t>(1000 * (pause() % 20)));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer %d: %s\n", writer, e.what());
    return 1;
  }
  return 0;
}

TEST_F(LedgerTest, EightProcessesAppendingAtOnceLeaveOneIntactChain) {
  platform::time::set_now_for_tests(std::nullopt);
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(append_many(root(), p));  // never return into the test runner
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }

  std::stringstream ss(file_text(ledger_file("shared")));
  int line_count = 0;
  for (std::string line; std::getline(ss, line); ++line_count) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(line_count, PROCESSES * APPENDS_EACH);
  const auto records = ledger::read(root(), "shared");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(PROCESSES * APPENDS_EACH));
  const auto verdict = ledger::verify_chain(records);
  EXPECT_TRUE(verdict.ok) << "first break at seq " << verdict.first_bad_seq.value_or(-1);
}

}  // namespace
}  // namespace vorbix::testing
