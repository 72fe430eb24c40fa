#include "core/log_n_plane.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <thrust/iterator/counting_iterator.h>

#include "core/index_window.h"
#include "core/parallel.h"

namespace kdtree {

namespace {

// Every object of a well-formed list has at least one event per axis, two when not flat.
constexpr std::size_t kMinEventsPerObject = 6;

// The table is kept at most half full, so probe runs stay short.
constexpr std::size_t kSlotsPerObject = 2;
constexpr std::size_t kMinSlots = 16;
// Sides are held by id when the ids span at most this many per object: one byte each is then
// no more memory than the table's slots, and far fewer cache misses.
constexpr std::size_t kDirectIdsPerObject = 16;
// How many events ahead the side of an event's object starts loading.
constexpr std::size_t kPrefetchDistance = 16;

std::size_t slotCountFor(std::size_t objects) {
  std::size_t count = kMinSlots;
  while (count < kSlotsPerObject * objects) {
    count *= 2;
  }
  return count;
}

}  // namespace

// ---- Side map ----

PlaneSideMap::PlaneSideMap(std::size_t expectedObjects, std::size_t idLimit, std::size_t firstId)
    : directLimit(kDirectIdsPerObject * expectedObjects) {
  if (idLimit - firstId <= directLimit) {
    direct.assign(idLimit - firstId, kNoSide);
    directFirst = static_cast<std::uint32_t>(firstId);
  } else {
    slots.resize(slotCountFor(expectedObjects));
  }
}

void PlaneSideMap::widenDirect(std::uint32_t objectId) {
  const std::size_t needed = windowLengthWith(directFirst, direct.size(), objectId);
  if (needed > std::max(directLimit, kDirectIdsPerObject * (objectCount + 1))) {
    // Too sparse to hold by id: the objects so far move to the table.
    slots.resize(slotCountFor(std::max(directLimit / kDirectIdsPerObject, objectCount + 1)));
    for (std::size_t k = 0; k < direct.size(); ++k) {
      if (direct[k] != kNoSide) {
        Slot& slot = slots[findSlot(static_cast<std::uint32_t>(directFirst + k))];
        slot.objectId = static_cast<std::uint32_t>(directFirst + k);
        slot.side = direct[k];
      }
    }
    std::vector<std::uint8_t>().swap(direct);
    return;
  }
  widenWindow(direct, directFirst, objectId, std::numeric_limits<std::size_t>::max(), kNoSide);
}

void PlaneSideMap::growTable() {
  std::vector<Slot> old(2 * slots.size());
  old.swap(slots);
  for (const Slot& slot : old) {
    if (slot.objectId != kEmptySlot) {
      slots[findSlot(slot.objectId)] = slot;
    }
  }
}

std::uint8_t& PlaneSideMap::enterSlowly(std::uint32_t objectId) {
  if (slots.empty()) {
    if (direct.empty()) {
      directFirst = objectId;
    }
    widenDirect(objectId);
    if (slots.empty()) {
      return direct[objectId - directFirst];
    }
  }
  std::size_t slot = findSlot(objectId);
  if (slots[slot].objectId == kEmptySlot) {
    if (kSlotsPerObject * (objectCount + 1) > slots.size()) {
      growTable();
      slot = findSlot(objectId);
    }
    slots[slot].objectId = objectId;
  }
  return slots[slot].side;
}

void PlaneSideMap::throwNoSide(std::uint32_t objectId) {
  throw std::out_of_range("PlaneSideMap: object " + std::to_string(objectId) + " has no side");
}

// ---- Classification ----

namespace {

// The side a matching event of the plane's axis gives its object, or BOTH where it says none:
// an END at or below the plane, a START at or above it, a PLANAR event by its side (in the
// plane: the side planarLeft names).
PlaneSide sideOf(const PlaneEvent& event, double p, bool planarLeft) {
  const double c = event.plane().axisCoordinate;
  switch (event.type()) {
    case END:
      return c <= p ? LESSER : BOTH;
    case START:
      return c >= p ? GREATER : BOTH;
    case PLANAR:
      if (c < p || (c == p && planarLeft)) {
        return LESSER;
      }
      return c >= p ? GREATER : BOTH;
  }
  return BOTH;
}

// The smallest and the largest object id of a list, chunk by chunk in parallel.
std::pair<std::uint32_t, std::uint32_t> idRange(const PlaneEventList& events) {
  const std::size_t chunkCount = eventChunkCount(events.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges(
      chunkCount, {std::numeric_limits<std::uint32_t>::max(), 0});
  forEachChunk(chunkCount, [&](std::size_t k) {
    auto& range = ranges[k];
    const std::size_t last = std::min(events.size(), (k + 1) * kEventChunk);
    for (std::size_t i = k * kEventChunk; i < last; ++i) {
      range.first = std::min(range.first, events[i].objectId());
      range.second = std::max(range.second, events[i].objectId());
    }
  });
  std::pair<std::uint32_t, std::uint32_t> range = ranges.front();
  for (const auto& chunk : ranges) {
    range = {std::min(range.first, chunk.first), std::max(range.second, chunk.second)};
  }
  return range;
}

}  // namespace

PlaneSideMap PlaneSideMap::ofObjects(const PlaneEventList& events) {
  const std::size_t expectedObjects = events.size() / kMinEventsPerObject;
  if (eventChunkCount(events.size()) > 1) {
    const auto [firstId, lastId] = idRange(events);
    if (std::size_t{lastId} - firstId < kDirectIdsPerObject * expectedObjects) {
      return ofObjectsInParallel(events, firstId, lastId);
    }
  }
  // The span of the ids is found as they are entered: the map starts at the first one.
  const std::size_t firstId = events.empty() ? 0 : events.front().objectId();
  PlaneSideMap sides(expectedObjects, events.empty() ? 0 : firstId + 1, firstId);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + kPrefetchDistance < events.size()) {
      sides.prefetch(events[i + kPrefetchDistance].objectId());
    }
    sides.insert(events[i].objectId(), BOTH);
  }
  return sides;
}

