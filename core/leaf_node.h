// A leaf of the tree: the objects of its box, and the ray test a query runs against them.
//
// Numerical guarantee: one object tested with one ray gives the same hit point bit for bit
// wherever it is tested, so a point found by several leaves is one element of the query's set.
// Triangles use the Moeller-Trumbore test with absolute thresholds on the unnormalised ray;
// a NaN anywhere in the input gives no hit, so the set only ever receives ordered points.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

// |det| below this counts as a ray parallel to the triangle's plane, and a hit parameter at
// or below it as a crossing at or behind the origin (the ray's own start is no hit).
inline constexpr double kRayEpsilon = 1e-14;

// A point object is hit when the ray's line passes within 0.1 of it (squared, absolute).
inline constexpr double kPointHitDistanceSquared = 0.01;

class LeafNode : public TreeNode {
 public:
  LeafNode(const SplitParam& param, std::uint64_t nodeId);
  ~LeafNode() override;

  // Inserts every hit point of the leaf's objects into `intersections`; the objects are
  // tested in parallel, and nothing else may use `intersections` during the call.
  void getIntersections(const Point& origin, const Point& ray, std::set<Point>& intersections);

  std::string toString() const override;

  // A triangle (three indices) or a point (one index); anything else is a std::runtime_error.
  static std::optional<Point> rayIntersectsObject(const GeometryObject& object, const Point& origin,
                                                  const Point& ray);

 private:
  // Turns an event subset into object ids, once, on the leaf's first query.
  void ensureGeometrySubset();
  void convertPlaneEventVectorToGeometry();

  std::once_flag conversionOnceFlag;
};

// The ray origin + t * ray against the triangle of the three corners, for t > kRayEpsilon.
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices);
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2);

// The foot of the perpendicular from `point` to the ray's line, when it lies ahead of the
// origin (t > kRayEpsilon, as for triangles) and within the point tolerance.
std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point);

}  // namespace kdtree
