#include "core/leaf_node.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "core/log.h"

namespace kdtree {

namespace {

Point subtract(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Point& a, const Point& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Point pointOnRay(const Point& origin, const Point& ray, double t) {
  return {origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
}

// How far outside [0, 1] rounding can have put the barycentric coordinates of a crossing: a
// few units of rounding of the products they are computed from, over the determinant. A NaN
// bound makes every comparison with it fail, which is no hit.
double barycentricMargin(const Point& ray, const Point& s, const Point& edge1, const Point& edge2,
                         double inverseDet) {
  const double e1 = maxNorm(edge1);
  const double e2 = maxNorm(edge2);
  const double bound = kBarycentricRounding * maxNorm(ray) * (maxNorm(s) * (e1 + e2) + e1 * e2) *
                       std::fabs(inverseDet);
  return std::min(bound, kMaxBarycentricMargin);
}

[[noreturn]] void failOnInvalidObject() {
  logError("LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)");
  throw std::runtime_error(
      "Error: rayIntersectsObject called with neither a triangle nor a point.");
}

// Extreme input can overflow a hit point to infinity or NaN; such a point has no place in the
// query's ordered point set, so it counts as no hit.
std::optional<Point> finiteHit(const Point& point) {
  if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2])) {
    return point;
  }
  return std::nullopt;
}

}  // namespace

// ---- Ray tests ----

std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray, const Point& v0,
                                             const Point& v1, const Point& v2) {
  return rayTriangleIntersectionFromEdges(origin, ray, v0, subtract(v1, v0), subtract(v2, v0));
}

std::optional<Point> rayTriangleIntersectionFromEdges(const Point& origin, const Point& ray,
                                                      const Point& v0, const Point& edge1,
                                                      const Point& edge2) {
  const Point p = cross(ray, edge2);
  const double det = dot(edge1, p);
  if (det > -kRayEpsilon && det < kRayEpsilon) {
    return std::nullopt;
  }
  const double inverseDet = 1.0 / det;
  const Point s = subtract(origin, v0);
  const double u = dot(s, p) * inverseDet;
  if (u < -kMaxBarycentricMargin || u > 1.0 + kMaxBarycentricMargin) {
    return std::nullopt;
  }
  const Point q = cross(s, edge1);
  const double v = dot(ray, q) * inverseDet;
  if (v < -kMaxBarycentricMargin || u + v > 1.0 + kMaxBarycentricMargin) {
    return std::nullopt;
  }
  // A hair outside an edge or corner: only as far as rounding can have put it.
  if (u < 0.0 || u > 1.0 || v < 0.0 || u + v > 1.0) {
    const double margin = barycentricMargin(ray, s, edge1, edge2, inverseDet);
    if (!(u >= -margin && u <= 1.0 + margin && v >= -margin && u + v <= 1.0 + margin)) {
      return std::nullopt;
    }
  }
  const double t = dot(edge2, q) * inverseDet;
  if (t > kRayEpsilon) {
    return finiteHit(pointOnRay(origin, ray, t));
  }
  return std::nullopt;
}

std::optional<Point> rayTriangleIntersection(const Point& origin, const Point& ray,
                                             const std::vector<Point>& vertices) {
  return rayTriangleIntersection(origin, ray, vertices.at(0), vertices.at(1), vertices.at(2));
}

std::optional<Point> rayPointIntersection(const Point& origin, const Point& ray,
                                          const Point& point) {
  // A zero ray makes t NaN, which the comparison below turns into a miss.
  const double t = -dot(subtract(origin, point), ray) / dot(ray, ray);
  if (!(t > kRayEpsilon)) {
    return std::nullopt;
  }
  const Point foot = pointOnRay(origin, ray, t);
  const Point offset = subtract(foot, point);
  if (dot(offset, offset) <= kPointHitDistanceSquared) {
    return finiteHit(foot);
  }
  return std::nullopt;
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
  const std::vector<std::size_t>& indices = object.getVertexIndices();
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
  failOnInvalidObject();
}

void LeafNode::convertPlaneEventVectorToGeometry() {
  if (!std::holds_alternative<PlaneEventList>(splitParam->objectSubset)) {
    return;
  }
  logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", nodeId);
  // Assigning the new list releases the events.
  splitParam->objectSubset = getGeometryIndices(splitParam->objectSubset);
}

void LeafNode::ensureGeometrySubset() {
  std::call_once(conversionOnceFlag, [this] {
    convertPlaneEventVectorToGeometry();
    packedObjects = std::make_unique<const PackedObjects>(
        *splitParam->geometryObjects, std::get<ObjectIdList>(splitParam->objectSubset));
  });
}

void LeafNode::getIntersections(const Point& origin, const Point& ray,
                                std::set<Point>& intersections) {
  logDebug("LeafNode: getIntersections called for nodeId ", nodeId);
  ensureGeometrySubset();
  const PackedObjects& objects = *packedObjects;
  objects.test(origin, ray, intersections);
  if (objects.invalidCount() > 0) {
    failOnInvalidObject();
  }
  logDebug("LeafNode: getIntersections finished for nodeId ", nodeId);
}

std::string LeafNode::toString() const {
  std::ostringstream text;
  text << "LeafNode ID: " << nodeId << ", Depth: " << getDepth(nodeId) << "\n";
  return text.str();
}

}  // namespace kdtree
