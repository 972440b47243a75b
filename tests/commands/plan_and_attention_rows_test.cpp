// The plan-approval and attention rows that Claude Code and Devin get at
// install, fired as each agent fires them (FakeAgent) against the built
// vorbix: a plan approval lands in the ledger once, a human-needed signal in
// the attention log, each row answers nothing and exits 0, and a tool the
// row's matcher leaves out starts nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_agent.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/services/attention_service.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::testing {
namespace {

namespace ledger = services::ledger_service;
namespace attention = services::attention_service;

class PlanAndAttentionRows : public ::testing::Test {
 protected:
  PlanAndAttentionRows() {
    std::ofstream(repo.root() / ".git" / "info" / "exclude") << ".vorbix/\n";
    platform::fs::make_dirs(paths::config_yaml(repo.root()).parent_path());
    std::ofstream(paths::config_yaml(repo.root())) << "project_id: 1\n";
    hooks::installer::install_session_start_hooks(repo.root(), std::vector<std::string>{"claude-code", "devin"});
  }

  // Fires `event` as `agent` does and returns the runs of the rows whose
  // command holds `command`, each checked for the agent's answer shape.
  std::vector<FakeAgent::Run> fire(const std::string& agent, const std::string& event, const Json& payload,
                                   const std::string& command) const {
    const FakeAgent fake(agent, repo.root(), home.path());
    std::vector<FakeAgent::Run> picked;
    for (auto& run : fake.fire(event, payload, {{"PATH", path}})) {
      if (run.row.command.find(command) == std::string::npos) continue;
      EXPECT_EQ(run.status, 0) << run.row.command << "\n" << run.err;
      EXPECT_EQ(run.out, "") << run.row.command;
      EXPECT_EQ(run.err, "") << run.row.command;
      EXPECT_EQ(run.shape_error, "") << run.row.command;
      picked.push_back(std::move(run));
    }
    return picked;
  }

  std::vector<Json> plan_records(const std::string& agent, const std::string& session) const {
    const auto slug = ledger::resolve_session_slug(repo.root(), {.session_id = session, .agent = agent});
    return slug ? ledger::read(repo.root(), *slug) : std::vector<Json>{};
  }

  TempHome home;
  TempRepo repo;
  TempDir bin;
  std::string path = tool_path(bin.path(), {}, {{"vorbix", vorbix_binary()}});
};

TEST_F(PlanAndAttentionRows, PlanApprovalsReachTheLedgerOncePerPlan) {
  struct Case {
    std::string agent, tool, session;
  };
  for (const Case& c : {Case{"claude-code", "ExitPlanMode", "s1"}, Case{"devin", "exit_plan_mode", "d1"}}) {
    SCOPED_TRACE(c.agent);
    const Json payload{{"session_id", c.session},
                       {"hook_event_name", "PostToolUse"},
                       {"tool_name", c.tool},
                       {"tool_input", {{"plan", "P"}}},
                       {"cwd", repo.root().string()}};
    EXPECT_EQ(fire(c.agent, "PostToolUse", payload, "ledger mark").size(), 1u);
    EXPECT_EQ(fire(c.agent, "PostToolUse", payload, "ledger mark").size(), 1u);
    const auto records = plan_records(c.agent, c.session);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "milestone");
    EXPECT_EQ(records[0]["data"]["kind"], "spec-approved");
    EXPECT_EQ(records[0]["provenance"], "harness");
    EXPECT_EQ(records[0]["agent"], c.agent);
    EXPECT_EQ(records[0]["data"]["evidence"],
              (Json{{"source", c.tool}, {"plan_hash", platform::crypto::sha256_hex("P")}}));

    // Another tool never starts the row.
    Json other = payload;
    other["tool_name"] = "Read";
    EXPECT_TRUE(fire(c.agent, "PostToolUse", other, "ledger mark").empty());
    EXPECT_EQ(plan_records(c.agent, c.session).size(), 1u);
  }
}

TEST_F(PlanAndAttentionRows, HumanNeededSignalsReachTheAttentionLog) {
  const Json notification{{"session_id", "s1"},
                          {"hook_event_name", "Notification"},
                          {"message", "Claude needs your permission to use Bash"},
                          {"cwd", repo.root().string()}};
  EXPECT_EQ(fire("claude-code", "Notification", notification, "attention record").size(), 1u);
  const Json request{{"session_id", "d1"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "exec"},
                     {"cwd", repo.root().string()}};
  EXPECT_EQ(fire("devin", "PermissionRequest", request, "attention record").size(), 1u);

  const auto records = attention::read(repo.root());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["agent"], "claude-code");
  EXPECT_EQ(records[0]["session_id"], "s1");
  EXPECT_EQ(records[0]["kind"], "permission");
  EXPECT_EQ(records[0]["text"], "Claude needs your permission to use Bash");
  EXPECT_EQ(records[1]["agent"], "devin");
  EXPECT_EQ(records[1]["session_id"], "d1");
  EXPECT_EQ(records[1]["kind"], "permission");
  EXPECT_EQ(records[1]["text"], "Devin needs permission to use exec");
}

}  // namespace
}  // namespace vorbix::testing
