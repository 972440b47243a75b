// `vorbix auth login` as a user sees it: on a terminal against the loopback
// service, with a recording browser opener on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/version.hpp"

namespace vorbix {
namespace {

namespace routes = vorbix::testing::routes;
namespace stdfs = std::filesystem;
using vorbix::testing::FakeService;
using vorbix::testing::PtyOptions;
using vorbix::testing::PtySession;
using vorbix::testing::RunOptions;
using vorbix::testing::Scripted;
using vorbix::testing::run_vorbix;

// The space in the user code is there on purpose: the terminal must show it as it is, while the
// browser address must carry it as %20.
const Json kFlow = {{"device_code", "dev-secret"}, {"user_code", "WXYZ 12"}, {"interval", 1}, {"expires_in", 60}};
// Serves both as the value that must be saved and as the text that must not appear on the
// terminal.
constexpr const char* kKey = "vbx_user_minted_key";

// The marker lets one comparison cover both content and existence: a missing file gives <absent>,
// while an empty one gives an empty string.
std::string slurp(const stdfs::path& file) {
  std::error_code ec;
  return stdfs::exists(file, ec) ? platform::fs::read_bytes(file) : std::string("<absent>");
}

// A home with a recording opener first on PATH and a display to open on.
class AuthLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is a test input. The addresses expected later have a single slash before
    // auth, so the command has to drop this one.
    home_.setenv("VORBIX_API_URL", fake_.url() + "/");
    // A key in the developer's own environment would otherwise leak into these runs.
    home_.unsetenv("VORBIX_API_KEY");
    bin_ = home_.path() / "bin";
    opened_ = home_.path() / "opened.txt";
    // The script writes one line per argument, so the file shows how often the opener ran and how
    // its arguments were split.
    use_opener("printf '%s\\n' \"$@\" >> '" + opened_.string() + "'\n");
    home_.setenv("DISPLAY", ":77");
    // With this variable set, removing DISPLAY alone would not leave the session without a
    // display.
    home_.unsetenv("WAYLAND_DISPLAY");
  }

  // Calling this again replaces the script in place. The directory goes first on PATH so that it
  // hides any real xdg-open on the machine.
  void use_opener(const std::string& body) {
    vorbix::testing::write_executable(bin_ / "xdg-open", "#!/bin/sh\n" + body);
    home_.setenv("PATH", bin_.string() + ":" + std::getenv("PATH"));
  }

  stdfs::path config_file() const { return home_.path() / ".vorbix" / "config.yaml"; }

  vorbix::testing::TempHome home_;
  FakeService fake_;
  stdfs::path bin_;
  stdfs::path opened_;
};

