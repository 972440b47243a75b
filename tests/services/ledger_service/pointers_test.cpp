// Session identity, pointer files and the order in which the active change
// slug is resolved, minted and bound.
#include <gtest/gtest.h>
#include "services/ledger_service/fixture.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

// Fixture for the pointer files, which record the slug a session or the whole repository is
// working on. A pointer's key comes from agent and session, or is "default" when there is no
// identity. The helpers write pointers, age them against the fixed clock and create change
// directories, so a test can set up the sources that slug resolution looks at.
class Pointers : public LedgerTest {
 protected:
  stdfs::path pointer(const std::string& key) const { return paths::ledger_pointer(root(), key); }
  void write_pointer(const std::string& key, const std::string& slug) const {
    // Goes through the ledger's own writer, so the file has the real format; the session id is
    // left null.
    ledger::detail::_write_pointer(root(), key, slug, std::nullopt);
  }
  // Sets the pointer's modification time `age` seconds before the fixed now.
  void age_pointer(const std::string& key, int age) const {
    // last_write_time takes a file_clock time, so the system time is converted. With now fixed, an
    // age is exact to the second.
    const auto when = std::chrono::file_clock::from_sys(fixed_noon() - std::chrono::seconds(age));
    stdfs::last_write_time(pointer(key), when);
  }
  std::string session_key(const std::string& provider, const std::string& session) const {
    // The key function takes the session before the agent, the reverse of this helper's order.
    return ledger::resolve_pointer_key(session, provider);
  }
  void change_dir(const std::string& name) const { stdfs::create_directories(paths::changes_dir(root()) / name); }
};

TEST_F(Pointers, SessionIdentityFromArgumentsAndEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    ledger::SessionArgs args;
    std::optional<ledger::SessionIdentity> want;
  };
  // The expected order for the session is the loop variable, then the argument, then the harness
  // variable. "codex" is normalised to "codex-cli", and without both an agent and a session there
  // is no identity.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"arguments", {}, {.agent = "codex", .session_id = "s1"}, ledger::SessionIdentity{"codex-cli", "s1"}},
      {"loop session wins over the argument",
       {{"VORBIX_LOOP_SESSION_ID", "loop-7"}},
       {.agent = "aider", .session_id = "s1"},
       ledger::SessionIdentity{"aider", "loop-7"}},
      {"harness variables", {{"VORBIX_AGENT", "codex"}, {"VORBIX_SESSION_ID", "h-1"}}, {}, ledger::SessionIdentity{"codex-cli", "h-1"}},
      {"argument before harness session", {{"VORBIX_SESSION_ID", "h-1"}}, {.agent = "aider", .session_id = "s1"},
       ledger::SessionIdentity{"aider", "s1"}},
      {"empty counts as unset", {{"VORBIX_AGENT", ""}, {"VORBIX_LOOP_SESSION_ID", ""}}, {.agent = "", .session_id = "s1"},
       std::nullopt},
      {"session without agent", {{"VORBIX_SESSION_ID", "h-1"}}, {}, std::nullopt},
      {"agent without any session", {}, {.agent = "windsurf"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set; otherwise its variables would decide this one.
    for (const char* name : {"VORBIX_AGENT", "VORBIX_LOOP_SESSION_ID", "VORBIX_SESSION_ID"}) home_.unsetenv(name);
    for (const auto& [name, value] : c.env) home_.setenv(name, value);
    EXPECT_EQ(ledger::session_identity(c.args), c.want) << c.name;
    const std::string key = ledger::resolve_pointer_key(c.args.session_id, c.args.agent);
    // The key must agree with the identity: it is "default" exactly when session_identity finds
    // none.
    EXPECT_EQ(key == "default", !c.want.has_value()) << c.name << ": " << key;
  }
}

