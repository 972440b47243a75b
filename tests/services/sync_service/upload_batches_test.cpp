// Upload of the attestation log: batching by count and bytes, marking synced
// under the log's lock, and what a failed batch leaves behind.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <thread>

#include "services/sync_service/network_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/utils/filelock.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

using Level = platform::log::Level;

// ---- batching

std::vector<Json> items_of_sizes(const std::vector<std::size_t>& sizes) {
  std::vector<Json> items;
  for (std::size_t size : sizes) {
    // {"p": "<pad>"} is 9 bytes plus the padding.
    items.push_back(Json{{"p", std::string(size - 9, 'x')}});
    EXPECT_EQ(platform::json::dumps(items.back()).size(), size);
  }
  return items;
}

std::vector<std::size_t> batch_lengths(const std::vector<std::vector<Json>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& batch : batches) out.push_back(batch.size());
  return out;
}

TEST(SyncChunk, CountAndByteLimits) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t max_count;
    std::size_t max_bytes;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases{
      {"empty input gives no batch", {}, 100, 1000, {}},
      {"exactly the byte budget fits", {400, 600}, 100, 1000, {2}},
      {"one byte over moves the last item", {400, 601}, 100, 1000, {1, 1}},
      {"an oversized item goes alone", {10, 5000, 10}, 100, 1000, {1, 1, 1}},
      {"count limit", {10, 10, 10, 10, 10}, 2, 1000, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_lengths(sync::detail::_chunk_attestations(items_of_sizes(c.sizes), c.max_count, c.max_bytes)),
              c.expected)
        << c.what;
  }
}

TEST(SyncChunk, DefaultLimitsAndOrder) {
  std::vector<Json> items;
  for (int i = 0; i < 101; ++i) items.push_back(Json{{"n", i}});
  auto batches = sync::detail::_chunk_attestations(items);
  ASSERT_EQ(batch_lengths(batches), (std::vector<std::size_t>{100, 1}));
  EXPECT_EQ(batches[0][0]["n"], 0);
  EXPECT_EQ(batches[1][0]["n"], 100);

  // Non-ASCII text is measured escaped, as it travels.
  const auto escaped = sync::detail::_chunk_attestations(
      {Json{{"t", "\xC3\xA9"}}, Json{{"t", "\xC3\xA9"}}}, 100, std::string(R"({"t": "\u00e9"})").size() * 2);
  EXPECT_EQ(batch_lengths(escaped), (std::vector<std::size_t>{2}));
}

// ---- marking

class SyncMark : public SyncFixture {};

TEST_F(SyncMark, RewritesOnlyTheBatchCommitsAndKeepsOddLines) {
  const std::string a = sha_of(1), b = sha_of(2);
  const std::string line_a = platform::json::dumps(Json{{"commit", a}, {"uploaded", false}, {"event", "x"}});
  const auto log_text = [&](const std::string& first) {
    return "\r\n\n" + first + "\r\n" + "not json \xFF\r\n" + "\n" +
           platform::json::dumps(Json{{"commit", b}, {"note", "caf\xC3\xA9"}}) + "\r\n[1, 2]\r\n\n";
  };
  spill(log_path(), log_text(line_a));
  sync::detail::_mark_synced(log_path(), {Json{{"commit", a}}});
  fold_delivery_marks(log_path());

  // Every line but the delivered one as it was, line ends included.
  EXPECT_EQ(slurp(log_path()), log_text(std::string(R"({"commit": ")") + a + R"(", "event": "x", "synced": true})"));
  EXPECT_EQ(std::filesystem::status(log_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SyncMark, MarksEveryLineOfTheCommitAndIgnoresItemsWithoutCommit) {
  const std::string a = sha_of(1);
  write_log({a, sha_of(2), a});
  const std::string before = slurp(log_path());
  sync::detail::_mark_synced(log_path(), {Json{{"event", "no commit"}}});
  EXPECT_EQ(slurp(log_path()), before);

  sync::detail::_mark_synced(log_path(), {Json{{"commit", a}}});
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["synced"], true);
  EXPECT_EQ(lines[1]["synced"], false);
  EXPECT_EQ(lines[2]["synced"], true);
}

TEST_F(SyncMark, WaitsForTheLockAndKeepsWhatTheHolderAppended) {
  const std::string a = sha_of(1);
  write_log({a});
  const std::string appended = platform::json::dumps(Json{{"commit", sha_of(9)}, {"synced", false}});
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    utils::filelock::Locked lock(log_path());
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::fs::append_line(log_path(), appended);
  });
  while (!holding) std::this_thread::yield();
  sync::detail::_mark_synced(log_path(), {Json{{"commit", a}}});
  holder.join();

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["synced"], true);
  EXPECT_EQ(lines[1]["commit"], sha_of(9));
}