PlaneSideMap PlaneSideMap::ofObjectsInParallel(const PlaneEventList& events, std::uint32_t firstId,
                                               std::uint32_t lastId) {
  PlaneSideMap sides(events.size() / kMinEventsPerObject, std::size_t{lastId} + 1, firstId);
  std::uint8_t* const bySide = sides.direct.data() - firstId;
  const std::size_t chunkCount = eventChunkCount(events.size());
  // Events of one object in different chunks store the same value: relaxed atomic stores make
  // that no race.
  forEachChunk(chunkCount, [&](std::size_t k) {
    const std::size_t last = std::min(events.size(), (k + 1) * kEventChunk);
    for (std::size_t i = k * kEventChunk; i < last; ++i) {
      __atomic_store_n(bySide + events[i].objectId(), static_cast<std::uint8_t>(BOTH),
                       __ATOMIC_RELAXED);
    }
  });
  const std::size_t spanChunks = eventChunkCount(sides.direct.size());
  std::vector<std::size_t> counts(spanChunks, 0);
  forEachChunk(spanChunks, [&](std::size_t k) {
    const std::size_t last = std::min(sides.direct.size(), (k + 1) * kEventChunk);
    counts[k] = static_cast<std::size_t>(std::count(sides.direct.begin() + k * kEventChunk,
                                                    sides.direct.begin() + last,
                                                    static_cast<std::uint8_t>(BOTH)));
  });
  for (std::size_t count : counts) {
    sides.objectCount += count;
  }
  return sides;
}

void PlaneSideMap::assignSides(const PlaneEventList& events, const Plane& plane, bool planarLeft) {
  if (slots.empty() && eventChunkCount(events.size()) > 1) {
    assignSidesInParallel(events, plane, planarLeft);
    return;
  }
  const double p = plane.axisCoordinate;
  for (const PlaneEvent& event : events) {
    if (event.plane().orientation == plane.orientation) {
      const PlaneSide side = sideOf(event, p, planarLeft);
      if (side != BOTH) {
        assign(event.objectId(), side);
      }
    }
  }
}

void PlaneSideMap::assignSidesInParallel(const PlaneEventList& events, const Plane& plane,
                                         bool planarLeft) {
  const double p = plane.axisCoordinate;
  std::uint8_t* const bySide = direct.data() - directFirst;
  forEachChunk(eventChunkCount(events.size()), [&](std::size_t k) {
    const std::size_t last = std::min(events.size(), (k + 1) * kEventChunk);
    for (std::size_t i = k * kEventChunk; i < last; ++i) {
      const PlaneEvent& event = events[i];
      if (event.plane().orientation != plane.orientation) {
        continue;
      }
      std::uint8_t* const entry = bySide + event.objectId();
      switch (sideOf(event, p, planarLeft)) {
        case GREATER:
          __atomic_store_n(entry, static_cast<std::uint8_t>(GREATER), __ATOMIC_RELAXED);
          break;
        case LESSER: {
          // Only over BOTH: a GREATER from another event of the object stays.
          std::uint8_t both = BOTH;
          __atomic_compare_exchange_n(entry, &both, static_cast<std::uint8_t>(LESSER), false,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED);
          break;
        }
        case BOTH:
          break;
      }
    }
  });
}

