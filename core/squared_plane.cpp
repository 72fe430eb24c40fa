/*
 * Runs the quadratic search over an id subset. findPlane hands every object of the node to
 * evaluateCandidatePlanes in parallel tasks. Each task claims its new coordinates in the shared
 * tried set, classifies the whole node against each one with splitGeometryAtPlane and
 * classifyObjectAgainstPlane, costs the three counts and offers the lists to the shared record.
 * The record is built with buildChildSubsets, and its finish gives the result.
 */
#include "core/squared_plane.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "core/parallel.h"
#include "core/plane_events.h"

namespace kdtree {

namespace {

// Positions in a ClassifiedObjects array; lesser and greater sit at 0 and 1, the order the two
// children keep.
constexpr std::size_t kLesser = 0;
constexpr std::size_t kGreater = 1;
constexpr std::size_t kPlanar = 2;

// Both findPlane and splitGeometryAtPlane go through here, so an event subset is refused before
// any classification starts.
const ObjectIdList& objectIds(const SplitParam& param) {
  if (std::holds_alternative<PlaneEventList>(param.objectSubset)) {
    throw std::invalid_argument(
        "SquaredPlane does not support PlaneEventLists in SplitParam argument");
  }
  return std::get<ObjectIdList>(param.objectSubset);
}

// Enters `coordinate` into the tried set; false when another object already tried it.
bool claimCoordinate(TriedCoordinates& tried, double coordinate) {
  // Tasks of different objects claim coordinates at the same time, so the set is only touched
  // under its lock.
  std::lock_guard<std::mutex> lock(tried.mutex);
  return tried.coordinates.insert(coordinate).second;
}

}  // namespace

std::tuple<Plane, double, ChildSubsets> SquaredPlane::findPlane(const SplitParam& param) {
  const ObjectIdList& ids = objectIds(param);
  SquaredPlaneRecord record(param, buildChildSubsets);
  TriedCoordinates tried;
  const auto [first, last] = transformIterator(ids.begin(), ids.end(), param.geometryObjects);
  parallelForEach(first, last, [&](const ObjectVertices& object) {
    // The body receives object.first as the id and object.second as the corners.
    evaluateCandidatePlanes(param, record, tried, object.first, object.second);
  });
  return record.finish();
}

void evaluateCandidatePlanes(const SplitParam& param, SquaredPlaneRecord& record,
                             TriedCoordinates& tried, std::size_t /*objectId*/,
                             const std::vector<Point>& corners) {
  const Direction axis = param.defaultOrientation;
  const Box bounds = computeBoundingBox(param.box.clipToVoxel(corners));
  // A flat object whose minimum and maximum are equal on the axis proposes one coordinate twice;
  // the second claim fails, so it costs one classification.
  for (const Point* corner : {&bounds.minPoint, &bounds.maxPoint}) {
    // -0.0 would print differently from the +0.0 it equals.
    const Plane candidate(normalizeZero((*corner)[axis]), axis);
    // The claim comes before the classification, so a coordinate proposed by many objects costs
    // one O(n) pass. Which object wins the claim does not matter, because the lists depend only on
    // the coordinate.
    if (!claimCoordinate(tried, candidate.axisCoordinate)) {
      continue;
    }
    ClassifiedObjects lists = splitGeometryAtPlane(param, candidate);
    const auto [cost, planarLeft] =
        calculatePlaneCost(param.box, candidate, lists[kLesser]->size(), lists[kGreater]->size(),
                           lists[kPlanar]->size());
    // The lists move into the record, which keeps them if this plane is the best so far.
    record.update(cost, candidate, planarLeft, std::move(lists));
  }
}

ClassifiedObjects splitGeometryAtPlane(const SplitParam& param, const Plane& plane) {
  const ObjectIdList& ids = objectIds(param);
  ClassifiedObjects lists{std::make_unique<ObjectIdList>(), std::make_unique<ObjectIdList>(),
                          std::make_unique<ObjectIdList>()};
  // Half the node per side is only a first capacity; a list grows past it when more objects fall
  // on that side.
  lists[kLesser]->reserve(ids.size() / 2);
  lists[kGreater]->reserve(ids.size() / 2);
  const std::vector<GeometryObject>& objects = *param.geometryObjects;
  for (std::size_t id : ids) {
    // Each id indexes the mesh's object vector, so every id of the subset must be below its size.
    classifyObjectAgainstPlane(param.box, plane, id, objects[id].getVertices(), lists);
  }
  return lists;
}

void classifyObjectAgainstPlane(const Box& box, const Plane& plane, std::size_t objectId,
                                const std::vector<Point>& corners, ClassifiedObjects& lists) {
  const double c = plane.axisCoordinate;
  const Direction axis = plane.orientation;
  bool inLesser = false;
  bool inGreater = false;
  for (const Point& point : box.clipToVoxel(corners)) {
    // A point exactly on the plane sets neither flag. Corners at 1 and 3 against c = 2 put the
    // object in both lists; corners all at 2 put it in neither.
    if (point[axis] < c && !inLesser) {
      lists[kLesser]->push_back(objectId);
      inLesser = true;
    } else if (point[axis] > c && !inGreater) {
      lists[kGreater]->push_back(objectId);
      inGreater = true;
    }
  }
  if (!inLesser && !inGreater) {
    lists[kPlanar]->push_back(objectId);
  }
}

std::array<std::unique_ptr<ObjectIdList>, 2> buildChildSubsets(const SquaredPlaneRecord& /*record*/,
                                                               ClassifiedObjects lists,
                                                               bool planarLeft) {
  // The planar ids go after that side's own ids.
  ObjectIdList& planarSide = planarLeft ? *lists[kLesser] : *lists[kGreater];
  planarSide.insert(planarSide.end(), lists[kPlanar]->begin(), lists[kPlanar]->end());
  return {std::move(lists[kLesser]), std::move(lists[kGreater])};
}

}  // namespace kdtree
