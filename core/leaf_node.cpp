/*
 * Implements a leaf's ray queries. The free wrappers turn the crossing tests of ray_tests.h into
 * bare hit points, and rayIntersectsObject picks the triangle or point test by the object's index
 * count. A query first calls ensureGeometrySubset, which converts the subset to object ids and
 * packs the objects once, then tests the packed objects. getIntersections funnels those hits into
 * a set of distinct points, and an invalid object is logged and thrown as std::runtime_error.
 */
#include "core/leaf_node.h"

#include <sstream>
#include <stdexcept>
#include <variant>

#include "core/hit_merge.h"
#include "core/log.h"

namespace kdtree {

namespace {

// Logs before throwing, so the failure reaches the console even where a caller catches the
// exception.
[[noreturn]] void failOnInvalidObject() {
  logError("LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)");
  throw std::runtime_error(
      "Error: rayIntersectsObject called with neither a triangle nor a point.");
}

}  // namespace

// ---- Ray tests ----

std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2) {
  // The edges are formed here because intersectTriangle takes V0 with the two edges V1 - V0 and V2
  // - V0; only the crossing's point is kept.
  if (const std::optional<TriangleCrossing> crossing =
          intersectTriangle(origin, ray, v0, subtract(v1, v0), subtract(v2, v0))) {
    return crossing->point;
  }
  return std::nullopt;
}

std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices) {
  // at() throws std::out_of_range when fewer than three vertices are given; any beyond the third
  // are ignored.
  return rayTriangleIntersection(origin, ray, vertices.at(0), vertices.at(1), vertices.at(2));
}

std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point) {
  return intersectPoint(origin, ray, point);
}

// ---- LeafNode ----

LeafNode::LeafNode(const SplitParam& param, std::uint64_t nodeId)
    : TreeNode(param, nodeId, NodeKind::LEAF) {
  logDebug("LeafNode: Constructed with nodeId ", nodeId);
}

LeafNode::~LeafNode() {
  logDebug("LeafNode: Destroyed with nodeId ", nodeId);
}

std::optional<Point> LeafNode::rayIntersectsObject(const GeometryObject& object,
                                                   const Point& origin, const Point& ray) {
  const VertexIndices& indices = object.getVertexIndices();
  const VertexList& vertices = *object.vertexList;
  // The corners are read in place: a query allocates nothing per object.
  if (indices.size() == 3) {
    return rayTriangleIntersection(origin, ray, resolveVertex(vertices[indices[0]]),
                                   resolveVertex(vertices[indices[1]]),
                                   resolveVertex(vertices[indices[2]]));
  }
  if (indices.size() == 1) {
    return rayPointIntersection(origin, ray, resolveVertex(vertices[indices[0]]));
  }
  // Any other count, zero or two included, ends here, so the function never returns normally
  // without a test.
  failOnInvalidObject();
}

void LeafNode::convertPlaneEventVectorToGeometry() {
  // A subset that is not an event list is left as it is, so repeating the call changes nothing.
  if (!std::holds_alternative<PlaneEventList>(splitParam->objectSubset)) {
    return;
  }
  logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", nodeId);
  // Assigning the new list releases the events.
  splitParam->objectSubset = getGeometryIndices(splitParam->objectSubset);
}

void LeafNode::ensureGeometrySubset() {
  // Acquire pairs with the release store below: a thread that reads true also sees packedObjects
  // fully built.
  if (converted.load(std::memory_order_acquire)) {
    return;
  }
  std::call_once(conversionOnceFlag, [this] {
    convertPlaneEventVectorToGeometry();
    // The packing reads the subset with std::get<ObjectIdList>, so the conversion above has to run
    // first.
    packedObjects = std::make_unique<const PackedObjects>(
        *splitParam->geometryObjects, std::get<ObjectIdList>(splitParam->objectSubset));
    converted.store(true, std::memory_order_release);
  });
}

void LeafNode::collectHits(const Point& origin, const Point& ray, RayHits& hits) {
  logDebug("LeafNode: getIntersections called for nodeId ", nodeId);
  ensureGeometrySubset();
  const PackedObjects& objects = *packedObjects;
  objects.test(origin, ray, hits);
  // The check comes after the test has run, so the call can throw after hits have been appended.
  if (objects.invalidCount() > 0) {
    failOnInvalidObject();
  }
  logDebug("LeafNode: getIntersections finished for nodeId ", nodeId);
}

void LeafNode::getIntersections(const Point& origin, const Point& ray,
                                std::set<Point>& intersections) {
  collectThenMerge(origin, ray, intersections,
                   [&](RayHits& hits) { collectHits(origin, ray, hits); });
}

std::string LeafNode::toString() const {
  std::ostringstream text;
  text << "LeafNode ID: " << nodeId << ", Depth: " << getDepth(nodeId) << "\n";
  return text.str();
}

}  // namespace kdtree
