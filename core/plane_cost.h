// The surface-area cost of a split plane, and the record in which a search keeps its cheapest
// candidate.
//
// Costs are in units of one object test, the scale on which keeping a node whole costs its
// object count. A plane at or beyond either face of the box on its axis never splits and costs
// +infinity; a box with no surface area prices every plane at NaN, which the record never
// stores. The record's choice among candidates does not depend on the order or the threads in
// which they arrive: the lowest cost wins, at equal cost the smallest coordinate, and at equal
// cost and coordinate the candidate offered last.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "core/geometry.h"
#include "core/plane_selection.h"
#include "core/split_param.h"

namespace kdtree {

// What the split step itself costs, in object tests.
inline constexpr double kSplitTraversalCost = 1.0;
// The discount for a split that leaves one side without any object reaching it: cutting off
// empty space lets rays skip it.
inline constexpr double kEmptySpaceFactor = 0.8;

// (cost, planarLeft) of splitting `box` at `plane`, given the objects reaching below the plane,
// those reaching above it (a crossing object counts in both) and those lying in it. planarLeft
// tells whether the objects in the plane go to the lesser child; at equal costs they do.
std::pair<double, bool> calculatePlaneCost(const Box& box, const Plane& plane,
                                           std::uint64_t lesserCount, std::uint64_t greaterCount,
                                           std::uint64_t planarCount);

// calculatePlaneCost for many planes of one box, as a sweep prices them: the box's own area is
// computed once, and each half's area from the box's extents without making the half. Every
// cost comes out bit for bit as calculatePlaneCost gives it.
class PlaneCostModel {
 public:
  explicit PlaneCostModel(const Box& box) : box(box), area(box.surfaceArea()) {
    for (Direction d : DIRECTIONS) {
      extent[d] = std::abs(box.maxPoint[d] - box.minPoint[d]);
    }
  }

  std::pair<double, bool> operator()(const Plane& plane, std::uint64_t lesserCount,
                                     std::uint64_t greaterCount, std::uint64_t planarCount) const {
    const Direction axis = plane.orientation;
    const double c = plane.axisCoordinate;
    // A plane on a face leaves one child as big as the node. One beyond a face (a clipped
    // crossing a rounding step outside the box) would look like a cut of empty space and could
    // win with the discount, so it is refused too.
    if (c <= box.minPoint[axis] || c >= box.maxPoint[axis]) {
      return {std::numeric_limits<double>::infinity(), false};
    }
    const double lesserRatio = halfArea(axis, std::abs(c - box.minPoint[axis])) / area;
    const double greaterRatio = halfArea(axis, std::abs(box.maxPoint[axis] - c)) / area;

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

 private:
  // Box::surfaceArea of the box with its extent on `axis` replaced, in the same operations.
  double halfArea(Direction axis, double axisExtent) const {
    Point e = extent;
    e[axis] = axisExtent;
    return 2.0 * ((e[Z] * e[X] + e[Y] * e[X]) + e[Z] * e[Y]);
  }

  Box box;
  double area;
  Point extent{};
};

// The best candidate of one findPlane call. Payload is what the split callback needs to build
// the children of the winner; PlanarFlag is the type in which the callback takes planarLeft.
// Candidates may be offered from many threads at once; finish is called once, by the thread
// that made the record, after the last offer.
template <typename Payload, typename PlanarFlag>
class PlaneSelectionAlgorithm::OptimalPlane {
 public:
  using SplitCallback = std::function<ChildSubsets(const OptimalPlane&, Payload, PlanarFlag)>;

  // `callback` returns the children of the winner either as ChildSubsets or as one of its two
  // concrete pairs (two id lists or two event lists); a pair is wrapped into its alternative.
  template <typename Callback>
  OptimalPlane(const SplitParam& splitParam, Callback callback)
      : plane(0.0, splitParam.defaultOrientation),
        splitCallback([callback = std::move(callback)](const OptimalPlane& record, Payload payload,
                                                       PlanarFlag planarLeft) -> ChildSubsets {
          return ChildSubsets(callback(record, std::move(payload), planarLeft));
        }),
        splitParam(&splitParam) {}

  OptimalPlane(const OptimalPlane&) = delete;
  OptimalPlane& operator=(const OptimalPlane&) = delete;

  // Stores the candidate when it beats the record. A rejected payload is released with the
  // argument, as is the one a winner displaces, both outside the lock.
  void update(double candidateCost, const Plane& candidatePlane, bool candidatePlanarLeft,
              Payload candidatePayload) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex);
      if (!isBetter(candidateCost, candidatePlane)) {
        return;
      }
    }
    std::unique_lock<std::shared_mutex> lock(mutex);
    // Another thread may have stored a better candidate between the two locks.
    if (!isBetter(candidateCost, candidatePlane)) {
      return;
    }
    cost = candidateCost;
    plane = candidatePlane;
    planarLeft = candidatePlanarLeft;
    std::swap(payload, candidatePayload);
  }

  // (plane, cost, children). With an infinite cost nothing is split: the children are two
  // null id lists and the callback is not called.
  std::tuple<Plane, double, ChildSubsets> finish() {
    if (cost == std::numeric_limits<double>::infinity()) {
      return {plane, cost, ChildSubsets(std::in_place_index<0>)};
    }
    ChildSubsets children = splitCallback(*this, std::move(payload), planarLeft);
    return {plane, cost, std::move(children)};
  }

  double getCost() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return cost;
  }
  Plane getPlane() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return plane;
  }
  bool getPlanarLeft() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return planarLeft;
  }
  const SplitParam& getSplitParam() const { return *splitParam; }

  // The rule by which a candidate replaces the best: a lower cost, or an equal cost and a
  // coordinate that is not greater. A NaN cost never wins.
  static bool beats(double candidateCost, double candidateCoordinate, double bestCost,
                    double bestCoordinate) {
    return candidateCost < bestCost ||
           (candidateCost == bestCost && !(candidateCoordinate > bestCoordinate));
  }

 private:
  bool isBetter(double candidateCost, const Plane& candidatePlane) const {
    return beats(candidateCost, candidatePlane.axisCoordinate, cost, plane.axisCoordinate);
  }

  // Guards cost, plane, planarLeft and payload.
  mutable std::shared_mutex mutex;
  double cost = std::numeric_limits<double>::infinity();
  Plane plane;
  bool planarLeft = false;
  Payload payload{};
  SplitCallback splitCallback;
  const SplitParam* splitParam;
};

}  // namespace kdtree
