// The LOG split-plane search: one sweep over one sorted event list prices the candidates of all
// three axes, and each child receives a sorted event list of its own.
//
// The events of the mesh are generated and sorted in full only at the root. Below it a node's
// list is divided in one pass that keeps its order; only the objects straddling the chosen
// plane are clipped again, to each half of the box, and their new events are sorted and merged
// in. A node of n events therefore costs O(n) plus the sort of its straddlers' events, and the
// whole build O(N log N).
//
// Determinism: the chosen plane, its cost and the objects of each child depend only on the
// node's events, never on the worker threads; a straddling object's clipped events go to the
// slots given by its position in the straddling list, so even the order of the child lists is
// fixed by the order of the node's list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "core/geometry.h"
#include "core/plane_events.h"
#include "core/split_param.h"

namespace kdtree {

// Where an object goes at the chosen plane.
enum PlaneSide : std::int32_t {
  LESSER = 0,   // to the lesser child only, its events unchanged
  GREATER = 1,  // to the greater child only, its events unchanged
  BOTH = 2,     // it straddles the plane: to both children, with new clipped events
};

// The side of every object of one split, keyed by the events' object id. A node's split looks
// up each of its events here, so the map is built for locality: when the ids span a small
// multiple of the object count (the large nodes near the root, and the nodes of a mesh whose
// neighbouring faces have neighbouring ids), one byte per possible id in the span holds the side
// directly; otherwise an open-addressing table of at least twice as many slots as objects, in
// one block.
class PlaneSideMap {
 public:
  // Room for `expectedObjects` objects whose ids are all in [firstId, idLimit), firstId not
  // above idLimit; the map grows when either turns out short.
  PlaneSideMap(std::size_t expectedObjects, std::size_t idLimit, std::size_t firstId = 0);

  // Enters `objectId` with `side` unless it is present; true when it was new.
  bool insert(std::uint32_t objectId, PlaneSide side) {
    std::uint8_t& stored = entry(objectId);
    if (stored != kNoSide) {
      return false;
    }
    stored = static_cast<std::uint8_t>(side);
    ++objectCount;
    return true;
  }
  // Sets the side of an object, entering it if need be.
  void assign(std::uint32_t objectId, PlaneSide side) {
    std::uint8_t& stored = entry(objectId);
    objectCount += stored == kNoSide ? 1 : 0;
    stored = static_cast<std::uint8_t>(side);
  }
  // std::out_of_range for an object not in the map. Inline, as the split looks up every event.
  PlaneSide at(std::uint32_t objectId) const {
    std::uint8_t side = kNoSide;
    if (slots.empty()) {
      if (objectId >= directFirst && objectId - directFirst < direct.size()) {
        side = direct[objectId - directFirst];
      }
    } else {
      const Slot& slot = slots[findSlot(objectId)];
      side = slot.objectId == objectId ? slot.side : kNoSide;
    }
    if (side == kNoSide) {
      throwNoSide(objectId);
    }
    return static_cast<PlaneSide>(side);
  }
  std::size_t size() const { return objectCount; }
  // Calls visit(id) for every object whose side is `side`, in no order that the callers read.
  template <typename Visit>
  void forEachObject(PlaneSide side, Visit&& visit) const {
    const auto wanted = static_cast<std::uint8_t>(side);
    for (std::size_t k = 0; k < direct.size(); ++k) {
      if (direct[k] == wanted) {
        visit(static_cast<std::uint32_t>(directFirst + k));
      }
    }
    for (const Slot& slot : slots) {
      if (slot.objectId != kEmptySlot && slot.side == wanted) {
        visit(slot.objectId);
      }
    }
  }

  // Every object with an event in `events`, entered as BOTH: in parallel for a long list whose
  // ids lie close enough to be held by id, otherwise one event after the other.
  static PlaneSideMap ofObjects(const PlaneEventList& events);
  // Decides the sides at `plane` by the events on its axis (see classifyObjectSides); every
  // object of `events` must be in the map.
  void assignSides(const PlaneEventList& events, const Plane& plane, bool planarLeft);
  // Starts loading the memory that a lookup of `objectId` reads first.
  void prefetch(std::uint32_t objectId) const {
    if (slots.empty()) {
      if (objectId >= directFirst && objectId - directFirst < direct.size()) {
        __builtin_prefetch(&direct[objectId - directFirst]);
      }
    } else {
      __builtin_prefetch(&slots[homeSlot(objectId)]);
    }
  }

 private:
  static constexpr std::uint8_t kNoSide = 0xFF;
  // Ids fit in 31 bits (the tree refuses larger meshes), so this one never is an id.
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

