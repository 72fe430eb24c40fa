#include "core/log_n_squared_plane.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "core/parallel.h"

namespace kdtree {

namespace {

// A single-axis list holds at most two events per object, and an object reaches at most
// both sides: a quarter of the events is the expected size of one side.
constexpr std::size_t kEventsPerSideEntry = 4;

}  // namespace

std::tuple<Plane, double, ChildSubsets> LogNSquaredPlane::findPlane(const SplitParam& param) {
  if (std::holds_alternative<PlaneEventList>(param.objectSubset)) {
    throw std::invalid_argument(
        "LogNSquaredPlane does not support PlaneEventLists in SplitParam argument");
  }
  PlaneEventRecord record(
      param, [](const PlaneEventRecord& best, const std::shared_ptr<PlaneEventList>& events,
                const bool planarLeft) {
        return generateGeometrySubsets(events, best.getPlane(), planarLeft);
      });
  for (Direction direction : DIRECTIONS) {
    findPlaneInDirection(record, direction);
  }
  return record.finish();
}

void LogNSquaredPlane::findPlaneInDirection(PlaneEventRecord& record, Direction direction) {
  const SplitParam& param = record.getSplitParam();
  auto events = std::make_shared<PlaneEventList>(
      generatePlaneEventsFromGeometry(param, std::vector<Direction>{direction}));
  const std::size_t objectCount = countGeometryObjects(param.objectSubset);
  PlaneCounter counter(1, PlaneCounter::Counts{0, objectCount, 0});
  sweepPlaneEvents(record, events, counter);
}

ChildIdLists LogNSquaredPlane::generateGeometrySubsets(
    const std::shared_ptr<PlaneEventList>& events, const Plane& plane, bool planarLeft) {
  const std::size_t expectedSize = events->size() / kEventsPerSideEntry;
  std::array<ObjectSide, 2> sides;
  for (ObjectSide& side : sides) {
    side.ids = std::make_unique<ObjectIdList>();
    side.ids->reserve(expectedSize);
    side.pending.reserve(expectedSize);
  }

  // The list holds only the plane's axis, so the event's own axis need not be looked at.
  const double p = plane.axisCoordinate;
  parallelForEach(events->data(), events->data() + events->size(), [&](const PlaneEvent& event) {
    const double c = event.plane().axisCoordinate;
    bool greater;
    if (c != p) {
      greater = c > p;
    } else if (event.type() == PLANAR) {
      greater = !planarLeft;
    } else {
      greater = event.type() == START;
    }
    addObjectToSide(sides[greater ? 1 : 0], event.objectId());
  });
  return {std::move(sides[0].ids), std::move(sides[1].ids)};
}

void addObjectToSide(ObjectSide& side, std::size_t objectId) {
  std::lock_guard<std::mutex> lock(side.mutex);
  if (side.pending.erase(objectId) == 0) {
    side.pending.insert(objectId);
    side.ids->push_back(objectId);
  }
}

}  // namespace kdtree