TEST_F(SyncMark, WithoutTheLockTheLogIsLeftAlone) {
  write_log({sha_of(1)});
  const std::string before = slurp(log_path());
  utils::filelock::Locked held(log_path());
  ASSERT_TRUE(held.acquired());
  sync::detail::_mark_synced(log_path(), {Json{{"commit", sha_of(1)}}});  // gives up after its 5 s
  EXPECT_EQ(slurp(log_path()), before);
}

// ---- the upload

class SyncUpload : public SyncFixture {
 public:
  sync::UploadResult upload() {
    return sync::upload_attestations("key-1", fake.url(), root(), attestations(), Json(kProject));
  }
  sync::UploadResult upload_with(const sync::UploadScope& scope) {
    return sync::upload_attestations("key-1", fake.url(), root(), attestations(), Json(kProject), {}, scope);
  }
  // The log's line for a commit, folded.
  Json logged(const std::string& sha) {
    for (const Json& line : log_lines()) {
      if (line.value("commit", "") == sha) return line;
    }
    return nullptr;
  }
  std::vector<RecordedRequest> posts() const {
    return fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  }
  static std::vector<Json> sent_items(const RecordedRequest& request) {
    return Json::parse(request.body)["attestations"].get<std::vector<Json>>();
  }
};

TEST_F(SyncUpload, HundredAndOneLinesGoInTwoRequestsAndAreAllMarked) {
  routes::attestation_upload(fake, kProject);
  std::vector<std::string> shas;
  for (int i = 0; i < 101; ++i) shas.push_back(sha_of(i + 1));
  write_log(shas);

  const auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.already_synced);
  EXPECT_EQ(result.uploaded, 101);
  const auto requests = posts();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sent_items(requests[0]).size(), 100u);
  EXPECT_EQ(sent_items(requests[1]).size(), 1u);
  for (const Json& line : log_lines()) EXPECT_EQ(line["synced"], true) << line.dump();

  // Nothing is pending any more.
  EXPECT_TRUE(upload().already_synced);
  EXPECT_EQ(posts().size(), 2u);
}

// A commit's road: its own record opens the first request, whatever waits
// before it in the log, and a bounded run leaves the rest pending for the
// next one, which sends them all.
TEST_F(SyncUpload, ACommitsOwnRecordGoesFirstAndTheBacklogWaits) {
  routes::attestation_upload(fake, kProject);
  std::vector<std::string> shas;
  for (int i = 0; i < 250; ++i) shas.push_back(sha_of(i + 1));
  write_log(shas);
  const std::string own = shas.back();

  const auto first_sent = [&] { return sent_items(posts().at(0)).at(0)["commit"]; };
  {
    const auto result = upload_with({own, 1});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.uploaded, 100);
    EXPECT_EQ(result.left_pending, 150u);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(first_sent(), own);
    EXPECT_EQ(logged(own)["synced"], true);
    EXPECT_EQ(logged(shas.front())["synced"], true) << "the oldest fill the request";
    EXPECT_NE(logged(shas[200])["synced"], true) << "the rest wait";
  }
  fake.clear_requests();
  const auto rest = upload();
  EXPECT_EQ(rest.uploaded, 150);
  EXPECT_EQ(rest.left_pending, 0u);
  EXPECT_EQ(posts().size(), 2u);
  for (const Json& line : log_lines()) EXPECT_EQ(line["synced"], true) << line.dump();

  // A commit whose record is not pending changes no order.
  write_log({sha_of(900), sha_of(901)});
  fake.clear_requests();
  EXPECT_EQ(upload_with({sha_of(1), 1}).uploaded, 2);
  EXPECT_EQ(first_sent(), sha_of(900));
}

