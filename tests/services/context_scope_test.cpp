/*
 * Covers the choice of where context is read from or written to: personal, project, team or
 * system. `decide_context_target` works from a filled `TargetInputs` alone, so its rules are
 * checked as a table. `resolve_context_target` gathers those inputs from the environment and the
 * current repository, which is why its fixture changes both. A refusal is a `ValueError` from the
 * first function and reaches callers of the second as a `UsageError` with that error nested
 * inside.
 */
#include "vorbix/services/context_scope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>

#include "support/temp_dirs.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace cs = vorbix::services::context_scope;
namespace shared = vorbix::shared_services::shared;
namespace stdfs = std::filesystem;
using vorbix::Json;

TEST(DecideContextTarget, DecisionTable) {
  // A non-empty `error` makes the row expect a refusal, and its last two fields are then not read.
  struct Case {
    std::string scope;
    Json connected;
    std::optional<std::string> key;
    Json team_id;
    Json system_id;
    // Expected: an error message, or the effective scope and its id.
    std::string error;
    std::string effective;
    Json scope_id;
  };
  // Auto picks project when a project is connected and personal otherwise, even if team and system
  // ids are given. An empty key counts as no key. A team needs no id and then has a null
  // `scope_id`, whereas a system without one is refused.
  const std::vector<Case> cases = {
      {"everything", 1, "k", nullptr, nullptr, "unknown context scope: everything", "", nullptr},
      {"auto", 42, "k", nullptr, nullptr, "", "project", 42},
      {"auto", 42, std::nullopt, nullptr, nullptr, "scope 'project' requires a signed-in, user-scoped credential", "",
       nullptr},
      {"auto", nullptr, "k", 7, 3, "", "personal", nullptr},
      {"personal", 42, "k", nullptr, nullptr, "", "personal", nullptr},
      {"project", nullptr, "k", nullptr, nullptr, "scope 'project' requires a connected project", "", nullptr},
      {"project", "p-1", "k", nullptr, nullptr, "", "project", "p-1"},
      {"project", 42, "", nullptr, nullptr, "scope 'project' requires a signed-in, user-scoped credential", "",
       nullptr},
      {"team", nullptr, "k", nullptr, nullptr, "", "team", nullptr},
      {"team", nullptr, "k", 7, nullptr, "", "team", 7},
      {"team", nullptr, std::nullopt, 7, nullptr, "scope 'team' requires a signed-in, user-scoped credential", "",
       nullptr},
      // The id check comes before the credential check.
      {"system", nullptr, std::nullopt, nullptr, nullptr, "scope 'system' requires a system id", "", nullptr},
      {"system", nullptr, "k", nullptr, 3, "", "system", 3},
      {"system", nullptr, "", nullptr, 3, "scope 'system' requires a signed-in, user-scoped credential", "", nullptr},
  };
  for (const auto& c : cases) {
    cs::TargetInputs in;
    // The root, the address and the linked project are the same for each row, so the checks below
    // can expect them in every accepted target, personal ones included.
    in.repo_root = "/r";
    in.connected_project_id = c.connected;
    in.api_key = c.key;
    in.api_url = "https://api";
    in.team_id = c.team_id;
    in.system_id = c.system_id;
    in.linked_project_id = 42;
    // The pointer difference gives the row's index. It works because `c` is a reference into
    // `cases`; with a copy it would be meaningless.
    const std::string label = c.scope + " #" + std::to_string(&c - cases.data());
    if (!c.error.empty()) {
      try {
        cs::decide_context_target(c.scope, in);
        ADD_FAILURE() << label << ": no error";
      } catch (const vorbix::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << label;
      }
      continue;
    }
    const auto t = cs::decide_context_target(c.scope, in);
    EXPECT_EQ(t.requested_scope, c.scope) << label;
    EXPECT_EQ(t.scope, c.effective) << label;
    EXPECT_EQ(t.scope_id, c.scope_id) << label;
    EXPECT_EQ(t.hosted(), c.effective != "personal") << label;
    EXPECT_EQ(t.api_url, "https://api") << label;
    EXPECT_EQ(t.project_id, 42) << label;
    // A personal target drops the key even when one was supplied, as in the row that asks for
    // personal with "k".
    if (c.effective == "personal") {
      EXPECT_FALSE(t.api_key) << label;
    } else {
      EXPECT_EQ(t.api_key.value_or(""), "k") << label;
    }
  }
}

TEST(DecideContextTarget, OnlyAnAutoRequestInALinkedRepositoryFallsBack) {
  // Leaves the connected project unset, so auto ends up personal. It counts as a fallback just
  // when the repository is linked, because then a project target was expected.
  auto target = [](const std::string& scope, const Json& linked) {
    cs::TargetInputs in;
    in.linked_project_id = linked;
    return cs::decide_context_target(scope, in);
  };
  EXPECT_TRUE(target("auto", 42).fell_back_to_local());
  EXPECT_FALSE(target("auto", nullptr).fell_back_to_local());
  EXPECT_FALSE(target("personal", 42).fell_back_to_local());
}

