// The copies of one crossing are one point, found by their place on the mesh or by their own
// error bounds; distinct surfaces stay distinct however close or far away they are.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brute_force.h"
#include "core/hit_merge.h"

namespace kdtree {
namespace test {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

const std::vector<PlaneSelectionAlgorithm::Algorithm> kAlgorithms{
    PlaneSelectionAlgorithm::NOTREE, PlaneSelectionAlgorithm::QUADRATIC,
    PlaneSelectionAlgorithm::LOGSQUARED, PlaneSelectionAlgorithm::LOG};

// ---- The merge rule on hits made by hand ----

// Each object's corners, as a leaf packs them for the hits it finds.
std::vector<std::array<Point, 3>> cornersOf(const std::vector<GeometryObject>& objects) {
  std::vector<std::array<Point, 3>> corners(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t c = 0; c < objects[i].vertexIndices.size(); ++c) {
      corners[i][c] = resolveVertex((*objects[i].vertexList)[objects[i].vertexIndices[c]]);
    }
  }
  return corners;
}

// A hit made by hand: its object by id.
struct HandHit {
  Point point;
  double errorBound;
  std::uint32_t objectId;
  HitLocation location;
};

// The hits, each naming the corners of its object.
RayHits withCorners(const std::vector<HandHit>& list,
                    const std::vector<std::array<Point, 3>>& corners) {
  RayHits hits;
  for (const HandHit& hit : list) {
    hits.push_back(
        {hit.point, hit.errorBound, hit.objectId, hit.location, corners[hit.objectId].data()});
  }
  return hits;
}

// Faces around the square [0, 1]^2 in z = 0: f0 and f1 share the edge (1, 0, 0)-(0, 1, 0); f2
// names the corner (0, 0, 0) by a vertex of its own; f3 shares a vertex with f0 only; f4 lies
// apart; object 5 is a point. At T-junctions with that edge: f6 has its corner in the edge's
// middle, f7 an edge lying inside it; f8 has its corner 7e-14 off it, beyond rounding.
class MergeFixture {
 public:
  MergeFixture() : vertices(std::make_shared<VertexList>()) {
    const double offEdge = 0.5 + 5e-14;
    const std::vector<Point> points{{0, 0, 0},
                                    {1, 0, 0},
                                    {0, 1, 0},
                                    {1, 1, 0},
                                    {0, 0, 0},
                                    {0, -1, 0},
                                    {-1, 0, 0},
                                    {5, 5, 5},
                                    {6, 5, 5},
                                    {5, 6, 5},
                                    {0.5, 0.5, 0},
                                    {0.5, 0.5, 1},
                                    {0.5, 0.5, -1},
                                    {0.25, 0.75, 0},
                                    {0.75, 0.25, 0},
                                    {1, 1, 1},
                                    {offEdge, offEdge, 0}};
    for (const Point& p : points) {
      vertices->emplace_back(p);
    }
    const std::vector<Face> faces{{0, 1, 2}, {3, 2, 1},    {4, 5, 6},    {0, 5, 1},   {7, 8, 9},
                                  {10},      {10, 15, 11}, {13, 14, 12}, {16, 15, 11}};
    for (std::size_t i = 0; i < faces.size(); ++i) {
      objects.emplace_back(faces[i], i, vertices);
    }
    corners = cornersOf(objects);
  }

  std::set<Point> merge(const std::vector<HandHit>& list) const {
    std::set<Point> merged{{-7, -7, -7}};
    mergeRoundedHits(withCorners(list, corners), {-1, 0.5, 0}, {1, 0, 0}, merged);
    merged.erase({-7, -7, -7});
    return merged;
  }

