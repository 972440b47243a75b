// Which session the caller is in: bound, agent-env, detected or unresolved.
#include "vorbix/agents/session_resolution.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/base.hpp"

namespace sr = vorbix::agents::session_resolution;

namespace {

// Declares two session variables; its store lookup answers `detected`, or
// throws when that is "THROW".
class FakeAdapter : public vorbix::agents::base::AgentAdapter {
 public:
  // Declares FAKE_SESSION_A before FAKE_SESSION_B, so A is preferred when both hold an id.
  explicit FakeAdapter(std::optional<std::string> detected) : detected_(std::move(detected)) {
    name_ = "fake";
    session_id_env_vars_ = {"FAKE_SESSION_A", "FAKE_SESSION_B"};
  }
  std::optional<std::string> get_session_id(const std::filesystem::path&) const override {
    // An empty optional does not equal "THROW", so it falls through and is returned as an answer
    // of no session.
    if (detected_ == "THROW") throw std::runtime_error("store locked");
    return detected_;
  }

 private:
  std::optional<std::string> detected_;
};

// Walks the order of sources: the bound variable, then the agent's own variables, then the store
// lookup. A blank value at one step hands over to the next.
TEST(ResolveSession, Table) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool adapter;
    std::optional<std::string> detected;
    std::optional<std::string> id;
    std::string source;
  };
  // Variables are trimmed, but a store id is returned with its spaces, as it must match what the
  // store holds. An empty store id counts as none. Without an adapter even a set VORBIX_SESSION_ID
  // stays unresolved, so the caller must have an agent before a binding means anything.
  const std::vector<Case> cases = {
      {"bound is trimmed and beats agent-env", {{"VORBIX_SESSION_ID", "  abc \n"}, {"FAKE_SESSION_A", "a"}}, true,
       "store", "abc", "bound"},
      {"blank bound falls through", {{"VORBIX_SESSION_ID", "   "}, {"FAKE_SESSION_A", "a"}}, true, "store", "a",
       "agent-env"},
      {"empty first variable falls through to the second", {{"FAKE_SESSION_A", ""}, {"FAKE_SESSION_B", " b "}}, true,
       "store", "b", "agent-env"},
      {"store lookup as given", {}, true, " store-id ", " store-id ", "detected"},
      {"empty lookup", {}, true, "", std::nullopt, "unresolved"},
      {"throwing lookup", {}, true, "THROW", std::nullopt, "unresolved"},
      {"no adapter", {{"VORBIX_SESSION_ID", "abc"}}, false, std::nullopt, std::nullopt, "unresolved"},
  };
  for (const auto& c : cases) {
    vorbix::testing::TempHome home;
    for (const auto& [name, value] : c.env) home.setenv(name, value);
    FakeAdapter adapter(c.detected);
    // Created before the call under test, so that the debug line of a failing lookup is caught.
    vorbix::testing::LogCapture capture;
    const sr::ResolvedSession resolved = sr::resolve_session(c.adapter ? &adapter : nullptr, home.path());
    EXPECT_EQ(resolved.session_id, c.id) << c.what;
    EXPECT_EQ(resolved.source, c.source) << c.what;
    const auto debug = capture.messages(vorbix::platform::log::Level::debug);
    const bool logged = std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
      // Matches only the start of the line, leaving the rest of the message free to change.
      return line.rfind("Adapter fake failed to detect a session id", 0) == 0;
    });
    // Holds in both directions: a throwing lookup has to leave a trace in the log, and a lookup
    // that merely finds nothing must not be reported as a failure.
    EXPECT_EQ(logged, c.detected == "THROW") << c.what;
  }
}

// A committing process's session comes from what the process itself says,
// never from the store's newest session.
TEST(NamedSessionId, TheAgentsVariableThenThePayloadThenAgentSessionId) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool adapter;
    // The session id from the payload; nullopt stands for a payload that names none.
    std::optional<std::string> given;
    std::optional<std::string> id;
  };
  // Here a missing adapter does not end the search as it does in resolve_session: only the agent's
  // own variables are skipped, and the payload and AGENT_SESSION_ID still count. VORBIX_SESSION_ID
  // is left out of this order altogether.
  const std::vector<Case> cases = {
      {"agent variable before the payload", {{"FAKE_SESSION_B", " b "}, {"AGENT_SESSION_ID", "g"}}, true, "p", "b"},
      {"payload before AGENT_SESSION_ID", {{"AGENT_SESSION_ID", "g"}}, true, " p ", "p"},
      {"blank payload falls through", {{"AGENT_SESSION_ID", " g "}}, true, "  ", "g"},
      {"no adapter: payload", {{"FAKE_SESSION_A", "a"}}, false, "p", "p"},
      {"no adapter: AGENT_SESSION_ID", {{"FAKE_SESSION_A", "a"}, {"AGENT_SESSION_ID", "g"}}, false, std::nullopt,
       "g"},
      {"the harness binding is no commit's session", {{"VORBIX_SESSION_ID", "v"}}, true, std::nullopt, std::nullopt},
      {"nothing names one: the store is not asked", {}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    vorbix::testing::TempHome home;
    for (const auto& [name, value] : c.env) home.setenv(name, value);
    // The store lookup of this adapter throws, so no id expected above can have come from it.
    FakeAdapter adapter("THROW");
    EXPECT_EQ(sr::named_session_id(c.adapter ? &adapter : nullptr, c.given), c.id) << c.what;
  }
}

}  // namespace
