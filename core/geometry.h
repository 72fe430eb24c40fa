// Geometry value types of the k-d tree: points, axes, axis-aligned planes and boxes.
//
// Numerical guarantee: every operation here is a plain IEEE-754 double computation with no
// fused contraction, so the same inputs give bitwise the same results on every x86-64 build.
// No operation yields NaN where a caller compares parameters: a parameter that would be
// 0 * infinity (an origin lying in a plane that the ray runs parallel to) becomes 0.0.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace kdtree {

// A vertex, a ray origin or direction, an inverse ray, a hit point or a normal alike.
// std::array's lexicographic order is the order of a query's point set.
using Point = std::array<double, 3>;

// The axis a plane is orthogonal to; used directly as an index into a Point.
enum Direction : std::int32_t { X = 0, Y = 1, Z = 2 };

// Every per-axis loop walks the axes in this order.
inline constexpr std::array<Direction, 3> DIRECTIONS{X, Y, Z};

// Planes closer than this count as one plane (an absolute tolerance, not a relative one).
inline constexpr double kPlaneEqualityTolerance = 1e-15;

// -0.0 and +0.0 are one position for every comparison but print as "-0" and "0". Split
// candidates are made through this, so that which of two equal zeros a sort happens to put
// first never shows in a chosen plane.
inline constexpr double normalizeZero(double coordinate) {
  return coordinate == 0.0 ? 0.0 : coordinate;
}

struct Plane {
  double axisCoordinate = 0.0;
  Direction orientation = X;

  Plane() = default;
  // The plane through `point` orthogonal to `orientation`.
  Plane(const Point& point, Direction orientation)
      : axisCoordinate(point[orientation]), orientation(orientation) {}
  Plane(double axisCoordinate, Direction orientation)
      : axisCoordinate(axisCoordinate), orientation(orientation) {}

  bool operator==(const Plane& other) const;

  // Unit normal along the plane's axis; its zero components are always +0.0.
  Point normal(bool returnFlipped) const;
  Point originPoint() const;
  // Ray parameter at the plane, for a ray whose componentwise inverse is `inverseRay`. Every
  // query asks it of every node it visits, so it is inline.
  double rayPlaneIntersection(const Point& origin, const Point& inverseRay) const {
    const double t = (axisCoordinate - origin[orientation]) * inverseRay[orientation];
    return std::isnan(t) ? 0.0 : t;
  }
};

struct Box {
  Point minPoint{0.0, 0.0, 0.0};
  Point maxPoint{0.0, 0.0, 0.0};

  // (entry, exit) ray parameters by the slab method; the caller reads entry > exit or
  // exit < 0 as a miss. A ray lying in a face plane counts as inside that slab.
  std::pair<double, double> rayBoxIntersection(const Point& origin, const Point& inverseRay) const;
  // (lesser, greater) halves; the plane is not tested against the box.
  std::pair<Box, Box> splitBox(const Plane& plane) const;
  // Positive also for inverted boxes.
  double surfaceArea() const;
  // Sutherland-Hodgman clip of a polygon (or a segment or a single point) to the closed box,
  // one pass per face in the order X min, X max, Y min, Y max, Z min, Z max. Crossing points
  // keep the interpolation's rounding: they are not snapped onto the face they were cut at.
  // Throws std::runtime_error for a single point outside the box.
  std::vector<Point> clipToVoxel(const std::vector<Point>& points) const;
};

// ---- A clip that cuts nothing ----
// Box::clipToVoxel hands a polygon that no face of the box cuts back as its own points in
// another order; callers that only need that result can skip the clip.

// The passes of Box::clipToVoxel, one per face of the box.
inline constexpr std::size_t kClipPassCount = 6;

// Whether no face of the box cuts at the point, by the passes' own signed distances (so a NaN,
// or an infinity at an infinite face, is outside as there).
inline bool clipKeepsPoint(const Box& box, const Point& point) {
  for (std::size_t k = 0; k < point.size(); ++k) {
    if (!(point[k] - box.minPoint[k] >= 0.0 && (point[k] - box.maxPoint[k]) * -1.0 >= 0.0)) {
      return false;
    }
  }
  return true;
}

// Which of the n points of such a polygon the clip hands back at position k: each pass
// rotates the polygon by one place.
inline std::size_t uncutClipSource(std::size_t k, std::size_t n) {
  return (k + kClipPassCount) % n;
}

// a - b, component by component.
inline Point subtract(const Point& a, const Point& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The largest absolute coordinate of the point.
inline double maxNorm(const Point& p) {
  return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
}

// The smallest box holding every point; the all-zero box for no points. A NaN coordinate
// never replaces a bound (one in the first point stays in both).
Box computeBoundingBox(const std::vector<Point>& points);

std::ostream& operator<<(std::ostream& os, const Direction& direction);
std::ostream& operator<<(std::ostream& os, const Plane& plane);

}  // namespace kdtree