TEST_F(SyncUpload, ABatchLeftUnmarkedIsNotCountedAsUploaded) {
  routes::attestation_upload(fake, kProject);
  write_log({sha_of(1), sha_of(2)});
  {
    utils::filelock::Locked held(log_path());  // another writer holds the log
    ASSERT_TRUE(held.acquired());
    const auto result = upload();  // the marker gives up after its 5 s
    EXPECT_EQ(result.uploaded, 0);
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("2 delivered records stay pending"), std::string::npos) << *result.error;
  }
  EXPECT_EQ(records::read_log(log_path()).size(), 2u);
  const auto again = upload();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.uploaded, 2);
  EXPECT_EQ(records::read_log(log_path()).size(), 0u);
}

TEST_F(SyncUpload, DeeplyNestedLinesAreCorruptAndNeverCrashTheUpload) {
  routes::attestation_upload(fake, kProject);
  write_log({sha_of(1)});
  std::ofstream(log_path(), std::ios::app) << std::string(100000, '[') << "\n";
  spill(attestations() / (sha_of(1) + ".ledger.jsonl"), std::string(100000, '{') + "\n");
  EXPECT_EQ(records::read_log(log_path()).corrupt, 1);
  const auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 1);
  EXPECT_FALSE(sent_items(posts().at(0)).at(0).contains("ledger"));
  EXPECT_EQ(records::read_log(log_path()).corrupt, 1) << "the line is carried over as it was";
}

TEST_F(SyncUpload, LinesWithNonFiniteValuesAreSent) {
  routes::attestation_upload(fake, kProject);
  spill(log_path(), "{\"commit\": \"" + sha_of(1) + "\", \"summary\": NaN, \"n\": -Infinity, \"synced\": false}\n");
  const auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_NE(posts()[0].body.find("\"summary\": NaN"), std::string::npos) << posts()[0].body;
  EXPECT_EQ(records::read_log(log_path()).uploaded, 1);
}

TEST_F(SyncUpload, RefusedSecondBatchStopsTheRun) {
  fake.on_sequence("POST", routes::agent_project(kProject) + "/attestations",
                   {json_answer({{"inserted", 100}}), json_answer({{"error", "slow down"}}, 429),
                    json_answer({{"inserted", 100}})});
  std::vector<std::string> shas;
  for (int i = 0; i < 250; ++i) shas.push_back(sha_of(i + 1));
  write_log(shas);

  const auto result = upload();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.uploaded, 100);
  EXPECT_EQ(result.error, "API rate limit exceeded (HTTP 429). Try again shortly.");
  EXPECT_EQ(posts().size(), 2u);  // the third batch never went out
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 250u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["synced"], i < 100) << i;
}

TEST_F(SyncUpload, LineAppendedWhileTheBatchTravelsSurvivesTheMarking) {
  const std::string late = platform::json::dumps(Json{{"commit", sha_of(77)}, {"synced", false}});
  fake.on_handler("POST", routes::agent_project(kProject) + "/attestations", [&](const RecordedRequest&) {
    platform::fs::append_line(log_path(), late);  // another process records a commit meanwhile
    return json_answer({{"inserted", 1}});
  });
  write_log({sha_of(1)});

  EXPECT_TRUE(upload().ok);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["synced"], true);
  EXPECT_EQ(lines[1]["commit"], sha_of(77));
  EXPECT_EQ(lines[1]["synced"], false);
}

