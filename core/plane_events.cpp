#include "core/plane_events.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "core/parallel.h"

namespace kdtree {

// ---- Event generation ----

PlaneEventList PlaneEventAlgorithm::generatePlaneEventsFromGeometry(
    const SplitParam& param, std::vector<Direction> directions) {
  if (const auto* events = std::get_if<PlaneEventList>(&param.objectSubset)) {
    return *events;
  }
  const ObjectIdList& ids = std::get<ObjectIdList>(param.objectSubset);

  // At most a START and an END per object and direction.
  PlaneEventList result;
  result.reserve(2 * countGeometryObjects(param.objectSubset) * directions.size());
  std::mutex resultMutex;

  const auto [first, last] = transformIterator(ids.begin(), ids.end(), param.geometryObjects);
  parallelForEach(first, last, [&](const ObjectVertices& object) {
    const Box extent = computeBoundingBox(param.box.clipToVoxel(object.second));
    std::lock_guard<std::mutex> lock(resultMutex);
    for (Direction d : directions) {
      if (extent.minPoint[d] == extent.maxPoint[d]) {
        result.emplace_back(PLANAR, Plane(extent.minPoint, d), object.first);
      } else {
        result.emplace_back(START, Plane(extent.minPoint, d), object.first);
        result.emplace_back(END, Plane(extent.maxPoint, d), object.first);
      }
    }
  });

  // The appends came in thread order; the sort leaves only equivalent events unordered.
  result.shrink_to_fit();
  std::sort(result.begin(), result.end());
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
  const Box& box = record.getSplitParam().box;
  // The record only ever gets better, so a candidate that does not beat the best this sweep
  // has offered would be refused. It is not offered, which spares it the record's lock and a
  // reference to the list; the record ends as if every candidate had been offered.
  double bestCost = record.getCost();
  double bestCoordinate = record.getPlane().axisCoordinate;
  forEachCandidatePlane(*events, counter, [&](const Plane& plane, const PlaneCounter::Counts& at) {
    const auto [cost, planarLeft] =
        calculatePlaneCost(box, plane, at.lesserCount, at.greaterCount, at.planarCount);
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
