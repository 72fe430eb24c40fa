// The four split algorithms checked against the brute-force oracle and against each other, and
// every tree checked to come out the same on every run, with one worker thread or all of them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "brute_force.h"
#include "core/plane_cost.h"
#include "core/squared_plane.h"
#include "search_input.h"

namespace kdtree {
namespace test {
namespace {

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

constexpr std::size_t kRandomRays = 1500;
// Rays that start on a vertex or an edge of the mesh.
constexpr std::size_t kOnMeshRays = 300;
constexpr std::size_t kDeterminismRuns = 3;

const Algorithm kAllAlgorithms[] = {
    PlaneSelectionAlgorithm::NOTREE, PlaneSelectionAlgorithm::QUADRATIC,
    PlaneSelectionAlgorithm::LOGSQUARED, PlaneSelectionAlgorithm::LOG};

std::string algorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case PlaneSelectionAlgorithm::NOTREE:
      return "NOTREE";
    case PlaneSelectionAlgorithm::QUADRATIC:
      return "QUADRATIC";
    case PlaneSelectionAlgorithm::LOGSQUARED:
      return "LOGSQUARED";
    case PlaneSelectionAlgorithm::LOG:
      return "LOG";
  }
  return "unknown";
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Meshes on which the searches meet planar objects, ties, touching and straddling objects.
std::vector<TestMesh> searchMeshes() {
  return {makeRandomSoup(400, 11), makeTorus(1.0, 0.35, 24, 12), makeTriangleCube(4), makeStep(4),
          makeIcosphere(2)};
}

// ---- Against the oracle ----

// A mesh on a 0.1 grid whose vertex 6, (3.9, 0.4, 1.0), lies on a split plane of LOG and
// LOGSQUARED (y = 0.4) and on the edge of a node's box: the ray from (3, -0.5, 1) along
// (1, 1, 0) meets the mesh there and nowhere else.
TestMesh makeGridMesh() {
  return {"grid mesh",
          {{2.7, 0.9, 2.8}, {3.6, 1.4, 3.7}, {2.9, 0.4, 3.7}, {1.8, 2.0, 2.6}, {2.2, 3.6, 1.8},
           {1.3, 0.9, 0.4}, {3.9, 0.4, 1.0}, {3.7, 2.6, 1.6}, {2.3, 1.0, 0.4}, {1.6, 2.7, 2.0},
           {1.8, 3.0, 2.1}, {2.6, 1.2, 3.4}, {1.4, 1.6, 2.8}, {2.2, 1.3, 2.3}, {3.0, 1.5, 1.3},
           {0.9, 3.1, 3.7}, {0.0, 2.8, 1.3}, {0.8, 1.6, 3.6}, {1.0, 3.7, 1.5}, {0.5, 1.1, 3.3},
           {2.8, 4.0, 0.7}, {0.7, 3.7, 2.7}, {2.7, 1.8, 0.9}, {0.5, 2.0, 0.6}, {2.3, 1.5, 2.6},
           {3.9, 2.8, 1.8}, {0.3, 3.2, 1.9}, {3.5, 1.4, 1.7}, {3.8, 4.0, 1.0}, {2.3, 3.2, 0.7},
           {1.0, 3.3, 3.1}, {3.2, 0.2, 0.7}, {1.3, 3.7, 1.8}, {1.2, 4.0, 0.1}, {2.9, 3.8, 3.0},
           {1.0, 2.3, 3.1}, {2.8, 1.9, 3.3}, {1.2, 2.7, 1.8}, {1.2, 2.7, 0.3}, {3.9, 1.8, 1.3},
           {0.4, 2.0, 2.2}, {1.3, 0.6, 1.4}, {0.9, 3.2, 3.1}, {3.7, 2.8, 2.8}, {2.8, 3.5, 2.5},
           {2.9, 3.0, 3.8}},
          {{18, 14, 26}, {10, 15, 39}, {35, 3, 40},  {22, 37, 5},  {1, 7, 14},   {31, 30, 1},
           {6, 38, 29},  {16, 35, 21}, {17, 0, 22},  {39, 26, 0},  {0, 1, 26},   {12, 7, 34},
           {8, 33, 45},  {41, 45, 34}, {15, 10, 19}, {41, 39, 9},  {0, 14, 20},  {24, 2, 11},
           {17, 8, 44},  {28, 30, 25}, {43, 25, 17}, {15, 30, 24}, {43, 30, 27}, {29, 1, 15},
           {7, 5, 1},    {28, 13, 15}, {22, 24, 4},  {12, 32, 35}, {10, 36, 2},  {32, 6, 23},
           {16, 35, 2},  {19, 20, 42}, {34, 7, 44},  {34, 24, 30}, {37, 7, 42},  {7, 0, 25},
           {3, 4, 10},   {6, 35, 16}}};
}

// Faces of no area at coordinates of 100 and 1,000 (a corner repeated, or three corners on a
// line), and rays through their corners: a determinant that is rounding noise is no hit.
TestMesh makeZeroAreaFaces(std::uint64_t seed) {
  TestMesh mesh{"zero-area faces", {}, {}};
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> grid(-64, 64);
  for (const double scale : {100.0, 1000.0}) {
    for (int f = 0; f < 20; ++f) {
      // Multiples of 1/64 of the scale: the middle corner lies exactly on the line.
      const auto corner = [&] {
        return Point{scale * grid(random) / 64.0, scale * grid(random) / 64.0,
                     scale * grid(random) / 64.0};
      };
      const Point a = corner();
      const Point c = corner();
      const Point middle{(a[0] + c[0]) / 2, (a[1] + c[1]) / 2, (a[2] + c[2]) / 2};
      const std::size_t first = mesh.vertices.size();
      mesh.vertices.insert(mesh.vertices.end(), {a, f % 2 == 0 ? middle : c, c});
      mesh.faces.push_back({first + (f % 3 == 0 ? 1 : 0), first + 1, first + 2});
    }
  }
  return mesh;
}

std::vector<Ray> raysThroughVertices(const TestMesh& mesh, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Ray> rays;
  for (const Point& vertex : mesh.vertices) {
    for (int r = 0; r < 5; ++r) {
      const double reach = 2.0 * maxNorm(vertex) + 1.0;
      const Point origin{vertex[0] + reach * unit(random), vertex[1] + reach * unit(random),
                         vertex[2] + reach * unit(random)};
      rays.push_back({origin, oracle::minus(vertex, origin)});
    }
  }
  return rays;
}

// Rays from a vertex or an edge: the tree counts what testing every face counts, lazily and
// prebuilt. The points themselves may differ where a ray runs parallel to a split plane a few
// units of rounding beside it (from a vertex of a curved mesh, along an axis): a face that ends
// at that plane on the far side can still take the ray within its edges' margin of rounding,
// which testing every face finds as one more copy of the crossing, and the tree does not reach.
void expectSameCounts(const TreeAlgorithm& algorithm, const TestMesh& mesh,
                      const std::vector<Ray>& rays) {
  const QuietLog quiet;
  const std::unique_ptr<KDTree> lazy = algorithm.makeTree(mesh);
  const std::unique_ptr<KDTree> prebuilt = algorithm.makeTree(mesh);
  prebuilt->prebuildTree();
  std::size_t wrong = 0;
  for (const Ray& ray : rays) {
    const std::size_t expected = bruteForceIntersections(mesh, ray).size();
    for (KDTree* tree : {lazy.get(), prebuilt.get()}) {
      if (tree->countIntersections(ray.origin, ray.direction) != expected && ++wrong <= 3) {
        ADD_FAILURE() << algorithm.name << " on " << mesh.name << ", ray from "
                      << toText(ray.origin) << " along " << toText(ray.direction);
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << mesh.name << ", from vertices and edges";
}

class AlgorithmCrossCheckTest : public ::testing::TestWithParam<Algorithm> {};

TEST_P(AlgorithmCrossCheckTest, AnswersAsBruteForceLazilyAndPrebuilt) {
  const TreeAlgorithm algorithm = namedAlgorithm(GetParam(), algorithmName(GetParam()));
  // QUADRATIC costs n² per node: it gets the smaller meshes.
  const bool quadratic = GetParam() == PlaneSelectionAlgorithm::QUADRATIC;
  std::vector<TestMesh> meshes{makeIcosphere(quadratic ? 2 : 3),
                               makeTorus(1.0, 0.35, quadratic ? 24 : 48, quadratic ? 12 : 24),
                               makeRandomSoup(quadratic ? 300 : 1000, 7)};
  std::uint64_t seed = 100;
  for (const TestMesh& mesh : meshes) {
    const CrossCheckSummary summary =
        expectMatchesBruteForce(algorithm, mesh, makeRandomRays(mesh, kRandomRays, ++seed));
    EXPECT_EQ(summary.mismatches, 0u) << mesh.name;
    EXPECT_GT(summary.raysWithHits, summary.rays / 4) << mesh.name;
    expectSameCounts(algorithm, mesh, makeRaysFromVerticesAndEdges(mesh, kOnMeshRays, ++seed));
  }

  for (std::size_t divisions : {2, 4}) {
    const TestMesh cube = makeTriangleCube(divisions);
    std::vector<Ray> rays = makeCubeRays();
    const std::vector<Ray> random = makeRandomRays(cube, 500, divisions);
    rays.insert(rays.end(), random.begin(), random.end());
    const std::vector<Ray> onMesh = makeRaysFromVerticesAndEdges(cube, kOnMeshRays, divisions);
    rays.insert(rays.end(), onMesh.begin(), onMesh.end());
    EXPECT_EQ(expectMatchesBruteForce(algorithm, cube, rays).mismatches, 0u) << divisions;
  }
  const TestMesh step = makeStep(4);
  EXPECT_EQ(expectMatchesBruteForce(algorithm, step, makeStepRays()).mismatches, 0u);

  const TestMesh grid = makeGridMesh();
  const Ray throughVertex{{3.0, -0.5, 1.0}, {1.0, 1.0, 0.0}};
  EXPECT_EQ(bruteForceIntersections(grid, throughVertex),
            (std::set<Point>{{3.8999999999999995, 0.3999999999999996, 1.0}}));
  std::vector<Ray> gridRays = raysThroughVertices(grid, 3);
  gridRays.push_back(throughVertex);
  EXPECT_EQ(expectMatchesBruteForce(algorithm, grid, gridRays).mismatches, 0u);

  const TestMesh flat = makeZeroAreaFaces(5);
  const std::vector<Ray> flatRays = raysThroughVertices(flat, 6);
  const CrossCheckSummary flatSummary = expectMatchesBruteForce(algorithm, flat, flatRays);
  EXPECT_EQ(flatSummary.mismatches, 0u);
  EXPECT_EQ(flatSummary.raysWithHits, 0u);
}

INSTANTIATE_TEST_SUITE_P(AllAlgorithms, AlgorithmCrossCheckTest,
                         ::testing::ValuesIn(kAllAlgorithms),
                         [](const ::testing::TestParamInfo<Algorithm>& info) {
                           return algorithmName(info.param);
                         });

// ---- Against each other ----

TEST(RootSearchAgreementTest, LogAndLogSquaredChooseTheSameRootSplit) {
  for (const TestMesh& mesh : searchMeshes()) {
    const SearchInput input(mesh.vertices, mesh.faces);
    const auto [logPlane, logCost, logChildren] =
        runSearch(PlaneSelectionAlgorithm::LOG, input.param);
    const auto [squaredPlane, squaredCost, squaredChildren] =
        runSearch(PlaneSelectionAlgorithm::LOGSQUARED, input.param);
    ASSERT_TRUE(std::isfinite(logCost)) << mesh.name;
    EXPECT_TRUE(sameBits(logPlane.axisCoordinate, squaredPlane.axisCoordinate)) << mesh.name;
    EXPECT_EQ(logPlane.orientation, squaredPlane.orientation) << mesh.name;
    EXPECT_TRUE(sameBits(logCost, squaredCost)) << mesh.name;
    // The objects lying in the plane go where the side flag sends them, so equal sides mean
    // an equal flag as well.
    for (std::size_t side : {0, 1}) {
      EXPECT_EQ(childIdSet(logChildren, side), childIdSet(squaredChildren, side))
          << mesh.name << ", side " << side;
    }
  }
}

// One object ending at x = 2, one starting there, one lying in that plane and one crossing it,
// all spanning the box on Y and Z so that x = 2 is the only candidate. Where the box extends
// further on the lesser side, the objects in the plane go to the greater side.
TEST(RootSearchAgreementTest, ObjectsAtThePlaneGoWhereEverySearchSendsThem) {
  const struct {
    double xMin, xMax;
    bool planarLeft;
  } boxes[] = {{1.0, 4.0, true}, {0.0, 3.0, false}};
  for (const auto& box : boxes) {
    const auto input = SearchInput::fromTriangles({
        {{{box.xMin, 0, 0}, {2, 1, 0}, {2, 0, 1}}},                // ends at the plane
        {{{2, 0, 0}, {box.xMax, 1, 0}, {box.xMax, 0, 1}}},         // starts at it
        {{{2, 0, 0}, {2, 1, 0}, {2, 0, 1}}},                       // lies in it
        {{{box.xMin, 0, 0}, {box.xMax, 1, 0}, {box.xMax, 0, 1}}},  // crosses it
    });
    const std::set<std::size_t> lesser =
        box.planarLeft ? std::set<std::size_t>{0, 2, 3} : std::set<std::size_t>{0, 3};
    const std::set<std::size_t> greater =
        box.planarLeft ? std::set<std::size_t>{1, 3} : std::set<std::size_t>{1, 2, 3};
    for (Algorithm algorithm :
         {PlaneSelectionAlgorithm::QUADRATIC, PlaneSelectionAlgorithm::LOGSQUARED,
          PlaneSelectionAlgorithm::LOG}) {
      const auto [plane, cost, children] = runSearch(algorithm, input->param);
      ASSERT_TRUE(std::isfinite(cost)) << algorithmName(algorithm);
      EXPECT_EQ(plane.axisCoordinate, 2.0) << algorithmName(algorithm);
      EXPECT_EQ(plane.orientation, X) << algorithmName(algorithm);
      EXPECT_EQ(childIdSet(children, 0), lesser) << algorithmName(algorithm);
      EXPECT_EQ(childIdSet(children, 1), greater) << algorithmName(algorithm);
    }
  }
}

// Every distinct clipped bound on the node's axis evaluated one after another; the lowest cost
// wins, at equal cost the smallest coordinate.
SearchResult sequentialQuadraticSearch(const SplitParam& param) {
  const Direction axis = param.defaultOrientation;
  std::set<double> candidates;
  for (std::size_t id : std::get<ObjectIdList>(param.objectSubset)) {
    const Box bounds =
        computeBoundingBox(param.box.clipToVoxel((*param.geometryObjects)[id].getVertices()));
    candidates.insert(normalizeZero(bounds.minPoint[axis]));
    candidates.insert(normalizeZero(bounds.maxPoint[axis]));
  }
  double bestCost = std::numeric_limits<double>::infinity();
  Plane bestPlane(0.0, axis);
  ClassifiedObjects bestLists;
  bool bestPlanarLeft = false;
  for (double coordinate : candidates) {  // ascending: a later equal cost never wins
    const Plane plane(coordinate, axis);
    ClassifiedObjects lists = splitGeometryAtPlane(param, plane);
    const auto [cost, planarLeft] =
        calculatePlaneCost(param.box, plane, lists[0]->size(), lists[1]->size(), lists[2]->size());
    if (cost < bestCost) {
      bestCost = cost;
      bestPlane = plane;
      bestLists = std::move(lists);
      bestPlanarLeft = planarLeft;
    }
  }
  if (!std::isfinite(bestCost)) {
    return {bestPlane, bestCost, ChildSubsets()};
  }
  ObjectIdList& planarSide = bestPlanarLeft ? *bestLists[0] : *bestLists[1];
  planarSide.insert(planarSide.end(), bestLists[2]->begin(), bestLists[2]->end());
  std::array<std::unique_ptr<ObjectIdList>, 2> sides{std::move(bestLists[0]),
                                                     std::move(bestLists[1])};
  return {bestPlane, bestCost, ChildSubsets(std::move(sides))};
}

TEST(RootSearchAgreementTest, QuadraticRootEqualsASequentialEvaluationOfEveryCandidate) {
  for (const TestMesh& mesh : searchMeshes()) {
    SearchInput input(mesh.vertices, mesh.faces);
    for (Direction axis : DIRECTIONS) {
      input.param.defaultOrientation = axis;
      const auto [plane, cost, children] =
          runSearch(PlaneSelectionAlgorithm::QUADRATIC, input.param);
      const auto [expectedPlane, expectedCost, expectedChildren] =
          sequentialQuadraticSearch(input.param);
      if (!std::isfinite(expectedCost)) {  // the step is flat between its two sheets on Z
        EXPECT_FALSE(std::isfinite(cost)) << mesh.name << ", axis " << axis;
        continue;
      }
      EXPECT_TRUE(sameBits(plane.axisCoordinate, expectedPlane.axisCoordinate))
          << mesh.name << ", axis " << axis << ": " << plane << " against " << expectedPlane;
      EXPECT_EQ(plane.orientation, axis);
      EXPECT_TRUE(sameBits(cost, expectedCost)) << mesh.name << ", axis " << axis;
      for (std::size_t side : {0, 1}) {
        EXPECT_EQ(childIds(children, side), childIds(expectedChildren, side))
            << mesh.name << ", axis " << axis << ", side " << side;
      }
    }
  }
}

// ---- Determinism ----

// Forwards to a real search and writes down every answer: the node's box and objects, the
// plane, the cost and both children's objects as sets.
class RecordingPlane : public PlaneSelectionAlgorithm {
 public:
  explicit RecordingPlane(Algorithm algorithm) : inner(createPlaneSelectionAlgorithm(algorithm)) {}

  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override {
    auto result = inner->findPlane(param);
    const auto& [plane, cost, children] = result;
    std::ostringstream entry;
    entry.precision(17);
    entry << "box " << param.box.minPoint[X] << " " << param.box.minPoint[Y] << " "
          << param.box.minPoint[Z] << " " << param.box.maxPoint[X] << " " << param.box.maxPoint[Y]
          << " " << param.box.maxPoint[Z] << " axis " << param.defaultOrientation << " objects";
    const ObjectIdList ids = getGeometryIndices(param.objectSubset);
    for (std::size_t id : std::set<std::size_t>(ids.begin(), ids.end())) {
      entry << " " << id;
    }
    entry << " -> " << plane << " " << plane.axisCoordinate << " cost " << cost;
    if (std::isfinite(cost)) {
      for (std::size_t side : {0, 1}) {
        entry << (side == 0 ? " lesser" : " greater");
        for (std::size_t id : childIdSet(children, side)) {
          entry << " " << id;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry.str());
    return result;
  }

  // Sorted, so that the order in which nodes are built takes no part.
  std::vector<std::string> sortedEntries() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::shared_ptr<PlaneSelectionAlgorithm> inner;
  mutable std::mutex mutex;
  std::vector<std::string> entries;
};

struct BuildRecord {
  std::string dump;
  std::vector<std::string> searches;
};

BuildRecord buildAndRecord(Algorithm algorithm, const TestMesh& mesh) {
  const QuietLog quiet;
  auto recording = std::make_shared<RecordingPlane>(algorithm);
  KDTree tree(mesh.vertices, mesh.faces, recording);
  tree.prebuildTree();
  std::ostringstream dump;
  dump << tree;
  return {dump.str(), recording->sortedEntries()};
}

class DeterminismTest : public ::testing::TestWithParam<Algorithm> {};

TEST_P(DeterminismTest, RepeatedBuildsAreIdenticalWithOneThreadAndWithAll) {
  const bool quadratic = GetParam() == PlaneSelectionAlgorithm::QUADRATIC;
  const std::vector<TestMesh> meshes{makeRandomSoup(quadratic ? 300 : 2000, 3), makeTriangleCube(4),
                                     makeTorus(1.0, 0.35, 24, 12)};
  const std::size_t allThreads = std::max(2u, std::thread::hardware_concurrency());
  for (const TestMesh& mesh : meshes) {
    std::vector<BuildRecord> builds;
    for (std::size_t threads : {std::size_t{1}, allThreads}) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      for (std::size_t run = 0; run < kDeterminismRuns; ++run) {
        builds.push_back(buildAndRecord(GetParam(), mesh));
      }
    }
    ASSERT_FALSE(builds.front().searches.empty());
    if (GetParam() != PlaneSelectionAlgorithm::NOTREE) {
      EXPECT_NE(builds.front().dump.find("SplitNode"), std::string::npos) << mesh.name;
    }
    for (std::size_t b = 1; b < builds.size(); ++b) {
      EXPECT_EQ(builds[b].dump, builds.front().dump) << mesh.name << ", build " << b;
      EXPECT_EQ(builds[b].searches, builds.front().searches) << mesh.name << ", build " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllAlgorithms, DeterminismTest, ::testing::ValuesIn(kAllAlgorithms),
                         [](const ::testing::TestParamInfo<Algorithm>& info) {
                           return algorithmName(info.param);
                         });

}  // namespace
}  // namespace test
}  // namespace kdtree
