// Clipping an object's corner points to a node's box, and the extent of what remains: the split
// searches judge every object by its part inside the node.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/geometry.h"

namespace kdtree {

namespace {

constexpr const char* kSinglePointOutsideMessage =
    "Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel";

// The point where the edge from `current` to `next` meets the plane, from the two signed
// distances (of opposite sides). The coordinate on the plane's axis is left as computed.
//
// The exact crossing lies between the edge's ends on every axis, but t * a + (1 - t) * b can
// round a unit outside them, even when a == b. Each coordinate is therefore held within its
// ends: otherwise a face lying in a face of the box (or an edge lying in it) drifts off that
// face at every cut and the pass at that face cuts it away, leaving the split searches a sliver
// or nothing of an object that crosses the whole box.
Point interpolateCrossing(const Point& current, const Point& next, double dc, double dn) {
  const double t = dn / (dn - dc);
  Point crossing;
  for (std::size_t k = 0; k < crossing.size(); ++k) {
    const double interpolated = (t * current[k]) + ((1.0 - t) * next[k]);
    crossing[k] = std::min(std::max(interpolated, std::min(current[k], next[k])),
                           std::max(current[k], next[k]));
  }
  return crossing;
}

// One Sutherland-Hodgman pass: appends to `output` the part of `input` on the kept side of
// `plane` (at or above it, or at or below it when `keepBelow`). Points on the plane are kept;
// a NaN distance counts as outside.
void clipToPlane(const Plane& plane, bool keepBelow, const std::vector<Point>& input,
                 std::vector<Point>& output) {
  const std::size_t n = input.size();
  const Direction axis = plane.orientation;
  for (std::size_t i = 0; i < n; ++i) {
    const Point& current = input[i];
    const Point& next = input[(i + 1) % n];
    double dc = current[axis] - plane.axisCoordinate;
    double dn = next[axis] - plane.axisCoordinate;
    if (keepBelow) {
      dc *= -1.0;
      dn *= -1.0;
    }
    const bool currentInside = dc >= 0.0;
    const bool nextInside = dn >= 0.0;
    if (currentInside && nextInside) {
      output.push_back(next);
    } else if (currentInside) {
      output.push_back(interpolateCrossing(current, next, dc, dn));
    } else if (nextInside) {
      output.push_back(interpolateCrossing(current, next, dc, dn));
      output.push_back(next);
    } else if (n == 1) {
      throw std::runtime_error(kSinglePointOutsideMessage);
    }
  }
}

// Whether no face of the box cuts at any of the points.
bool holdsAll(const Box& box, const std::vector<Point>& points) {
  for (const Point& p : points) {
    if (!clipKeepsPoint(box, p)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Point> Box::clipToVoxel(const std::vector<Point>& points) const {
  if (holdsAll(*this, points)) {
    // The passes would only rotate the polygon.
    std::vector<Point> rotated;
    rotated.reserve(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      rotated.push_back(points[uncutClipSource(k, points.size())]);
    }
    return rotated;
  }
  std::vector<Point> result = points;
  std::vector<Point> spare;
  spare.reserve(points.size());
  // The two buffers trade places between passes, so the six passes allocate nothing more
  // unless a pass grows the polygon.
  bool keepBelow = false;
  for (Direction d : DIRECTIONS) {
    for (const Point* bound : {&minPoint, &maxPoint}) {
      std::swap(result, spare);
      clipToPlane(Plane(*bound, d), keepBelow, spare, result);
      spare.clear();
      keepBelow = !keepBelow;
    }
  }
  return result;
}

Box computeBoundingBox(const std::vector<Point>& points) {
  Box box;
  if (points.empty()) {
    return box;
  }
  box.minPoint = points.front();
  box.maxPoint = points.front();
  for (const Point& p : points) {
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (box.minPoint[k] > p[k]) {
        box.minPoint[k] = p[k];
      }
      if (p[k] > box.maxPoint[k]) {
        box.maxPoint[k] = p[k];
      }
    }
  }
  return box;
}

}  // namespace kdtree
