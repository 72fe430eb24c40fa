// The input of one split decision (SplitParam), the objects of a node as ids or as sorted
// plane events (GeometrySubset), and the two children's objects a plane search hands back
// (ChildSubsets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"

namespace kdtree {

class PlaneSelectionAlgorithm;
struct NodeRegistry;

// The numeric values order the events at one coordinate and axis: ENDs, PLANARs, STARTs.
enum PlaneEventType : std::int32_t { END = 0, PLANAR = 1, START = 2 };

// One event of a sweep: its type, its plane and its object, in 16 bytes, since a node's events
// are the largest lists a build holds (six per object at the root of a LOG tree). The axis,
// the type and the object id share one word, in an order that makes the word's value their
// order.
class PlaneEvent {
 public:
  // A zero coordinate is stored as +0.0, so that equivalent events print alike. The id keeps
  // its low 32 bits; the tree refuses meshes whose ids do not fit.
  PlaneEvent(PlaneEventType type, const Plane& plane, std::uint64_t objectId)
      : coordinate(normalizeZero(plane.axisCoordinate)),
        kind((static_cast<std::uint64_t>(plane.orientation) << kAxisShift) |
             (static_cast<std::uint64_t>(type) << kTypeShift) |
             static_cast<std::uint32_t>(objectId)) {}
  // Leaves the event unset, to be assigned before it is read: a list is made at its length
  // before a parallel loop writes its events, without a pass that writes every one first.
  PlaneEvent() {}

  PlaneEventType type() const {
    return static_cast<PlaneEventType>((kind >> kTypeShift) & kTypeMask);
  }
  Plane plane() const { return Plane(coordinate, static_cast<Direction>(kind >> kAxisShift)); }
  std::uint32_t objectId() const { return static_cast<std::uint32_t>(kind); }

  // By coordinate (exactly, -0.0 equal to +0.0), then axis, then type; ids take no part.
  bool operator<(const PlaneEvent& other) const {
    if (coordinate != other.coordinate) {
      return coordinate < other.coordinate;
    }
    return (kind >> kTypeShift) < (other.kind >> kTypeShift);
  }
  // The event order refined by the object id: total on a list in which no object has two equal
  // events, so that a sort gives one list whatever order the events came in.
  static bool beforeWithIds(const PlaneEvent& a, const PlaneEvent& b) {
    return a.coordinate < b.coordinate || (a.coordinate == b.coordinate && a.kind < b.kind);
  }

 private:
  // Where the parts of `kind` lie: the id in the low 32 bits, the type (two bits) above it,
  // the axis above the type.
  static constexpr unsigned kAxisShift = 34;
  static constexpr unsigned kTypeShift = 32;
  static constexpr std::uint64_t kTypeMask = 3;

  double coordinate;
  std::uint64_t kind;
};

static_assert(sizeof(PlaneEvent) == 16, "an event is two words");

using ObjectIdList = std::vector<std::size_t>;
using PlaneEventList = std::vector<PlaneEvent>;

// Alternative 0: object ids; alternative 1: plane events sorted by PlaneEvent::operator<.
using GeometrySubset = std::variant<ObjectIdList, PlaneEventList>;

// Element 0 is the lesser child (below the plane), element 1 the greater child. Both elements
// are of one alternative; a search that found no split may leave them null.
using ChildSubsets = std::variant<std::array<std::unique_ptr<ObjectIdList>, 2>,
                                  std::array<std::unique_ptr<PlaneEventList>, 2>>;

struct SplitParam {
  const std::vector<GeometryObject>* geometryObjects = nullptr;
  GeometrySubset objectSubset;
  Box box;
  Direction defaultOrientation = X;
  std::shared_ptr<PlaneSelectionAlgorithm> planeSelectionAlgorithm;
  NodeRegistry* nodeRegistry = nullptr;
};

// Number of objects: the length of an id list, or the distinct ids among events.
std::size_t countGeometryObjects(const GeometrySubset& subset);

// The number of distinct object ids among `events`.
std::size_t countDistinctObjectIds(const PlaneEventList& events);

// The ids of a subset: a copy of an id list, or each distinct event id once, in the order of
// its first event.
ObjectIdList getGeometryIndices(const GeometrySubset& subset);

// Appends `objectId` to `ids` unless `seen` already holds it.
void insertUniqueObjectId(ObjectIdList& ids, std::unordered_set<std::size_t>& seen,
                          std::size_t objectId);

}  // namespace kdtree