// Two runs at once (a commit's hook and the refresh child, say): the second
// starts while the first's request travels, and between them every record
// goes out once, none twice.
TEST_F(SyncUpload, TwoRunsAtOnceSendEachRecordOnce) {
  std::vector<std::string> shas;
  for (int i = 0; i < 150; ++i) shas.push_back(sha_of(i + 1));
  write_log(shas);
  std::thread second;
  std::atomic<int> requests{0};
  sync::UploadResult second_result;
  fake.on_handler("POST", routes::agent_project(kProject) + "/attestations", [&](const RecordedRequest& r) {
    if (requests++ == 0) second = std::thread([&] { second_result = upload(); });
    return json_answer({{"inserted", Json::parse(r.body)["attestations"].size()}});
  });
  const auto first = upload();
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second_result.ok);
  EXPECT_EQ(first.uploaded + second_result.uploaded, 150);
  std::map<std::string, int> sent;
  for (const auto& post : posts())
    for (const Json& item : sent_items(post)) ++sent[item["commit"].get<std::string>()];
  EXPECT_EQ(sent.size(), 150u);
  for (const auto& [sha, times] : sent) EXPECT_EQ(times, 1) << sha;
  for (const Json& line : log_lines()) EXPECT_EQ(line["synced"], true) << line.dump();
}

TEST_F(SyncUpload, ItemsCarryTheArchivedRecordAndLedgerSegment) {
  routes::attestation_upload(fake, kProject);
  const std::string with_files = sha_of(1), embedded = sha_of(2), corrupt = sha_of(3), bad_ledger = sha_of(4);
  std::string log = platform::json::dumps(Json{{"commit", with_files}, {"synced", false}}) + "\n" +
                    platform::json::dumps(Json{{"commit", embedded}, {"raw_attestation", "kept"}, {"ledger", Json::array()},
                                               {"synced", false}}) +
                    "\n" + platform::json::dumps(Json{{"commit", corrupt}, {"synced", false}}) + "\n" +
                    platform::json::dumps(Json{{"commit", bad_ledger}, {"synced", false}}) + "\n" +
                    platform::json::dumps(Json{{"commit", "not-a-sha"}, {"synced", false}}) + "\n";
  spill(log_path(), log);
  spill(attestations() / (with_files + ".yaml"), "---\nsummary: done\nwhen: 2024-01-02\n---\n");
  spill(attestations() / (with_files + ".ledger.jsonl"), "{\"seq\": 1}\n\n{\"seq\": 2}\n");
  spill(attestations() / (embedded + ".yaml"), "summary: [never read\n");
  spill(attestations() / (corrupt + ".yaml"), "summary: [unclosed\n");
  spill(attestations() / (bad_ledger + ".ledger.jsonl"), "{\"seq\": 1}\nnot json\n");

  LogCapture capture;
  const auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.skipped_invalid, 2);  // the bad sha and the corrupt record
  const auto warnings = capture.messages(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Corrupt attestation file " + (attestations() / (corrupt + ".yaml")).string() + ": "),
            std::string::npos);

  const auto items = sent_items(posts().at(0));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (Json{{"commit", with_files},
                            {"synced", false},
                            {"attestation", {{"summary", "done"}, {"when", "2024-01-02"}}},
                            {"ledger", Json::array({{{"seq", 1}}, {{"seq", 2}}})}}));
  EXPECT_EQ(items[1]["raw_attestation"], "kept");
  EXPECT_FALSE(items[1].contains("attestation"));
  EXPECT_EQ(items[1]["ledger"], Json::array());
  EXPECT_EQ(items[2], (Json{{"commit", bad_ledger}, {"synced", false}}));

  // The corrupt record's line stays pending and is tried again.
  for (const Json& line : log_lines()) EXPECT_EQ(line["synced"], line["commit"] != corrupt && line["commit"] != "not-a-sha");
}

