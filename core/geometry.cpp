#include "core/geometry.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kdtree {

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}  // namespace

// ---- Plane ----

bool Plane::operator==(const Plane& other) const {
  return std::abs(axisCoordinate - other.axisCoordinate) < kPlaneEqualityTolerance &&
         orientation == other.orientation;
}

Point Plane::normal(bool returnFlipped) const {
  std::array<int, 3> axis;
  switch (orientation) {
    case X:
      axis = {1, 0, 0};
      break;
    case Y:
      axis = {0, 1, 0};
      break;
    case Z:
      axis = {0, 0, 1};
      break;
    default:
      throw std::invalid_argument("Unknown Direction enum value used during normal fetching.");
  }
  // Integer arithmetic keeps the zero components positive when the normal is flipped.
  const int sign = returnFlipped ? -1 : 1;
  return {static_cast<double>(axis[0] * sign), static_cast<double>(axis[1] * sign),
          static_cast<double>(axis[2] * sign)};
}

Point Plane::originPoint() const {
  Point origin{0.0, 0.0, 0.0};
  origin[orientation] = axisCoordinate;
  return origin;
}

// ---- Box ----

std::pair<double, double> Box::rayBoxIntersection(const Point& origin,
                                                  const Point& inverseRay) const {
  // The slabs in axis order; on ties the earlier axis's value stays, which fixes the sign of a
  // zero result.
  double entry = 0.0;
  double exit = 0.0;
  for (Direction d : DIRECTIONS) {
    const double tLow = Plane(minPoint, d).rayPlaneIntersection(origin, inverseRay);
    const double tHigh = Plane(maxPoint, d).rayPlaneIntersection(origin, inverseRay);
    double nearT;
    double farT;
    const bool parallel = std::isinf(inverseRay[d]);
    const bool onFace = origin[d] == minPoint[d] || origin[d] == maxPoint[d];
    if (parallel && onFace && minPoint[d] <= maxPoint[d]) {
      // A ray running in a face plane lies inside that slab for its whole length; the
      // 0 * infinity on that face would otherwise open or close the slab by the face's side.
      nearT = -kInfinity;
      farT = kInfinity;
    } else if (inverseRay[d] < 0) {
      nearT = tHigh;
      farT = tLow;
    } else {
      nearT = tLow;
      farT = tHigh;
    }
    if (d == X) {
      entry = nearT;
      exit = farT;
    } else {
      entry = nearT > entry ? nearT : entry;
      exit = farT < exit ? farT : exit;
    }
  }
  return {entry, exit};
}

std::pair<Box, Box> Box::splitBox(const Plane& plane) const {
  Box lesser = *this;
  Box greater = *this;
  lesser.maxPoint[plane.orientation] = plane.axisCoordinate;
  greater.minPoint[plane.orientation] = plane.axisCoordinate;
  return {lesser, greater};
}

double Box::surfaceArea() const {
  const double dx = std::abs(maxPoint[X] - minPoint[X]);
  const double dy = std::abs(maxPoint[Y] - minPoint[Y]);
  const double dz = std::abs(maxPoint[Z] - minPoint[Z]);
  return 2.0 * ((dz * dx + dy * dx) + dz * dy);
}

// ---- Text forms ----

std::ostream& operator<<(std::ostream& os, const Direction& direction) {
  switch (direction) {
    case X:
      return os << "X";
    case Y:
      return os << "Y";
    case Z:
      return os << "Z";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const Plane& plane) {
  return os << "(" << plane.axisCoordinate << ", " << plane.orientation << ")";
}

}  // namespace kdtree
