#include "core/plane_cost.h"

namespace kdtree {

std::pair<double, bool> calculatePlaneCost(const Box& box, const Plane& plane,
                                           std::uint64_t lesserCount, std::uint64_t greaterCount,
                                           std::uint64_t planarCount) {
  const Direction axis = plane.orientation;
  const double c = plane.axisCoordinate;
  // A plane on a face leaves one child as big as the node. One beyond a face (a clipped
  // crossing a rounding step outside the box) would look like a cut of empty space and could
  // win with the discount, so it is refused too.
  if (c <= box.minPoint[axis] || c >= box.maxPoint[axis]) {
    return {std::numeric_limits<double>::infinity(), false};
  }

  const auto [lesserBox, greaterBox] = box.splitBox(plane);
  const double area = box.surfaceArea();
  const double lesserRatio = lesserBox.surfaceArea() / area;
  const double greaterRatio = greaterBox.surfaceArea() / area;

  const double costLeft = lesserRatio * static_cast<double>(lesserCount + planarCount) +
                          greaterRatio * static_cast<double>(greaterCount) + kSplitTraversalCost;
  const double costRight = lesserRatio * static_cast<double>(lesserCount) +
                           greaterRatio * static_cast<double>(greaterCount + planarCount) +
                           kSplitTraversalCost;
  const double factor = (lesserCount == 0 || greaterCount == 0) ? kEmptySpaceFactor : 1.0;

  // A NaN cost (a box without area) fails the comparison and ends up as (NaN, false).
  if (costLeft <= costRight) {
    return {factor * costLeft, true};
  }
  return {factor * costRight, false};
}

}  // namespace kdtree