// A record that holds nothing (cut to zero bytes by a power loss, or no
// map) is never sent as an empty attestation: warned about, and the line
// stays pending when git cannot rebuild the record.
TEST_F(SyncUpload, ARecordHoldingNothingIsNeverSentAsAnEmptyAttestation) {
  routes::attestation_upload(fake, kProject);
  const std::vector<std::string> texts = {"", "---\n", "{}\n", "- a list\n", "just text\n"};
  std::vector<std::string> shas;
  std::string log;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    shas.push_back(sha_of(static_cast<int>(i) + 10));
    log += platform::json::dumps(Json{{"commit", shas.back()}, {"synced", false}}) + "\n";
    spill(attestations() / (shas.back() + ".yaml"), texts[i]);
  }
  spill(log_path(), log);
  LogCapture capture;
  const auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.skipped_invalid, static_cast<std::int64_t>(texts.size()));
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(capture.messages(Level::warning).size(), texts.size());
  for (const Json& line : log_lines()) EXPECT_EQ(line["synced"], false);
}

TEST_F(SyncUpload, NothingToDoAndMissingPrerequisites) {
  struct Case {
    const char* what;
    std::function<void(SyncUpload&)> arrange;
    std::string key;
    Json project;
    bool ok;
    bool already_synced;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"no log", [](SyncUpload&) {}, "k", Json(kProject), true, true, std::nullopt},
      {"no key and no log", [](SyncUpload&) {}, "", Json(kProject), true, true, std::nullopt},
      {"no key with a log", [](SyncUpload& t) { t.write_log({sha_of(1)}); }, "", Json(kProject), false, false,
       "No API key configured"},
      {"no project id, no log", [](SyncUpload&) {}, "k", Json(), false, false,
       "no project id to address the upload to"},
      {"project id 0", [](SyncUpload& t) { t.write_log({sha_of(1)}); }, "k", Json(0), false, false,
       "no project id to address the upload to"},
      {"not set up",
       [](SyncUpload& t) { std::filesystem::remove_all(paths::repo_dir(t.root())); }, "k", Json(kProject), true, true,
       std::nullopt},
      {"only synced lines",
       [](SyncUpload& t) {
         spill(t.log_path(), platform::json::dumps(Json{{"commit", sha_of(1)}, {"synced", true}}) + "\n");
       },
       "k", Json(kProject), true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    shared_services::shared::save_local_config(root(), Json{{"project_id", kProject}});
    c.arrange(*this);
    const auto result = sync::upload_attestations(c.key, fake.url(), root(), attestations(), c.project);
    EXPECT_EQ(result.ok, c.ok) << c.what;
    EXPECT_EQ(result.already_synced, c.already_synced) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(SyncUpload, InsertedCountAndSessionHeader) {
  fake.on("POST", routes::agent_project(kProject) + "/attestations", json_answer({{"inserted", 0}}));
  write_log({sha_of(1)});
  home.setenv("AGENT_SESSION_ID", "sess-7");
  auto result = upload();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_EQ(posts().at(0).header("X-Agent-Session-Id"), "sess-7");

  fake.on("POST", routes::agent_project(kProject) + "/attestations", json_answer(Json::object()));
  write_log({sha_of(2)});
  home.unsetenv("AGENT_SESSION_ID");
  result = upload();
  EXPECT_EQ(result.uploaded, 1);  // no `inserted`: the batch counts
  EXPECT_FALSE(posts().at(1).header("X-Agent-Session-Id"));
}

TEST_F(SyncUpload, TransportFailureKeepsEverythingPending) {
  write_log({sha_of(1)});
  const auto result = sync::upload_attestations("k", "http://127.0.0.1:1", root(), attestations(), Json(kProject));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error->rfind("Network error uploading attestations: ", 0), 0u) << *result.error;
  EXPECT_EQ(log_lines().at(0)["synced"], false);
}

}  // namespace
}  // namespace vorbix::testing
