// Hits of one query that differ only by rounding are one point; distinct surfaces stay distinct.
#include <cmath>
#include <limits>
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

Point up(const Point& p, int units) {
  Point q = p;
  for (int i = 0; i < units; ++i) {
    q[0] = std::nextafter(q[0], 1e300);
  }
  return q;
}

TEST(HitMergeTest, GroupsAlongTheRayWithinTheRoundingOfTheirMagnitudes) {
  struct Case {
    const char* name;
    std::set<Point> hits;
    Point origin, ray;
    double meshMagnitude;
    std::set<Point> merged;
  };
  const Point a{0.5, 0.25, 0.125};
  const Point far{1000.5, 0.25, 0.125};
  const Case cases[] = {
      {"no hit", {}, {0, 0, 0}, {1, 0, 0}, 1.0, {}},
      {"one hit", {a}, {0, 0, 0}, {1, 0, 0}, 1.0, {a}},
      {"copies a few units apart: the smallest",
       {up(a, 3), a, up(a, 1)},
       {0, 0, 0},
       {1, 0, 0},
       1.0,
       {a}},
      {"1e-9 apart: two",
       {a, {0.5 + 1e-9, 0.25, 0.125}},
       {0, 0, 0},
       {1, 0, 0},
       1.0,
       {a, {0.5 + 1e-9, 0.25, 0.125}}},
      {"1e-12 apart near the origin: two",
       {a, {0.5 + 1e-12, 0.25, 0.125}},
       {0, 0, 0},
       {1, 0, 0},
       1.0,
       {a, {0.5 + 1e-12, 0.25, 0.125}}},
      {"1e-12 apart seen from 1e3 away: one",
       {a, {0.5 + 1e-12, 0.25, 0.125}},
       {-1e3, 0, 0},
       {1, 0, 0},
       1.0,
       {a}},
      {"1e-12 apart on a mesh at 1e3: one",
       {far, {1000.5 + 1e-12, 0.25, 0.125}},
       {999, 0, 0},
       {1, 0, 0},
       1001.0,
       {far}},
      // Each link is within the tolerance, the ends are not: the chain is one point.
      {"a chain of copies",
       {a, up(a, 600), up(a, 1200), up(a, 1800)},
       {0, 0, 0},
       {1, 0, 0},
       1.0,
       {a}},
      // Ordered along the ray, not by x: the two copies at y = 0.5 are neighbours.
      {"grouped along the ray",
       {{0.25, 0.5, 0}, {0.25, 0.5 + kEpsilon, 0}, {0.25, 0.75, 0}},
       {0.25, 2, 0},
       {0, -1, 0},
       1.0,
       {{0.25, 0.5, 0}, {0.25, 0.75, 0}}},
  };
  for (const Case& c : cases) {
    std::set<Point> merged{{-7, -7, -7}};
    mergeRoundedHits(c.hits, c.origin, c.ray, c.meshMagnitude, merged);
    std::set<Point> expected = c.merged;
    expected.insert({-7, -7, -7});
    EXPECT_EQ(merged, expected) << c.name;
  }
}

TEST(HitMergeTest, ManyHitsKeepTheirGroups) {
  // More hits than fit on the stack: every second one a copy of the one before.
  std::set<Point> hits;
  std::set<Point> expected;
  for (int i = 0; i < 100; ++i) {
    const Point p{0.01 * i, 0.5, 0.5};
    hits.insert(p);
    hits.insert(up(p, 2));
    expected.insert(p);
  }
  std::set<Point> merged;
  mergeRoundedHits(hits, {-1, 0.5, 0.5}, {1, 0, 0}, 1.0, merged);
  EXPECT_EQ(merged, expected);
}

TEST(HitMergeTest, MagnitudeOfABoxIsItsLargestAbsoluteCoordinate) {
  EXPECT_EQ(boxMagnitude(Box{{-3, 1, 0}, {2, 2, 0.5}}), 3.0);
  EXPECT_EQ(boxMagnitude(Box{{0, 0, 0}, {0, 0, 1e3}}), 1e3);
}

// Genuinely distinct surfaces a ray crosses close together are distinct points, with every
// algorithm: two parallel sheets 1e-9 of the mesh's extent apart, and the two large faces of a
// closed sliver that thin, near the origin and 1e3 away.
TEST(HitMergeTest, SurfacesAFewBillionthsApartStayDistinct) {
  const QuietLog quiet;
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
      for (const auto algorithm :
           {PlaneSelectionAlgorithm::NOTREE, PlaneSelectionAlgorithm::QUADRATIC,
            PlaneSelectionAlgorithm::LOGSQUARED, PlaneSelectionAlgorithm::LOG}) {
        KDTree tree(mesh.vertices, mesh.faces, algorithm);
        const Point origin = at(0.01, -0.3, 1);
        std::set<Point> points;
        tree.getIntersections(origin, {0.002, 0.001, -1}, points);
        EXPECT_EQ(points.size(), 2u) << mesh.name << " at " << offset << ", " << algorithm;
        EXPECT_EQ(points, bruteForceIntersections(mesh, {origin, {0.002, 0.001, -1}}));
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace kdtree
