// The QUADRATIC split-plane search: along the node's default axis only, each object's two
// clipped bounds are candidates, every distinct candidate classifies all of the node's objects
// and the cheapest wins. A node of n objects costs O(n²) classifications, spread over the
// worker threads one object per task. It works on id subsets and hands id subsets down.
//
// Determinism: a coordinate is tried once however many objects propose it, a zero coordinate
// is tried as +0.0, and the record's rule does not depend on the order of the offers, so the
// plane, its cost and both children's lists (in subset order) are the same on every run.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/geometry.h"
#include "core/plane_cost.h"
#include "core/plane_selection.h"
#include "core/split_param.h"

namespace kdtree {

// The objects of a node at one candidate plane: lesser, greater, planar, each in subset order.
using ClassifiedObjects = std::array<std::unique_ptr<ObjectIdList>, 3>;
using SquaredPlaneRecord = PlaneSelectionAlgorithm::OptimalPlane<ClassifiedObjects, bool>;

// The coordinates of one node already tried, with their lock; +0.0 and -0.0 are one member.
struct TriedCoordinates {
  std::unordered_set<double> coordinates;
  std::mutex mutex;
};

class SquaredPlane : public PlaneSelectionAlgorithm {
 private:
  // Refuses an event subset with std::invalid_argument before any work. The children are
  // always id lists (ChildSubsets alternative 0).
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override;
};

// The loop body of the search for one object: tries the two bounds of its clipped part on the
// default axis that no other object has tried yet.
void evaluateCandidatePlanes(const SplitParam& param, SquaredPlaneRecord& record,
                             TriedCoordinates& tried, std::size_t objectId,
                             const std::vector<Point>& corners);

// Every object of the node classified against `plane`, sequentially in subset order.
ClassifiedObjects splitGeometryAtPlane(const SplitParam& param, const Plane& plane);

// Appends `objectId` to lesser and/or greater by the clipped corners reaching below or above
// the plane, or to planar when they reach neither side (or nothing of the object is in `box`).
void classifyObjectAgainstPlane(const Box& box, const Plane& plane, std::size_t objectId,
                                const std::vector<Point>& corners, ClassifiedObjects& lists);

// The children of the winner: the planar ids appended to the side planarLeft names.
std::array<std::unique_ptr<ObjectIdList>, 2> buildChildSubsets(const SquaredPlaneRecord& record,
                                                               ClassifiedObjects lists,
                                                               bool planarLeft);

}  // namespace kdtree
