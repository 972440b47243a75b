// The post-commit run killed with its process group at random moments over a
// few dozen real commits: afterwards every commit is recorded once, and the
// syncs deliver each once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/durable_road.hpp"

namespace vorbix::testing {
namespace {

TEST(PostCommitKills, EveryCommitIsRecordedAndUploadedOnceAfterRandomKills) {
  DurableRoad road;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, 0.6);
  // The hook's uploads go nowhere while the kills fall, so that a kill
  // between delivery and its mark cannot send a record twice; the records
  // are what the kills aim at.
  const std::map<std::string, std::string> offline = {{"VORBIX_API_URL", "http://127.0.0.1:9"}};

  std::vector<std::string> made;
  int killed = 0;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    road.stage(name);
    std::map<std::string, std::string> env = offline;
    if (i % 3 == 2) {
      env["SKIP_ATTESTATION"] = "1";
    } else {
      road.attest();
    }
    road.kill_next_post_commit_after(moment(random));
    killed += road.sh("git commit -q -m 'change " + std::to_string(i) + "'", env).status != 0 ? 1 : 0;
    const std::string head = road.head();
    ASSERT_TRUE(made.empty() || head != made.back()) << "commit " << i << " was not made (seed " << seed << ")";
    made.push_back(head);
  }

  EXPECT_GT(killed, 0) << "no kill landed (seed " << seed << ")";

  // What a user does next: a sync, a session start's walk, a sync.
  for (const char* step : {"vorbix sync", "vorbix sync --catch-up", "vorbix sync"}) {
    const Outcome o = road.sh(step);
    EXPECT_EQ(o.status, 0) << step << " (seed " << seed << ")\n" << o.all();
  }
  for (const std::string& sha : made) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha << " (seed " << seed << ")";
    EXPECT_EQ(road.uploads_of(sha), 1) << sha << " (seed " << seed << ")";
  }
}

}  // namespace
}  // namespace vorbix::testing
