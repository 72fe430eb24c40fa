// A leaf of the tree: the objects of its box, and the ray test a query runs against them (the
// workings of the triangle and point tests are in ray_tests.h; the leaf packs its objects for
// them, see packed_objects.h).
#pragma once

#include <atomic>
#include <cstdint>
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
#include "core/ray_tests.h"
#include "core/split_param.h"
#include "core/tree_node.h"

namespace kdtree {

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
  // Set, with release order, once the conversion and the packing are done: a query that finds
  // it set skips the once-flag (a call and thread-local writes per pass).
  std::atomic<bool> converted{false};
  std::unique_ptr<const PackedObjects> packedObjects;
};

// The hit point of intersectTriangle, for the three corners.
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices);
std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2);

// The hit point of intersectPoint.
std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point);

}  // namespace kdtree
