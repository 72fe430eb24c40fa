#include "core/geometry.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kdtree {

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}  // namespace

// ---- Plane ----

Plane::Plane(const Point& point, Direction orientation)
    : axisCoordinate(point[orientation]), orientation(orientation) {}

Plane::Plane(double axisCoordinate, Direction orientation)
    : axisCoordinate(axisCoordinate), orientation(orientation) {}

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

double Plane::rayPlaneIntersection(const Point& origin, const Point& inverseRay) const {
  const double t = (axisCoordinate - origin[orientation]) * inverseRay[orientation];
  return std::isnan(t) ? 0.0 : t;
}

// ---- Box ----

std::pair<double, double> Box::rayBoxIntersection(const Point& origin,
                                                  const Point& inverseRay) const {
  std::array<double, 3> tLow;
  std::array<double, 3> tHigh;
  for (Direction d : DIRECTIONS) {
    tLow[d] = Plane(minPoint, d).rayPlaneIntersection(origin, inverseRay);
  }
  for (Direction d : DIRECTIONS) {
    tHigh[d] = Plane(maxPoint, d).rayPlaneIntersection(origin, inverseRay);
  }

  std::array<double, 3> nearT;
  std::array<double, 3> farT;
  for (Direction d : DIRECTIONS) {
    const bool parallel = std::isinf(inverseRay[d]);
    const bool onFace = origin[d] == minPoint[d] || origin[d] == maxPoint[d];
    if (parallel && onFace && minPoint[d] <= maxPoint[d]) {
      // A ray running in a face plane lies inside that slab for its whole length; the
      // 0 * infinity on that face would otherwise open or close the slab by the face's side.
      nearT[d] = -kInfinity;
      farT[d] = kInfinity;
    } else if (inverseRay[d] < 0) {
      nearT[d] = tHigh[d];
      farT[d] = tLow[d];
    } else {
      nearT[d] = tLow[d];
      farT[d] = tHigh[d];
    }
  }

  // On ties the earlier axis's value stays, which fixes the sign of a zero result.
  const auto larger = [](double a, double b) { return b > a ? b : a; };
  const auto smaller = [](double a, double b) { return b < a ? b : a; };
  const double entry = larger(nearT[X], larger(nearT[Y], nearT[Z]));
  const double exit = smaller(farT[X], smaller(farT[Y], farT[Z]));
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
