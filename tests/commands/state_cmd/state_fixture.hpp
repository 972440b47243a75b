#pragma once
// A repository linked to project 42 on the loopback fake service, whose
// architecture caches a real `vorbix sync` fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"

namespace vorbix::testing {

inline constexpr long long kStateProject = 42;

struct StateRepo {
  TempHome home;
  FakeService fake;
  TempRepo repo;

  // The caches stay out of git, as set-up leaves them, so a tree with no
  // edits is clean.
  StateRepo() {
    repo.write(".gitignore", ".vorbix/\n");
    repo.commit("init");
    home.setenv("VORBIX_API_URL", fake.url());
    home.setenv("VORBIX_API_KEY", "k-1");
    repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  }

  // Serves the three documents and runs `vorbix sync`; an empty text
  // serves the full project's small default for that document.
  void sync(const std::string& map, const std::string& state = "", const std::string& rules = "") {
    routes::full_project(fake, kStateProject);
    if (!map.empty()) routes::declarative(fake, kStateProject, "map", map, "\"map-2\"");
    if (!state.empty()) routes::declarative(fake, kStateProject, "declarative", state, "\"state-2\"");
    if (!rules.empty()) routes::declarative(fake, kStateProject, "rules", rules);
    const RunResult run = vorbix({"sync"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  RunResult vorbix(const std::vector<std::string>& args, const std::string& subdir = "") const {
    RunOptions options;
    options.cwd = subdir.empty() ? repo.root() : repo.root() / subdir;
    return run_vorbix(args, options);
  }
};

}  // namespace vorbix::testing
