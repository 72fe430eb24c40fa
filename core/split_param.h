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

struct PlaneEvent {
  PlaneEventType type;
  Plane plane;
  // The low 32 bits of the object's id; the tree refuses meshes whose ids do not fit.
  std::uint32_t objectId;

  // A zero coordinate is stored as +0.0, so that equivalent events print alike.
  PlaneEvent(PlaneEventType type, const Plane& plane, std::uint64_t objectId);

  // By coordinate (exactly, -0.0 equal to +0.0), then axis, then type; ids take no part.
  bool operator<(const PlaneEvent& other) const {
    if (plane.axisCoordinate != other.plane.axisCoordinate) {
      return plane.axisCoordinate < other.plane.axisCoordinate;
    }
    if (plane.orientation != other.plane.orientation) {
      return plane.orientation < other.plane.orientation;
    }
    return type < other.type;
  }
};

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
