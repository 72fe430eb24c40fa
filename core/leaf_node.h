// A leaf of the tree: the objects of its box, and the ray test a query runs against them.
//
// Numerical guarantee: one object tested with one ray gives the same hit point bit for bit
// wherever it is tested, so a point found by several leaves is one element of the query's set.
// Triangles use the Moeller-Trumbore test with absolute thresholds on the unnormalised ray;
// a NaN anywhere in the input gives no hit, so the set only ever receives ordered points.
// Edges and corners count, with a margin of rounding (kBarycentricRounding): a crossing of a
// shared edge or corner is found by at least one of the faces that share it, and usually by
// several, whose copies differ by rounding; the tree merges those (see hit_merge.h).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/packed_objects.h"
#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

// |det| below this counts as a ray parallel to the triangle's plane, and a hit parameter at
// or below it as a crossing at or behind the origin (the ray's own start is no hit).
inline constexpr double kRayEpsilon = 1e-14;

// Rounding of the barycentric coordinates can put a crossing of a shared edge or corner a hair
// outside every face that shares it. The tests accept a coordinate that far outside [0, 1]: this
// many units of rounding of the products the coordinates are computed from, over |det| (max
// norms: |ray| (|S| (|E1| + |E2|) + |E1| |E2|) / |det|), so the margin follows how well the
// crossing is conditioned and is zero for an exact one.
inline constexpr double kBarycentricRounding = 4 * std::numeric_limits<double>::epsilon();
// The margin never exceeds this: a crossing further outside than a billionth of the triangle is
// no rounding error, however badly conditioned the triangle is.
inline constexpr double kMaxBarycentricMargin = 1e-9;

// A point object is hit when the ray's line passes within 0.1 of it (squared, absolute).
inline constexpr double kPointHitDistanceSquared = 0.01;

// When a ray leaves fewer objects than this to test in a leaf (those its hierarchy cannot rule
// out), they are tested on the calling thread; more, in the parallel loop, one chunk per task.
// Measured with bench/leaf_bench on 8 threads: at 2048 objects the loop is no faster than the
// calling thread and burns six times the CPU; from 4096 on it saves a sixth of the time, from
// 16384 on nearly half (the walk that finds the objects runs on the calling thread).
inline constexpr std::size_t kParallelObjects = 4096;

class LeafNode : public TreeNode {
 public:
  LeafNode(const SplitParam& param, std::uint64_t nodeId);
  ~LeafNode() override;

  // Inserts every hit point of the leaf's objects into `intersections`; when a ray leaves many
  // objects to test, they are tested in parallel. Nothing else may use `intersections` during
  // the call.
  void getIntersections(const Point& origin, const Point& ray, std::set<Point>& intersections);

  std::string toString() const override;

  // A triangle (three indices) or a point (one index); anything else is a std::runtime_error.
  static std::optional<Point> rayIntersectsObject(const GeometryObject& object, const Point& origin,
                                                  const Point& ray);

 private:
  // Turns an event subset into object ids and packs the objects, once, on the leaf's first
  // query; a failure leaves both to the next query.
  void ensureGeometrySubset();
  void convertPlaneEventVectorToGeometry();

  std::once_flag conversionOnceFlag;
  std::unique_ptr<const PackedObjects> packedObjects;
};

// The ray origin + t * ray against the triangle of the three corners, for t > kRayEpsilon, with
// edges and corners counted within the margin of rounding. The second form takes the first
// corner and the edge vectors V1 - V0 and V2 - V0 as the first computes them.
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices);
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2);
std::optional<Point> rayTriangleIntersectionFromEdges(const Point& origin, const Point& ray,
                                                      const Point& v0, const Point& edge1,
                                                      const Point& edge2);

// The foot of the perpendicular from `point` to the ray's line, when it lies ahead of the
// origin (t > kRayEpsilon, as for triangles) and within the point tolerance.
std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point);

}  // namespace kdtree
