// A leaf of the tree: the objects of its box, and the ray test a query runs against them.
//
// Numerical guarantee: one object tested with one ray gives the same hit bit for bit wherever
// it is tested, so a hit found by several leaves is one hit of the query. Triangles use the
// Moeller-Trumbore test with absolute thresholds on the unnormalised ray; a NaN anywhere in the
// input gives no hit, so the query only ever receives ordered points. Edges and corners count,
// with a margin of rounding (kBarycentricRounding): a crossing of a shared edge or corner is
// found by at least one of the faces that share it. Each hit says whether it lies inside its
// face, on an edge or at a corner (judged within that margin), and carries a bound on its own
// rounding, from which the query tells copies of one crossing from distinct crossings (see
// hit_merge.h).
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
#include "core/ray_hit.h"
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
// crossing is conditioned. A hit within it of an edge lies on that edge.
inline constexpr double kBarycentricRounding = 4 * std::numeric_limits<double>::epsilon();
// The margin never exceeds this: a crossing further outside than a millionth of the triangle is
// no rounding error, however badly conditioned the triangle is. It is that large so that rays
// grazing a face at a millionth of a radian, whose coordinates round by about that much, still
// find their crossing of a shared edge.
inline constexpr double kMaxBarycentricMargin = 1e-6;

// det = E1 . (ray x E2) is a sum of products of three exact differences, computed within about
// 21 units of rounding of |ray| |E1| |E2| (max norms). A determinant within this many units of
// that product is noise: the face has no area, or the ray runs parallel to it within rounding.
inline constexpr double kDeterminantRounding = 32 * std::numeric_limits<double>::epsilon();

// A hit's error bound counts this many units of rounding of the magnitudes its computation
// rounds: t's numerator E2 . (S x E1) and det are within about 24 units each of the products of
// their magnitudes. The bound is a few times that, so that it also holds with the rounding of
// the neighbouring face it is compared with.
inline constexpr double kHitRounding = 64 * std::numeric_limits<double>::epsilon();

// A point object is hit when the ray's line passes within 0.1 of it (squared, absolute).
inline constexpr double kPointHitDistanceSquared = 0.01;

// When a ray leaves fewer objects than this to test in a leaf (those its hierarchy cannot rule
// out), they are tested on the calling thread; more, in the parallel loop, one chunk per task.
// Below it the loop is no faster than the calling thread and burns several times the CPU; above
// it, it saves a growing share of the time (the walk that finds the objects runs on the calling
// thread).
inline constexpr std::size_t kParallelObjects = 4096;

class LeafNode : public TreeNode {
 public:
  LeafNode(const SplitParam& param, std::uint64_t nodeId);
  ~LeafNode() override;

  // Appends every hit of the leaf's objects to `hits`; when a ray leaves many objects to test,
  // they are tested in parallel. Nothing else may use `hits` during the call.
  void collectHits(const Point& origin, const Point& ray, RayHits& hits);
  // Inserts the distinct points of the leaf's hits into `intersections`.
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

// A triangle's crossing as the leaf test computes it.
struct TriangleCrossing {
  Point point;
  // See RayHit::errorBound.
  double errorBound;
  HitLocation location;
};

// The ray origin + t * ray against the triangle with the first corner `v0` and the edge
// vectors edge1 = V1 - V0 and edge2 = V2 - V0, for t > kRayEpsilon, with edges and corners
// counted within the margin of rounding.
std::optional<TriangleCrossing> intersectTriangle(const Point& origin, const Point& ray,
                                                  const Point& v0, const Point& edge1,
                                                  const Point& edge2);

// The hit point of intersectTriangle, for the three corners.
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices);
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2);

// The foot of the perpendicular from `point` to the ray's line, when it lies ahead of the
// origin (t > kRayEpsilon, as for triangles) and within the point tolerance.
std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point);

}  // namespace kdtree