TEST_F(Pointers, AgentsOwnSessionVariableCompletesTheIdentity) {
  // The adapter names the variables in which this agent puts its own session id, in the order they
  // are asked.
  use_adapters({std::make_shared<FakeAdapter>("fake-agent", std::vector<std::string>{"FAKE_ONE", "FAKE_TWO"})});
  // Neither variable is set yet, so the agent is known but the identity stays incomplete.
  EXPECT_EQ(ledger::session_identity({.agent = "fake-agent"}), std::nullopt);
  home_.setenv("FAKE_ONE", "   ");  // blank: the next variable is asked
  home_.setenv("FAKE_TWO", "  native-1 ");
  // The blank first variable is passed over, and the second is trimmed: "  native-1 " becomes
  // "native-1".
  EXPECT_EQ(ledger::session_identity({.agent = "fake-agent"}), (ledger::SessionIdentity{"fake-agent", "native-1"}));
  home_.setenv("VORBIX_AGENT", "fake-agent");
  // With no arguments the agent comes from the environment and the session from its own variable;
  // a dash joins them into the key.
  EXPECT_EQ(ledger::resolve_pointer_key(std::nullopt, std::nullopt), "fake-agent-native-1");
}

TEST_F(Pointers, KeysAreSanitisedAndCut) {
  // A character that may not stand in a key becomes a dash, here the slash and the space.
  EXPECT_EQ(session_key("aider", "a/b c"), "aider-a-b-c");
  // Underscore, dash and the accented letter stay, while the dot and the colon turn into dashes.
  EXPECT_EQ(session_key("aider", "x_y-z.1:\u00e9"), "aider-x_y-z-1-\u00e9");
  // The limit of 128 covers the whole key: "aider-" takes 6 characters, which leaves 122 of the
  // 200.
  EXPECT_EQ(session_key("aider", std::string(200, 'q')), "aider-" + std::string(122, 'q'));
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  // An é takes two bytes in UTF-8, so a cut at 128 bytes would leave just 67 characters: 6 for the
  // prefix and 61 accents.
  EXPECT_EQ(platform::text::length(session_key("aider", accents)), 128u) << "cut by characters, not bytes";
}

TEST_F(Pointers, PointerFileIsSortedYamlThatReadsBackAsText) {
  ledger::detail::_write_pointer(root(), "default", "feat", std::nullopt);
  // The timestamp is quoted so that a YAML reader takes it as text and not as a date.
  EXPECT_EQ(file_text(pointer("default")), "created_at: '2024-05-01T12:00:00Z'\nsession_id: null\nslug: feat\n");
  // "123" and "true" would read back as a number and a boolean if written bare. The quotes keep
  // slug and session id text.
  ledger::detail::_write_pointer(root(), "default", "123", "true");
  EXPECT_EQ(file_text(pointer("default")), "created_at: '2024-05-01T12:00:00Z'\nsession_id: 'true'\nslug: '123'\n");
  const auto read = ledger::detail::_read_pointer(root(), "default");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["slug"], "123");
  EXPECT_EQ((*read)["session_id"], "true");
}

TEST_F(Pointers, ExpiryCountsFromTheModificationTime) {
  write_pointer("default", "feat");
  // 21600 seconds are six hours, and a pointer of exactly that age is still valid. Minting is off
  // so that a missed pointer would show as no slug instead of a new one.
  age_pointer("default", 21600);
  EXPECT_EQ(ledger::resolve_slug(root(), {.allow_mint = false}), "feat");

  age_pointer("default", 21601);
  // Reading an expired pointer also deletes its file, which the next check relies on.
  EXPECT_FALSE(ledger::detail::_read_pointer(root(), "default"));
  EXPECT_FALSE(stdfs::exists(pointer("default")));
  EXPECT_EQ(ledger::resolve_slug(root(), {.allow_mint = false}), std::nullopt);
}

