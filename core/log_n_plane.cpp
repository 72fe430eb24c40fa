#include "core/log_n_plane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <thrust/iterator/counting_iterator.h>

#include "core/index_window.h"
#include "core/parallel.h"

namespace kdtree {

namespace {

// Every object of a well-formed list has at least one event per axis, two when not flat.
constexpr std::size_t kMinEventsPerObject = 6;

std::size_t ceilSqrt(std::size_t n) {
  auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  while (root * root < n) {
    ++root;
  }
  return root;
}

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

// Every object with an event in the list, entered as straddling until its events on the
// plane's axis say otherwise. Its size is the node's object count.
PlaneSideMap enterObjects(const PlaneEventList& events) {
  // The span of the ids is found as they are entered: the map starts at the first one.
  const std::size_t firstId = events.empty() ? 0 : events.front().objectId();
  PlaneSideMap sides(events.size() / kMinEventsPerObject, events.empty() ? 0 : firstId + 1,
                     firstId);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + kPrefetchDistance < events.size()) {
      sides.prefetch(events[i + kPrefetchDistance].objectId());
    }
    sides.insert(events[i].objectId(), BOTH);
  }
  return sides;
}

// An object's last event on the plane's axis decides; events of other axes never do.
void assignSides(PlaneSideMap& sides, const PlaneEventList& events, const Plane& plane,
                 bool planarLeft) {
  const double p = plane.axisCoordinate;
  for (const PlaneEvent& event : events) {
    if (event.plane().orientation != plane.orientation) {
      continue;
    }
    const double c = event.plane().axisCoordinate;
    switch (event.type()) {
      case END:
        if (c <= p) {
          sides.assign(event.objectId(), LESSER);
        }
        break;
      case START:
        if (c >= p) {
          sides.assign(event.objectId(), GREATER);
        }
        break;
      case PLANAR:
        if (c < p || (c == p && planarLeft)) {
          sides.assign(event.objectId(), LESSER);
        } else if (c >= p) {
          sides.assign(event.objectId(), GREATER);
        }
        break;
    }
  }
}

}  // namespace

PlaneSideMap classifyObjectSides(const PlaneEventList& events, const Plane& plane,
                                 bool planarLeft) {
  PlaneSideMap sides = enterObjects(events);
  assignSides(sides, events, plane, planarLeft);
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
    inheritedObjects = enterObjects(*inherited);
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
    assignSides(*inheritedObjects, *list, best.getPlane(), planarLeft);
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

ChildEventLists LogNPlane::divideEventsAtPlane(const SplitParam& param,
                                               const PlaneEventList& events, const Plane& plane,
                                               const PlaneSideMap& sides) {
  // The side of every event, looked up once for the merge below.
  std::vector<std::uint8_t> eventSides(events.size());
  std::array<std::size_t, 2> oneSidedCounts{0, 0};
  ObjectIdList straddlingObjects;
  straddlingObjects.reserve(ceilSqrt(events.size()));
  std::unordered_set<std::size_t> straddlingSeen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + kPrefetchDistance < events.size()) {
      sides.prefetch(events[i + kPrefetchDistance].objectId());
    }
    const PlaneSide side = sides.at(events[i].objectId());
    eventSides[i] = static_cast<std::uint8_t>(side);
    if (side == BOTH) {
      insertUniqueObjectId(straddlingObjects, straddlingSeen, events[i].objectId());
    } else {
      ++oneSidedCounts[side];
    }
  }

  const std::array<PlaneEventList, 2> clipped =
      generatePlaneEventsForClippedShapes(param, straddlingObjects, plane);

  // Both children's merges in one pass over the node's list: the one-sided events of a side
  // are a sub-sequence of the sorted list, so sorted, and of equal events the clipped one
  // comes first.
  ChildEventLists children;
  std::array<PlaneEventList::const_iterator, 2> next{};
  for (std::size_t side : {LESSER, GREATER}) {
    children[side] = std::make_unique<PlaneEventList>();
    children[side]->reserve(oneSidedCounts[side] + clipped[side].size());
    next[side] = clipped[side].begin();
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint8_t side = eventSides[i];
    if (side == BOTH) {
      continue;
    }
    const PlaneEvent& event = events[i];
    PlaneEventList& merged = *children[side];
    auto& clippedNext = next[side];
    while (clippedNext != clipped[side].end() && !(event < *clippedNext)) {
      merged.push_back(*clippedNext++);
    }
    merged.push_back(event);
  }
  for (std::size_t side : {LESSER, GREATER}) {
    children[side]->insert(children[side]->end(), next[side], clipped[side].end());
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
