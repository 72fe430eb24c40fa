/*
 * Checks the ray tests a leaf uses and the LeafNode that applies them. rayTriangleIntersection,
 * intersectTriangle and rayPointIntersection are each driven by a table of rows: an input and its
 * expected outcome, compared exactly. LeafFixture turns a list of points and faces into
 * GeometryObjects that share one vertex list, and hands out LeafNodes over a chosen subset of
 * them. The LeafNode tests cover how hits are gathered into a caller's std::set, the parallel
 * loop, the log lines seen through LogCapture, the one-time conversion of an event subset, and the
 * exception raised for a face that is neither a triangle nor a point.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/leaf_node.h"
#include "core/node_factory.h"
#include "log_capture.h"

namespace kdtree {
namespace {

using test::LogCapture;

// Non-finite inputs; the cases expect them to give no hit.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// The unit right triangle in the plane z = 0, with its corners in counter-clockwise order seen
// from +z; most rows use it.
const std::vector<Point> kTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

TEST(RayTriangleTest, MoellerTrumboreEdgeCases) {
  struct Case {
    const char* name;
    Point origin, ray;
    std::vector<Point> corners;
    std::optional<Point> hit;
  };
  // Each row gives an origin, a ray, three corners and either the exact crossing or nullopt.
  // Because EXPECT_EQ compares optionals of Points exactly, each expected hit must be the
  // bit-for-bit result. For example, "t = 0.5" has origin z = 1 and ray z = -2, so 1 + 0.5 * (-2)
  // = 0. The threshold rows pin both ends: t = 1e-14 is refused and 2e-14 is accepted, and a
  // determinant of 1e-15 is refused.
  const Case cases[] = {
      {"interior, t = 1", {0.25, 0.25, 1}, {0, 0, -1}, kTriangle, Point{0.25, 0.25, 0}},
      {"interior, t = 0.5", {0.25, 0.25, 1}, {0, 0, -2}, kTriangle, Point{0.25, 0.25, 0}},
      {"corner u = v = 0", {0, 0, 1}, {0, 0, -1}, kTriangle, Point{0, 0, 0}},
      {"corner u = 1", {1, 0, 1}, {0, 0, -1}, kTriangle, Point{1, 0, 0}},
      {"edge u + v = 1", {0.5, 0.5, 1}, {0, 0, -1}, kTriangle, Point{0.5, 0.5, 0}},
      {"edge v = 0", {0.5, 0, 1}, {0, 0, -1}, kTriangle, Point{0.5, 0, 0}},
      {"just outside the edge", {0.5, 0.5000001, 1}, {0, 0, -1}, kTriangle, std::nullopt},
      // The margin here is 12 epsilon (|ray| 1, |S| 1, both edges 1, det 1).
      {"a hair outside an edge, within rounding",
       {-1e-17, 0.25, 1},
       {0, 0, -1},
       kTriangle,
       Point{-1e-17, 0.25, 0}},
      {"outside by more than rounding", {-1e-14, 0.25, 1}, {0, 0, -1}, kTriangle, std::nullopt},
      // Nearly parallel: rounding could be a quarter of the triangle, but a crossing a
      // hundred-thousandth outside it is no rounding error.
      {"badly conditioned, far past the margin's limit",
       {-1.00001, 0.25, 1.1e-14},
       {1, 0, -1.1e-14},
       kTriangle,
       std::nullopt},
      {"back face counts too",
       {0.25, 0.25, 1},
       {0, 0, -1},
       {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
       Point{0.25, 0.25, 0}},
      {"origin on the triangle", {0.25, 0.25, 0}, {0, 0, -1}, kTriangle, std::nullopt},
      {"t at the threshold", {0.25, 0.25, 1e-14}, {0, 0, -1}, kTriangle, std::nullopt},
      {"t just above it", {0.25, 0.25, 2e-14}, {0, 0, -1}, kTriangle, Point{0.25, 0.25, 0}},
      {"pointing away", {0.25, 0.25, 1}, {0, 0, 1}, kTriangle, std::nullopt},
      {"parallel to the plane", {0.25, 0.25, 1}, {1, 0, 0}, kTriangle, std::nullopt},
      {"in the plane", {-1, 0.25, 0}, {1, 0, 0}, kTriangle, std::nullopt},
      {"collinear corners",
       {0.5, 0, 1},
       {0, 0, -1},
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
       std::nullopt},
      {"det 1e-15 below the threshold", {0.25, 0.25, 1}, {0, 0, -1e-15}, kTriangle, std::nullopt},
      // No area: the determinant is rounding noise far above 1e-14 at this scale.
      {"a repeated corner, first and second",
       {4, 4, 0},
       {1, 1, 0},
       {{1000, 0.001, 3}, {0, 0, 0}, {0, 0, 0}},
       std::nullopt},
      {"a repeated corner, first and third",
       {4, 4, 0},
       {1, 1, 0},
       {{0, 0, 0}, {1000, 0.001, 3}, {0, 0, 0}},
       std::nullopt},
      {"a repeated corner, second and third",
       {4, 4, 0},
       {1, 1, 0},
       {{0, 0, 0}, {0, 0, 0}, {1000, 0.001, 3}},
       std::nullopt},
      {"collinear corners far out, through the middle one",
       {700.55, 3.001, 1000.025},
       {-0.3, -2, 0.1},
       {{700, 0.001, 1000}, {700.25, 1.001, 1000.125}, {701, 4.001, 1000.5}},
       std::nullopt},
      {"NaN origin", {kNaN, 0.25, 1}, {0, 0, -1}, kTriangle, std::nullopt},
      {"NaN ray", {0.25, 0.25, 1}, {0, kNaN, -1}, kTriangle, std::nullopt},
      {"infinite origin", {0.25, 0.25, kInf}, {0, 0, -1}, kTriangle, std::nullopt},
      {"hit overflowing to NaN",
       {1e-300, 1e300, 3},
       {0, -1, 0},
       {{1, 1, 3}, {-1e300, -1e300, 1e-300}, {0, -0.0, 0.5}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the row's name identifies which case failed.
    EXPECT_EQ(rayTriangleIntersection(c.origin, c.ray, c.corners), c.hit) << c.name;
  }
  // A determinant of exactly 1e-14 is not parallel: the tiny ray still reaches the plane.
  const std::optional<Point> tiny =
      rayTriangleIntersection({0.25, 0.25, 1}, {0, 0, -1e-14}, kTriangle);
  // ASSERT rather than EXPECT, so that the dereference below never runs on an empty optional.
  ASSERT_TRUE(tiny.has_value());
  // Here t is about 1e14, which scales any rounding in the ray, so z is only checked to be near 0
  // rather than equal to it.
  EXPECT_NEAR((*tiny)[2], 0.0, 1e-12);
}

// Where on the triangle (0, 0, 0), (1, 0, 0), (0, 1, 0) a crossing lies: inside, on an edge or
// at a corner, within the margin of rounding; and how far rounding can have moved it.
TEST(RayTriangleTest, HitsSayWhereOnTheFaceTheyLie) {
  using L = HitLocation;
  // Only the origin varies between rows; the loop always casts straight down, (0, 0, -1), onto the
  // same triangle.
  struct Case {
    const char* name;
    Point origin;
    L location;
  };
  // The rows at -1e-17 and +1e-17 both land on EDGE_20, because they lie within the rounding
  // margin. At 1e-12 the crossing is beyond the margin, so it reads as INTERIOR.
  const Case cases[] = {
      {"inside", {0.25, 0.25, 1}, L::INTERIOR},
      {"on the edge from V0 to V1", {0.5, 0, 1}, L::EDGE_01},
      {"on the edge from V1 to V2", {0.5, 0.5, 1}, L::EDGE_12},
      {"on the edge from V2 to V0", {0, 0.5, 1}, L::EDGE_20},
      {"a hair outside the edge from V2 to V0", {-1e-17, 0.5, 1}, L::EDGE_20},
      {"a hair inside it", {1e-17, 0.5, 1}, L::EDGE_20},
      {"inside, beyond rounding of the edge", {1e-12, 0.5, 1}, L::INTERIOR},
      {"at V0", {0, 0, 1}, L::CORNER_0},
      {"at V1", {1, 0, 1}, L::CORNER_1},
      {"at V2", {0, 1, 1}, L::CORNER_2},
  };
  for (const Case& c : cases) {
    const std::optional<TriangleCrossing> crossing =
        intersectTriangle(c.origin, {0, 0, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    // Every row here is meant to cross, so checking location on an empty result is never
    // attempted.
    ASSERT_TRUE(crossing.has_value()) << c.name;
    EXPECT_EQ(crossing->location, c.location) << c.name;
    // A crossing at right angles rounds by a few units of its magnitudes.
    EXPECT_GT(crossing->errorBound, 0.0) << c.name;
    // For a perpendicular crossing with unit-sized inputs, the bound must stay tiny but nonzero.
    EXPECT_LT(crossing->errorBound, 1e-13) << c.name;
  }
  // Grazing the face, the same crossing can be far off: its bound says how far.
  const std::optional<TriangleCrossing> grazing =
      intersectTriangle({-1, 0.25, 1e-6}, {1, 0, -1e-6}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  ASSERT_TRUE(grazing.has_value());
  EXPECT_GT(grazing->errorBound, 1e-11);
}

// A point counts as hit when its squared distance to the ray's line is at most 0.01 and the foot
// of the perpendicular lies strictly ahead of the origin; the foot is what gets reported. For
// example, in the "exactly 0.01" row, 0.06² + 0.08² = 0.01 is still accepted. "on the line" shows
// that the foot does not depend on how long the ray is.
TEST(RayPointTest, FootOfThePerpendicularAheadOfTheOriginWithinTolerance) {
  struct Case {
    const char* name;
    Point point, origin, ray;
    std::optional<Point> hit;
  };
  const Case cases[] = {
      {"near the line, reported on it", {0, 0.05, 0}, {0, 0, 1}, {0, 0, -1}, Point{0, 0, 0}},
      {"on the line", {0, 0, 0.5}, {0, 0, 1}, {0, 0, -4}, Point{0, 0, 0.5}},
      {"too far", {0, 0.2, 0}, {0, 0, 1}, {0, 0, -1}, std::nullopt},
      {"squared distance exactly 0.01", {0.06, 0.08, 0}, {0, 0, 1}, {0, 0, -1}, Point{0, 0, 0}},
      // Behind the origin: no hit, as for triangles, so split trees that never visit boxes
      // behind the origin agree with a single leaf.
      {"behind the origin", {0, 0.05, 2}, {0, 0, 1}, {0, 0, -1}, std::nullopt},
      {"at the origin", {0, 0, 1}, {0, 0, 1}, {0, 0, -1}, std::nullopt},
      {"zero ray", {0, 0, 1}, {0, 0, 1}, {0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The argument order is origin, ray, point, which differs from the field order in Case.
    EXPECT_EQ(rayPointIntersection(c.origin, c.ray, c.point), c.hit) << c.name;
  }
}

// A leaf over its own small mesh: `faces` become the objects 0, 1, ...
class LeafFixture {
 public:
  // Each face becomes a GeometryObject whose id is its index, and every object holds the same
  // shared vertex list. A one-index face makes a point object.
  LeafFixture(std::vector<Point> points, const std::vector<Face>& faces)
      : vertices(std::make_shared<VertexList>()) {
    for (const Point& point : points) {
      vertices->emplace_back(point);
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
      objects.emplace_back(faces[i], i, vertices);
    }
  }

  // The SplitParam holds raw pointers to this fixture's objects and registry, so the fixture must
  // outlive every leaf it returns. The subset may be an ObjectIdList or a PlaneEventList.
  std::unique_ptr<LeafNode> leaf(GeometrySubset subset, std::uint64_t nodeId = 3) {
    SplitParam param;
    param.geometryObjects = &objects;
    param.objectSubset = std::move(subset);
    param.nodeRegistry = &registry;
    return std::make_unique<LeafNode>(param, nodeId);
  }

  // Shared with every object in `objects`.
  std::shared_ptr<VertexList> vertices;
  std::vector<GeometryObject> objects;
  NodeRegistry registry;
};

TEST(LeafNodeTest, CollectsDistinctHitsOfTrianglesAndPoints) {
  // Two triangles stacked along z, one off to the side, and a point on the ray's line.
  LeafFixture mesh({{0, 0, 0},
                    {1, 0, 0},
                    {0, 1, 0},
                    {0, 0, 1},
                    {1, 0, 1},
                    {0, 1, 1},
                    {5, 5, 5},
                    {6, 5, 5},
                    {5, 6, 5},
                    {0.25, 0.25, -1}},
                   {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}});
  const Point origin{0.25, 0.25, 2};
  const Point ray{0, 0, -1};
  // The set already holds a point that matches no object, so the test can show that
  // getIntersections adds to the set without clearing it.
  std::set<Point> points{{9, 9, 9}};
  // Object 1 twice: tested twice, held once.
  mesh.leaf(ObjectIdList{0, 1, 2, 3, 1})->getIntersections(origin, ray, points);
  // The ray from z = 2 going down meets z = 1, z = 0 and the point at z = -1. Together with the
  // pre-seeded point, that makes four entries.
  EXPECT_EQ(points,
            (std::set<Point>{{0.25, 0.25, -1}, {0.25, 0.25, 0}, {0.25, 0.25, 1}, {9, 9, 9}}));
}

TEST(LeafNodeTest, ManyObjectsAreTestedInParallelWithoutLosingHits) {
  std::vector<Point> points;
  std::vector<Face> faces;
  // More than the calling thread tests alone: the parallel loop runs.
  const std::size_t kLayers = 2 * kParallelObjects;
  // Layer k is the unit triangle lifted to z = k. The ray from z = -1 going up crosses each layer
  // at a different point, so the set size equals the number of layers only if no hit is lost.
  for (std::size_t k = 0; k < kLayers; ++k) {
    const double z = static_cast<double>(k);
    points.insert(points.end(), {{0, 0, z}, {1, 0, z}, {0, 1, z}});
    faces.push_back({3 * k, 3 * k + 1, 3 * k + 2});
  }
  LeafFixture mesh(points, faces);
  ObjectIdList ids(kLayers);
  for (std::size_t k = 0; k < kLayers; ++k) {
    ids[k] = k;
  }
  std::set<Point> hits;
  mesh.leaf(ids)->getIntersections({0.25, 0.25, -1}, {0, 0, 1}, hits);
  EXPECT_EQ(hits.size(), kLayers);
}

// The LogCapture starts before the leaf exists, so the construction line is captured too.
TEST(LeafNodeTest, EmptyLeafLogsItsCallAndFinishesWithoutHits) {
  LeafFixture mesh({}, {});
  LogCapture log;
  std::set<Point> hits;
  {
    auto leaf = mesh.leaf(ObjectIdList{}, 6);
    leaf->getIntersections({0, 0, 0}, {1, 0, 0}, hits);
  }
  EXPECT_TRUE(hits.empty());
  // Even with no objects, the leaf logs its construction, both ends of the query and its
  // destruction, in this exact order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "debug LeafNode: Constructed with nodeId 6",
                             "debug LeafNode: getIntersections called for nodeId 6",
                             "debug LeafNode: getIntersections finished for nodeId 6",
                             "debug LeafNode: Destroyed with nodeId 6",
                         }));
}

TEST(LeafNodeTest, EventSubsetIsConvertedOnceOnTheFirstQuery) {
  LeafFixture mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
                   {{0, 1, 2}, {3, 4, 5}});
  // Object 0 has only a PLANAR event and object 1 has a START and an END. Both ids must come out
  // of the conversion, because both triangles are hit below.
  const PlaneEventList events{PlaneEvent(START, Plane(0.0, Z), 1),
                              PlaneEvent(PLANAR, Plane(0.0, Z), 0),
                              PlaneEvent(END, Plane(1.0, Z), 1)};
  auto leaf = mesh.leaf(events, 4);
  // The capture starts after construction, so any "Converting" line it sees comes from a query.
  LogCapture log;
  for (int query = 0; query < 2; ++query) {
    std::set<Point> hits;
    leaf->getIntersections({0.25, 0.25, 2}, {0, 0, -1}, hits);
    EXPECT_EQ(hits, (std::set<Point>{{0.25, 0.25, 0}, {0.25, 0.25, 1}}));
  }
  // Two queries produce a single conversion line: the converted subset is kept after the first
  // query.
  EXPECT_EQ(log.linesStartingWith("debug LeafNode: Converting").size(), 1u);
  EXPECT_EQ(log.linesStartingWith("debug LeafNode: Converting")[0],
            "debug LeafNode: Converting PlaneEventVector to Geometry for nodeId 4");
}

TEST(LeafNodeTest, ObjectNeitherTriangleNorPointFailsTheQuery) {
  // Faces with 0, 2 and 4 indices are neither a triangle (3 indices) nor a point (1 index).
  for (const Face& bad : {Face{}, Face{0, 1}, Face{0, 1, 2, 0}}) {
    LeafFixture mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, bad});
    auto leaf = mesh.leaf(ObjectIdList{0, 1});
    LogCapture log;
    std::set<Point> hits;
    try {
      leaf->getIntersections({0.25, 0.25, 1}, {0, 0, -1}, hits);
      // This is reached only if the query returned normally.
      ADD_FAILURE() << bad.size() << " indices: no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Error: rayIntersectsObject called with neither a triangle nor a point.");
    }
    // Exactly one error line is logged before the exception leaves the leaf.
    EXPECT_EQ(log.linesStartingWith("error ").size(), 1u);
    EXPECT_EQ(log.linesStartingWith("error ")[0],
              "error LeafNode: rayIntersectsObject called with invalid object (neither triangle "
              "nor point)");
    // The exception skips the "finished" log line.
    EXPECT_TRUE(log.linesStartingWith("debug LeafNode: getIntersections finished").empty());
  }
}

}  // namespace
}  // namespace kdtree