  std::shared_ptr<VertexList> vertices;
  std::vector<GeometryObject> objects;
  std::vector<std::array<Point, 3>> corners;
};

Point at(double x) {
  return {x, 0.5, 0};
}

TEST(HitMergeTest, CopiesOfACrossingByPlaceAndByErrorBound) {
  using L = HitLocation;
  const double u = 1e-15;
  struct Case {
    const char* name;
    std::vector<HandHit> hits;
    std::set<Point> merged;
  };
  const Case cases[] = {
      {"no hit", {}, {}},
      {"one hit", {{at(0.5), u, 0, L::INTERIOR}}, {at(0.5)}},
      {"one edge, far apart: the smallest",
       {{at(0.5 + 1e-6), u, 0, L::EDGE_12}, {at(0.5), u, 1, L::EDGE_12}},
       {at(0.5)}},
      {"one vertex named by two indices",
       {{at(0.0), u, 0, L::CORNER_0}, {at(1e-7), u, 2, L::CORNER_0}},
       {at(0.0)}},
      {"inside one face, on its neighbour's edge, within their bounds",
       {{at(0.5), u, 0, L::INTERIOR}, {at(0.5 + 1.5 * u), u, 1, L::EDGE_12}},
       {at(0.5)}},
      {"the same beyond their bounds",
       {{at(0.5), u, 0, L::INTERIOR}, {at(0.5 + 100 * u), u, 1, L::EDGE_12}},
       {at(0.5), at(0.5 + 100 * u)}},
      {"faces that share no vertex, within their bounds",
       {{at(0.5), u, 0, L::INTERIOR}, {at(0.5 + u), u, 4, L::INTERIOR}},
       {at(0.5), at(0.5 + u)}},
      {"a point object is nobody's copy",
       {{at(0.5), u, 0, L::INTERIOR}, {at(0.5 + u), 1.0, 5, L::POINT}},
       {at(0.5), at(0.5 + u)}},
      // Each link is within the bounds, the ends are not: the group does not creep along.
      {"no chains",
       {{at(0.5), u, 0, L::INTERIOR},
        {at(0.5 + 1.5 * u), u, 1, L::INTERIOR},
        {at(0.5 + 3 * u), u, 3, L::INTERIOR}},
       {at(0.5), at(0.5 + 3 * u)}},
      {"exact copies of one hit",
       {{at(0.5), u, 0, L::INTERIOR}, {at(0.5), u, 0, L::INTERIOR}},
       {at(0.5)}},
      {"a corner inside the edge of a face sharing no vertex, within their bounds",
       {{at(0.5), u, 0, L::EDGE_12}, {at(0.5 + 1.5 * u), u, 6, L::CORNER_0}},
       {at(0.5)}},
      {"the same beyond their bounds",
       {{at(0.5), u, 0, L::EDGE_12}, {at(0.5 + 100 * u), u, 6, L::CORNER_0}},
       {at(0.5), at(0.5 + 100 * u)}},
      {"a piece of a split edge and the whole edge, the whole edge's face inside",
       {{at(0.5), u, 7, L::EDGE_01}, {at(0.5 + 1.5 * u), u, 1, L::INTERIOR}},
       {at(0.5)}},
      {"a corner off the edge by more than rounding, however large the bounds",
       {{at(0.5), 1e-12, 0, L::EDGE_12}, {at(0.5 + u), 1e-12, 8, L::CORNER_0}},
       {at(0.5), at(0.5 + u)}},
  };
  const MergeFixture fixture;
  std::mt19937_64 random(3);
  for (const Case& c : cases) {
    EXPECT_EQ(fixture.merge(c.hits), c.merged) << c.name;
    // The hits' order, which the threads of a query set, changes nothing.
    std::vector<HandHit> shuffled = c.hits;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    EXPECT_EQ(fixture.merge(shuffled), c.merged) << c.name << ", shuffled";
  }
}

TEST(HitMergeTest, MoreHitsThanFitOnTheStack) {
  // 100 triangles of their own across the ray, 1e-3 apart, each found twice: 100 points.
  auto vertices = std::make_shared<VertexList>();
  std::vector<GeometryObject> objects;
  std::vector<HandHit> hits;
  std::set<Point> expected;
  for (std::size_t i = 0; i < 100; ++i) {
    const double x = 0.001 * static_cast<double>(i);
    for (const Point& corner : {Point{x, 0, 0}, Point{x, 1, 0}, Point{x, 0, 1}}) {
      vertices->emplace_back(corner);
    }
    objects.emplace_back(Face{3 * i, 3 * i + 1, 3 * i + 2}, i, vertices);
    const HandHit hit{at(x), kEpsilon, static_cast<std::uint32_t>(i), HitLocation::INTERIOR};
    hits.push_back(hit);
    hits.push_back(hit);
    expected.insert(hit.point);
  }
  std::set<Point> merged;
  mergeRoundedHits(withCorners(hits, cornersOf(objects)), {-1, 0.5, 0}, {1, 0, 0}, merged);
  EXPECT_EQ(merged, expected);
}

// ---- Distinct surfaces on whole trees ----

// Every algorithm, and the oracle, find `count` points.
void expectCount(const TestMesh& mesh, const Ray& ray, std::size_t count, const std::string& what) {
  const QuietLog quiet;
  EXPECT_EQ(bruteForceIntersections(mesh, ray).size(), count) << what << ", oracle";
  for (const auto algorithm : kAlgorithms) {
    KDTree tree(mesh.vertices, mesh.faces, algorithm);
    EXPECT_EQ(tree.countIntersections(ray.origin, ray.direction), count)
        << what << ", algorithm " << algorithm;
  }
}

// The box [low, high] as a closed mesh of 12 triangles.
TestMesh makeBox(const Point& low, const Point& high) {
  TestMesh mesh{"box", {}, {}};
  for (int corner = 0; corner < 8; ++corner) {
    mesh.vertices.push_back({(corner & 1) ? high[0] : low[0], (corner & 2) ? high[1] : low[1],
                             (corner & 4) ? high[2] : low[2]});
  }
  mesh.faces = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  return mesh;
}

// Genuinely distinct surfaces a ray crosses close together are distinct points, with every
// algorithm: two parallel sheets 1e-9 of the mesh's extent apart, and the two large faces of a
// closed sliver that thin, near the origin and 1e3 away.
TEST(HitMergeTest, SurfacesAFewBillionthsApartStayDistinct) {
  for (const double offset : {0.0, 1e3}) {
    const double gap = 2e-9;  // the meshes are 2 wide
    const auto at = [&](double x, double y, double z) {
      return Point{offset + x, offset + y, offset + z};
    };
    const TestMesh sheets{
        "sheets",
        {at(-1, -1, 0), at(1, -1, 0), at(0, 1, 0), at(-1, -1, gap), at(1, -1, gap), at(0, 1, gap)},
        {{0, 1, 2}, {3, 4, 5}}};
    // A flat tetrahedron: a base triangle and an apex `gap` above its centre.
    const TestMesh sliver{"sliver",
                          {at(-1, -1, 0), at(1, -1, 0), at(0, 1, 0), at(0, -1.0 / 3.0, gap)},
                          {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}}};
    for (const TestMesh& mesh : {sheets, sliver}) {
      expectCount(mesh, {at(0.01, -0.3, 1), {0.002, 0.001, -1}}, 2,
                  mesh.name + " at " + std::to_string(offset));
    }
  }
}

