// `vorbix diagram show MODE --json` through the built binary: the cache's
// shapes, the records' refusals, and what is fetched on a miss.
#include <gtest/gtest.h>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"

namespace vorbix {
namespace {

namespace routes = vorbix::testing::routes;
using vorbix::testing::FakeService;
using vorbix::testing::RunOptions;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;
using vorbix::testing::run_vorbix;

// Mixes valid entries with malformed ones, so that one cached file shows which faults blank a
// field and which drop the whole entry. `kElements` and `kConnections` below are the expected
// results.
constexpr const char* kDiagram = R"(elements:
  api:
    name: API
    type: service
    position: {x: 120, y: 40.5, z: 3}
    dimensions: {width: "200", height: 80}
    is_boundary: "no"
  web:
    name: 7
    position: {x: 1}
    is_boundary: no
  listed: [1, 2]
  orphan:
    parent: 5
  grid:
    position: {x: abc, y: 2}
    parent: api
connections:
  - {source: api, target: web, type: http, protocol: rest}
  - {source: web, target: api}
  - just text
  - {source: null, target: api, type: x}
data_flow_element_index:
  API Gateway: api
  Broken: [1]
)";

// `z` is dropped and "200" becomes 200.0. The quoted "no" is a non-empty string and counts as
// true, while the bare `no` is false. In `web` the numeric name and the position without `y`
// become null; `grid` loses its position for `x: abc` but keeps its parent. `listed`, which is no
// mapping, and `orphan`, whose parent is a number, are missing altogether.
const std::string kElements =
    R"([{"slug":"api","name":"API","type":"service","position":{"x":120.0,"y":40.5},)"
    R"("dimensions":{"width":200.0,"height":80.0},"parent":null,"is_boundary":true},)"
    R"({"slug":"web","name":null,"type":null,"position":null,"dimensions":null,"parent":null,"is_boundary":false},)"
    R"({"slug":"grid","name":null,"type":null,"position":null,"dimensions":null,"parent":"api","is_boundary":false}])";
// A missing type becomes an empty string and a missing protocol null. The plain text entry and the
// one with a null source are dropped.
const std::string kConnections =
    R"([{"source":"api","target":"web","type":"http","protocol":"rest"},)"
    R"({"source":"web","target":"api","type":"","protocol":null}])";

class DiagramCommand : public ::testing::Test {
 protected:
  // Sets just the address and the working directory. A test stays unlinked and without a key until
  // it calls `link()`, which is what the no-analysis case needs.
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url());
    in_repo_.cwd = repo_.root();
  }
  void link() {
    home_.setenv("VORBIX_API_KEY", "k-1");
    repo_.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  }
  // Covers successful runs only: it expects exit status 0 and an empty stderr, so a missing
  // analysis counts as an answer and not as an error.
  std::string show(const std::string& mode) {
    const auto run = run_vorbix({"diagram", "show", mode, "--json"}, in_repo_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.out;
  }

  vorbix::testing::TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  RunOptions in_repo_;
};

TEST_F(DiagramCommand, UsageErrorsComeFirst) {
  TempDir elsewhere;
  RunOptions outside;
  outside.cwd = elsewhere.path();
  const auto plain = run_vorbix({"diagram", "show", "architecture"}, outside);
  EXPECT_EQ(plain.status, 2);
  EXPECT_NE(plain.err.find("vorbix diagram show currently requires --json."), std::string::npos) << plain.err;
  // Mode names are case-sensitive, so the capital A alone makes this a usage error.
  EXPECT_EQ(run_vorbix({"diagram", "show", "Architecture", "--json"}, in_repo_).status, 2);
}

TEST_F(DiagramCommand, NoAnalysisWithoutCacheOrService) {
  EXPECT_EQ(show("architecture"),
            R"({"v":1,"data":{"available":false,"mode":"architecture","geometry_available":false,"elements":[],)"
            R"("connections":[],"flows":[],"reason":"no_analysis"}})"
            "\n");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DiagramCommand, CachedElementsWithoutGeometry) {
  link();
  // Without a `metadata` entry the geometry counts as unavailable, yet the elements are still
  // listed and `available` stays true; `reason` carries the difference.
  repo_.write(".vorbix/.platform/vorbixdiagram.yaml", kDiagram);
  EXPECT_EQ(show("architecture"), R"({"v":1,"data":{"available":true,"mode":"architecture","geometry_available":false,)"
                                  R"("elements":)" + kElements + R"(,"connections":)" + kConnections +
                                      R"(,"flows":[],"reason":"geometry_unavailable"}})" + "\n");
  // Architecture mode neither reads nor fetches the state artifact.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DiagramCommand, DataFlowStepsResolveThroughTheIndex) {
  link();
  // The integer 1 is accepted as true for the geometry flag, and `reason` then becomes null.
  repo_.write(".vorbix/.platform/vorbixdiagram.yaml",
              std::string("metadata: {geometry_available: 1}\n") + kDiagram);
  // "API Gateway" resolves to `api` through the index. "Billing" isn't in the index, so its
  // element is null and the raw name is kept. The step with only a description stays with both
  // names null. The step for `Broken`, whose index value is a list, is dropped, as are the plain
  // text step and the flow `skipped`.
  repo_.write(".vorbix/.platform/vorbixstate.yaml", R"(data_flows:
  checkout:
    steps:
      - {element: API Gateway, description: enters}
      - {element: Billing}
      - {description: only text}
      - {element: Broken}
      - plain text
  skipped: 3
)");
  EXPECT_EQ(show("data-flow"),
            R"({"v":1,"data":{"available":true,"mode":"data-flow","geometry_available":true,"elements":)" + kElements +
                R"(,"connections":)" + kConnections +
                R"(,"flows":[{"name":"checkout","steps":[{"element":"api","raw_element":"API Gateway",)"
                R"("description":"enters"},{"element":null,"raw_element":"Billing","description":null},)"
                R"({"element":null,"raw_element":null,"description":"only text"}]}],"reason":null}})" + "\n");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DiagramCommand, AMissFetchesOnlyTheArtifactItNeeds) {
  link();
  routes::declarative(fake_, 42, "diagram", "metadata:\n  geometry_available: true\nelements:\n  db: {type: store}\n");
  routes::declarative(fake_, 42, "declarative", "data_flows:\n  f: {steps: [{element: x}]}\n");
  const std::string architecture = show("architecture");
  EXPECT_NE(architecture.find(R"("geometry_available":true,"elements":[{"slug":"db","name":null,"type":"store")"),
            std::string::npos)
      << architecture;
  // Fatal, because the next line indexes into the requests.
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/api/state/42/diagram");

  const std::string flows = show("data-flow");
  EXPECT_NE(flows.find(R"("flows":[{"name":"f","steps":[{"element":null,"raw_element":"x")"), std::string::npos)
      << flows;
  // One more request, not two: the diagram fetched by the first run is now served from the cache,
  // and only the state artifact was still needed.
  ASSERT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[1].path, "/api/state/42/declarative");
  // With both artifacts cached, a third run leaves the request count unchanged.
  show("data-flow");
  EXPECT_EQ(fake_.requests().size(), 2u);
}

}  // namespace
}  // namespace vorbix