PlaneSideMap classifyObjectSides(const PlaneEventList& events, const Plane& plane,
                                 bool planarLeft) {
  PlaneSideMap sides = PlaneSideMap::ofObjects(events);
  sides.assignSides(events, plane, planarLeft);
  return sides;
}

// ---- The search ----

std::tuple<Plane, double, ChildSubsets> LogNPlane::findPlane(const SplitParam& param) {
  // Only the root holds ids; every other node of a LOG tree inherits sorted events. The
  // node's own list outlives this call and is only read, so it is searched in place, and the
  // map that counts its objects is kept for classifying them at the chosen plane.
  std::shared_ptr<PlaneEventList> events;
  std::optional<PlaneSideMap> inheritedObjects;
  std::size_t objectCount = 0;
  if (const auto* inherited = std::get_if<PlaneEventList>(&param.objectSubset)) {
    events = std::shared_ptr<PlaneEventList>(std::shared_ptr<PlaneEventList>(),
                                             const_cast<PlaneEventList*>(inherited));
    inheritedObjects = PlaneSideMap::ofObjects(*inherited);
    objectCount = inheritedObjects->size();
  } else {
    events = std::make_shared<PlaneEventList>(
        generatePlaneEventsFromGeometry(param, {DIRECTIONS.begin(), DIRECTIONS.end()}));
    objectCount = countGeometryObjects(param.objectSubset);
  }

  PlaneEventRecord record(param, [&inheritedObjects](const PlaneEventRecord& best,
                                                     const std::shared_ptr<PlaneEventList>& list,
                                                     const bool planarLeft) {
    if (!inheritedObjects) {
      return splitPlaneEventsAtPlane(best.getSplitParam(), *list, best.getPlane(), planarLeft);
    }
    inheritedObjects->assignSides(*list, best.getPlane(), planarLeft);
    return divideEventsAtPlane(best.getSplitParam(), *list, best.getPlane(), *inheritedObjects);
  });

  PlaneCounter counter(DIRECTIONS.size(), PlaneCounter::Counts{0, objectCount, 0});
  sweepPlaneEvents(record, events, counter);
  return record.finish();
}

// ---- The split step ----

ChildEventLists splitPlaneEventsAtPlane(const SplitParam& param, const PlaneEventList& events,
                                        const Plane& plane, bool planarLeft) {
  return LogNPlane::divideEventsAtPlane(param, events, plane,
                                        classifyObjectSides(events, plane, planarLeft));
}

namespace {

constexpr std::size_t kNoEvent = std::numeric_limits<std::size_t>::max();

// What one chunk of a node's list gives each side: its one-sided events and where the last of
// them lies.
struct ChunkSides {
  std::array<std::size_t, 2> count{0, 0};
  std::array<std::size_t, 2> last{kNoEvent, kNoEvent};
};

}  // namespace

