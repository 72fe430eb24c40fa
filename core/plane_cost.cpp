/*
 * Prices one split plane by building a PlaneCostModel for the box and applying it once, so single
 * calls and sweeps give identical costs.
 */
#include "core/plane_cost.h"

namespace kdtree {

std::pair<double, bool> calculatePlaneCost(const Box& box, const Plane& plane,
                                           std::uint64_t lesserCount, std::uint64_t greaterCount,
                                           std::uint64_t planarCount) {
  return PlaneCostModel(box)(plane, lesserCount, greaterCount, planarCount);
}

}  // namespace kdtree
