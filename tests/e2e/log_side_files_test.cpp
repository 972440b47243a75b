// The log's side files against what a real history leaves: 160 recorded
// commits, the last 20 made while the service was down. Whatever happened
// to the state or the commit filter, the next session start's walk and a
// sync leave one line per commit and send each waiting commit once, and
// nothing else; a file an older version wrote is rebuilt without a word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/durable_road.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_index_internal.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
namespace index = records::log_index;

constexpr int kDelivered = 140;
constexpr int kWaiting = 20;

std::string bytes_of(const stdfs::path& file) { return platform::fs::read_bytes(file); }
void put_bytes(const stdfs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}
// The log's lines cut or put back in place: the file keeps its identity.
void keep_first_lines(const stdfs::path& log, std::size_t keep) {
  const std::string text = bytes_of(log);
  std::size_t at = 0;
  for (std::size_t i = 0; i < keep; ++i) at = text.find('\n', at) + 1;
  stdfs::resize_file(log, at);
}

class LogSideFiles : public ::testing::Test {
 protected:
  DurableRoad road;
  std::vector<std::string> delivered, waiting;
  stdfs::path saved = road.work.path() / "platform-saved";

  void SetUp() override {
    // Most commits made with hooks off and recorded by session starts' walks.
    std::string many;
    for (int i = 0; i < kDelivered; ++i)
      many += "git -c core.hooksPath=/dev/null commit -q --allow-empty -m 'off " + std::to_string(i) + "' && ";
    road.ok(many + "true");
    for (int start = 0; start < 4; ++start) road.ok("vorbix sync --catch-up");
    road.ok("vorbix sync");
    const std::vector<std::string> all =
        platform::text::splitlines(road.sh("git log --format=%H -n " + std::to_string(kDelivered)).out);
    delivered.assign(all.begin(), all.end());
    // The rest through the hooks while the service cannot be reached.
    for (int i = 0; i < kWaiting; ++i) {
      road.stage("w" + std::to_string(i) + ".txt");
      const Outcome o = road.sh("git commit -q -m 'down " + std::to_string(i) + "'",
                                {{"SKIP_ATTESTATION", "1"}, {"VORBIX_API_URL", "http://127.0.0.1:9"}});
      ASSERT_EQ(o.status, 0) << o.all();
      waiting.push_back(road.head());
    }
    for (const std::string& sha : delivered) ASSERT_EQ(road.uploads_of(sha), 1) << sha;
    for (const std::string& sha : waiting) ASSERT_EQ(road.uploads_of(sha), 0) << sha;
    ASSERT_EQ(records::read_log(road.log_path()).size(), static_cast<std::size_t>(kWaiting));
    stdfs::copy(paths::platform_dir(road.clone), saved, stdfs::copy_options::recursive);
  }

  stdfs::path state() const { return index::state_path(road.log_path()); }
  stdfs::path filter() const { return stdfs::path(state().string() + ".shas"); }
  std::size_t filter_bits_bytes() const {
    const std::size_t size = stdfs::file_size(filter()) - index::detail::kBloomHeader;
    return size - size / (index::detail::kBloomBlock + 8) * 8;
  }

  // The repository's files as the history left them, side files as a run
  // writes them for this copy of the log.
  void restore(bool side_files_for_this_log = true) {
    stdfs::remove_all(paths::platform_dir(road.clone));
    stdfs::copy(saved, paths::platform_dir(road.clone), stdfs::copy_options::recursive);
    if (side_files_for_this_log) {
      records::read_log(road.log_path());
      ASSERT_TRUE(index::detail::load_state(state())) << "the state describes the restored log";
    }
    road.fake.clear_requests();
  }

  // A session start's walk and a sync: one line per commit, the waiting
  // commits (and those whose lines the damage took) sent once, nothing else
  // sent, and no word of the side files.
  void expect_settled(const std::string& name, const std::set<std::string>& lost = {}) {
    const Outcome start = road.sh("vorbix sync --catch-up");
    const Outcome sync = road.sh("vorbix sync");
    EXPECT_EQ(start.status, 0) << name << "\n" << start.all();
    EXPECT_EQ(sync.status, 0) << name << "\n" << sync.all();
    for (const Outcome* o : {&start, &sync}) EXPECT_THAT(o->err, ::testing::Not(::testing::HasSubstr("index"))) << name;
    std::map<std::string, int> lines, sent;
    for (const Json& line : road.log_lines()) ++lines[line.value("commit", "")];
    for (const auto& request : road.fake.requests_to("POST", routes::agent_project(DurableRoad::kProject) + "/attestations")) {
      const Json body = platform::json::loads(request.body);
      for (const Json& item : body["attestations"]) ++sent[item.value("commit", "")];
    }
    int twice = 0, resent = 0;
    for (const std::string& sha : delivered) {
      twice += lines[sha] != 1;
      resent += sent[sha] != (lost.count(sha) ? 1 : 0);
    }
    for (const std::string& sha : waiting) {
      EXPECT_EQ(lines[sha], 1) << name << ": " << sha;
      EXPECT_EQ(sent[sha], 1) << name << ": " << sha;
    }
    EXPECT_EQ(twice, 0) << name << ": delivered commits without exactly one line";
    EXPECT_EQ(resent, 0) << name << ": delivered commits sent again";
    EXPECT_EQ(records::read_log(road.log_path()).size(), 0u) << name;
  }

  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  void run(const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
      restore();
      c.apply();
      expect_settled(c.name);
    }
  }
};