ChildEventLists LogNPlane::divideEventsAtPlane(const SplitParam& param,
                                               const PlaneEventList& events, const Plane& plane,
                                               const PlaneSideMap& sides) {
  // The side of every event, looked up once for the merge below, chunk by chunk.
  const std::size_t chunkCount = std::max<std::size_t>(1, eventChunkCount(events.size()));
  const auto chunkEnd = [&](std::size_t k) {
    return std::min(events.size(), (k + 1) * kEventChunk);
  };
  std::vector<std::uint8_t> eventSides(events.size());
  std::vector<ChunkSides> chunks(chunkCount);
  forEachChunk(chunkCount, [&](std::size_t k) {
    ChunkSides& chunk = chunks[k];
    const std::size_t last = chunkEnd(k);
    for (std::size_t i = k * kEventChunk; i < last; ++i) {
      if (i + kPrefetchDistance < last) {
        sides.prefetch(events[i + kPrefetchDistance].objectId());
      }
      const PlaneSide side = sides.at(events[i].objectId());
      eventSides[i] = static_cast<std::uint8_t>(side);
      if (side != BOTH) {
        ++chunk.count[side];
        chunk.last[side] = i;
      }
    }
  });

  // The straddlers' clipped events are sorted in full, so the order they are listed in here
  // does not show in the children.
  ObjectIdList straddlingObjects;
  sides.forEachObject(BOTH, [&](std::uint32_t id) { straddlingObjects.push_back(id); });
  const std::array<PlaneEventList, 2> clipped =
      generatePlaneEventsForClippedShapes(param, straddlingObjects, plane);

  // Each child is the merge of its side's one-sided events, a sub-sequence of the sorted list
  // and so sorted, with its clipped events; of equal events the clipped one comes first. Every
  // chunk merges its own events into the child at once: a one-sided event e has before it the
  // one-sided events of the chunks before, and the clipped events that are not after e.
  std::vector<std::array<std::size_t, 2>> clippedStart(chunkCount + 1);
  std::vector<std::array<std::size_t, 2>> outputStart(chunkCount + 1);
  const auto clippedNotAfter = [&](std::size_t side, std::size_t event) -> std::size_t {
    if (event == kNoEvent) {
      return 0;
    }
    const PlaneEventList& list = clipped[side];
    return static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), events[event]) -
                                    list.begin());
  };
  for (std::size_t side : {LESSER, GREATER}) {
    std::size_t oneSided = 0;
    std::size_t lastEvent = kNoEvent;
    for (std::size_t k = 0; k <= chunkCount; ++k) {
      clippedStart[k][side] = clippedNotAfter(side, lastEvent);
      outputStart[k][side] = oneSided + clippedStart[k][side];
      if (k < chunkCount) {
        oneSided += chunks[k].count[side];
        lastEvent = chunks[k].last[side] != kNoEvent ? chunks[k].last[side] : lastEvent;
      }
    }
  }
  ChildEventLists children;
  for (std::size_t side : {LESSER, GREATER}) {
    children[side] = std::make_unique<PlaneEventList>(
        outputStart[chunkCount][side] + clipped[side].size() - clippedStart[chunkCount][side]);
  }
  forEachChunk(chunkCount, [&](std::size_t k) {
    std::array<PlaneEvent*, 2> output{};
    std::array<const PlaneEvent*, 2> next{};
    for (std::size_t side : {LESSER, GREATER}) {
      output[side] = children[side]->data() + outputStart[k][side];
      next[side] = clipped[side].data() + clippedStart[k][side];
    }
    const std::size_t last = chunkEnd(k);
    for (std::size_t i = k * kEventChunk; i < last; ++i) {
      const std::uint8_t side = eventSides[i];
      if (side == BOTH) {
        continue;
      }
      const PlaneEvent& event = events[i];
      const PlaneEvent* const clippedEnd = clipped[side].data() + clipped[side].size();
      while (next[side] != clippedEnd && !(event < *next[side])) {
        *output[side]++ = *next[side]++;
      }
      *output[side]++ = event;
    }
  });
  // The clipped events after every one-sided event end each child.
  for (std::size_t side : {LESSER, GREATER}) {
    std::copy(clipped[side].begin() + clippedStart[chunkCount][side], clipped[side].end(),
              children[side]->begin() + outputStart[chunkCount][side]);
  }
  return children;
}

std::array<PlaneEventList, 2> LogNPlane::generatePlaneEventsForClippedShapes(
    const SplitParam& param, const ObjectIdList& straddlingObjects, const Plane& plane) {
  const auto [lesserHalf, greaterHalf] = param.box.splitBox(plane);
  const std::size_t slotCount = clippedEventSlot(straddlingObjects.size());
  const PlaneEvent unwritten(END, Plane(), 0);
  std::array<PlaneEventList, 2> clipped{PlaneEventList(slotCount, unwritten),
                                        PlaneEventList(slotCount, unwritten)};

  // Each straddler writes only the slots of its own position: no lock, and the lists before
  // the sort do not depend on which thread ran which object.
  const std::vector<GeometryObject>& objects = *param.geometryObjects;
  parallelForEach(
      thrust::counting_iterator<std::size_t>(0),
      thrust::counting_iterator<std::size_t>(straddlingObjects.size()), [&](std::size_t position) {
        const std::size_t objectId = straddlingObjects[position];
        const std::vector<Point> corners = objects[objectId].getVertices();
        const std::size_t slot = clippedEventSlot(position);
        generateClippedShapeEvents(corners, lesserHalf, objectId, clipped[0].data() + slot);
        generateClippedShapeEvents(corners, greaterHalf, objectId, clipped[1].data() + slot);
      });

  for (PlaneEventList& list : clipped) {
    sortPlaneEvents(list);
  }
  return clipped;
}

void generateClippedShapeEvents(const std::vector<Point>& corners, const Box& halfBox,
                                std::size_t objectId, PlaneEvent* slots) {
  const Box bounds = computeBoundingBox(halfBox.clipToVoxel(corners));
  for (Direction d : DIRECTIONS) {
    slots[d] = PlaneEvent(START, Plane(bounds.minPoint, d), objectId);
    slots[DIRECTIONS.size() + d] = PlaneEvent(END, Plane(bounds.maxPoint, d), objectId);
  }
}

}  // namespace kdtree
