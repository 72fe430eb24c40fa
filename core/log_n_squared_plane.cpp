#include "core/log_n_squared_plane.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <variant>

namespace kdtree {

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
  // In a list of one axis every object has one PLANAR event, or a START below its END. An
  // object reaches below the plane exactly when it starts below it, and above it exactly when
  // it ends above it; a flat object goes by its one event. So each child's objects are those of
  // one kind of event each, one event per object: the ids of those events, in list order, with
  // no set and no lock, and the same ids whatever the threads.
  const PlaneEventList& list = *events;
  const double p = plane.axisCoordinate;
  const auto sideOf = [p, planarLeft](const PlaneEvent& event) -> int {
    const double c = event.plane().axisCoordinate;
    switch (event.type()) {
      case START:
        return c < p ? 0 : -1;
      case END:
        return c > p ? 1 : -1;
      case PLANAR:
        if (c != p) {
          return c > p ? 1 : 0;
        }
        return planarLeft ? 0 : 1;
    }
    return -1;
  };

  const std::size_t chunkCount = eventChunkCount(list.size());
  const auto chunkEnd = [&](std::size_t k) { return std::min(list.size(), (k + 1) * kEventChunk); };
  std::vector<std::array<std::size_t, 2>> counts(chunkCount + 1, {0, 0});
  forEachChunk(chunkCount, [&](std::size_t k) {
    for (std::size_t i = k * kEventChunk; i < chunkEnd(k); ++i) {
      const int side = sideOf(list[i]);
      if (side >= 0) {
        ++counts[k + 1][side];
      }
    }
  });
  for (std::size_t k = 1; k <= chunkCount; ++k) {
    for (std::size_t side : {0, 1}) {
      counts[k][side] += counts[k - 1][side];
    }
  }
  ChildIdLists sides;
  for (std::size_t side : {0, 1}) {
    sides[side] = std::make_unique<ObjectIdList>(counts[chunkCount][side]);
  }
  forEachChunk(chunkCount, [&](std::size_t k) {
    std::array<std::size_t, 2> next = counts[k];
    for (std::size_t i = k * kEventChunk; i < chunkEnd(k); ++i) {
      const int side = sideOf(list[i]);
      if (side >= 0) {
        (*sides[side])[next[side]++] = list[i].objectId();
      }
    }
  });
  return sides;
}

void addObjectToSide(ObjectSide& side, std::size_t objectId) {
  std::lock_guard<std::mutex> lock(side.mutex);
  if (side.pending.erase(objectId) == 0) {
    side.pending.insert(objectId);
    side.ids->push_back(objectId);
  }
}

}  // namespace kdtree