TEST_F(LogSideFiles, AFilterThatLiesRecordsNothingTwiceAndSendsEachWaitingCommitOnce) {
  run({
      {"the filter's bits cleared",
       [&] {
         std::string f = bytes_of(filter());
         f.replace(index::detail::kBloomHeader, filter_bits_bytes(), filter_bits_bytes(), '\0');
         put_bytes(filter(), f);
       }},
      {"half the filter's bits cleared",
       [&] {
         std::string f = bytes_of(filter());
         const std::size_t half = filter_bits_bytes() / 2;
         f.replace(index::detail::kBloomHeader + half, half, half, '\0');
         put_bytes(filter(), f);
       }},
      {"the filter zero-filled", [&] { put_bytes(filter(), std::string(stdfs::file_size(filter()), '\0')); }},
      {"the filter cut short", [&] { stdfs::resize_file(filter(), stdfs::file_size(filter()) / 2); }},
      {"the filter deleted", [&] { stdfs::remove(filter()); }},
      {"a wrong filter that proves itself",
       [&] {
         auto s = index::detail::load_state(state());
         index::detail::write_bloom(road.log_path(), *s, std::string(s->bloom_bits / 8, '\0'));
         index::detail::write_state(state(), *s);
       }},
  });
}

TEST_F(LogSideFiles, ADamagedStateIsRebuiltAndEveryWaitingCommitIsSentOnce) {
  run({
      {"a state without one pending entry",
       [&] {
         std::string text = bytes_of(state());
         const std::size_t first = text.find('\n') + 1;
         text.erase(first, text.find('\n', first) + 1 - first);
         const std::string count = "\"pending\": " + std::to_string(kWaiting);
         text.replace(text.find(count), count.size(), "\"pending\": " + std::to_string(kWaiting - 1));
         put_bytes(state(), text);
       }},
      {"side files an older version wrote",
       [&] {
         std::string text = bytes_of(state());
         text.replace(text.find("\"version\": 4"), 12, "\"version\": 3");
         put_bytes(state(), text.substr(0, text.rfind("\nend ") + 4) + "\n");
         std::string f = bytes_of(filter());
         f[7] = '1';
         put_bytes(filter(), f.substr(0, index::detail::kBloomHeader + filter_bits_bytes()));
       }},
      {"the state zero-filled", [&] { put_bytes(state(), std::string(stdfs::file_size(state()), '\0')); }},
      {"the state cut short", [&] { stdfs::resize_file(state(), stdfs::file_size(state()) / 2); }},
      {"the state deleted", [&] { stdfs::remove(state()); }},
      {"an older state of this log",
       [&] {
         const std::string full = bytes_of(road.log_path());
         stdfs::remove(state());
         keep_first_lines(road.log_path(), kDelivered + kWaiting - 5);
         records::read_log(road.log_path());
         const std::string older = bytes_of(state()), older_filter = bytes_of(filter());
         std::ofstream(road.log_path(), std::ios::binary | std::ios::app)
             << full.substr(stdfs::file_size(road.log_path()));
         stdfs::remove(state());
         records::read_log(road.log_path());
         put_bytes(state(), older);
         put_bytes(filter(), older_filter);
       }},
  });
  // Side files that describe another copy of the log, or more of it than
  // there is: the lines the log lost are recorded and sent again, once.
  restore(/*side_files_for_this_log=*/false);
  expect_settled("the side files of another copy of the log");
  restore();
  const std::vector<std::string> lines = platform::text::splitlines(bytes_of(road.log_path()));
  std::set<std::string> lost;
  for (std::size_t i = lines.size() - 3; i < lines.size(); ++i)
    lost.insert(platform::json::loads(lines[i]).value("commit", ""));
  keep_first_lines(road.log_path(), lines.size() - 3);
  expect_settled("a state newer than the log", lost);
}

}  // namespace
}  // namespace vorbix::testing
