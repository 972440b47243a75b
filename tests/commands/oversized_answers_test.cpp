// A service that answers with more than anyone should hold: a gigabyte, an
// endless stream, a drip. The command that asked fails with the reason and
// stays small; the hook stays within its budget as well.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "commands/sync/sync_fixture.hpp"
#include "support/hostile_server.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

constexpr long kMemoryBoundKb = 100 * 1024;

// The largest resident size any finished child of this test reached.
long peak_child_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

TEST(OversizedAnswers, ProjectListFailsWithTheReasonAndStaysSmall) {
  SyncRepo s;
  for (const HostileBody body : {HostileBody::gigabyte, HostileBody::endless, HostileBody::drip}) {
    SCOPED_TRACE(name_of(body));
    const HostileServer server(body);
    const Outcome r = s.vorbix({"project", "list"}, {{"VORBIX_API_URL", server.url()}});
    EXPECT_EQ(r.status, 1) << r.all();
    if (body == HostileBody::drip) {
      EXPECT_THAT(r.err, HasSubstr("Could not fetch projects: ")) << r.all();
      EXPECT_THAT(r.err, HasSubstr("timed out")) << r.all();
    } else {
      EXPECT_THAT(r.err, HasSubstr("Could not fetch projects: the answer is larger than 32 MB.")) << r.all();
    }
    EXPECT_LT(peak_child_rss_kb(), kMemoryBoundKb);
  }
}

// Without the budget a drip would hold each request for its 30 s timeout;
// with it the whole hook ends in a few seconds, however busy the machine.
TEST(OversizedAnswers, HookSyncStaysWithinItsBudgetAndMemory) {
  SyncRepo s;
  int n = 0;
  for (const HostileBody body : {HostileBody::gigabyte, HostileBody::endless, HostileBody::drip}) {
    SCOPED_TRACE(name_of(body));
    s.stage_change("change-" + std::to_string(++n) + ".txt");
    s.attest(s.valid_attestation());
    ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, HookRepo::path_without_vorbix()).status, 0);
    const HostileServer server(body);
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = s.vorbix({"sync", "--hook"}, {{"VORBIX_API_URL", server.url()}});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + s.repo.head() + ".yaml"));
    EXPECT_LT(peak_child_rss_kb(), kMemoryBoundKb);
  }
}

}  // namespace
}  // namespace vorbix::testing
