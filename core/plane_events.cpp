#include "core/plane_events.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <thrust/iterator/counting_iterator.h>

#include "core/parallel.h"

namespace kdtree {

// ---- Sorting ----

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr unsigned kAxisShift = 34;
constexpr unsigned kTypeShift = 32;
constexpr std::uint64_t kTypeMask = 3;
// Below this many events a sort stays on the calling thread: waking the pool costs more.
constexpr std::size_t kParallelSortMinEvents = std::size_t{1} << 15;

// An event as two integers whose order is the event order refined by the object id: the
// coordinate's bits turned so that they order as the doubles do (zero made positive first,
// as the event order equates the two zeros), then axis, type and id.
struct EventKey {
  std::uint64_t position;
  std::uint64_t rest;

  bool operator<(const EventKey& other) const {
    return position < other.position || (position == other.position && rest < other.rest);
  }
};

EventKey makeKey(PlaneEventType type, double coordinate, Direction axis, std::uint32_t objectId) {
  std::uint64_t bits = 0;
  const double normalized = normalizeZero(coordinate);
  std::memcpy(&bits, &normalized, sizeof bits);
  return {(bits & kSignBit) != 0 ? ~bits : bits | kSignBit,
          (static_cast<std::uint64_t>(axis) << kAxisShift) |
              (static_cast<std::uint64_t>(type) << kTypeShift) | objectId};
}

PlaneEvent eventOf(const EventKey& key) {
  const std::uint64_t bits =
      (key.position & kSignBit) != 0 ? key.position & ~kSignBit : ~key.position;
  double coordinate = 0.0;
  std::memcpy(&coordinate, &bits, sizeof coordinate);
  return PlaneEvent(static_cast<PlaneEventType>((key.rest >> kTypeShift) & kTypeMask),
                    Plane(coordinate, static_cast<Direction>(key.rest >> kAxisShift)),
                    static_cast<std::uint32_t>(key.rest));
}

void sortKeys(std::vector<EventKey>& keys) {
  if (keys.size() < kParallelSortMinEvents) {
    std::sort(keys.begin(), keys.end());
  } else {
    parallelSort(keys.begin(), keys.end());
  }
}

}  // namespace

void sortPlaneEvents(PlaneEventList& events) {
  std::vector<EventKey> keys;
  keys.reserve(events.size());
  for (const PlaneEvent& e : events) {
    keys.push_back(makeKey(e.type, e.plane.axisCoordinate, e.plane.orientation, e.objectId));
  }
  sortKeys(keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    events[i] = eventOf(keys[i]);
  }
}

// ---- Event generation ----

namespace {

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

  // Each object's clipped extent goes to the slot of its position, so no lock is taken and
  // nothing depends on which thread ran which object.
  std::vector<Box> extents(ids.size());
  parallelForEach(thrust::counting_iterator<std::size_t>(0),
                  thrust::counting_iterator<std::size_t>(ids.size()), [&](std::size_t position) {
                    extents[position] =
                        clippedExtent(param.box, (*param.geometryObjects)[ids[position]]);
                  });

  std::size_t eventCount = 0;
  for (const Box& extent : extents) {
    for (Direction d : directions) {
      eventCount += extent.minPoint[d] == extent.maxPoint[d] ? 1 : 2;
    }
  }
  std::vector<EventKey> keys;
  keys.reserve(eventCount);
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const Box& extent = extents[position];
    const auto id = static_cast<std::uint32_t>(ids[position]);
    for (Direction d : directions) {
      if (extent.minPoint[d] == extent.maxPoint[d]) {
        keys.push_back(makeKey(PLANAR, extent.minPoint[d], d, id));
      } else {
        keys.push_back(makeKey(START, extent.minPoint[d], d, id));
        keys.push_back(makeKey(END, extent.maxPoint[d], d, id));
      }
    }
  }
  std::vector<Box>().swap(extents);

  // The ids make the order total, so every sort, parallel or not, gives this one list.
  sortKeys(keys);
  PlaneEventList result;
  result.reserve(keys.size());
  for (const EventKey& key : keys) {
    result.push_back(eventOf(key));
  }
  return result;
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