TEST_F(Pointers, MalformedPointersAreIgnoredAndLeftInPlace) {
  // In turn: a list instead of a map, no slug, an empty slug, broken YAML, and bytes that are not
  // UTF-8. None may throw, and unlike an expired pointer the file stays.
  for (const char* text : {"- a\n- b\n", "session_id: s\n", "slug: ''\n", "slug: [unclosed\n", "\xff\xfe"}) {
    write_file(pointer("default"), text);
    EXPECT_FALSE(ledger::detail::_read_pointer(root(), "default")) << text;
    EXPECT_TRUE(stdfs::exists(pointer("default"))) << text;
  }
}

TEST_F(Pointers, ExplicitSlugWinsWithoutReadingPointers) {
  write_pointer("default", "feat");
  age_pointer("default", 99999);
  // The explicit slug comes back as given, without a check of its form, so a caller cannot take
  // the result for a valid slug.
  EXPECT_EQ(ledger::resolve_slug(root(), {.explicit_slug = "Not A Slug"}), "Not A Slug");
  EXPECT_TRUE(stdfs::exists(pointer("default")));  // an expired pointer read would be gone
  EXPECT_EQ(ledger::resolve_session_slug(root(), {.explicit_slug = "x"}), "x");
}

TEST_F(Pointers, ResolutionOrder) {
  const std::string key = session_key("aider", "s1");
  write_pointer(key, "session-change");
  write_pointer("default", "repo-change");
  // The session's own pointer comes first, and "default" is the fallback for a session without
  // one, as with "other" below.
  EXPECT_EQ(ledger::resolve_slug(root(), {.session_id = "s1", .agent = "aider"}), "session-change");
  EXPECT_EQ(ledger::resolve_slug(root()), "repo-change");
  EXPECT_EQ(ledger::resolve_slug(root(), {.session_id = "other", .agent = "aider"}), "repo-change");

  // The exact binding never falls back to "default".
  EXPECT_EQ(ledger::resolve_session_slug(root(), {.session_id = "s1", .agent = "aider"}), "session-change");
  EXPECT_EQ(ledger::resolve_session_slug(root(), {.session_id = "other", .agent = "aider"}), std::nullopt);
  // Without an identity there is no binding to look up, so the answer is none even though a
  // default pointer exists.
  EXPECT_EQ(ledger::resolve_session_slug(root()), std::nullopt);
}

TEST_F(Pointers, OneChangeInFlightIsTakenWithoutWriting) {
  change_dir("only");
  // A single change is unambiguous, so there is no need to mint a slug or store a pointer.
  EXPECT_EQ(ledger::resolve_slug(root()), "only");
  EXPECT_FALSE(stdfs::exists(paths::ledger_dir(root())));
}

TEST_F(Pointers, MintingOnlyWhenAllowed) {
  change_dir("a");
  change_dir("b");
  // Two changes in flight leave no clear choice. With minting off the answer is none, and nothing
  // may be written.
  EXPECT_EQ(ledger::resolve_slug(root(), {.allow_mint = false}), std::nullopt);
  EXPECT_FALSE(stdfs::exists(paths::ledger_dir(root())));

  // The slug is built from the fixed date and the first free number. With no identity set, its
  // pointer goes under "default".
  EXPECT_EQ(ledger::resolve_slug(root()), "adhoc-20240501-1");
  const auto written = ledger::detail::_read_pointer(root(), "default");
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["slug"], "adhoc-20240501-1");
  EXPECT_TRUE((*written)["session_id"].is_null());

  // With an identity from the environment the pointer goes under its key,
  // holding the session id argument as given (none).
  // The first number stays handed out, though its change never got a record.
  home_.setenv("VORBIX_AGENT", "aider");
  home_.setenv("VORBIX_SESSION_ID", "env-s");
  // Left in place, the default pointer would be found first and give the old slug back instead of
  // minting.
  stdfs::remove(pointer("default"));
  change_dir("c");
  EXPECT_EQ(ledger::resolve_slug(root()), "adhoc-20240501-2");
  const auto session = ledger::detail::_read_pointer(root(), session_key("aider", "env-s"));
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)["session_id"].is_null());
  EXPECT_FALSE(stdfs::exists(pointer("default")));
}

