#include "input/point_set_check.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kdtree {
namespace {

// TetGen's conversion takes points closer than this fraction of the bounding box diagonal for
// one point (and the matching powers of it for lines and planes) when it looks for its first
// tetrahedron; it finds none, and then crashes, in a set that is that flat.
constexpr double kTetgenTolerance = 1e-8;
// A point set is taken only if it is at least this thick, relative to its bounding box
// diagonal: five times TetGen's tolerance keeps each of its first-tetrahedron tests clear of
// it, in whatever order it inserts the points. Rounding errors of the test itself are about
// 1e-15 of the diagonal, far below this.
constexpr double kMinRelativeWidth = 10 * kTetgenTolerance;
static_assert(kMinRelativeWidth > 5 * kTetgenTolerance);
// TetGen's predicates multiply up to five coordinate differences; they are exact only while
// those products neither overflow nor underflow a double. A bounding box diagonal within
// these limits keeps them inside (1e-200, 1e200).
constexpr double kMinDiagonal = 1e-40;
constexpr double kMaxDiagonal = 1e40;

using Vector = std::array<double, 3>;

Vector difference(const double* a, const double* b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vector cross(const Vector& a, const Vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vector& a, const Vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double length(const Vector& a) {
  return std::sqrt(dot(a, a));
}

// Six times the signed volume of the tetrahedron (a, b, c, d).
double orientation(const double* a, const double* b, const double* c, const double* d) {
  return dot(cross(difference(b, a), difference(c, a)), difference(d, a));
}

// The width of the tetrahedron of four points: the smallest extent over all directions, which
// is attained across a vertex and its opposite face or across two opposite edges.
double tetrahedronWidth(const std::array<const double*, 4>& corners) {
  const double volume6 = std::abs(orientation(corners[0], corners[1], corners[2], corners[3]));
  if (!(volume6 > 0.0)) {
    return 0.0;  // flat (or not finite); with a volume no denominator below is zero
  }
  double width = INFINITY;
  for (int vertex = 0; vertex < 4; ++vertex) {
    const double* a = corners[(vertex + 1) % 4];
    const double* b = corners[(vertex + 2) % 4];
    const double* c = corners[(vertex + 3) % 4];
    width = std::min(width, volume6 / length(cross(difference(b, a), difference(c, a))));
  }
  constexpr int kOppositeEdges[3][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
  for (const auto& edges : kOppositeEdges) {
    const Vector across = cross(difference(corners[edges[1]], corners[edges[0]]),
                                difference(corners[edges[3]], corners[edges[2]]));
    width = std::min(width, volume6 / length(across));
  }
  return width;
}

// The index of the point farthest from the plane through a, b, c (or, with the plane
// degenerate, any point).
int farthestFromPlane(const double* points, int count, const double* a, const double* b,
                      const double* c) {
  int best = 0;
  double bestDistance = -1.0;
  for (int i = 0; i < count; ++i) {
    const double distance = std::abs(orientation(a, b, c, points + 3 * i));
    if (distance > bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

bool pointSetIsTetrahedralizable(const double* points, int numberOfPoints) {
  if (points == nullptr || numberOfPoints < 4) {
    return false;
  }
  // Finite coordinates and the bounding box.
  Vector low{INFINITY, INFINITY, INFINITY};
  Vector high{-INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < numberOfPoints; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const double coordinate = points[3 * i + axis];
      if (!std::isfinite(coordinate)) {
        return false;
      }
      low[axis] = std::min(low[axis], coordinate);
      high[axis] = std::max(high[axis], coordinate);
    }
  }
  const Vector extent{high[0] - low[0], high[1] - low[1], high[2] - low[2]};
  if (!(extent[0] > 0.0 && extent[1] > 0.0 && extent[2] > 0.0)) {
    return false;  // TetGen asserts an extent along every axis
  }
  const double diagonal = length(extent);
  if (!(diagonal >= kMinDiagonal && diagonal <= kMaxDiagonal)) {
    return false;
  }

  // A fat witness tetrahedron among the points: the extremes along the longest axis, the point
  // farthest from their line, the point farthest from the plane of those three, then each
  // corner once swapped for the point farthest from the plane of the other three.
  const int axis =
      static_cast<int>(std::max_element(extent.begin(), extent.end()) - extent.begin());
  int lowest = 0;
  int highest = 0;
  for (int i = 1; i < numberOfPoints; ++i) {
    if (points[3 * i + axis] < points[3 * lowest + axis]) {
      lowest = i;
    }
    if (points[3 * i + axis] > points[3 * highest + axis]) {
      highest = i;
    }
  }
  std::array<const double*, 4> corners{points + 3 * lowest, points + 3 * highest, nullptr, nullptr};
  const Vector along = difference(corners[1], corners[0]);
  double farthest = -1.0;
  for (int i = 0; i < numberOfPoints; ++i) {
    const double distance = length(cross(along, difference(points + 3 * i, corners[0])));
    if (distance > farthest) {
      farthest = distance;
      corners[2] = points + 3 * i;
    }
  }
  corners[3] =
      points + 3 * farthestFromPlane(points, numberOfPoints, corners[0], corners[1], corners[2]);
  for (int corner = 0; corner < 4; ++corner) {
    corners[corner] =
        points + 3 * farthestFromPlane(points, numberOfPoints, corners[(corner + 1) % 4],
                                       corners[(corner + 2) % 4], corners[(corner + 3) % 4]);
  }

  // Every point then has two others, every line two points and every plane one point farther
  // away than half this width, which clears each of TetGen's tests with room to spare.
  return tetrahedronWidth(corners) >= kMinRelativeWidth * diagonal;
}

}  // namespace kdtree
