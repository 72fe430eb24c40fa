// Every tree against the brute-force oracle, on closed meshes, a triangle soup and an
// axis-aligned cube whose vertices, edges and face planes the rays meet exactly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"

namespace kdtree {
namespace test {
namespace {

// Rays drawn for each mesh in the curved and scattered test; the cube test adds its own 500 to the
// fixed cube rays.
constexpr std::size_t kRandomRays = 2000;

// A function-local static, so the parameter range, the name generator and every test index one and
// the same list. A test's parameter is a position in it, and adding an entry adds one
// instantiation.
const std::vector<TreeAlgorithm>& algorithms() {
  static const std::vector<TreeAlgorithm> all{
      namedAlgorithm(PlaneSelectionAlgorithm::NOTREE, "NOTREE"),
      medianSplitAlgorithm(4),
      medianSplitAlgorithm(1),
  };
  return all;
}

class CrossCheckTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  const TreeAlgorithm& algorithm() const { return algorithms()[GetParam()]; }
};

TEST_P(CrossCheckTest, RandomRaysOnCurvedAndScatteredMeshes) {
  const TestMesh meshes[] = {makeIcosphere(3), makeTorus(1.0, 0.35, 48, 24),
                             makeRandomSoup(1000, 7)};
  // Incremented before each use, so the three meshes draw their rays with seeds 2, 3 and 4, and
  // every run sees the same rays.
  std::uint64_t seed = 1;
  for (const TestMesh& mesh : meshes) {
    const CrossCheckSummary summary =
        expectMatchesBruteForce(algorithm(), mesh, makeRandomRays(mesh, kRandomRays, ++seed));
    EXPECT_EQ(summary.mismatches, 0u) << mesh.name;
    // The rays aim into the mesh's box: most of them must meet something.
    EXPECT_GT(summary.raysWithHits, summary.rays / 4) << mesh.name;
  }
}

TEST_P(CrossCheckTest, RaysThroughVerticesAlongEdgesAndInFacePlanes) {
  for (std::size_t divisions : {2, 4}) {
    const TestMesh cube = makeTriangleCube(divisions);
    std::vector<Ray> rays = makeCubeRays();
    // The division count doubles as the seed, giving seeds 2 and 4.
    const std::vector<Ray> random = makeRandomRays(cube, 500, divisions);
    rays.insert(rays.end(), random.begin(), random.end());
    const CrossCheckSummary summary = expectMatchesBruteForce(algorithm(), cube, rays);
    EXPECT_EQ(summary.mismatches, 0u) << divisions << " divisions";
    EXPECT_GT(summary.raysWithHits, summary.rays / 4);
  }
  const TestMesh step = makeStep(4);
  const CrossCheckSummary summary = expectMatchesBruteForce(algorithm(), step, makeStepRays());
  EXPECT_EQ(summary.mismatches, 0u) << step.name;
  EXPECT_GT(summary.raysWithHits, summary.rays / 2);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// The index is appended so that entries whose names reduce to the same text still differ; for
// example, NOTREE at index 0 becomes NOTREE_0.
INSTANTIATE_TEST_SUITE_P(Algorithms, CrossCheckTest,
                         ::testing::Range<std::size_t>(0, algorithms().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = algorithms()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name + "_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace test
}  // namespace kdtree