TEST_F(Pointers, MintSkipsSealedLedgersAndChangeDirs) {
  // A ledger takes number 1, though it is sealed, and a change directory takes 2, so the first
  // free number is 3.
  mark("adhoc-20240501-1", "sealed");
  change_dir("adhoc-20240501-2");
  EXPECT_EQ(ledger::detail::_mint_adhoc_slug(root()), "adhoc-20240501-3");
}

TEST_F(Pointers, AMintedNumberIsNeverHandedOutAgainThatDay) {
  EXPECT_EQ(ledger::detail::_mint_adhoc_slug(root()), "adhoc-20240501-1");
  // Nothing of -1 on disk but its reservation: the change was archived, or
  // its session has not written yet.
  EXPECT_EQ(ledger::detail::_mint_adhoc_slug(root()), "adhoc-20240501-2");
  // A reservation file must not look like a change in flight, and minting alone does not bind the
  // slug to a pointer.
  EXPECT_TRUE(ledger::in_flight_slugs(root()).empty());
  EXPECT_FALSE(ledger::detail::_read_pointer(root(), "default"));

  // A new day starts from 1 again and drops the old day's reservations.
  platform::time::set_now_for_tests(fixed_noon() + std::chrono::hours(24));
  EXPECT_EQ(ledger::detail::_mint_adhoc_slug(root()), "adhoc-20240502-1");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(paths::ledger_dir(root()))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".reserved-adhoc-20240502-1"});
}

TEST_F(Pointers, BindAlwaysMintsAndLeavesDefaultAlone) {
  EXPECT_EQ(ledger::bind_session_slug(root()), std::nullopt);
  write_pointer("default", "repo-change");
  const auto first = ledger::bind_session_slug(root(), {.agent = "aider", .session_id = "s1"});
  change_dir(*first);  // the first binding's change is now in flight
  // resolve_slug would find the pointer just written; binding ignores both that and the change in
  // flight, and mints anew.
  const auto second = ledger::bind_session_slug(root(), {.agent = "aider", .session_id = "s1"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const auto bound = ledger::detail::_read_pointer(root(), session_key("aider", "s1"));
  ASSERT_TRUE(bound);
  // The second binding replaces the first under the same key.
  EXPECT_EQ((*bound)["slug"], *second);
  EXPECT_EQ((*bound)["session_id"], "s1");
  EXPECT_EQ((*ledger::detail::_read_pointer(root(), "default"))["slug"], "repo-change");
}

TEST_F(Pointers, ClearRemovesEveryPointerOfTheSlug) {
  write_pointer(session_key("aider", "s1"), "done");
  write_pointer(session_key("aider", "s2"), "done");
  write_pointer("default", "done");
  age_pointer("default", 99999);  // expiry is not looked at
  // Pointers are matched by the slug they hold, not by their file name, so this one must survive.
  write_pointer(session_key("aider", "s3"), "other");
  // A pointer that cannot be parsed names no slug. It is passed over and must not stop the others
  // from being removed.
  write_file(pointer("garbage"), "slug: [unclosed\n");
  ledger::clear_pointers_for_slug(root(), "done");
  EXPECT_FALSE(stdfs::exists(pointer(session_key("aider", "s1"))));
  EXPECT_FALSE(stdfs::exists(pointer(session_key("aider", "s2"))));
  EXPECT_FALSE(stdfs::exists(pointer("default")));
  EXPECT_TRUE(stdfs::exists(pointer(session_key("aider", "s3"))));
  EXPECT_TRUE(stdfs::exists(pointer("garbage")));

  TempDir empty;
  ledger::clear_pointers_for_slug(empty.path(), "done");  // no ledger directory: nothing to do
}

}  // namespace
}  // namespace vorbix::testing
