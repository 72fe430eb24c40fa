// The machinery of the event-based plane searches: a node's sorted plane events made from its
// objects, the per-axis object counts of a sweep, and the sweep that prices one candidate per
// group of events at one coordinate and axis.
//
// At the candidate of a group at c on axis d the sweep counts as lesser the objects reaching
// below c (an event START or PLANAR before c), as greater the objects reaching above c (no END
// or PLANAR at or before c) and as planar the objects with a PLANAR event at c; an object that
// ends at c is lesser only, one that starts at c greater only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include "core/geometry.h"
#include "core/mesh.h"
#include "core/parallel.h"
#include "core/plane_cost.h"
#include "core/plane_selection.h"
#include "core/split_param.h"

namespace kdtree {

// Base of the two searches that sweep sorted plane events.
class PlaneEventAlgorithm : public PlaneSelectionAlgorithm {
 protected:
  // The node's events, sorted: a copy of an event subset (then `directions` is not used), or,
  // for an id subset, each object clipped to the node's box and, on every direction of the
  // list, one PLANAR event where its clipped extent is flat and otherwise a START and an END,
  // sorted as sortPlaneEvents sorts.
  static PlaneEventList generatePlaneEventsFromGeometry(const SplitParam& param,
                                                        std::vector<Direction> directions);
};

// Sorts `events` by the event order and, among equivalent events, by object id. The order is
// then total on any list in which no object has two equal events, so the result is one list
// whatever the order it came in.
void sortPlaneEvents(PlaneEventList& events);

// The object counts of a sweep, one record per axis or one record shared by every axis.
class PlaneCounter {
 public:
  struct Counts {
    std::uint64_t lesserCount = 0;
    std::uint64_t greaterCount = 0;
    std::uint64_t planarCount = 0;
  };

  // Every record starts as `initial`; std::invalid_argument for no records.
  PlaneCounter(std::size_t dimensionCount, const Counts& initial);

  // A direction selects the record at its value modulo the number of records.
  const Counts& getCounts(Direction direction) const { return counts[recordIndex(direction)]; }
  std::uint64_t getLesserCount(Direction direction) const {
    return getCounts(direction).lesserCount;
  }
  std::uint64_t getGreaterCount(Direction direction) const {
    return getCounts(direction).greaterCount;
  }
  std::uint64_t getPlanarCount(Direction direction) const {
    return getCounts(direction).planarCount;
  }
  void setPlanarCount(Direction direction, std::uint64_t value) {
    counts[recordIndex(direction)].planarCount = value;
  }
  void decreaseGreaterCount(Direction direction, std::uint64_t a, std::uint64_t b) {
    counts[recordIndex(direction)].greaterCount -= a + b;
  }
  void increaseLesserCount(Direction direction, std::uint64_t a, std::uint64_t b) {
    counts[recordIndex(direction)].lesserCount += a + b;
  }

 private:
  // The sweeps ask for a record per group of events: the division is left to the directions
  // beyond the records.
  std::size_t recordIndex(Direction direction) const {
    const auto index = static_cast<std::size_t>(static_cast<std::uint32_t>(direction));
    return index < counts.size() ? index : index % counts.size();
  }

  std::vector<Counts> counts;
};

// The record of an event search: every candidate carries the one shared event list.
using PlaneEventRecord =
    PlaneSelectionAlgorithm::OptimalPlane<std::shared_ptr<PlaneEventList>, const bool>;

// forEachCandidatePlane (below) over the events [first, last), which must start a group;
// `counter` holds the counts before `first`.
template <typename Visit>
void forEachCandidatePlane(const PlaneEventList& events, std::size_t first, std::size_t last,
                           PlaneCounter& counter, Visit&& visit) {
  std::size_t i = first;
  while (i < last) {
    const Plane plane = events[i].plane();
    const Direction d = plane.orientation;
    std::size_t j = i;
    const auto consumeRun = [&](PlaneEventType type) {
      std::uint64_t count = 0;
      while (j < last && events[j].type() == type &&
             (j == i || (events[j].plane().orientation == d &&
                         events[j].plane().axisCoordinate == plane.axisCoordinate))) {
        ++count;
        ++j;
      }
      return count;
    };
    const std::uint64_t endCount = consumeRun(END);
    const std::uint64_t planarCount = consumeRun(PLANAR);
    const std::uint64_t startCount = consumeRun(START);

    counter.setPlanarCount(d, planarCount);
    counter.decreaseGreaterCount(d, planarCount, endCount);
    visit(plane, counter.getCounts(d));
    counter.increaseLesserCount(d, planarCount, startCount);
    counter.setPlanarCount(d, 0);
    i = j;
  }
}

// Walks a sorted event list once and calls visit(plane, counts) for each group of events at one
// coordinate and axis, in list order, with the counts of that axis at the group's plane (the
// plane of the group's first event). Every group holds at least its first event, so the walk
// advances on any input, a NaN coordinate included.
template <typename Visit>
void forEachCandidatePlane(const PlaneEventList& events, PlaneCounter& counter, Visit&& visit) {
  forEachCandidatePlane(events, 0, events.size(), counter, visit);
}

// Prices every group's plane with calculatePlaneCost on the record's box and offers it to the
// record, the shared list as its payload. A long list is swept in chunks in parallel, each
// from the counts that the events before it leave, and the chunks' best candidates are offered
// in list order: the record's choice is the lowest cost, then the lowest coordinate, then the
// last candidate, which the chunks' winners give as the whole list's candidates would.
void sweepPlaneEvents(PlaneEventRecord& record, const std::shared_ptr<PlaneEventList>& events,
                      PlaneCounter& counter);

// ---- Chunks of a long event list ----

// Events a chunk of the parallel passes over a list takes. A list of at most this many is one
// chunk, handled on the calling thread: waking the pool costs more than such a pass.
inline constexpr std::size_t kEventChunk = std::size_t{1} << 15;

inline std::size_t eventChunkCount(std::size_t eventCount) {
  return (eventCount + kEventChunk - 1) / kEventChunk;
}

// Calls body(chunk) for every chunk index below `chunkCount`: on the calling thread for a
// single chunk, in the parallel loop for more.
template <typename Body>
void forEachChunk(std::size_t chunkCount, const Body& body) {
  if (chunkCount == 1) {
    body(std::size_t{0});
  } else {
    parallelForEach(thrust::counting_iterator<std::size_t>(0),
                    thrust::counting_iterator<std::size_t>(chunkCount), body);
  }
}

// One element of a node's object range: an object's id and its corner points.
using ObjectVertices = std::pair<std::size_t, std::vector<Point>>;

// Computes an object's corner points on access.
struct FetchObjectVertices {
  const std::vector<GeometryObject>* geometryObjects = nullptr;

  ObjectVertices operator()(std::size_t objectId) const {
    return {objectId, (*geometryObjects)[objectId].getVertices()};
  }
};

using ObjectRangeIterator =
    thrust::transform_iterator<FetchObjectVertices, ObjectIdList::const_iterator>;

// The range of (id, corner points) over the ids [first, last), for the parallel loops.
std::pair<ObjectRangeIterator, ObjectRangeIterator> transformIterator(
    ObjectIdList::const_iterator first, ObjectIdList::const_iterator last,
    const std::vector<GeometryObject>* geometryObjects);

}  // namespace kdtree
