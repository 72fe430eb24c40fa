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
