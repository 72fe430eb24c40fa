// The LOGSQUARED split-plane search: per axis, the node's objects are clipped to its box, their
// events on that axis sorted and swept; one record keeps the cheapest candidate of the three
// sweeps. The children receive object id lists, so every node generates and sorts its events
// anew and the whole build costs O(N log² N).
//
// Determinism: the chosen plane, its cost and the ids on each side, in their order, depend only
// on the node's objects.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "core/geometry.h"
#include "core/plane_events.h"
#include "core/split_param.h"

namespace kdtree {

using ChildIdLists = std::array<std::unique_ptr<ObjectIdList>, 2>;

class LogNSquaredPlane : public PlaneEventAlgorithm {
 public:
  // Refuses an event subset with std::invalid_argument: its events on all three axes would
  // drive the single per-axis counter below zero. With a finite cost the children are two
  // id lists (ChildSubsets alternative 0).
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override;

  // Offers the candidates of `direction` to `record`; the winning axis's events become the
  // record's payload.
  static void findPlaneInDirection(PlaneEventRecord& record, Direction direction);

 private:
  // The two id lists of a split at `plane`, from the events of the plane's axis, each id in
  // the order of its list's events.
  static ChildIdLists generateGeometrySubsets(const std::shared_ptr<PlaneEventList>& events,
                                              const Plane& plane, bool planarLeft);
};

// One side of a split made event by event, from any thread: the ids for that child, the ids
// whose first event the side has seen, and the lock of both. (The search's own split needs
// neither: see generateGeometrySubsets.)
struct ObjectSide {
  std::unique_ptr<ObjectIdList> ids;
  std::unordered_set<std::size_t> pending;
  std::mutex mutex;
};

// Records an object's event on `side`: its first event appends the id, its second (an object
// has at most two events on one axis) only clears the pending entry, so no id is added twice.
void addObjectToSide(ObjectSide& side, std::size_t objectId);

}  // namespace kdtree