namespace {

class ResolveContextTarget : public ::testing::Test {
 protected:
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
  // Taken while the fixture is built, before `SetUp` moves into the repository. `TearDown` goes
  // back before the members are destroyed, so the process is no longer inside the temporary
  // repository by then.
  stdfs::path saved = stdfs::current_path();

  void SetUp() override {
    // A loopback address, so a stray request would stay on this machine. The local target below
    // must still carry it.
    home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");
    stdfs::current_path(repo.root());
  }
  void TearDown() override { stdfs::current_path(saved); }

  // Changes one key of the loaded configuration and saves it all, so the other settings stay.
  void link() {
    Json config = shared::load_local_config(repo.root());
    config["project_id"] = 42;
    shared::save_local_config(repo.root(), config);
  }

  // The usage error's text and the message of the invalid-argument error it
  // carries as its cause ("" when it carries none).
  static std::pair<std::string, std::string> usage_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const vorbix::UsageError& e) {
      std::string cause;
      try {
        // Throws the nested error if there is one and does nothing otherwise, which leaves `cause`
        // empty.
        std::rethrow_if_nested(e);
      } catch (const vorbix::ValueError& inner) {
        cause = inner.what();
      }
      return {e.what(), cause};
    }
    // Returned when nothing was thrown, so the caller's comparison fails with a readable text.
    return {"(no error)", ""};
  }
};

}  // namespace

TEST_F(ResolveContextTarget, AutoFollowsTheConnection) {
  link();
  // Linked but without a key, the repository does not count as connected, so auto goes personal
  // instead of failing. Setting the key below is enough to turn the same request into project 42.
  const auto offline = cs::resolve_context_target("auto");
  EXPECT_EQ(offline.scope, "personal");
  EXPECT_TRUE(offline.fell_back_to_local());
  EXPECT_EQ(offline.project_id, 42);

  home.setenv("VORBIX_API_KEY", "key-1");
  const auto online = cs::resolve_context_target("auto");
  EXPECT_EQ(online.scope, "project");
  EXPECT_EQ(online.scope_id, 42);
  EXPECT_EQ(online.api_key.value_or(""), "key-1");
  EXPECT_EQ(online.repo_root.value_or(""), repo.root());

  // The local switch turns the request itself into personal. That is why this is no fallback
  // although the repository is linked, and why the key in the environment is left out.
  const auto local = cs::resolve_context_target("auto", true);
  EXPECT_EQ(local.requested_scope, "personal");
  EXPECT_EQ(local.scope, "personal");
  EXPECT_FALSE(local.api_key);
  EXPECT_FALSE(local.fell_back_to_local());
  EXPECT_EQ(local.api_url, "http://127.0.0.1:9");
}

TEST_F(ResolveContextTarget, TeamAndSystemNeedNoLinkedRepository) {
  vorbix::testing::TempDir bare;
  stdfs::current_path(bare.path());
  EXPECT_EQ(usage_error([] { cs::resolve_context_target("team"); }).first,
            "scope 'team' requires a signed-in, user-scoped credential");

  home.setenv("VORBIX_API_KEY", "key-1");
  const auto team = cs::resolve_context_target("team");
  EXPECT_EQ(team.scope, "team");
  EXPECT_TRUE(team.scope_id.is_null());
  // Outside a repository the root and the project stay empty, and the team target is valid all the
  // same.
  EXPECT_FALSE(team.repo_root);
  EXPECT_TRUE(team.project_id.is_null());
  EXPECT_EQ(team.api_key.value_or(""), "key-1");

  const auto system = cs::resolve_context_target("system", false, nullptr, 3);
  EXPECT_EQ(system.scope_id, 3);
}

TEST_F(ResolveContextTarget, RefusalsAreUsageErrors) {
  // With a key present, none of the refusals below can come from a missing credential.
  home.setenv("VORBIX_API_KEY", "key-1");
  // Unknown scope wins over the local switch; the local switch is refused
  // before anything is resolved.
  EXPECT_EQ(usage_error([] { cs::resolve_context_target("all", true); }).first, "unknown context scope: all");
  for (const char* hosted : {"team", "project", "system"}) {
    EXPECT_EQ(usage_error([&] { cs::resolve_context_target(hosted, true); }).first,
              "--local cannot be combined with a hosted --scope");
  }
  // `link` is not called here, so the repository has no project to connect to. The outer error
  // repeats the inner text word for word.
  const auto refused = usage_error([] { cs::resolve_context_target("project"); });
  EXPECT_EQ(refused.first, "scope 'project' requires a connected project");
  EXPECT_EQ(refused.second, "scope 'project' requires a connected project");
  EXPECT_EQ(usage_error([] { cs::resolve_context_target("system"); }).first, "scope 'system' requires a system id");
}