  struct Slot {
    std::uint32_t objectId = kEmptySlot;
    std::uint8_t side = kNoSide;
  };

  // Fibonacci hashing spreads runs of consecutive ids, the common case, over the whole table.
  static constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;

  [[noreturn]] static void throwNoSide(std::uint32_t objectId);
  // The side's byte for `objectId`, entering the object (as kNoSide) when it is new. Inline
  // where the id falls in the span held by id, the common case.
  std::uint8_t& entry(std::uint32_t objectId) {
    if (slots.empty() && objectId >= directFirst && objectId - directFirst < direct.size()) {
      return direct[objectId - directFirst];
    }
    return enterSlowly(objectId);
  }
  std::uint8_t& enterSlowly(std::uint32_t objectId);
  // Widens the span held by id to take in `objectId`, or moves every object to the table when
  // the span would grow beyond what is worth holding by id.
  void widenDirect(std::uint32_t objectId);
  std::size_t homeSlot(std::uint32_t objectId) const {
    return static_cast<std::size_t>((objectId * kHashMultiplier) >> 32) & (slots.size() - 1);
  }
  std::size_t findSlot(std::uint32_t objectId) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = homeSlot(objectId);
    while (slots[slot].objectId != objectId && slots[slot].objectId != kEmptySlot) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }
  void growTable();
  // The parallel forms, for a map that holds its objects by id.
  static PlaneSideMap ofObjectsInParallel(const PlaneEventList& events, std::uint32_t firstId,
                                          std::uint32_t lastId);
  void assignSidesInParallel(const PlaneEventList& events, const Plane& plane, bool planarLeft);

  // Exactly one of the two is in use: sides by id (direct[k] for the id directFirst + k), or
  // the hash table.
  std::vector<std::uint8_t> direct;
  std::uint32_t directFirst = 0;
  // The widest span held by id for the expected objects.
  std::size_t directLimit;
  std::vector<Slot> slots;
  std::size_t objectCount = 0;
};

using ChildEventLists = std::array<std::unique_ptr<PlaneEventList>, 2>;

// A clipped object gets a START and an END on each axis, never a PLANAR event.
inline constexpr std::size_t kClippedEventsPerObject = 6;

// The first of the six slots of the straddling object at `position`, in size_t: a split may
// have more straddlers than a 32-bit slot index could number.
constexpr std::size_t clippedEventSlot(std::size_t position) {
  return kClippedEventsPerObject * position;
}

class LogNPlane : public PlaneEventAlgorithm {
 public:
  // With a finite cost the children are two sorted event lists (ChildSubsets alternative 1).
  std::tuple<Plane, double, ChildSubsets> findPlane(const SplitParam& param) override;

 private:
  friend ChildEventLists splitPlaneEventsAtPlane(const SplitParam& param,
                                                 const PlaneEventList& events, const Plane& plane,
                                                 bool planarLeft);

  // The two children's lists, once every object of `events` has its side.
  static ChildEventLists divideEventsAtPlane(const SplitParam& param, const PlaneEventList& events,
                                             const Plane& plane, const PlaneSideMap& sides);

  // The events of the straddling objects clipped to the lesser and to the greater half of the
  // node's box, each list sorted and exactly six events per object long.
  static std::array<PlaneEventList, 2> generatePlaneEventsForClippedShapes(
      const SplitParam& param, const ObjectIdList& straddlingObjects, const Plane& plane);
};

// The two children's event lists of a node split at `plane`; planarLeft sends the objects
// lying in the plane to the lesser child.
ChildEventLists splitPlaneEventsAtPlane(const SplitParam& param, const PlaneEventList& events,
                                        const Plane& plane, bool planarLeft);

// The side of every object of `events` at `plane`, decided by its events on the plane's axis:
// the last that says a side. In a list made by the searches each object has on each axis one
// PLANAR event, or a START that is not after its END, so at most its START and its END at the
// same coordinate both say one, and then the START, the later, says GREATER; that is how the
// parallel pass over a long list decides, GREATER over LESSER.
PlaneSideMap classifyObjectSides(const PlaneEventList& events, const Plane& plane, bool planarLeft);

// Writes the six events of the object's part inside `halfBox` into slots[0..5]: the STARTs on
// X, Y, Z, then the ENDs on X, Y, Z.
void generateClippedShapeEvents(const std::vector<Point>& corners, const Box& halfBox,
                                std::size_t objectId, PlaneEvent* slots);

}  // namespace kdtree