TEST_F(AuthLogin, ApprovedOnATerminalAfterTwoPendingPolls) {
  stdfs::create_directories(config_file().parent_path());
  platform::fs::write_atomic(config_file(), "api_url: " + fake_.url() + "\nprojects:\n  /r: '3'\n");
  // The environment's URL wins over the file's, and is not written to it.
  routes::device_init(fake_, kFlow);
  // Two pending answers come before the approval. With an interval of one second the login takes a
  // few seconds, well inside the 30 allowed.
  routes::device_token(fake_, 2, routes::device_approval(kKey, "dev@example.com"));
  // An empty project list is enough for the verification request to succeed.
  routes::projects(fake_, Json::array());

  PtySession session({"auth", "login"});
  ASSERT_EQ(session.wait_exit(30), 0) << session.output();
  const std::string url = fake_.url();
  const std::string expected = "  Opening browser to " + url + "/auth/device\n\n"
                               "  If the browser doesn't open, visit " + url + "/auth/device and enter the code:\n\n"
                               "    WXYZ 12\n\n"
                               "  Waiting for approval...\n"
                               "  ✓ Authenticated as dev@example.com\n"
                               "  ✓ API key saved to " + config_file().string() + "\n"
                               "  ✓ Authentication verified.\n\n"
                               "  Run `vorbix setup` to connect a project.\n";
  // The terminal gets colours; compare the text without them.
  std::string shown;
  const std::string raw = session.output();
  // Drops everything from an escape character to the next m; the loop's own increment then steps
  // over the m. For example, ESC[32m✓ESC[0m becomes ✓. This fits colour sequences only: one with
  // another ending would swallow text up to the next m.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b') {
      while (i < raw.size() && raw[i] != 'm') ++i;
      continue;
    }
    shown += raw[i];
  }
  EXPECT_EQ(shown, expected);
  // The search runs over the raw output, so a secret hidden between colour sequences would be
  // found as well.
  EXPECT_EQ(raw.find(kKey), std::string::npos);
  EXPECT_EQ(raw.find("dev-secret"), std::string::npos);

  // WXYZ 12 becomes WXYZ%2012, that is %20 followed by 12. Exactly one line means that the opener
  // ran once with a single argument.
  EXPECT_EQ(slurp(opened_), url + "/auth/device?code=WXYZ%2012\n");
  const auto init = fake_.requests_to("POST", "/api/auth/device/init");
  ASSERT_EQ(init.size(), 1u);
  // The body is compared byte for byte, including the space after the colon.
  EXPECT_EQ(init[0].body, std::string(R"({"client_name": "vorbix-cli/)") + __version__ + "\"}");
  // The key may travel only with the verification request. The device-flow requests come before a
  // key exists and must not send an empty or older one.
  for (const auto& request : fake_.requests()) {
    if (request.path != "/api/agent/projects") {
      EXPECT_EQ(request.header("x-api-key"), std::nullopt) << request.path;
    }
  }
  EXPECT_EQ(fake_.requests_to("GET", "/api/agent/projects").at(0).header("x-api-key"), kKey);

  const Json saved = platform::yaml::load(slurp(config_file()));
  // Comparing the whole map shows that the stored projects survive and that nothing beyond the key
  // and its scope is added.
  EXPECT_EQ(saved, Json({{"api_url", url}, {"projects", {{"/r", "3"}}}, {"api_key", kKey},
                         {"credential_scope", "user"}}));
  // The file now holds a key, so group and others must have no access: mode 0600.
  EXPECT_EQ(stdfs::status(config_file()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(AuthLogin, CtrlCWhileWaitingCancelsAndSavesNothing) {
  routes::device_init(fake_, {{"device_code", "d"}, {"user_code", "U"}, {"interval", 1}, {"expires_in", 60}});
  // With 1000 pending answers at one per second, approval cannot arrive while the test runs, so
  // only the interrupt can end the login.
  routes::device_token(fake_, 1000, routes::device_approval(kKey, ""));

  PtySession session({"auth", "login", "--no-browser"});
  ASSERT_TRUE(session.wait_for("Waiting for approval...", 20)) << session.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // into a wait between polls
  session.interrupt();
  // 130 is the shell convention for a process ended by Ctrl-C: 128 plus signal number 2.
  ASSERT_EQ(session.wait_exit(10), 130) << session.output();
  // The terminal itself echoes the keystroke as "^C"; the line break follows it.
  EXPECT_NE(session.output().find("Waiting for approval...\n^C\nCancelled.\n"), std::string::npos)
      << session.output();
  // The count is taken after the process has ended. Waiting 1.5 seconds, longer than the
  // one-second interval, gives any leftover poller time to show itself.
  const std::size_t polls = fake_.requests_to("POST", "/api/auth/device/token").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake_.requests_to("POST", "/api/auth/device/token").size(), polls);
  EXPECT_EQ(slurp(config_file()), "<absent>");
  std::error_code ec;
  // A cancelled login must not even leave the empty settings directory behind.
  EXPECT_FALSE(stdfs::exists(config_file().parent_path(), ec));
}

TEST_F(AuthLogin, CtrlCDuringASlowPollEndsAtOnce) {
  stdfs::create_directories(config_file().parent_path());
  platform::fs::write_atomic(config_file(), "projects: {}\n");
  routes::device_init(fake_, {{"device_code", "d"}, {"user_code", "U"}, {"interval", 1}, {"expires_in", 60}});
  // The delayed answer is an approval, so a command that waited for it would go on to save a key
  // and change the file checked below.
  vorbix::testing::Scripted slow = routes::device_approval(kKey, "");
  slow.delay = 20;
  fake_.on("POST", "/api/auth/device/token", slow);

  PtySession session({"auth", "login", "--no-browser", "--force"});
  ASSERT_TRUE(session.wait_for("Waiting for approval...", 20)) << session.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  session.interrupt();
  // The answer takes 20 seconds and the exit is given 5, so the interrupt has to break into the
  // running request and not wait for it to finish.
  ASSERT_EQ(session.wait_exit(5), 130) << session.output();
  EXPECT_EQ(slurp(config_file()), "projects: {}\n");
  // Listing the directory catches a temporary file left by an interrupted save, which a look at
  // the settings file alone would miss.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(config_file().parent_path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.yaml"});
}

TEST_F(AuthLogin, FailuresGoToStandardErrorWithTheirHints) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> script;
    std::string err;
  };
  // The code lasts two seconds while the service stays pending for 100 polls, so the command's own
  // deadline has to end the wait.
  const Json short_lived = {{"device_code", "d"}, {"user_code", "U"}, {"interval", 1}, {"expires_in", 2}};
  vorbix::testing::Scripted bad_gateway{502, "bad gateway"};
  // The body is not JSON, so the command has to build its own error from the status: 502 is
  // reported as http_502.
  bad_gateway.content_type = "text/plain";
  // The messages that arrive during polling start with a line break, which sets them off from the
  // waiting line. The incomplete init fails before that line and has none.
  const Case cases[] = {
      {"denied", [](FakeService& f) { routes::device_token(f, 0, routes::device_error("access_denied")); },
       "\n✗ The authorization request was denied.\n"},
      {"expired on the service",
       [](FakeService& f) { routes::device_token(f, 1, routes::device_error("expired_token")); },
       "\n✗ The device code expired or was never approved.\n  Run `vorbix auth login` again to get a new code.\n"},
      {"local deadline",
       [&](FakeService& f) {
         routes::device_init(f, short_lived);
         routes::device_token(f, 100, routes::device_approval(kKey, ""));
       },
       "\n✗ Timed out waiting for approval. Run `vorbix auth login` again.\n"},
      {"slow down", [](FakeService& f) { routes::device_token(f, 0, routes::device_error("slow_down")); },
       "\n✗ Unexpected response from server: {\"error\": \"slow_down\"}\n"},
      {"a 502 that is not JSON", [&](FakeService& f) { routes::device_token(f, 0, bad_gateway); },
       "\n✗ Unexpected response from server: {\"error\": \"http_502\"}\n"},
      {"incomplete init", [](FakeService& f) { routes::device_init(f, {{"device_code", "d"}}); },
       "✗ Server returned an incomplete device-flow response. Try again later, or check the vorbix status page.\n"},
  };
  for (const auto& c : cases) {
    FakeService fake;
    home_.setenv("VORBIX_API_URL", fake.url());
    // The normal start is scripted first and the row's script runs after it, so a row can replace
    // the start answer, as the deadline and incomplete rows do.
    routes::device_init(fake, kFlow);
    c.script(fake);
    const auto run = run_vorbix({"auth", "login", "--no-browser"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << c.name;
    // The home is shared between rows, so a key saved by one failing login would also show up in
    // the rows after it.
    EXPECT_EQ(slurp(config_file()), "<absent>") << c.name;
  }
}

TEST_F(AuthLogin, NetworkFailuresOfTheStartAndThePoll) {
  {
    FakeService fake;
    home_.setenv("VORBIX_API_URL", fake.url());
    // A 503 with a readable JSON body must be reported as a failed request, not as a device-flow
    // answer that lacks fields.
    routes::device_init(fake, {{"message", "maintenance"}}, 503);
    const auto run = run_vorbix({"auth", "login", "--no-browser"});
    EXPECT_EQ(run.status, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run.err.rfind("✗ ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("incomplete"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The service goes away after the init answer.
  auto fake = std::make_unique<FakeService>();
  home_.setenv("VORBIX_API_URL", fake->url());
  vorbix::testing::Scripted init = vorbix::testing::json_answer(kFlow);
  fake->on_handler("POST", "/api/auth/device/init", [&, init](const vorbix::testing::RecordedRequest&) { return init; });
  Scripted dropped;
  // The start succeeds and the poll gets no usable reply, which must read as a network error and
  // not as an answer from the service.
  dropped.drop = true;
  fake->on("POST", "/api/auth/device/token", dropped);
  const auto run = run_vorbix({"auth", "login", "--no-browser"});
  EXPECT_EQ(run.status, 1);
  // Only the prefix is fixed; the system's own description of the failure follows it and may
  // differ between machines.
  EXPECT_EQ(run.err.rfind("\n✗ Network error polling device-flow token: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\n  Run `vorbix auth login` again once your connection is back.\n"), std::string::npos);
}

TEST_F(AuthLogin, RefusalsShowTheBodyWithoutItsCredentials) {
  // Credentials sit at the beginning, inside a nested object and at the end, so the removal has to
  // handle the commas in each position. The odd line break is kept in the expected text, which
  // shows that the rest of the body is not reformatted. The user code is not treated as a
  // credential and stays.
  vorbix::testing::Scripted echoed{503, R"({"device_code": "dc-start", "user_code": "U", "detail": "down",
                                            "nested": {"access_token": "tok-start", "kept": 1}, "apiKey": "k-start"})"};
  struct Case {
    const char* name;
    std::function<void(FakeService&)> script;
    std::string shown;
  };
  const Case cases[] = {
      {"the start answers 503", [&](FakeService& f) { f.on("POST", "/api/auth/device/init", echoed); },
       R"({"user_code": "U", "detail": "down",
                                            "nested": {"kept": 1}})"},
      {"the poll answers an unknown map",
       [](FakeService& f) {
         routes::device_token(f, 0, vorbix::testing::json_answer({{"device_code", "dc-poll"}, {"state", "odd"},
                                                                  {"refresh_token", "tok-poll"}}));
       },
       R"(Unexpected response from server: {"state": "odd"})"},
      {"the poll answers 500",
       [](FakeService& f) {
         // The name client_secret is searched for below because its value, a single letter, would
         // match ordinary text.
         routes::device_token(
             f, 0, vorbix::testing::Scripted{500, R"({"error": "boom", "device_code": "dc-500", "client_secret": "s"})"});
       },
       R"(Unexpected response from server: {"error": "boom"})"},
      {"the poll answers 502 in camelCase",
       [](FakeService& f) {
         // The same names in camel, Pascal and kebab case must be removed too, leaving only the
         // error field.
         routes::device_token(
             f, 0, vorbix::testing::Scripted{502, R"({"error": "gateway", "deviceCode": "dc-camel", "DeviceCode": "dc-pascal",
                                                      "refreshToken": "tok-camel", "device-code": "dc-kebab"})"});
       },
       R"(Unexpected response from server: {"error": "gateway"})"},
  };
  for (const auto& c : cases) {
    FakeService fake;
    home_.setenv("VORBIX_API_URL", fake.url());
    routes::device_init(fake, kFlow);
    c.script(fake);
    const auto run = run_vorbix({"auth", "login", "--no-browser"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << c.name << ": " << run.err;
    // The planted values share prefixes, so dc- covers dc-start, dc-poll, dc-500 and the spelling
    // variants in one search. Both streams are joined, since a leak on either one counts.
    for (const char* secret : {"dc-", "tok-", "k-start", "dev-secret", "client_secret"})
      EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << c.name << ": " << secret << "\n" << run.err;
  }
}

TEST_F(AuthLogin, AnExistingKeyIsKeptUnlessTheUserAgrees) {
  stdfs::create_directories(config_file().parent_path());
  platform::fs::write_atomic(config_file(), "api_key: old-key\n");
  const std::string before = slurp(config_file());

  // "n", and input that ends before an answer (</dev/null), say no.
  for (const char* input : {"n\n", ""}) {
    RunOptions answer_no;
    answer_no.stdin_data = input;
    const auto kept = run_vorbix({"auth", "login"}, answer_no);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "You are already authenticated.\nCancelled. No changes made.\n");
    EXPECT_EQ(kept.err.find("Aborted"), std::string::npos) << kept.err;
    // The question comes before any contact with the service, so a refusal starts no device flow.
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(slurp(config_file()), before);
  }

  // --force asks nothing; --no-browser starts no opener and prints no browser line.
  routes::device_init(fake_, kFlow);
  // The approval carries no address here, so the success line reads just Authenticated, without a
  // name.
  routes::device_token(fake_, 0, routes::device_approval(kKey, ""));
  routes::projects(fake_, Json::array());
  const auto forced = run_vorbix({"auth", "login", "--force", "--no-browser"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.find("already authenticated"), std::string::npos);
  EXPECT_EQ(forced.out.find("browser automatically"), std::string::npos);
  EXPECT_EQ(forced.out.find("Opening browser"), std::string::npos);
  EXPECT_NE(forced.out.find("  ✓ Authenticated.\n"), std::string::npos) << forced.out;
  EXPECT_EQ(slurp(opened_), "<absent>");
  // After --force the new key has replaced old-key in the same file.
  EXPECT_EQ(platform::yaml::load(slurp(config_file()))["api_key"], kKey);
}

TEST_F(AuthLogin, NoBrowserToOpenAndAFailedVerification) {
  routes::device_init(fake_, kFlow);
  routes::device_token(fake_, 0, routes::device_approval(kKey, "a@b.c"));
  // The login is approved but the new key is then rejected with 401. The key is saved before this
  // check and stays saved, and the command still exits 0.
  fake_.on("GET", "/api/agent/projects", vorbix::testing::json_answer({{"error", "nope"}}, 401));

  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // The order of the rows matters: the first removes DISPLAY and the second has to put it back, or
  // its failing opener would not be reached.
  const Case cases[] = {
      {"no display", [&] { home_.unsetenv("DISPLAY"); }},
      {"an opener that fails", [&] {
         home_.setenv("DISPLAY", ":77");
         // This replaces the recording script, so in the second row nothing can write to the
         // opened file.
         use_opener("exit 1\n");
       }},
  };
  for (const auto& c : cases) {
    c.setup();
    // The first row leaves a key behind, so without --force the second would stop at the question
    // about the existing one.
    const auto run = run_vorbix({"auth", "login", "--force"});
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out.rfind("  Could not open browser automatically. Visit the URL below.\n\n", 0), 0u)
        << c.name << run.out;
    EXPECT_NE(run.out.find("  ⚠ Saved the key, but verification failed: API key was rejected"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n    The key is stored anyway. Try `vorbix setup doctor` to diagnose.\n"),
              std::string::npos);
    // The closing hint to connect a project belongs to a verified login only.
    EXPECT_EQ(run.out.find("Run `vorbix setup` to connect"), std::string::npos);
    EXPECT_EQ(platform::yaml::load(slurp(config_file()))["api_key"], kKey);
  }
  // The file is still absent, which shows that the recording opener was not started in the first
  // row, where there was no display.
  EXPECT_EQ(slurp(opened_), "<absent>");
}

}  // namespace
}  // namespace vorbix