// 200 unit squares 1e-13 apart, crossed square on: 200 points, however small the gaps are
// against the tolerance of the whole stack.
TEST(HitMergeTest, TwoHundredSquaresATenthOfAPicometreApart) {
  TestMesh squares{"squares", {}, {}};
  for (int k = 0; k < 200; ++k) {
    const double z = 1e-13 * k;
    const std::size_t first = squares.vertices.size();
    squares.vertices.insert(squares.vertices.end(), {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}});
    squares.faces.push_back({first, first + 1, first + 2});
    squares.faces.push_back({first, first + 2, first + 3});
  }
  expectCount(squares, {{0.3, 0.6, -1}, {0, 0, 1}}, 200, "squares");
}

// Far from the origin every hit rounds at the origin's magnitude, but crossings of faces that
// share no vertex are never copies of each other: from as far as the leaf test still places a
// crossing (further away it finds none, see test_ray_tests.cpp), where the bounds of the slab's
// two crossings are a twentieth of its thickness.
TEST(HitMergeTest, CrossingsSeenFromFarAwayStayApart) {
  const TestMesh cube = makeBox({0, 0, 0}, {1, 1, 1});
  for (const double distance : {1e9, 1e10}) {
    expectCount(cube, {{-distance, 0.5, 0.5}, {1, 0, 0}}, 2,
                "cube from " + std::to_string(distance));
  }
  const TestMesh slab = makeBox({-1, -1, 0}, {1, 1, 0.05});
  expectCount(slab, {{0.1, 0.2, 5e10}, {0, 0, -1}}, 2, "slab from 5e10");
  expectCount(slab, {{0.1, 0.2, 5e10}, {1e-13, 0, -1}}, 2, "slab from 5e10, slanted");
}

// An unrelated face or point object far away changes no answer of a ray that misses it.
TEST(HitMergeTest, FarGeometryTheRayNeverMeetsChangesNothing) {
  const QuietLog quiet;
  const TestMesh small = makeTriangleCube(2);
  std::vector<Ray> rays = makeCubeRays();
  const std::vector<Ray> random = makeRandomRays(small, 300, 17);
  rays.insert(rays.end(), random.begin(), random.end());
  for (const double distance : {1e3, 1e6, 1e12}) {
    for (const bool pointObject : {false, true}) {
      TestMesh withFar = small;
      const std::size_t first = withFar.vertices.size();
      withFar.vertices.insert(withFar.vertices.end(), {{distance, distance, distance},
                                                       {distance + 1, distance, distance},
                                                       {distance, distance + 1, distance}});
      withFar.faces.push_back(pointObject ? Face{first} : Face{first, first + 1, first + 2});
      for (const auto algorithm : kAlgorithms) {
        KDTree alone(small.vertices, small.faces, algorithm);
        KDTree together(withFar.vertices, withFar.faces, algorithm);
        for (const Ray& ray : rays) {
          std::set<Point> without;
          std::set<Point> with;
          alone.getIntersections(ray.origin, ray.direction, without);
          together.getIntersections(ray.origin, ray.direction, with);
          // Rays that meet the far object gain its hit and nothing else.
          for (const Point& p : with) {
            if (maxNorm(p) > distance / 2) {
              with.erase(p);
              break;
            }
          }
          EXPECT_EQ(with, without) << "far " << (pointObject ? "point" : "face") << " at "
                                   << distance << ", algorithm " << algorithm << ", ray from "
                                   << toText(ray.origin) << " along " << toText(ray.direction);
        }
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace kdtree
