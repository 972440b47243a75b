// Change specs during a sync: which delta files are sent and how each slug
// is reported, and the move of merged change specs into .archived/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/console_capture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/spec_templates.hpp"

namespace vorbix::testing {
namespace {

namespace sync = vorbix::commands::sync::detail;
namespace templates = vorbix::services::spec_templates;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the delta upload and the archive cleanup of sync against a temporary repository and a fake
// service. A test scripts the service's replies and writes change folders first, then calls upload
// or cleanup, and finally compares the recorded requests, the captured output and the files on
// disk. The two calls share the fixture's repository and service but take their slugs from
// different places: upload is given them, while cleanup learns from the service which ones have
// merged. The stub check is tested directly, without the fixture.
constexpr long long kProject = 42;
const std::string kDeltas = routes::agent_project(kProject) + "/specs/deltas";

// GoogleTest builds a new fixture for each test, so folders, scripted replies and recorded
// requests do not carry over from one test to the next.
class ChangeSpecs : public ::testing::Test {
 protected:
  TempHome home;
  TempRepo repo;
  FakeService fake;

  ChangeSpecs() {
    repo.write("README", "x\n");
    repo.commit("start");
  }
  stdfs::path changes() const { return paths::changes_dir(repo.root()); }
  // Binary mode keeps CRLF and invalid UTF-8 bytes exactly as the test gives them. The stream is a
  // temporary that closes at the end of the statement, so the content is on disk before sync reads
  // it.
  void put(const std::string& rel, const std::string& content) const {
    const stdfs::path file = changes() / rel;
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  Streams upload(const std::vector<std::string>& slugs) {
    return capture_streams(
        [&] { sync::_upload_pending_deltas("key", fake.url(), repo.root(), Json(kProject), slugs); });
  }
  Streams cleanup() {
    return capture_streams([&] { sync::_cleanup_archived_locals("key", fake.url(), repo.root(), Json(kProject)); });
  }
  // Keeps only POSTs to the deltas route and parses their bodies, so a test can compare fields
  // instead of raw text.
  std::vector<Json> sent() const {
    std::vector<Json> bodies;
    for (const auto& r : fake.requests_to("POST", kDeltas)) bodies.push_back(platform::json::loads(r.body));
    return bodies;
  }
};

TEST(DeltaStub, UntouchedScaffoldsAreKnownByTheirText) {
  // Relies on the architecture template being the first entry of the table; reordering the table
  // would break the cases that expect a stub under that stem.
  const std::string& architecture = templates::TECHNICAL_DELTA_TEMPLATES.front().second;
  const std::string capability = templates::fill(templates::CAPABILITY_DELTA_TEMPLATE, "domain", "payments");
  // The stem matters as much as the text: the capability template filled for payments is a stub
  // under payments, but not under billing or architecture. Surrounding blank space and CRLF line
  // ends do not turn a stub into an edit, while one added line does.
  struct Case {
    std::string stem, content;
    bool stub;
  } cases[] = {
      {"architecture", architecture, true},
      {"architecture", "\n\n  " + architecture + "  \n\n", true},
      {"architecture", platform::text::replace_all(architecture, "\n", "\r\n"), true},
      {"architecture", architecture + "- adds the ledger service\n", false},
      {"payments", capability, true},
      {"billing", capability, false},  // filled for another domain
      {"delta", templates::DELTA_SPEC_TEMPLATE, true},
      {"architecture", capability, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::_is_stub(c.stem, c.content), c.stub) << c.stem << ": " << c.content;
}

TEST_F(ChangeSpecs, SendsEditedDeltasWithTheirCompanionsAndSkipsStubs) {
  routes::spec_deltas_upload(fake, kProject, Json{{"status", "active"}});
  put("add-payments/proposal.md", "Why payments\r\n");
  put("add-payments/tasks.md", "- [ ] wire it\n");
  put("add-payments/deltas/architecture.md", templates::TECHNICAL_DELTA_TEMPLATES.front().second + "- payments\n");
  // The rules template is written unchanged, so it counts as a stub; that leaves two of the three
  // delta files to send.
  put("add-payments/deltas/rules.md", *templates::technical_delta_template("rules"));
  put("add-payments/deltas/delta.md", "general intent\n");
  const Streams s = upload({"add-payments"});

  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u) << s.err;
  std::set<std::string> domains;
  for (const Json& body : bodies) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    if (body["domain"] == "general") {
      // ElementsAre checks order as well as presence. The expected order is not alphabetical, so
      // it holds only while Json keeps keys in insertion order.
      EXPECT_THAT(keys, ElementsAre("feature_slug", "domain", "delta", "branch_name", "proposal", "tasks"));
      // The proposal was written with CRLF and must be sent with LF alone.
      EXPECT_EQ(body["proposal"], "Why payments\n");
    }
    EXPECT_EQ(body["feature_slug"], "add-payments");
    domains.insert(body["domain"].get<std::string>());
  }
  EXPECT_EQ(domains, (std::set<std::string>{"architecture", "general"}));
  EXPECT_THAT(s.out, HasSubstr("add-payments — uploaded 2 deltas (pending PR merge)"));
}

TEST_F(ChangeSpecs, RepliesAreTalliedPerSlug) {
  // The file stem arrives as the domain, so each one-letter file picks its own reply. Reply b,
  // active and skipped, is the one tracked; a and c supply the other two counts. The last three
  // files enter no count: d has an unexpected status, e is valid JSON but not an object, and f
  // gets a 500.
  fake.on_handler("POST", kDeltas, [](const RecordedRequest& r) {
    const std::string domain = platform::json::loads(r.body)["domain"];
    if (domain == "a") return json_answer(Json{{"status", "archived"}, {"skipped", true}});
    if (domain == "b") return json_answer(Json{{"status", "active"}, {"skipped", true}});
    if (domain == "c") return json_answer(Json{{"merged", true}});
    if (domain == "d") return json_answer(Json{{"status", "queued"}});
    if (domain == "e") return json_answer(Json::array({1}));
    return json_answer(Json{{"error", "no"}}, 500);
  });
  for (const char* domain : {"a", "b", "c", "d", "e", "f"}) put(std::string("mixed/deltas/") + domain + ".md", "x\n");
  const Streams s = upload({"mixed"});
  EXPECT_THAT(s.out, HasSubstr("mixed — 1 uploaded, 1 tracked, 1 already merged"));
  EXPECT_THAT(s.err, HasSubstr("  mixed/f: upload failed — "));
  EXPECT_THAT(s.err, HasSubstr("  mixed/d: unexpected response {\"status\": \"queued\"}"));
  EXPECT_THAT(s.err, HasSubstr("  mixed/e: unexpected response [1]"));
}

TEST_F(ChangeSpecs, MissingFoldersAndLinkedFilesSkipOnlyTheirOwn) {
  routes::spec_deltas_upload(fake, kProject, Json{{"status", "active"}, {"skipped", true}});
  const TempDir outside("vorbix-outside");
  std::ofstream(outside.path() / "secret.md") << "outside the repository\n";
  put("linked/deltas/real.md", "real\n");
  // The link has an .md name and a readable target, so its name alone would not keep the outside
  // text from being sent.
  stdfs::create_symlink(outside.path() / "secret.md", changes() / "linked" / "deltas" / "secret.md");
  put("legacy/specs/api.md", "api\n");
  put("empty/deltas/readme.txt", "no md\n");
  // The byte e9 opens a three-byte UTF-8 sequence, which the newline after it cannot continue, so
  // the file fails to decode.
  put("bad/deltas/latin.md", "caf\xe9\n");
  const Streams s = upload({"gone", "linked", "legacy", "empty", "bad"});

  EXPECT_THAT(s.err, HasSubstr("Referenced change spec 'gone' not found in .vorbix/changes/ — skipping"));
  EXPECT_THAT(s.err, HasSubstr("Change spec 'legacy' uses legacy 'specs/' folder"));
  EXPECT_THAT(s.err, HasSubstr("Change spec 'empty' has no delta specs in .vorbix/changes/empty/deltas — skipping"));
  EXPECT_THAT(s.err, HasSubstr("  linked/secret: upload failed — secret.md is not a regular file"));
  EXPECT_THAT(s.err, HasSubstr("  bad/latin: upload failed — latin.md is not UTF-8 text"));
  EXPECT_THAT(s.out, HasSubstr("linked — 1 delta tracked"));
  EXPECT_THAT(s.out, HasSubstr("legacy — 1 delta tracked"));
  for (const Json& body : sent()) EXPECT_NE(body["delta"], "outside the repository\n");
  // Only linked/real and legacy/api are sent; a bad file or folder must not stop the slugs after
  // it.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ChangeSpecs, NothingToDoMeansNoRequestAndNoLine) {
  // Has to run before the first put, which would create the changes folder.
  EXPECT_EQ(upload({"absent"}).out, "");  // no .vorbix/changes/ at all
  put("stubbed/deltas/rules.md", *templates::technical_delta_template("rules"));
  const Streams s = upload({"stubbed"});
  EXPECT_THAT(s.out, Not(HasSubstr("stubbed")));
  // Covers both uploads above, since the fake's record is not cleared between them.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChangeSpecs, MergedSpecsMoveToArchivedReplacingAnOlderCopy) {
  // Only add-payments may move. One active entry keeps reopened in place despite its archived one,
  // Draft-x does not match the folder draft-x because case counts, and the numeric slug must be
  // passed over without stopping the rest.
  routes::change_specs(fake, kProject,
                       Json::array({{{"feature_slug", "add-payments"}, {"status", "archived"}},
                                    {{"feature_slug", "reopened"}, {"status", "archived"}},
                                    {{"feature_slug", "reopened"}, {"status", "active"}},
                                    {{"feature_slug", "Draft-x"}, {"status", "archived"}},
                                    {{"feature_slug", 7}, {"status", "archived"}}}));
  put("add-payments/deltas/a.md", "new\n");
  put(".archived/add-payments/old.md", "old\n");
  put("reopened/tasks.md", "x\n");
  put("draft-x/tasks.md", "x\n");
  const Streams s = cleanup();

  const stdfs::path archived = changes() / ".archived" / "add-payments";
  EXPECT_TRUE(stdfs::exists(archived / "deltas" / "a.md"));
  // The older copy is replaced as a whole; merging the two folders would leave old.md behind.
  EXPECT_FALSE(stdfs::exists(archived / "old.md"));
  EXPECT_FALSE(stdfs::exists(changes() / "add-payments"));
  EXPECT_TRUE(stdfs::exists(changes() / "reopened"));
  EXPECT_TRUE(stdfs::exists(changes() / "draft-x"));
  EXPECT_THAT(s.out, HasSubstr("add-payments — merged upstream, moved local copy to " +
                               stdfs::weakly_canonical(archived).string()));
  // Nothing is left beside the archived copies.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(changes() / ".archived")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("add-payments"));
}

TEST_F(ChangeSpecs, AFailedMoveKeepsTheOlderArchivedCopy) {
  routes::change_specs(fake, kProject, Json::array({{{"feature_slug", "add-payments"}, {"status", "archived"}}}));
  put("add-payments/deltas/a.md", "new\n");
  put(".archived/add-payments/old.md", "old\n");
  // Makes the move itself fail while an older archived copy exists, so that copy must survive or
  // be put back.
  sync::set_move_for_tests([](const stdfs::path&, const stdfs::path&) { throw std::runtime_error("disk full"); });
  const Streams s = cleanup();
  // The override is set through a free function and not held by the fixture, so it would reach
  // later tests if it were not cleared here.
  sync::set_move_for_tests({});

  EXPECT_THAT(s.err, HasSubstr("Could not archive 'add-payments' locally: disk full"));
  EXPECT_TRUE(stdfs::exists(changes() / ".archived" / "add-payments" / "old.md"));
  EXPECT_TRUE(stdfs::exists(changes() / "add-payments" / "deltas" / "a.md"));
}

TEST_F(ChangeSpecs, ALinkInsideArchivedIsRefusedAndNothingIsRemoved) {
  routes::change_specs(fake, kProject, Json::array({{{"feature_slug", "add-payments"}, {"status", "archived"}},
                                                    {{"feature_slug", "self-link"}, {"status", "archived"}}}));
  const TempDir outside("vorbix-outside");
  std::ofstream(outside.path() / "keep.txt") << "keep\n";
  put("add-payments/deltas/a.md", "new\n");
  put("self-link/tasks.md", "x\n");
  stdfs::create_directories(changes() / ".archived");
  stdfs::create_directory_symlink(outside.path(), changes() / ".archived" / "add-payments");
  // This link resolves to .archived/ itself, not to a folder below it. It must be refused like the
  // outside link, because replacing that destination would put the whole archive at stake.
  stdfs::create_directory_symlink(changes() / ".archived", changes() / ".archived" / "self-link");
  const Streams s = cleanup();

  EXPECT_THAT(s.err, HasSubstr("Refusing to archive 'add-payments': destination escapes .archived/"));
  EXPECT_THAT(s.err, HasSubstr("Refusing to archive 'self-link': destination escapes .archived/"));
  EXPECT_TRUE(stdfs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(stdfs::exists(changes() / "add-payments" / "deltas" / "a.md"));
}

TEST_F(ChangeSpecs, AnUnreachableServiceMovesNothing) {
  put("add-payments/tasks.md", "x\n");
  // The list of merged specs is read from the state route, not the agent route that uploads use.
  // Without that list cleanup cannot tell what has merged, so it reports the failure and leaves
  // the folder where it is.
  fake.on("GET", routes::state_project(kProject) + "/specs/changes", Scripted{.drop = true});
  const Streams s = cleanup();
  EXPECT_THAT(s.err, HasSubstr("Could not query change specs: "));
  EXPECT_TRUE(stdfs::exists(changes() / "add-payments"));
}

}  // namespace
}  // namespace vorbix::testing
