#include "core/plane_events.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <variant>

#include <thrust/iterator/counting_iterator.h>

#include "core/parallel.h"

namespace kdtree {

// ---- Sorting ----

namespace {

// Below this many events a sort stays on the calling thread: waking the pool costs more.
constexpr std::size_t kParallelSortMinEvents = std::size_t{1} << 15;

}  // namespace

void sortPlaneEvents(PlaneEventList& events) {
  // A function object, not the function's address, so that the sorts inline the comparison.
  const auto before = [](const PlaneEvent& a, const PlaneEvent& b) {
    return PlaneEvent::beforeWithIds(a, b);
  };
  if (events.size() < kParallelSortMinEvents) {
    std::sort(events.begin(), events.end(), before);
  } else {
    parallelSort(events.begin(), events.end(), before);
  }
}

// ---- Event generation ----

namespace {

// No object has this id (a tree holds fewer than 2^31 faces), and no event sorts after this
// one: it marks a slot that the generation left unused.
constexpr std::uint32_t kUnusedSlotId = 0xFFFFFFFFu;
const PlaneEvent kUnusedSlot(START, Plane(std::numeric_limits<double>::infinity(), Z),
                             kUnusedSlotId);

// computeBoundingBox(box.clipToVoxel(corners)) of the object. Where no face of the box cuts the
// object (every object of a root, whose box bounds the mesh) the corners are bounded in the
// order the clip would hand them back, without being copied.
Box clippedExtent(const Box& box, const GeometryObject& object) {
  const VertexIndices& indices = object.vertexIndices;
  const VertexList& vertices = *object.vertexList;
  bool uncut = !indices.empty();
  for (std::size_t k = 0; uncut && k < indices.size(); ++k) {
    uncut = clipKeepsPoint(box, resolveVertex(vertices[indices[k]]));
  }
  if (!uncut) {
    return computeBoundingBox(box.clipToVoxel(object.getVertices()));
  }
  const std::size_t n = indices.size();
  const Point& first = resolveVertex(vertices[indices[uncutClipSource(0, n)]]);
  Box extent{first, first};
  for (std::size_t k = 0; k < n; ++k) {
    const Point& p = resolveVertex(vertices[indices[uncutClipSource(k, n)]]);
    for (Direction d : DIRECTIONS) {
      if (extent.minPoint[d] > p[d]) {
        extent.minPoint[d] = p[d];
      }
      if (p[d] > extent.maxPoint[d]) {
        extent.maxPoint[d] = p[d];
      }
    }
  }
  return extent;
}

}  // namespace

PlaneEventList PlaneEventAlgorithm::generatePlaneEventsFromGeometry(
    const SplitParam& param, std::vector<Direction> directions) {
  if (const auto* events = std::get_if<PlaneEventList>(&param.objectSubset)) {
    return *events;
  }
  const ObjectIdList& ids = std::get<ObjectIdList>(param.objectSubset);

  // Each object writes the two slots per direction of its position, so no lock is taken and
  // nothing depends on which thread ran which object; a direction on which the object is flat
  // has one event and leaves its second slot unused.
  const std::size_t slotsPerObject = 2 * directions.size();
  PlaneEventList events(slotsPerObject * ids.size());
  parallelForEach(thrust::counting_iterator<std::size_t>(0),
                  thrust::counting_iterator<std::size_t>(ids.size()), [&](std::size_t position) {
                    const std::size_t id = ids[position];
                    const Box extent = clippedExtent(param.box, (*param.geometryObjects)[id]);
                    PlaneEvent* slot = events.data() + slotsPerObject * position;
                    for (Direction d : directions) {
                      if (extent.minPoint[d] == extent.maxPoint[d]) {
                        *slot++ = PlaneEvent(PLANAR, Plane(extent.minPoint[d], d), id);
                        *slot++ = kUnusedSlot;
                      } else {
                        *slot++ = PlaneEvent(START, Plane(extent.minPoint[d], d), id);
                        *slot++ = PlaneEvent(END, Plane(extent.maxPoint[d], d), id);
                      }
                    }
                  });

  // The ids make the order total, so every sort, parallel or not, gives this one list; the
  // unused slots end up last, where they are cut off.
  sortPlaneEvents(events);
  std::size_t used = events.size();
  while (used > 0 && events[used - 1].objectId() == kUnusedSlotId) {
    --used;
  }
  events.resize(used);
  events.shrink_to_fit();
  return events;
}

// ---- Counts ----

PlaneCounter::PlaneCounter(std::size_t dimensionCount, const Counts& initial) {
  if (dimensionCount == 0) {
    throw std::invalid_argument("Dimension count must be greater than zero");
  }
  counts.assign(dimensionCount, initial);
}

// ---- Sweep ----

void sweepPlaneEvents(PlaneEventRecord& record, const std::shared_ptr<PlaneEventList>& events,
                      PlaneCounter& counter) {
  const PlaneCostModel price(record.getSplitParam().box);
  // The record only ever gets better, so a candidate that does not beat the best this sweep
  // has offered would be refused. It is not offered, which spares it the record's lock and a
  // reference to the list; the record ends as if every candidate had been offered.
  double bestCost = record.getCost();
  double bestCoordinate = record.getPlane().axisCoordinate;
  forEachCandidatePlane(*events, counter, [&](const Plane& plane, const PlaneCounter::Counts& at) {
    const auto [cost, planarLeft] = price(plane, at.lesserCount, at.greaterCount, at.planarCount);
    if (!PlaneEventRecord::beats(cost, plane.axisCoordinate, bestCost, bestCoordinate)) {
      return;
    }
    bestCost = cost;
    bestCoordinate = plane.axisCoordinate;
    record.update(cost, plane, planarLeft, events);
  });
}

// ---- Object range ----

std::pair<ObjectRangeIterator, ObjectRangeIterator> transformIterator(
    ObjectIdList::const_iterator first, ObjectIdList::const_iterator last,
    const std::vector<GeometryObject>* geometryObjects) {
  const FetchObjectVertices fetch{geometryObjects};
  return {ObjectRangeIterator(first, fetch), ObjectRangeIterator(last, fetch)};
}

}  // namespace kdtree
