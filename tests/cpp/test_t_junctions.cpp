// Meshes with T-junctions, where a vertex of one face lies inside another face's edge: a
// crossing there counts once, and the split trees find every face of them, near the origin and
// far from it. Every algorithm, lazily and after prebuildTree, is checked against the oracle
// and against the counts the convex meshes give by construction.
#include <cstddef>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"

namespace kdtree {
namespace test {
namespace {

const std::tuple<PlaneSelectionAlgorithm::Algorithm, const char*> kAlgorithms[] = {
    {PlaneSelectionAlgorithm::NOTREE, "NOTREE"},
    {PlaneSelectionAlgorithm::QUADRATIC, "QUADRATIC"},
    {PlaneSelectionAlgorithm::LOGSQUARED, "LOGSQUARED"},
    {PlaneSelectionAlgorithm::LOG, "LOG"}};

// Every algorithm's tree gives the oracle's points for every ray, lazily and prebuilt.
void expectEveryAlgorithmMatches(const TestMesh& mesh, const std::vector<Ray>& rays) {
  for (const auto& [algorithm, name] : kAlgorithms) {
    EXPECT_EQ(expectMatchesBruteForce(namedAlgorithm(algorithm, name), mesh, rays).mismatches, 0u)
        << name << " on " << mesh.name;
  }
}

// Rays from points of every edge of the mesh, straight along the six axis directions.
std::vector<Ray> axisRaysFromEveryEdge(const TestMesh& mesh) {
  std::vector<Ray> rays;
  for (const Face& face : mesh.faces) {
    for (std::size_t k = 0; k < 3; ++k) {
      const Point& a = mesh.vertices[face[k]];
      const Point& b = mesh.vertices[face[(k + 1) % 3]];
      for (const double s : {0.0, 0.25, 1.0 / 3.0, 0.5, 0.7}) {
        const Point origin{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1]),
                           a[2] + s * (b[2] - a[2])};
        for (Direction d : DIRECTIONS) {
          for (const double sign : {-1.0, 1.0}) {
            Point direction{0, 0, 0};
            direction[d] = sign;
            rays.push_back({origin, direction});
          }
        }
      }
    }
  }
  return rays;
}

// ---- Two meshes that once went wrong ----

// The box [0, 3] x [0, 1] x [0, 1] whose top is three unit squares and every other side one
// rectangle: two T vertices in each long edge of the top.
TestMesh topOfThreeSquares() {
  TestMesh mesh{"top of three squares", {}, {}};
  mesh.vertices = {{0, 0, 0}, {3, 0, 0}, {3, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1},
                   {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}};
  mesh.faces = {{0, 2, 1},  {0, 3, 2},   {4, 5, 9},  {4, 9, 8}, {5, 6, 10}, {5, 10, 9},
                {6, 7, 11}, {6, 11, 10}, {0, 1, 7},  {0, 7, 4}, {3, 8, 11}, {3, 11, 2},
                {0, 4, 8},  {0, 8, 3},   {1, 2, 11}, {1, 11, 7}};
  return mesh;
}

// From inside through the T vertex (1, 0, 1): the corners of the top's squares and the side's
// long edge each give a copy of the one crossing, 2.2e-16 apart and sharing no vertex.
TEST(TJunctionTest, CrossingAtATVertexCountsOnce) {
  const TestMesh box = topOfThreeSquares();
  const Ray throughT{{0x1.3e64c28d996ccp+0, 0x1.16fa97ba70547p-3, 0x1.1caf442001a9dp-3},
                     {-0x1.f326146ccb660p-3, -0x1.16fa97ba70547p-3, 0x1.b8d42ef7ff959p-1}};
  expectCounts(box, {{throughT, 1, "through the T vertex from inside"}});
  EXPECT_EQ(bruteForceIntersections(box, throughT), (std::set<Point>{{1, 0, 1}}));
}

// The box [0, 2] x [0, 1] x [0, 1] with Ts in its edges from both sides, each vertex moved by
// about 2.5e5: its bottom lies in the bottom face of every box the splits make there, and
// clipped to such a box it used to drift off that face and be cut away.
TestMesh farBoxWithTJunctions() {
  const Point offset{-0x1.f16b961c38c05p+17, -0x1.459bd5d10f902p+10, 0x1.e837f866fec3bp+11};
  const double t = 2.0 * 1 / 3;
  const double u = 2.0 * 2 / 3;
  const Point local[] = {{0, 0, 0}, {0, 0, 1},  {0, .5, 0}, {0, .5, 1}, {0, 1, 0},  {0, 1, 1},
                         {2, 0, 0}, {2, 0, .5}, {2, 0, 1},  {2, 1, 0},  {2, 1, .5}, {2, 1, 1},
                         {t, 0, 0}, {u, 0, 0},  {0, 0, .5}, {t, 0, .5}, {u, 0, .5}, {t, 0, 1},
                         {u, 0, 1}, {2, .5, 0}, {2, .5, 1}};
  TestMesh mesh{"far box with T-junctions",
                {},
                {{1, 3, 2},   {1, 2, 0},  {5, 4, 2},    {5, 2, 3},    {9, 10, 7},   {9, 7, 6},
                 {10, 11, 8}, {10, 8, 7}, {12, 15, 14}, {12, 14, 0},  {16, 15, 12}, {16, 12, 13},
                 {7, 16, 13}, {7, 13, 6}, {17, 1, 14},  {17, 14, 15}, {16, 18, 17}, {16, 17, 15},
                 {8, 18, 16}, {8, 16, 7}, {5, 11, 9},   {5, 9, 4},    {2, 19, 6},   {2, 6, 0},
                 {4, 9, 19},  {4, 19, 2}, {1, 8, 20},   {1, 20, 3},   {20, 11, 5},  {20, 5, 3}}};
  for (const Point& p : local) {
    mesh.vertices.push_back({offset[0] + p[0], offset[1] + p[1], offset[2] + p[2]});
  }
  return mesh;
}

// A clean crossing of the bottom well inside its face, which the split trees missed, and rays
// from the box's edges along the axes, down which some trees found nothing.
TEST(TJunctionTest, SplitTreesFindEveryFaceOfAFarBox) {
  const TestMesh box = farBoxWithTJunctions();
  const Ray clean{{-0x1.f16b084bcafbep+17, -0x1.4628582be8453p+10, 0x1.e883315825d8fp+11},
                  {-0x1.69af120a00000p-5, 0x1.1904b5b16a400p-1, -0x1.eaf7d89aec800p-2}};
  expectCounts(box, {{clean, 2, "clean crossings of two faces"}});
  expectEveryAlgorithmMatches(box, axisRaysFromEveryEdge(box));
}

// ---- Families ----

struct TJunctionFamily {
  std::string name;
  std::function<TJunctionMesh(const Placement&)> make;
};

void PrintTo(const TJunctionFamily& family, std::ostream* os) {
  *os << family.name;
}

std::vector<TJunctionFamily> families() {
  std::vector<TJunctionFamily> all;
  for (const auto& [name, cells] : tJunctionBoxFamilies()) {
    all.push_back({name, [name = name, cells = cells](const Placement& placement) {
                     return makeTJunctionBox(name, cells, placement);
                   }});
  }
  all.push_back({"refined icosphere", makeRefinedIcosphere});
  return all;
}

class TJunctionFamilyTest : public ::testing::TestWithParam<TJunctionFamily> {};

// Through T vertices, through the edges they split and into faces, from inside and outside:
// the known counts; and those rays and rays from the mesh's vertices and edges give the
// oracle's points, at every scale and far from the origin.
TEST_P(TJunctionFamilyTest, CountsAndPointsAsTestingEveryFace) {
  std::uint64_t seed = 40;
  for (const Placement& placement : tJunctionPlacements()) {
    const TJunctionMesh t = GetParam().make(placement);
    SCOPED_TRACE(t.mesh.name);
    ASSERT_FALSE(t.tVertices.empty());
    const std::vector<CountedRay> counted = makeTJunctionRays(t, 60, ++seed);
    std::vector<CountedRay> known;
    for (const CountedRay& ray : counted) {
      if (!t.cracked || ray.kind.rfind("through a split edge", 0) != 0) {
        known.push_back(ray);
      }
    }
    expectCounts(t.mesh, known);

    std::vector<Ray> rays = makeRaysFromVerticesAndEdges(t.mesh, 200, ++seed);
    for (const CountedRay& ray : counted) {
      rays.push_back(ray.ray);
    }
    expectEveryAlgorithmMatches(t.mesh, rays);
  }
}

INSTANTIATE_TEST_SUITE_P(Meshes, TJunctionFamilyTest, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<TJunctionFamily>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

}  // namespace
}  // namespace test
}  // namespace kdtree
